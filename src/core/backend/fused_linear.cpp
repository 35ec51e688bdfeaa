// The fused linear node (see fused_linear.h).
//
// The node's sources are the weight, the input, the added operands in order, then the norm's
// scale and shift when it has them; its userdata pointer carries the form by its bits (never
// dereferenced): which path, how many additions and on which side, GELU, the norm and its eps.
// Its function computes the product into the node's result with the engine's CPU products,
// through a view of the node as the MUL_MAT it replaces, and finishes each block of sums as the
// product hands it over.
#include "core/backend/fused_linear.h"

#include <algorithm>
#include <cstring>

#include "core/backend/backend.h"
#include "core/backend/cpu_products.h"
#include "core/backend/cpu_row_ops.h"
#include "ggml-backend.h"

namespace vocrit {

namespace {

static_assert(sizeof(uintptr_t) >= 8, "the node's form is carried in a 64-bit pointer");

// The form of a node, as its userdata carries it.
struct Form {
    bool one_row = false;  // the one-row product (else the large product)
    bool norm = false;
    bool norm_b = false;
    bool gelu = false;
    bool halve = false;  // times 0.5 before the last addition
    bool silu = false;
    int n_add = 0;
    bool sum_first[2] = {true, true};
    float eps = 0.0f;
};

void * to_userdata(const Form & f) {
    uint32_t bits = (f.one_row ? 1u : 0u) | (f.norm ? 2u : 0u) | (f.norm_b ? 4u : 0u) | (f.gelu ? 8u : 0u) |
                    (static_cast<uint32_t>(f.n_add) << 4) | (f.sum_first[0] ? 64u : 0u) | (f.sum_first[1] ? 128u : 0u) |
                    (f.halve ? 256u : 0u) | (f.silu ? 512u : 0u);
    uint32_t eps;
    std::memcpy(&eps, &f.eps, sizeof eps);
    return reinterpret_cast<void *>((static_cast<uintptr_t>(eps) << 32) | bits);
}

Form from_userdata(void * userdata) {
    const auto v = reinterpret_cast<uintptr_t>(userdata);
    const auto bits = static_cast<uint32_t>(v);
    Form f;
    f.one_row = (bits & 1u) != 0;
    f.norm = (bits & 2u) != 0;
    f.norm_b = (bits & 4u) != 0;
    f.gelu = (bits & 8u) != 0;
    f.n_add = static_cast<int>((bits >> 4) & 3u);
    f.sum_first[0] = (bits & 64u) != 0;
    f.sum_first[1] = (bits & 128u) != 0;
    f.halve = (bits & 256u) != 0;
    f.silu = (bits & 512u) != 0;
    const auto eps = static_cast<uint32_t>(v >> 32);
    std::memcpy(&f.eps, &eps, sizeof f.eps);
    return f;
}

// The MUL_MAT node w·x would be, its result at `data` (contiguous rows, F32).
ggml_tensor product_view(const ggml_tensor * w, const ggml_tensor * x, void * data) {
    ggml_tensor v{};
    v.type = GGML_TYPE_F32;
    v.op = GGML_OP_MUL_MAT;
    v.ne[0] = w->ne[1];
    v.ne[1] = x->ne[1];
    v.ne[2] = x->ne[2];
    v.ne[3] = x->ne[3];
    v.nb[0] = sizeof(float);
    for (int d = 1; d < GGML_MAX_DIMS; ++d) v.nb[d] = v.nb[d - 1] * static_cast<size_t>(v.ne[d - 1]);
    v.src[0] = const_cast<ggml_tensor *>(w);
    v.src[1] = const_cast<ggml_tensor *>(x);
    v.data = data;
    return v;
}

// The additions of one form over n values in place: t[i], then the operands' a0[at + i] and
// a1[at + i] (those the form has).
using add_in_place_fn = void (*)(int64_t n, float * t, const float * a0, const float * a1, int64_t at);

// What the threads do to each block of sums they have computed.
struct Finish {
    const Form * form;
    add_in_place_fn add_in_place;  // null without additions
    const float * add[2];
    size_t add_row[2];  // bytes from one input row's operand row to the next's (0: one row for all)
    char * out;
    size_t out_row;
    int64_t row;  // values in a result row
};

// t[i] plus the additions, in place, one rounding each in the graph's order with each node's
// operands in their order. One loop per form, free of branches, so that the compiler vectorises
// it: a large product's block finishes a short piece of every input row, the operand rows far
// apart, and a loop of one value at a time would wait on memory at each.
template <int NA, bool S0, bool S1, bool H>
void add_in_place(int64_t n, float * t, const float * a0, const float * a1, int64_t at) {
    for (int64_t i = 0; i < n; ++i) {
        float v = t[i];
        if constexpr (H && NA == 1) v = v * 0.5f;
        if constexpr (NA > 0) v = S0 ? v + a0[at + i] : a0[at + i] + v;
        if constexpr (H && NA == 2) v = v * 0.5f;
        if constexpr (NA > 1) v = S1 ? v + a1[at + i] : a1[at + i] + v;
        t[i] = v;
    }
}

template <bool H>
add_in_place_fn pick_add_in_place(const Form & form) {
    const bool s0 = form.sum_first[0], s1 = form.sum_first[1];
    switch (form.n_add) {
        case 0: return nullptr;
        case 1: return s0 ? &add_in_place<1, true, true, H> : &add_in_place<1, false, true, H>;
        default:
            return s0 ? (s1 ? &add_in_place<2, true, true, H> : &add_in_place<2, true, false, H>)
                      : (s1 ? &add_in_place<2, false, true, H> : &add_in_place<2, false, false, H>);
    }
}

add_in_place_fn pick_add_in_place(const Form & form) {
    return form.halve ? pick_add_in_place<true>(form) : pick_add_in_place<false>(form);
}

// Values [r0, r1) of result row j: the additions, then the GELU or the SiLU. Every value goes
// through the same form of the GELU wherever it lies in a row, and the SiLU takes the form
// ggml's node takes at that place in the row, so doing it by pieces gives the nodes' bits.
void finish_rows(const Finish & f, int64_t j, int64_t r0, int64_t r1) {
    const Form & form = *f.form;
    float * out = reinterpret_cast<float *>(f.out + j * f.out_row);
    const float * a0 = form.n_add > 0 ? reinterpret_cast<const float *>(
                                            reinterpret_cast<const char *>(f.add[0]) + j * f.add_row[0])
                                      : nullptr;
    const float * a1 = form.n_add > 1 ? reinterpret_cast<const float *>(
                                            reinterpret_cast<const char *>(f.add[1]) + j * f.add_row[1])
                                      : nullptr;
    const add_in_place_fn add = f.add_in_place;
    if (!form.gelu && !form.silu) {
        if (add != nullptr) add(r1 - r0, out + r0, a0, a1, r0);
        return;
    }
    if (form.silu) {
        if (add != nullptr) add(r1 - r0, out + r0, a0, a1, r0);
        cpu_rows::silu(r1 - r0, out + r0, out + r0, r0, f.row);
        return;
    }
    alignas(64) float t[64];
    for (int64_t c0 = r0; c0 < r1; c0 += 64) {
        const int64_t len = std::min<int64_t>(64, r1 - c0);
        std::memcpy(t, out + c0, static_cast<size_t>(len) * sizeof(float));
        if (add != nullptr) add(len, t, a0, a1, c0);
        cpu_rows::gelu_erf(len, out + c0, t);
    }
}

void one_row_block_done(void * ctx, int64_t r0, int64_t r1) {
    finish_rows(*static_cast<const Finish *>(ctx), 0, r0, r1);
}

void large_block_done(void * ctx, int64_t r0, int64_t r1, int64_t j0, int64_t j1) {
    const Finish & f = *static_cast<const Finish *>(ctx);
    for (int64_t j = j0; j < j1; ++j) finish_rows(f, j, r0, r1);
}

void compute(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const Form form = from_userdata(userdata);
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    Finish f{};
    f.form = &form;
    f.add_in_place = pick_add_in_place(form);
    for (int k = 0; k < form.n_add; ++k) {
        const ggml_tensor * a = dst->src[2 + k];
        f.add[k] = static_cast<const float *>(a->data);
        f.add_row[k] = ggml_nrows(a) > 1 ? a->nb[1] : 0;
    }
    f.out = static_cast<char *>(dst->data);
    f.out_row = dst->nb[1];
    f.row = dst->ne[0];
    const bool finish = form.n_add > 0 || form.gelu || form.silu;
    ggml_tensor view = product_view(w, x, dst->data);
    if (form.one_row) {
        const float * row = nullptr;
        alignas(64) float normed[kFusedNormMaxRow];
        if (form.norm) {
            const ggml_tensor * g = dst->src[2 + form.n_add];
            const ggml_tensor * b = form.norm_b ? dst->src[3 + form.n_add] : nullptr;
            cpu_rows::norm_affine_row(x->ne[0], normed, static_cast<const float *>(x->data), form.eps,
                                      static_cast<const float *>(g->data),
                                      b != nullptr ? static_cast<const float *>(b->data) : nullptr);
            row = normed;
        }
        one_row_product(&view, row, ith, nth, finish ? &one_row_block_done : nullptr, &f);
    } else {
        large_product(cpu_products_wanted(), &view, ith, nth, finish ? &large_block_done : nullptr, &f);
    }
}

bool f32_row(const ggml_tensor * t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == n &&
           ggml_nrows(t) == 1;
}

int count_adds(const linear_parts & p) {
    int n = 0;
    while (n < 2 && p.adds[n].t != nullptr) ++n;
    return n;
}

// Whether anything follows the product (the node then finishes its sums).
bool has_after(const linear_parts & p) { return count_adds(p) > 0 || p.gelu || p.silu; }

// How the node would run these operands; false when it does not take them. `with_norm`: the
// norm (which parts has) goes into the node.
bool plan(const ggml_tensor * w, const ggml_tensor * x, const linear_parts & p, bool with_norm, Form & form) {
    form = Form{};
    form.n_add = count_adds(p);
    if (!(p.cpu || data_on_cpu(w))) return false;
    if (x->type != GGML_TYPE_F32 || w->ne[0] != x->ne[0]) return false;
    ggml_tensor view = product_view(w, x, nullptr);
    const bool one_row = one_row_product_fits(&view);
    const bool large = !one_row && x->ne[2] == 1 && x->ne[3] == 1 && w->ne[2] == 1 && w->ne[3] == 1 &&
                       large_product_fits(cpu_products_wanted(), &view);
    if (!one_row && !large) return false;
    if (p.halve && form.n_add < 1) return false;
    if (p.gelu && p.silu) return false;
    if ((p.gelu || p.silu || with_norm) && !cpu_rows::row_ops_available()) return false;
    for (int k = 0; k < form.n_add; ++k) {
        const ggml_tensor * a = p.adds[k].t;
        const bool per_row = a->ne[1] == view.ne[1] && a->ne[2] == 1 && a->ne[3] == 1;
        if (a->type != GGML_TYPE_F32 || a->nb[0] != sizeof(float) || a->ne[0] != view.ne[0] ||
            (ggml_nrows(a) != 1 && !per_row) || a->nb[1] % sizeof(float) != 0) {
            return false;
        }
        form.sum_first[k] = p.adds[k].sum_first;
    }
    if (with_norm) {
        const int64_t n = x->ne[0];
        if (!one_row || n > kFusedNormMaxRow || !f32_row(p.norm_w, n) ||
            (p.norm_b != nullptr && !f32_row(p.norm_b, n))) {
            return false;
        }
        form.norm = true;
        form.norm_b = p.norm_b != nullptr;
        form.eps = p.norm_eps;
    }
    form.one_row = one_row;
    form.gelu = p.gelu;
    form.silu = p.silu;
    form.halve = p.halve;
    return true;
}

// The norm of x by ggml's nodes.
ggml_tensor * norm_nodes(ggml_context * ctx, ggml_tensor * x, const linear_parts & p) {
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, p.norm_eps), p.norm_w);
    return p.norm_b != nullptr ? ggml_add(ctx, y, p.norm_b) : y;
}

