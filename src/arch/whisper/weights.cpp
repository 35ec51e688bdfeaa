/*
 * Resolves the tensors of a whisper model in a ggml context into named pointers, checking each one
 * against the type list and shape expected for it. The builder first tests the layer counts
 * against the number of tensors present, then resolves the encoder's top-level tensors, its
 * layers, the decoder's top-level tensors and its layers. One lookup object serves the whole pass
 * and remembers a failure, which turns the lookups after it into no-ops; the builder tests it
 * between stages. Only pointers are stored, no tensor data is read.
 */
#include "arch/whisper/weights.h"

#include <cstdio>

#include "core/base/log.h"
#include "core/model/weights.h"

namespace vocrit::whisper {

namespace {

constexpr const char * k_tag = "whisper";

// Norms, biases, position tables and the front-end tables are accepted as F32 only.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
// Convolution kernels may also be half precision, but not quantised.
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};
// The attention and feed-forward matrices and the token embedding may come in any of these
// formats, quantised ones included.
const std::vector<ggml_type> k_matrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                         GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                         GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Walks the context's whole tensor list, so the cost grows with the file; the builder calls it
// once.
long long count_tensors(ggml_context * ctx) {
    long long n = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        ++n;
    }
    return n;
}

// Finds one tensor into `slot`; false once a lookup failed.
struct Finder {
    ggml_context * ctx;
    // Goes from true to false at most once: after a failure the call operator returns before it
    // could be set again.
    bool ok = true;

    void operator()(ggml_tensor *& slot, const char * name, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) {
        // Slots after the first failure keep the value they had, so a failed build leaves the
        // weights partly filled and they must not be used.
        if (!ok) return;
        slot = weights::find_tensor(ctx, name, types, ne, k_tag);
        ok = slot != nullptr;
    }
    void layer(ggml_tensor *& slot, const char * fmt, int il, const std::vector<ggml_type> & types,
               const std::vector<int64_t> & ne) {
        // The layer number goes into the pattern: layer 3 with "enc.blocks.%d.attn.q.weight" looks
        // up "enc.blocks.3.attn.q.weight". The patterns used below fit the buffer with room for
        // any int; snprintf would cut a longer one short.
        char name[128];
        std::snprintf(name, sizeof name, fmt, il);
        (*this)(slot, name, types, ne);
    }
};

}  // namespace

