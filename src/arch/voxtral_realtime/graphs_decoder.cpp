// The decoder graphs and the delay-conditioned FFN-norm scales.
#include <cmath>
#include <cstring>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/graph_tensors.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/backend/backend.h"
#include "core/backend/row_argmax.h"
#include "core/base/log.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/compute_scratch.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::voxtral_realtime {
namespace {

using nn::mul_mat_f32acc;

// Layer l's weights; with the ada scales, column l of them stands in for the FFN norm.
causal_lm::BlockView block_view(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * ada, int l) {
    // Gathers layer l's tensors into the view the causal_lm block builders take. No weight data is
    // copied, since the fields are tensor handles.
    const DecBlock & b = w.dec[(size_t) l];
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    if (ada != nullptr) {
        // The ada column already holds the FFN norm multiplied by its scale, so it replaces the
        // norm instead of adding a second multiply. Column l starts l * nb[1] bytes in; with a
        // hidden size of 1024 floats, layer 3 starts at 3 * 4096 = 12288. The view shares ada's
        // memory, so ada must outlive any graph built from it.
        v.ffn_norm = ggml_view_1d(ctx, ada, hp.dec_hidden_size, (size_t) l * ada->nb[1]);
    }
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.ffn_gate_up = b.gate_up;
    v.wqkv = b.qkv;
    v.ffn_down = b.down;
    return v;
}

// A null ada is valid and means the plain FFN norms are used. Otherwise it must be a contiguous
// F32 [h, n_layers] tensor, because block_view cuts one column of h floats per layer out of it.
bool ada_fits(const ggml_tensor * ada, const HParams & hp) {
    return ada == nullptr || (ada->type == GGML_TYPE_F32 && ada->ne[0] == hp.dec_hidden_size &&
                              ada->ne[1] == hp.dec_n_layers && ggml_is_contiguous(ada));
}

// Rows of the token embedding for the ids plus the audio rows: [h, n].
ggml_tensor * embed(ggml_context * ctx, const Weights & w, ggml_tensor * ids, ggml_tensor * audio,
                    ggml_tensor ** token_rows = nullptr) {
    // The ids are flattened first, so a [T, B] batch is looked up as one list. With T = 5 and B =
    // 2 this gives 10 rows, the first five belonging to clip 0, and the batched prefill reshapes
    // the sum back to three dimensions.
    ggml_tensor * e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, ids, ggml_nelements(ids)));
    if (token_rows != nullptr) *token_rows = e;
    // Audio is added to the token rows, not put in their place, so an all-zero audio row leaves
    // that token's embedding as it was. The reshape needs exactly one audio row of h values per
    // id.
    return ggml_add(ctx, e, ggml_reshape_2d(ctx, audio, w.token_embd->ne[0], ggml_nelements(ids)));
}

// Turns hidden rows [h, n] into logits [V, n]. ggml_rms_norm has no learned weight of its own,
// hence the separate multiply by output_norm. The output projection is the token embedding matrix
// again, so a change to that tensor affects both ends of the decoder.
ggml_tensor * head(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * x,
                   ggml_tensor ** before = nullptr) {
    ggml_tensor * n = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    if (before != nullptr) *before = n;
    return mul_mat_f32acc(ctx, w.token_embd, n);
}

// `need` counts cache cells per sequence. The batch width is not looked at here; the batched
// builders compare kv.n_batch themselves.
bool cache_fits(const causal_lm::KvCache & kv, int need) { return kv.k != nullptr && kv.v != nullptr && kv.n_ctx >= need; }

// The greedy choice over logits as "<argmax_name>", logits and choice as outputs, expanded into
// gf; false when the graph has no room (logged under `tag`). `cpu`: the graph computes on the CPU.
bool close_with_argmax(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * logits, const char * argmax_name,
                       const char * tag, bool cpu, ggml_tensor *& argmax) {
    argmax = named(row_argmax(ctx, logits, cpu), argmax_name);
    // Marking a tensor as output keeps the graph allocator from reusing its memory for later
    // nodes, so both results can still be read after the compute.
    ggml_set_output(logits);
    ggml_set_output(argmax);
    return nn::expand_checked(gf, {argmax, logits}, tag);
}

}  // namespace

