/*
 * Joins two equally typed weight matrices per entry into one, with the gate's rows ahead of the
 * up's rows. A first pass checks every entry and creates tensor metadata, then one backend buffer
 * is allocated for all of them, and a second pass copies the bytes through host memory.
 * Destination pointers are written during the first pass, before any data exists, so each later
 * error goes through a common exit that nulls them and frees the new context and buffer. The
 * caller receives ownership at the very end.
 */
#include "nn/causal_lm/gate_up.h"

#include <cstdint>
#include <vector>

#include "core/backend/backend.h"
#include "core/base/log.h"

namespace vocrit::causal_lm {
namespace {

// Nulls the destination of every entry, also of those the failing call had not reached, so an
// earlier value there is lost too. Null destinations are skipped because a missing one may be the
// very reason for the failure.
void clear_dests(const std::vector<GateUpEntry> & entries) {
    for (const GateUpEntry & e : entries) {
        if (e.dest != nullptr) {
            *e.dest = nullptr;
        }
    }
}

vocrit_status fail(PackedGateUpHandles & packed, const std::vector<GateUpEntry> & entries,
                   vocrit_status status) {
    clear_dests(entries);
    packed.free();
    return status;
}

}  // namespace

vocrit_status pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                           const std::vector<GateUpEntry> & entries, PackedGateUpHandles & out,
                           const char * tag) {
    tag = tag != nullptr ? tag : "";
    // Returning here leaves the destinations as they were, unlike the failures inside the loops,
    // which null them.
    if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty()) {
        log_msg(VOCRIT_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", tag, hidden,
                intermediate, entries.size());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    PackedGateUpHandles packed;
    // The context holds metadata alone (no_alloc is true), one tensor header per entry plus some
    // slack; the weight bytes go into the backend buffer allocated after the loop.
    ggml_init_params params = {1024 + entries.size() * ggml_tensor_overhead(), nullptr, true};
    packed.ctx = ggml_init(params);
    if (packed.ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: pack_gate_up ggml_init failed", tag);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    std::vector<ggml_tensor *> made(entries.size(), nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry & e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.dest == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", tag, i);
            return fail(packed, entries, VOCRIT_ERR_GGUF_LOAD);
        }
        if (e.gate->type != e.up->type) {
            log_msg(VOCRIT_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", tag, i,
                    (int) e.gate->type, (int) e.up->type);
            return fail(packed, entries, VOCRIT_ERR_GGUF_LOAD);
        }
        // The copy below reads the halves from their buffers as whole blocks of bytes; a hidden
        // size that splits a quantisation block has no packed layout at all.
        if (e.gate->buffer == nullptr || e.up->buffer == nullptr || !ggml_is_contiguous(e.gate) ||
            !ggml_is_contiguous(e.up) || hidden % ggml_blck_size(e.gate->type) != 0) {
            log_msg(VOCRIT_LOG_ERROR, "%s: pack_gate_up entry %zu has no contiguous loaded data", tag, i);
            return fail(packed, entries, VOCRIT_ERR_GGUF_LOAD);
        }
        // Equal byte sizes alone would also pass halves whose rows are cut differently.
        if (e.gate->ne[0] != hidden || e.up->ne[0] != hidden) {
            log_msg(VOCRIT_LOG_ERROR, "%s: pack_gate_up entry %zu row width mismatch (%lld, %lld vs hidden %d)",
                    tag, i, (long long) e.gate->ne[0], (long long) e.up->ne[0], hidden);
            return fail(packed, entries, VOCRIT_ERR_GGUF_LOAD);
        }
        made[i] = ggml_new_tensor_2d(packed.ctx, e.gate->type, hidden, 2 * (int64_t) intermediate);
        if (made[i] == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", tag, i);
            return fail(packed, entries, VOCRIT_ERR_OUT_OF_MEMORY);
        }
        // Named now: a graph build names an unnamed leaf, which would write to the model.
        ggml_format_name(made[i], "%s.gate_up", ggml_get_name(e.gate));
        *e.dest = made[i];
    }
    packed.buffer = ggml_backend_alloc_ctx_tensors(packed.ctx, backend);
    if (packed.buffer == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", tag);
        return fail(packed, entries, VOCRIT_ERR_OUT_OF_MEMORY);
    }
    // Marks the buffer as weights, which ggml's scheduler uses to place operations on the backend
    // that holds them.
    ggml_backend_buffer_set_usage(packed.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> staging;
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry & e = entries[i];
        const size_t n_packed = ggml_nbytes(made[i]);
        const size_t n_gate = ggml_nbytes(e.gate);
        const size_t n_up = ggml_nbytes(e.up);
        // The intermediate size meets the real row counts here. With hidden 4, intermediate 3 and
        // F32, the packed tensor has 96 bytes, so two halves of 48 pass and two of 64 fail.
        if (n_packed != n_gate + n_up) {
            log_msg(VOCRIT_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", tag, n_packed, n_gate,
                    n_up);
            return fail(packed, entries, VOCRIT_ERR_GGUF_LOAD);
        }
        // One host buffer, sized for the larger half, serves both copies. In the example of
        // 48-byte halves, the gate fills bytes 0 to 47 and the up starts at offset 48, which is
        // row 3.
        staging.resize(n_gate > n_up ? n_gate : n_up);
        ggml_backend_tensor_get(e.gate, staging.data(), 0, n_gate);
        ggml_backend_tensor_set(made[i], staging.data(), 0, n_gate);
        ggml_backend_tensor_get(e.up, staging.data(), 0, n_up);
        ggml_backend_tensor_set(made[i], staging.data(), n_gate, n_up);
    }
    out = packed;
    return VOCRIT_OK;
}

}  // namespace vocrit::causal_lm
