/*
 * Joins tensors that share a row width into one larger tensor, in two ways. fuse_rows works on
 * weights that have no memory yet: it allocates the joined tensor and turns the parts into views
 * of it, so data written to a part lands in the joined one. stack_rows works on loaded F32 rows
 * and copies them, with zero rows where asked, into new tables. Both clear each destination first
 * and set it only on success, and both pass the new context and buffer to the caller in a
 * WeightHandles. Since parts can be redirected later, still_fused and drop_stale check a fusion
 * before it is relied on.
 */
#include "nn/fused_rows.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/model/weights.h"
#include "nn/causal_lm/gate_up.h"

namespace vocrit::nn {
namespace {

// Contiguity matters because the parts are laid end to end by their byte size. A bias vector
// passes as a matrix of one row.
bool plain_matrix(const ggml_tensor * t) {
    return t != nullptr && t->ne[2] == 1 && t->ne[3] == 1 && ggml_is_contiguous(t);
}

// Whether the parts can be one tensor: unplaced plain matrices of one type and row width.
bool fusable(const RowFusion & f) {
    if (f.dest == nullptr || f.parts.size() < 2) return false;
    const ggml_tensor * first = f.parts.front();
    for (const ggml_tensor * p : f.parts) {
        // A part that already has data, a buffer or a view source would be cut off from its
        // contents if it were redirected. Equal type and width give equal row strides, so the rows
        // can follow one another directly.
        if (!plain_matrix(p) || p->data != nullptr || p->buffer != nullptr || p->view_src != nullptr ||
            p->type != first->type || p->ne[0] != first->ne[0]) {
            return false;
        }
    }
    return true;
}

// On success n is the common width and rows the total height: sources of width 64 with counts 1
// and 2 plus one zero row give 64 and 4. When it returns false, both may hold partial values.
bool stackable(const RowStack & s, int64_t & n, int64_t & rows) {
    if (s.dest == nullptr || s.rows.empty()) return false;
    n = -1;
    rows = 0;
    for (const StackRow & r : s.rows) {
        if (r.count < 1) return false;
        rows += r.count;
        if (r.zero) continue;
        const ggml_tensor * t = r.src;
        // A source must be a single row that has memory, its own or that of the tensor it views,
        // because stack_rows reads its values.
        if (t == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) != t->ne[0] ||
            (t->buffer == nullptr && (t->view_src == nullptr || t->view_src->buffer == nullptr)) ||
            (n >= 0 && t->ne[0] != n)) {
            return false;
        }
        n = t->ne[0];
    }
    // With zero rows alone no width is known, so such a stack is refused.
    return n >= 0;
}

// The first source of a stack (one that is not all zeros), which names the table.
const ggml_tensor * first_source(const RowStack & s) {
    for (const StackRow & r : s.rows) {
        if (!r.zero) return r.src;
    }
    return nullptr;
}

// The first part's name plus a suffix: "x.weight" with "qkv" gives "x.weight.qkv".
std::string name_of(const ggml_tensor * first, const char * suffix) {
    return std::string(ggml_get_name(first)) + "." + (suffix != nullptr ? suffix : "fused");
}

// A context for n tensors (`made(ctx)` declares them) and their weight buffer on the backend;
// 7 after "<tag>: <what> weights ..." when either cannot be had (then `out` stays empty).
template <class Make>
vocrit_status new_weights(ggml_backend_t backend, size_t n_tensors, const char * tag, const char * what,
                          WeightHandles & out, Make made) {
    // The last field is no_alloc: the context holds tensor headers only, and the data comes from
    // the backend buffer allocated below.
    ggml_init_params params = {ggml_tensor_overhead() * (n_tensors + 1), nullptr, true};
    out.ctx = ggml_init(params);
    if (out.ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: no context for %s weights", tag, what);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    made(out.ctx);
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (out.buffer == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: %s weights buffer alloc failed", tag, what);
        out.free();
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // ggml's scheduler takes this usage into account when it picks a backend for operations that
    // read the weights.
    ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return VOCRIT_OK;
}

}  // namespace

// Both handles are reset, so a second call finds nothing left to free.
void WeightHandles::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
}

vocrit_status fuse_rows(ggml_backend_t backend, std::vector<RowFusion> & fusions, WeightHandles & out,
                        const char * tag) {
    tag = tag != nullptr ? tag : "";
    std::vector<RowFusion *> todo;
    for (RowFusion & f : fusions) {
        // Cleared for every entry, including those skipped next, so a null destination always
        // means that the parts are to be used separately.
        if (f.dest != nullptr) *f.dest = nullptr;
        if (fusable(f)) todo.push_back(&f);
    }
    if (backend == nullptr || todo.empty()) return VOCRIT_OK;
    WeightHandles made;
    std::vector<ggml_tensor *> fused;
    const vocrit_status st = new_weights(backend, todo.size(), tag, "fused", made, [&](ggml_context * ctx) {
        for (const RowFusion * f : todo) {
            const ggml_tensor * first = f->parts.front();
            int64_t rows = 0;
            for (const ggml_tensor * p : f->parts) rows += p->ne[1];
            ggml_tensor * t = ggml_new_tensor_2d(ctx, first->type, first->ne[0], rows);
            // Named now: a graph build names an unnamed leaf, which would write to the model.
            ggml_set_name(t, name_of(first, f->suffix).c_str());
            fused.push_back(t);
        }
    });
    if (st != VOCRIT_OK) return st;
    // No part is touched until the allocation has succeeded, so after a failure the parts can
    // still be placed on their own.
    for (size_t i = 0; i < todo.size(); ++i) {
        size_t offset = 0;
        for (ggml_tensor * p : todo[i]->parts) {
            // Each part starts where the previous one ends: three 512 x 512 F16 parts take 524288
            // bytes each and sit at 0, 524288 and 1048576. ggml_backend_view_init then derives the
            // part's data pointer and buffer from these two fields, so they must be set first.
            p->view_src = fused[i];
            p->view_offs = offset;
            ggml_backend_view_init(p);
            offset += ggml_nbytes(p);
        }
        *todo[i]->dest = fused[i];
    }
    out = made;
    return VOCRIT_OK;
}

// The backends come first because fusing allocates on the primary one. Should the placing fail,
// the fused tensors remain in `fused`, with the caller.
vocrit_status place_fused(vocrit_model & model, const vocrit_model_load_params * params, BackendPlan & plan,
                          ggml_context * weight_ctx, std::vector<RowFusion> & fusions, WeightHandles & fused,
                          const char * tag, ggml_backend_buffer_t & buffer) {
    vocrit_model_load_params defaults;
    vocrit_model_load_params_init(&defaults);
    vocrit_status st = load_common::init_backends(params != nullptr ? *params : defaults, tag, plan);
    if (st != VOCRIT_OK) return st;
    // Before the placing: the fused tensors take the place of their parts in the buffer.
    st = fuse_rows(plan.primary, fusions, fused, tag);
    if (st != VOCRIT_OK) return st;
    return load_common::place_weights(model, plan, weight_ctx, tag, buffer);
}

// Compares only the view source, not offsets or order, so the parts must be given as they were
// fused.
bool still_fused(const ggml_tensor * fused, const std::vector<ggml_tensor *> & parts) {
    if (fused == nullptr) return false;
    for (const ggml_tensor * p : parts) {
        if (p == nullptr || p->view_src != fused) return false;
    }
    return true;
}

// Run this after any step that may have redirected parts; otherwise a destination could still
// offer a joined tensor that its parts no longer share.
void drop_stale(const std::vector<RowFusion> & fusions) {
    for (const RowFusion & f : fusions) {
        if (f.dest != nullptr && !still_fused(*f.dest, f.parts)) *f.dest = nullptr;
    }
}

// Pairs whose gate and up are still views of their destination are already joined and are left
// alone; the rest go to pack_gate_up. When none remain, `packed` is not touched.
vocrit_status pack_unfused_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                                   const std::vector<causal_lm::GateUpEntry> & pairs, WeightHandles & packed,
                                   const char * tag) {
    std::vector<causal_lm::GateUpEntry> apart;
    for (const causal_lm::GateUpEntry & p : pairs) {
        if (p.dest != nullptr && still_fused(*p.dest, {p.gate, p.up})) continue;
        apart.push_back(p);
    }
    if (apart.empty()) return VOCRIT_OK;
    return causal_lm::pack_gate_up(backend, hidden, intermediate, apart, packed, tag);
}