// Runs a whole prompt of T tokens through the decoder against cache kv. With all_logits the result
// has a logits row for every position; without it, for the final position alone.
PrefillBuild build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp, causal_lm::KvCache & kv,
                                 ggml_tensor * ada, int T, bool flash, bool all_logits) {
    PrefillBuild r;
    // The prompt must fit in the cache as a whole, so T itself is the number of cells asked for.
    // On refusal r goes back untouched, with its graph still null.
    if (ctx == nullptr || T <= 0 || !cache_fits(kv, T) || !ada_fits(ada, hp)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_prefill_graph_nodes, "voxtral_realtime prefill: graph alloc failed");
    if (gf == nullptr) return r;
    const int L = hp.dec_n_layers;
    r.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", T);
    r.audio_in = input(ctx, GGML_TYPE_F32, "dec.audio_in", hp.dec_hidden_size, T);
    r.positions = input(ctx, GGML_TYPE_I32, "dec.positions", T);
    r.mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
    ggml_tensor * x = embed(ctx, w, r.input_ids, r.audio_in, &r.token_emb);
    named(r.token_emb, "dec.token_emb");
    r.audio_injected = named(x, "dec.audio_injected");
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    char name[64];
    for (int l = 0; l < L; ++l) {
        causal_lm::BlockOpts o;
        o.flash = flash;
        // Dropping the other positions is possible just in the final layer, since earlier layers
        // must hand every position on to the next one. It spares the head from computing T rows of
        // V logits when one is wanted.
        o.last_only = !all_logits && l == L - 1;
        x = causal_lm::block_prefill(ctx, gf, x, block_view(ctx, w, hp, ada, l), bp, kv, l, T, r.mask, r.positions, o);
        // A fresh record is returned so that the handles filled in so far do not reach the caller
        // beside a null graph.
        if (x == nullptr) return PrefillBuild{};
        // Picks the first, middle and last layers for dumping: with L = 26 these are 0, 13 and 25.
        // The tests below are independent ifs, because in a very shallow decoder one layer can
        // fill several roles; with L = 1 all three handles are the same tensor.
        if (l == 0 || l == L / 2 || l == L - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            if (l == 0) r.block0 = x;
            if (l == L / 2) r.block_mid = x;
            if (l == L - 1) r.block_last = x;
            named(x, name);
        }
    }
    ggml_tensor * logits = head(ctx, w, hp, x, &r.out_before_head);
    named(r.out_before_head, "dec.out_before_head");
    if (all_logits) {
        r.logits_all = named(logits, "dec.logits_all");
        r.logits = r.logits_all;
    } else {
        // This reshape holds only if the head produced a single column, which relies on last_only
        // having been set for the final layer.
        r.logits = named(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");
    }
    ggml_set_output(r.logits);
    bool ok = nn::expand_checked(gf, {r.logits}, "voxtral_realtime prefill");
    // These intermediates are ancestors of the logits, and expanding a node that is already in the
    // graph does not add it twice. After a failed expansion the loop still marks the remaining
    // tensors but expands no more.
    for (ggml_tensor * t : {r.token_emb, r.audio_injected, r.block0, r.block_mid, r.block_last, r.out_before_head}) {
        debug::mark_tensor_for_dump(t);
        ok = ok && nn::expand_checked(gf, {t}, "voxtral_realtime prefill");
    }
    if (!ok) return PrefillBuild{};
    // The graph is stored after the last check that can fail, so a non-null graph tells the caller
    // that the handles are complete.
    r.graph = gf;
    r.T = T;
    return r;
}

// Decodes one token. Position, cache index and mask are inputs, not constants, so the graph's
// shape depends on max_n_kv and not on which token is being decoded.
StepBuild build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, causal_lm::KvCache & kv,
                           ggml_tensor * ada, int max_n_kv, bool flash) {
    StepBuild r;
    if (ctx == nullptr || max_n_kv <= 0 || !cache_fits(kv, max_n_kv) || !ada_fits(ada, hp)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_step_graph_nodes, "voxtral_realtime step: graph alloc failed");
    if (gf == nullptr) return r;
    r.input_id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    r.audio_in = input(ctx, GGML_TYPE_F32, "step.audio_in", hp.dec_hidden_size, 1);
    r.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
    r.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    r.mask = input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_tensor * x = embed(ctx, w, r.input_id, r.audio_in);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        x = causal_lm::block_step(ctx, gf, x, block_view(ctx, w, hp, ada, l), bp, kv, l, max_n_kv, r.mask, r.position,
                                  r.kv_idx, flash);
        if (x == nullptr) return StepBuild{};
    }
    ggml_tensor * logits = head(ctx, w, hp, x);
    r.logits = named(ggml_reshape_1d(ctx, logits, logits->ne[0]), "step.logits");
    // The argmax is taken from the head's two-dimensional logits, while r.logits is a flat [V]
    // view of the same values. Both are outputs, so a caller can read the single id without
    // fetching the V logits.
    r.argmax = named(row_argmax(ctx, logits, kv.cpu), "step.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    if (!nn::expand_checked(gf, {r.argmax, r.logits}, "voxtral_realtime step")) return StepBuild{};
    r.graph = gf;
    r.max_n_kv = max_n_kv;
    return r;
}

