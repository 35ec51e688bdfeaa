// Weights read by one product where the file holds them as several matrices (a layer's q, k
// and v projections; a feed-forward's gate and up), and small per-row tables stacked for one
// element-wise node. A decoding step costs a barrier per node, so one product over the rows
// of three beats three products over the same bytes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/model/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

struct vocrit_model;

namespace vocrit {
struct BackendPlan;
}

namespace vocrit::causal_lm {
struct GateUpEntry;
}

namespace vocrit::nn {

// A context and the backend buffer its tensors live in, owned by the model.
struct WeightHandles {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;

    // Releases the buffer and the context; safe when empty.
    void free();
};

// Matrices [n, rows_i] of one type that become row ranges of one [n, sum rows_i] tensor, in
// the order given.
struct RowFusion {
    std::vector<ggml_tensor *> parts;
    ggml_tensor ** dest = nullptr;  // receives the fused tensor; stays null when not fused
    const char * suffix = "fused";  // the fused tensor's name: "<first part's name>.<suffix>"
};

// Run on the model's described but not yet placed tensors (no data, no buffer). Allocates one
// tensor per fusion on the backend and turns its parts into views of their row ranges there,
// so the parts keep their names and shapes and are streamed into place like any other
// tensor: the weights take no more memory than before. A fusion whose parts are missing,
// already placed, not plain contiguous matrices, or differ in type or row width is left
// alone (its parts stay separate tensors, dest stays null). 0, or 7 (logged with the tag) when
// the context or the buffer cannot be had; then nothing is changed and `out` stays empty.
vocrit_status fuse_rows(ggml_backend_t backend, std::vector<RowFusion> & fusions, WeightHandles & out,
                        const char * tag);

// Whether every part is still a view of `fused` (a load step after fuse_rows may have pointed
// a part at a converted copy, which the fused tensor does not follow).
bool still_fused(const ggml_tensor * fused, const std::vector<ggml_tensor *> & parts);

// Clears the dest of every fusion whose parts no longer all view its tensor (see still_fused),
// so that the parts are read from where they now are.
void drop_stale(const std::vector<RowFusion> & fusions);

// After the upload: every gate/up pair whose dest is not a fused tensor both halves still view
// gets a packed [gate; up] copy in `packed` instead (see causal_lm::pack_gate_up), so that every
// layer has one matrix. 0 when none needs it, else pack_gate_up's status.
vocrit_status pack_unfused_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                                   const std::vector<causal_lm::GateUpEntry> & pairs, WeightHandles & packed,
                                   const char * tag);

// load_common::place_weights for a model whose weights include fusions: builds `plan` from
// the load parameters (the defaults when null), runs fuse_rows on its primary backend (the
// fused tensors in `fused`), then places the rest of `weight_ctx`. The first failure's status.
vocrit_status place_fused(vocrit_model & model, const vocrit_model_load_params * params, BackendPlan & plan,
                          ggml_context * weight_ctx, std::vector<RowFusion> & fusions, WeightHandles & fused,
                          const char * tag, ggml_backend_buffer_t & buffer);

// load_common::load_tensors with fusions: reopens the file for its tensors, `build(weight_ctx)`
// declares the catalogue (giving a status), `fusions_of()` names what of it to fuse, place_fused
// places the fused tensors (in `fused`) and the rest, and the data is streamed in. The first
// failure's status.
template <class Build, class Fusions>
vocrit_status load_fused(const std::string & path, vocrit_model & model, const vocrit_model_load_params * params,
                         BackendPlan & plan, ggml_context ** weight_ctx, ggml_backend_buffer_t & buffer,
                         WeightHandles & fused, const char * tag, Build && build, Fusions && fusions_of) {
    load_common::GgufFile file;
    vocrit_status st = load_common::reopen_for_tensors(path, tag, weight_ctx, file);
    if (st != VOCRIT_OK) return st;
    if ((st = build(*weight_ctx)) != VOCRIT_OK) return st;
    std::vector<RowFusion> fusions = fusions_of();
    if ((st = place_fused(model, params, plan, *weight_ctx, fusions, fused, tag, buffer)) != VOCRIT_OK) return st;
    return load_common::stream_tensor_data(path, file.g, *weight_ctx, tag);
}

// `count` rows of a stacked table: copies of `src`, or rows of zeros when `zero` is set (a part
// the table's consumer adds nothing to; its width is the other rows').
struct StackRow {
    ggml_tensor * src = nullptr;
    int count = 1;
    bool zero = false;
};

// One stacked table: every source vector [n] (F32, loaded) repeated `count` times, in order,
// as the rows of one F32 [n, sum of counts] tensor.
struct RowStack {
    std::vector<StackRow> rows;
    ggml_tensor ** dest = nullptr;
    const char * suffix = "stacked";
};

// Makes the stacked tables in a buffer of their own on the backend (after the sources are
// uploaded). A stack with a missing, non-F32 or misshapen source, a count below 1, or only rows
// of zeros is left alone (dest stays null). 0, or 7 (logged) when the context or buffer cannot be had; then no
// dest is set and `out` stays empty.
vocrit_status stack_rows(ggml_backend_t backend, std::vector<RowStack> & stacks, WeightHandles & out,
                         const char * tag);

// Heads [h0, h0 + n) of hd values each, from a product's output whose heads are contiguous in a
// column and whose columns lie `col` bytes apart (a fused product's q, k or v part):
// [hd, n, n_tok, n_seq], the columns taken n_tok per sequence.
ggml_tensor * head_range(ggml_context * ctx, ggml_tensor * t, int64_t hd, int64_t h0, int64_t n, int64_t n_tok,
                         int64_t n_seq, size_t col);

// Part i of a fused product's output [parts · width, n]: rows [i · width, (i + 1) · width) of
// every column, [width, n] (the columns keep their stride).
ggml_tensor * row_part(ggml_context * ctx, ggml_tensor * t, int64_t width, int i);

}  // namespace vocrit::nn