vocrit_status stack_rows(ggml_backend_t backend, std::vector<RowStack> & stacks, WeightHandles & out,
                         const char * tag) {
    tag = tag != nullptr ? tag : "";
    std::vector<RowStack *> todo;
    std::vector<int64_t> widths, heights;
    for (RowStack & s : stacks) {
        if (s.dest != nullptr) *s.dest = nullptr;
        int64_t n = 0, rows = 0;
        if (stackable(s, n, rows)) {
            todo.push_back(&s);
            widths.push_back(n);
            heights.push_back(rows);
        }
    }
    if (backend == nullptr || todo.empty()) return VOCRIT_OK;
    WeightHandles made;
    std::vector<ggml_tensor *> made_t;
    const vocrit_status st = new_weights(backend, todo.size(), tag, "stacked", made, [&](ggml_context * ctx) {
        for (size_t i = 0; i < todo.size(); ++i) {
            ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, widths[i], heights[i]);
            ggml_set_name(t, name_of(first_source(*todo[i]), todo[i]->suffix).c_str());
            made_t.push_back(t);
        }
    });
    if (st != VOCRIT_OK) return st;
    std::vector<float> row;
    for (size_t i = 0; i < todo.size(); ++i) {
        const size_t bytes = (size_t) widths[i] * sizeof(float);
        row.resize((size_t) widths[i]);
        size_t offset = 0;
        for (const StackRow & r : todo[i]->rows) {
            if (r.zero) {
                std::fill(row.begin(), row.end(), 0.0f);
            } else {
                // The row passes through host memory, so a source may live on a different backend
                // from the table.
                ggml_backend_tensor_get(r.src, row.data(), 0, bytes);
            }
            // Each source is read once and written count times, with offset running on across
            // sources. At width 4 a row is 16 bytes, so a source with count 2 fills offsets 0 and
            // 16, and the next one starts at 32.
            for (int c = 0; c < r.count; ++c, offset += bytes) {
                ggml_backend_tensor_set(made_t[i], row.data(), offset, bytes);
            }
        }
        *todo[i]->dest = made_t[i];
    }
    out = made;
    return VOCRIT_OK;
}