// Runs T_verify tokens in one pass, each with its own position, cache index and mask row. With
// T_verify = 4 the logits are [V, 4] and argmax holds 4 ids, where entry i is the greedy choice
// following input i.
VerifyBuild build_verify_graph(ggml_context * ctx, const Weights & w, const HParams & hp, causal_lm::KvCache & kv,
                               ggml_tensor * ada, int T_verify, int max_n_kv, bool flash) {
    VerifyBuild r;
    if (ctx == nullptr || T_verify <= 0 || max_n_kv <= 0 || !cache_fits(kv, max_n_kv) || !ada_fits(ada, hp)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T_verify, max_n_kv);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_step_graph_nodes, "voxtral_realtime verify: graph alloc failed");
    if (gf == nullptr) return r;
    r.input_ids = input(ctx, GGML_TYPE_I32, "verify.input_ids", T_verify);
    r.audio = input(ctx, GGML_TYPE_F32, "verify.audio", hp.dec_hidden_size, T_verify);
    r.positions = input(ctx, GGML_TYPE_I32, "verify.positions", T_verify);
    r.kv_idx = input(ctx, GGML_TYPE_I64, "verify.kv_idx", T_verify);
    r.mask = input(ctx, GGML_TYPE_F16, "verify.mask", max_n_kv, T_verify);
    ggml_tensor * x = embed(ctx, w, r.input_ids, r.audio);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        x = causal_lm::block_step_n(ctx, gf, x, block_view(ctx, w, hp, ada, l), bp, kv, l, T_verify, max_n_kv, r.mask,
                                    r.positions, r.kv_idx, flash);
        if (x == nullptr) return VerifyBuild{};
    }
    // Logits stay two-dimensional here, unlike in the single step, because there is one column per
    // verified token.
    r.logits = named(head(ctx, w, hp, x), "verify.logits");
    if (!close_with_argmax(ctx, gf, r.logits, "verify.argmax", "voxtral_realtime verify", kv.cpu, r.argmax)) {
        return VerifyBuild{};
    }
    r.graph = gf;
    r.T_verify = T_verify;
    r.max_n_kv = max_n_kv;
    return r;
}

PrefillBuildBatched build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                causal_lm::KvCache & kv, ggml_tensor * ada, int T, int n_batch,
                                                bool flash) {
    PrefillBuildBatched r;
    // Batched prefill is refused without flash, as the blocks below are built with flash fixed to
    // true. The cache must have been made for exactly n_batch sequences; a larger one is refused
    // too.
    if (ctx == nullptr || !flash || T <= 0 || n_batch <= 0 || !cache_fits(kv, T) || kv.n_batch != n_batch ||
        !ada_fits(ada, hp)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, n_batch);
        return r;
    }
    ggml_cgraph * gf =
        nn::new_graph_checked(ctx, k_prefill_graph_nodes, "voxtral_realtime prefill(batched): graph alloc failed");
    if (gf == nullptr) return r;
    const int64_t h = hp.dec_hidden_size;
    r.input_ids = input(ctx, GGML_TYPE_I32, "dec.batched.input_ids", T, n_batch);
    r.audio_dense = input(ctx, GGML_TYPE_F32, "dec.batched.audio_dense", h, (int64_t) T * n_batch);
    // Positions and mask have no batch dimension, so the clips share them and index i means the
    // same position in each. Differences in prompt length enter through last_idx and kv_idx.
    r.positions = input(ctx, GGML_TYPE_I32, "dec.batched.positions", T);
    r.mask = input(ctx, GGML_TYPE_F16, "dec.batched.mask", T, T);
    r.kv_idx = input(ctx, GGML_TYPE_I64, "dec.batched.kv_idx", T, n_batch);
    r.last_idx = input(ctx, GGML_TYPE_I32, "dec.batched.last_idx", 1, n_batch);
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, w, r.input_ids, r.audio_dense), h, T, n_batch);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, block_view(ctx, w, hp, ada, l), bp, kv, l, T, n_batch, r.mask,
                                             r.positions, r.kv_idx, true);
        if (x == nullptr) return PrefillBuildBatched{};
    }
    // Takes one row per clip, with indices counted inside the clip and not over the flattened T *
    // B rows. For prompts of 5 and 8 tokens with T = 8, last_idx is {4, 7}. The head then works on
    // B rows instead of T * B.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), h, n_batch);
    r.logits = head(ctx, w, hp, last);
    if (!close_with_argmax(ctx, gf, r.logits, "dec.batched.argmax", "voxtral_realtime prefill(batched)", kv.cpu,
                           r.argmax)) {
        return PrefillBuildBatched{};
    }
    r.graph = gf;
    r.T = T;
    r.B = n_batch;
    return r;
}