vocrit_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Layer counts come from the file: a count its tensors cannot back is refused before any
    // list is sized from it (a missing tensor of a plausible count is named below instead).
    const long long needed =
        k_whisper_enc_block_tensors * hp.enc_n_layers + k_whisper_dec_block_tensors * hp.dec_n_layers;
    const long long have = count_tensors(ctx);
    // The sign tests are needed beside the sum: -8 encoder and 5 decoder layers would need -120 +
    // 120 = 0 tensors and pass it, and a negative count cast to size_t becomes huge. The sum
    // covers layer tensors only (4 and 4 layers need 60 + 96 = 156), so the 13 top-level ones are
    // left to the lookups. The per-layer constants must match the number of lookups in the loops.
    if (hp.enc_n_layers < 0 || hp.dec_n_layers < 0 || needed > have) {
        log_msg(VOCRIT_LOG_ERROR, "%s: %d encoder and %d decoder layers need %lld tensors, the file has %lld", k_tag,
                hp.enc_n_layers, hp.dec_n_layers, needed, have);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Upper case is the encoder's width and feed-forward size, lower case the decoder's. Shapes
    // are in ggml order, row length first: {D, F} is F rows of D values and maps D inputs to F
    // outputs.
    const int64_t D = hp.enc_d_model, F = hp.enc_ffn_dim, d = hp.dec_d_model, f = hp.dec_ffn_dim;
    const int64_t V = hp.dec_vocab_size, M = hp.enc_num_mel_bins, N = hp.fe_n_fft;

    Finder find{ctx};
    // A real transform of N samples has N / 2 + 1 frequency bins, so N = 400 gives rows of 201
    // values, one row per Mel band.
    find(w.mel_filterbank, "frontend.mel_filterbank", k_f32, {N / 2 + 1, M});
    find(w.window, "frontend.window", k_f32, {N});
    // Kernel width 3, M input channels, D output channels; the second convolution goes from D to
    // D.
    find(w.conv0_w, "enc.conv.0.weight", k_conv, {3, M, D});
    find(w.conv0_b, "enc.conv.0.bias", k_f32, {D});
    find(w.conv1_w, "enc.conv.1.weight", k_conv, {3, D, D});
    find(w.conv1_b, "enc.conv.1.bias", k_f32, {D});
    find(w.enc_pos_emb, "enc.pos_emb.weight", k_f32, {D, hp.enc_max_source_positions});
    find(w.enc_final_norm_w, "enc.final_norm.weight", k_f32, {D});
    find(w.enc_final_norm_b, "enc.final_norm.bias", k_f32, {D});
    // Leaving here keeps the block list untouched when a top-level tensor is already wrong.
    if (!find.ok) return VOCRIT_ERR_GGUF_LOAD;

    // Old entries are replaced by blocks with null pointers, and the list has its full size before
    // references into it are taken.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), WhisperEncBlock{});
    for (int il = 0; il < hp.enc_n_layers && find.ok; ++il) {
        WhisperEncBlock & b = w.enc_blocks[static_cast<size_t>(il)];
        find.layer(b.norm_attn_w, "enc.blocks.%d.norm_attn.weight", il, k_f32, {D});
        find.layer(b.norm_attn_b, "enc.blocks.%d.norm_attn.bias", il, k_f32, {D});
        find.layer(b.q_w, "enc.blocks.%d.attn.q.weight", il, k_matrix, {D, D});
        find.layer(b.q_b, "enc.blocks.%d.attn.q.bias", il, k_f32, {D});
        find.layer(b.k_w, "enc.blocks.%d.attn.k.weight", il, k_matrix, {D, D});
        find.layer(b.v_w, "enc.blocks.%d.attn.v.weight", il, k_matrix, {D, D});
        find.layer(b.v_b, "enc.blocks.%d.attn.v.bias", il, k_f32, {D});
        find.layer(b.out_w, "enc.blocks.%d.attn.out.weight", il, k_matrix, {D, D});
        find.layer(b.out_b, "enc.blocks.%d.attn.out.bias", il, k_f32, {D});
        find.layer(b.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", il, k_f32, {D});
        find.layer(b.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", il, k_f32, {D});
        find.layer(b.fc1_w, "enc.blocks.%d.ffn.fc1.weight", il, k_matrix, {D, F});
        find.layer(b.fc1_b, "enc.blocks.%d.ffn.fc1.bias", il, k_f32, {F});
        find.layer(b.fc2_w, "enc.blocks.%d.ffn.fc2.weight", il, k_matrix, {F, D});
        find.layer(b.fc2_b, "enc.blocks.%d.ffn.fc2.bias", il, k_f32, {D});
    }
    if (!find.ok) return VOCRIT_ERR_GGUF_LOAD;

    // One row of d values per vocabulary entry.
    find(w.token_embd, "dec.token_embd.weight", k_matrix, {d, V});
    find(w.dec_pos_emb, "dec.pos_emb.weight", k_f32, {d, hp.dec_max_target_positions});
    find(w.dec_final_norm_w, "dec.final_norm.weight", k_f32, {d});
    find(w.dec_final_norm_b, "dec.final_norm.bias", k_f32, {d});
    if (!find.ok) return VOCRIT_ERR_GGUF_LOAD;

    // The fused fields self_qkv_w and self_qkv_b have no lookup in this loop; they stay null until
    // the loader fuses the layer.
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), WhisperDecBlock{});
    for (int il = 0; il < hp.dec_n_layers && find.ok; ++il) {
        WhisperDecBlock & b = w.dec_blocks[static_cast<size_t>(il)];
        find.layer(b.norm_self_w, "dec.blocks.%d.norm_self.weight", il, k_f32, {d});
        find.layer(b.norm_self_b, "dec.blocks.%d.norm_self.bias", il, k_f32, {d});
        // q, k and v share the shape {d, d}, which is what lets their rows be joined into one
        // matrix later.
        find.layer(b.self_q_w, "dec.blocks.%d.self_attn.q.weight", il, k_matrix, {d, d});
        find.layer(b.self_q_b, "dec.blocks.%d.self_attn.q.bias", il, k_f32, {d});
        find.layer(b.self_k_w, "dec.blocks.%d.self_attn.k.weight", il, k_matrix, {d, d});
        find.layer(b.self_v_w, "dec.blocks.%d.self_attn.v.weight", il, k_matrix, {d, d});
        find.layer(b.self_v_b, "dec.blocks.%d.self_attn.v.bias", il, k_f32, {d});
        find.layer(b.self_out_w, "dec.blocks.%d.self_attn.out.weight", il, k_matrix, {d, d});
        find.layer(b.self_out_b, "dec.blocks.%d.self_attn.out.bias", il, k_f32, {d});
        find.layer(b.norm_cross_w, "dec.blocks.%d.norm_cross.weight", il, k_f32, {d});
        find.layer(b.norm_cross_b, "dec.blocks.%d.norm_cross.bias", il, k_f32, {d});
        find.layer(b.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", il, k_matrix, {d, d});
        find.layer(b.cross_q_b, "dec.blocks.%d.cross_attn.q.bias", il, k_f32, {d});
        find.layer(b.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", il, k_matrix, {d, d});
        find.layer(b.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", il, k_matrix, {d, d});
        find.layer(b.cross_v_b, "dec.blocks.%d.cross_attn.v.bias", il, k_f32, {d});
        find.layer(b.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", il, k_matrix, {d, d});
        find.layer(b.cross_out_b, "dec.blocks.%d.cross_attn.out.bias", il, k_f32, {d});
        find.layer(b.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", il, k_f32, {d});
        find.layer(b.norm_ffn_b, "dec.blocks.%d.norm_ffn.bias", il, k_f32, {d});
        find.layer(b.fc1_w, "dec.blocks.%d.ffn.fc1.weight", il, k_matrix, {d, f});
        find.layer(b.fc1_b, "dec.blocks.%d.ffn.fc1.bias", il, k_f32, {f});
        find.layer(b.fc2_w, "dec.blocks.%d.ffn.fc2.weight", il, k_matrix, {f, d});
        find.layer(b.fc2_b, "dec.blocks.%d.ffn.fc2.bias", il, k_f32, {d});
    }
    // Covers the decoder loop, whose failure is not tested anywhere else.
    return find.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::whisper