// Views n heads from head h0 on as [hd, n, n_tok, n_seq]. col is the byte stride between tokens,
// passed in because a row may be wider than the heads viewed. With F32 and hd = 64 a head takes
// 256 bytes, so h0 = 2 starts at byte 512. The arithmetic needs a type that is not
// block-quantized.
ggml_tensor * head_range(ggml_context * ctx, ggml_tensor * t, int64_t hd, int64_t h0, int64_t n, int64_t n_tok,
                         int64_t n_seq, size_t col) {
    const size_t head = static_cast<size_t>(hd) * ggml_element_size(t);
    return ggml_view_4d(ctx, t, hd, n, n_tok, n_seq, head, col, col * static_cast<size_t>(n_tok),
                        static_cast<size_t>(h0) * head);
}

// Takes the i-th slice of every row and keeps the full row stride. For an F32 result 1536 wide,
// made with a joined q, k, v matrix, width 512 and i = 1 start at byte 2048, which is the k part.
// Only the first two dimensions are covered.
ggml_tensor * row_part(ggml_context * ctx, ggml_tensor * t, int64_t width, int i) {
    const size_t part = static_cast<size_t>(width) * ggml_element_size(t);
    return ggml_view_2d(ctx, t, width, t->ne[1], t->nb[1], static_cast<size_t>(i) * part);
}

}  // namespace vocrit::nn