// Decodes one token for each of n_batch clips. Unlike the batched prefill, position and mask are
// per clip, so clips whose prompts differ in length can advance together.
StepBuildBatched build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          causal_lm::KvCache & kv, ggml_tensor * ada, int max_n_kv, int n_batch,
                                          bool flash) {
    StepBuildBatched r;
    if (ctx == nullptr || !flash || max_n_kv <= 0 || n_batch <= 0 || !cache_fits(kv, max_n_kv) ||
        kv.n_batch != n_batch || !ada_fits(ada, hp)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv,
                n_batch);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_step_graph_nodes, "voxtral_realtime step(batched): graph alloc failed");
    if (gf == nullptr) return r;
    r.input_ids = input(ctx, GGML_TYPE_I32, "step.batched.input_ids", n_batch);
    r.audio_in = input(ctx, GGML_TYPE_F32, "step.batched.audio_in", hp.dec_hidden_size, n_batch);
    r.position = input(ctx, GGML_TYPE_I32, "step.batched.position", n_batch);
    r.kv_idx = input(ctx, GGML_TYPE_I64, "step.batched.kv_idx", 1, n_batch);
    r.mask = input(ctx, GGML_TYPE_F16, "step.batched.mask", max_n_kv, 1, 1, n_batch);
    // The sum is already [h, B], one row per clip, so no reshape is needed before the blocks.
    ggml_tensor * x = embed(ctx, w, r.input_ids, r.audio_in);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        x = causal_lm::block_step_batched(ctx, gf, x, block_view(ctx, w, hp, ada, l), bp, kv, l, max_n_kv, n_batch,
                                          r.mask, r.position, r.kv_idx, true);
        if (x == nullptr) return StepBuildBatched{};
    }
    r.logits = head(ctx, w, hp, x);
    if (!close_with_argmax(ctx, gf, r.logits, "step.batched.argmax", "voxtral_realtime step(batched)", kv.cpu,
                           r.argmax)) {
        return StepBuildBatched{};
    }
    r.graph = gf;
    r.max_n_kv = max_n_kv;
    r.B = n_batch;
    return r;
}