// The product and what follows it by ggml's nodes (no norm).
ggml_tensor * product_nodes(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const linear_parts & p) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    if (p.f32acc && w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    const int n_add = count_adds(p);
    for (int k = 0; k < n_add; ++k) {
        if (p.halve && k == n_add - 1) y = ggml_scale(ctx, y, 0.5f);
        y = p.adds[k].sum_first ? ggml_add(ctx, y, p.adds[k].t) : ggml_add(ctx, p.adds[k].t, y);
    }
    return p.gelu ? ggml_gelu_erf(ctx, y) : p.silu ? ggml_silu(ctx, y) : y;
}

ggml_tensor * node(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const linear_parts & p, const Form & form) {
    ggml_tensor * args[6] = {w, x};
    int n = 2;
    for (int k = 0; k < form.n_add; ++k) args[n++] = p.adds[k].t;
    if (form.norm) {
        args[n++] = p.norm_w;
        if (form.norm_b) args[n++] = p.norm_b;
    }
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, n, &compute,
                          GGML_N_TASKS_MAX, to_userdata(form));
}

}  // namespace

bool fused_linear_applies(const ggml_tensor * w, const ggml_tensor * x, const linear_parts & parts) {
    Form form;
    const bool has_norm = parts.norm_w != nullptr;
    if (has_norm && plan(w, x, parts, true, form)) return true;
    return has_after(parts) && plan(w, x, parts, false, form);
}

ggml_tensor * fused_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const linear_parts & parts) {
    Form form;
    if (parts.norm_w != nullptr) {
        if (plan(w, x, parts, true, form)) return node(ctx, w, x, parts, form);
        x = norm_nodes(ctx, x, parts);
    }
    linear_parts rest = parts;
    rest.norm_w = rest.norm_b = nullptr;
    if (has_after(rest)) {
        if (plan(w, x, rest, false, form)) return node(ctx, w, x, rest, form);
        // Without the GELU's row form the additions still go into the node, the GELU after it.
        if (rest.gelu && count_adds(rest) > 0) {
            linear_parts adds_only = rest;
            adds_only.gelu = false;
            if (plan(w, x, adds_only, false, form)) return ggml_gelu_erf(ctx, node(ctx, w, x, adds_only, form));
        }
    }
    return product_nodes(ctx, w, x, rest);
}

}  // namespace vocrit