// Builds the [h, L] tensor that the graph builders take as ada: a small network per layer maps the
// delay embedding to scales, which are then merged with the FFN norms on the host. It uses the
// session's compute context and scheduler, so call it before building and allocating a decoder
// graph there.
vocrit_status compute_ada_scales(Session & s, const Model & m, int n_delay) {
    // The delay is the whole cache key; the model is not compared, so a session must stay with one
    // model.
    if (s.ada != nullptr && s.ada_delay == n_delay) return VOCRIT_OK;
    const HParams & hp = m.hparams;
    const Weights & w = m.weights;
    const int h = hp.dec_hidden_size;
    const int L = hp.dec_n_layers;
    const int half = hp.time_embed_dim / 2;
    std::vector<float> inv((size_t) half);
    ggml_backend_tensor_get(w.time_inv_freq, inv.data(), 0, inv.size() * sizeof(float));
    // The delay embedding has cosines in the first half and sines in the second. With n_delay = 6
    // and a frequency of 1.0, entry 0 is cos(6) ≈ 0.960 and entry `half` is sin(6) ≈ -0.279.
    // time_embed_dim must not exceed h, and entries past 2 * half stay zero.
    std::vector<float> t((size_t) h, 0.0f);
    for (int i = 0; i < half; ++i) {
        const double a = (double) n_delay * (double) inv[(size_t) i];
        t[(size_t) i] = (float) std::cos(a);
        t[(size_t) (half + i)] = (float) std::sin(a);
    }
    // The old scales go before the new ones are made. Graphs built on them hold views into that
    // memory and must be rebuilt after a change of delay.
    s.free_ada();
    ggml_init_params ip = {};
    ip.mem_size = 4 * ggml_tensor_overhead();
    // The context holds tensor metadata only; the values live in the backend buffer allocated
    // below. It is separate from s.ctx so that the scales outlast the graph that computes them.
    ip.no_alloc = true;
    s.ada_ctx = ggml_init(ip);
    if (s.ada_ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_tensor * ada = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, h, L);
    ggml_set_name(ada, "ada.scale_all");
    s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.plan.primary);
    if (s.ada_buffer == nullptr) {
        s.free_ada();
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    if (nn::reset_compute_ctx(s, 16) != VOCRIT_OK) {
        s.free_ada();
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_cgraph * gf = nn::new_graph_checked(s.ctx, 16384, "voxtral_realtime: ada-scale graph");
    if (gf == nullptr) {
        s.free_ada();
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_tensor * tin = input(s.ctx, GGML_TYPE_F32, "ada.t", h);
    ggml_tensor * all = nullptr;
    for (int l = 0; l < L; ++l) {
        const DecBlock & b = w.dec[(size_t) l];
        // Two matrix products with a GELU between them, using the erf form and not the tanh
        // approximation. The layers share the input t and differ in their ada_1 and ada_2 weights.
        ggml_tensor * sl = mul_mat_f32acc(s.ctx, b.ada_2, ggml_gelu_erf(s.ctx, mul_mat_f32acc(s.ctx, b.ada_1, tin)));
        sl = ggml_reshape_2d(s.ctx, sl, h, 1);
        // Joining along dimension 1 gives column l to layer l, the layout block_view indexes. For
        // three layers the shape grows from [h, 1] to [h, 2] to [h, 3].
        all = all == nullptr ? sl : ggml_concat(s.ctx, all, sl, 1);
    }
    ggml_set_output(all);
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) {
        s.free_ada();
        return VOCRIT_ERR_BACKEND;
    }
    if (!nn::expand_checked(gf, {all}, "voxtral_realtime ada")) {
        s.free_ada();
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The scheduler must drop its previous allocation before it can take a new graph.
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, gf)) {
        s.free_ada();
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // The input can be filled only now, because in a no-alloc context tin has no memory until the
    // scheduler has allocated the graph.
    ggml_backend_tensor_set(tin, t.data(), 0, t.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    if (compute_graph(s.sched, gf, &s.cpu_threads) != GGML_STATUS_SUCCESS) {
        s.free_ada();
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: ada-scale graph compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    std::vector<float> scales((size_t) h * L);
    ggml_backend_tensor_get(all, scales.data(), 0, scales.size() * sizeof(float));
    std::vector<float> norm((size_t) h);
    for (int l = 0; l < L; ++l) {
        ggml_backend_tensor_get(w.dec[(size_t) l].norm_ffn, norm.data(), 0, norm.size() * sizeof(float));
        float * col = scales.data() + (size_t) l * h;
        // The network's output is an offset from one, so 0 leaves the norm unchanged; an output of
        // 0.25 on a norm weight of 2.0 gives 2.5. Folding the norm in here means the decoder
        // blocks need no extra multiply per token.
        for (int i = 0; i < h; ++i) col[i] = (col[i] + 1.0f) * norm[(size_t) i];
    }
    ggml_backend_tensor_set(ada, scales.data(), 0, scales.size() * sizeof(float));
    // The pointer and its delay are recorded together after the upload, so a failed run does not
    // register its unfinished tensor as the cached result.
    s.ada = ada;
    s.ada_delay = n_delay;
    return VOCRIT_OK;
}

}  // namespace vocrit::voxtral_realtime
