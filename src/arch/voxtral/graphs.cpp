/*
 * Describes the encoder and prefill computations as ggml graphs; nothing is computed here. Each
 * builder checks its arguments and the room in the context, creates named input tensors, wires the
 * operations and expands the graph from its roots. The caller then allocates the graph, uploads
 * the inputs and runs it. Mel frames pass through the encoder body and the projector, and the
 * resulting rows come back as the enc_out input of a prefill graph, where they take the place of
 * the audio placeholders. The key/value cache passed to the prefill builders is what links one
 * prompt chunk to the next.
 */
#include "arch/voxtral/graphs.h"

#include <cstdio>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/graph_input.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"
#include "nn/whisper_encoder/attention.h"
#include "nn/whisper_encoder/encoder.h"

namespace vocrit::voxtral {
namespace {

// Upper bounds of the tensor descriptions a decoder graph adds besides its layers, and per
// layer, for the room check before building.
constexpr size_t k_dec_tensors_fixed = 48;
constexpr size_t k_dec_tensors_per_layer = 72;

using conformer::named;

// The projector over the encoder output e [D, P, N]: downsample consecutive frames side by
// side, then W_2 GELU(W_1 s).
ggml_tensor * projector(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp, ggml_tensor * e,
                        int64_t n_chunks) {
    // The reshape only works if the element counts agree, which the hparams validation ensures.
    // With D = 1280, P = 1500 and a factor of 4, 1280 x 1500 becomes 5120 x 375, so each token
    // holds four neighbouring frames. The ggml_cont is there because ggml reshapes contiguous
    // tensors only.
    const int64_t tokens = hp.enc_max_source_positions / hp.proj_downsample_factor;
    ggml_tensor * s = ggml_reshape_3d(ctx, ggml_cont(ctx, e), hp.proj_input_dim, tokens, n_chunks);
    ggml_tensor * h = whisper_encoder::gelu(ctx, nn::linear(ctx, w.proj1_w, nullptr, s));
    // Neither layer has a bias, hence the null arguments.
    return nn::linear(ctx, w.proj2_w, nullptr, h);
}

// Both encoder builders take their settings from here, so tensor names and stages match between
// the single and the batched graph.
whisper_encoder::Options encoder_options(const VoxtralHParams & hp, bool flash, const char * tag) {
    whisper_encoder::Options opt;
    opt.n_heads = hp.enc_n_heads;
    opt.flash = flash;
    opt.tag = tag;
    opt.name_prefix = "enc";
    opt.final_stage = "out";
    return opt;
}

// Runs before the first decoder tensor is made, because ggml cannot recover once a context runs
// out in the middle of a build. If a decoder block gains tensors, the per-layer bound has to grow
// with it.
bool decoder_room(ggml_context * ctx, const qwen_decoder::DecoderView & dec, int graph_nodes, const char * tag) {
    // For 30 layers this is 48 + 72 * 30 = 2208 tensor descriptions, plus the graph object itself.
    const size_t n = k_dec_tensors_fixed + k_dec_tensors_per_layer * dec.layers.size();
    if (!nn::ctx_has_room(ctx, n, ggml_graph_overhead_custom((size_t) graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: compute context too small for %zu decoder layers", tag, dec.layers.size());
        return false;
    }
    return true;
}

// The start of a prefill graph that fills `need` cache positions: the cache made and that long
// (`what` names the need in the message), room in ctx, and the graph; null after a log line.
ggml_cgraph * open_prefill(ggml_context * ctx, const qwen_decoder::DecoderView & dec, const causal_lm::KvCache & kv,
                           int need, const char * what, const char * tag) {
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: kv_cache not initialized", tag);
        return nullptr;
    }
    // A need equal to n_ctx is allowed and fills the cache completely.
    if (need > kv.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "%s: %s=%d exceeds kv_cache.n_ctx=%d", tag, what, need, kv.n_ctx);
        return nullptr;
    }
    if (!decoder_room(ctx, dec, k_prefill_graph_nodes, tag)) return nullptr;
    return nn::new_graph_checked(ctx, k_prefill_graph_nodes, tag);
}

}  // namespace

// Graph for exactly one Mel chunk. Unlike the batched builder it also returns the raw encoder
// output and the block outputs, and it runs with or without flash attention.
EncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                 int n_mel_frames, bool flash) {
    const char * tag = "voxtral encoder";
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return {};
    }
    const int P = hp.enc_max_source_positions;
    // The encoder halves the frame count, and the result must match its position table exactly.
    // With P = 1500 only 3000 frames pass, so shorter audio has to be padded by the caller.
    if (n_mel_frames / 2 != P) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %lld frames)",
                n_mel_frames / 2, P, 2 * (long long) P);
        return {};
    }
    whisper_encoder::EncoderBody body;
    if (!whisper_encoder::build_encoder_body(ctx, w.encoder, encoder_options(hp, flash, tag), n_mel_frames,
                                             ggml_graph_overhead_custom(k_encoder_graph_nodes, false), body)) {
        return {};
    }
    // The body has already used part of the context, so the room is measured again for the
    // projector's tensors and the graph object.
    if (!nn::ctx_has_room(ctx, 16, ggml_graph_overhead_custom(k_encoder_graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: compute context too small", tag);
        return {};
    }
    EncoderGraph g;
    g.mel_in = body.mel_in;
    g.enc_out = body.out;
    g.block_outs = body.block_outs;
    g.out = named(projector(ctx, w, hp, body.out, 1), "proj.out");
    // A single chunk leaves a third dimension of 1, which is dropped here to give [H, tokens].
    g.out = ggml_reshape_2d(ctx, g.out, g.out->ne[0], g.out->ne[1]);
    // The reshape made a new tensor with a name of its own, so the expected name is set again.
    named(g.out, "proj.out");
    debug::mark_tensor_for_dump(g.out);
    // Marking it as an output keeps the allocator from reusing its memory before the caller reads
    // it.
    ggml_set_output(g.out);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes, tag);
    if (gf == nullptr || !nn::expand_checked(gf, {g.out, g.enc_out}, tag)) return {};
    // Set last, so a record with a non-null graph is complete.
    g.graph = gf;
    return g;
}

EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                         int n_mel_frames, int n_chunks, bool flash) {
    const char * tag = "voxtral encoder(batched)";
    // There is no batched path without flash attention, so flash = false is an error here and not
    // a request for another variant.
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_chunks < 1 || !flash) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                n_mel_frames, n_chunks, (int) flash);
        return {};
    }
    const int P = hp.enc_max_source_positions;
    if (n_mel_frames / 2 != P) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", n_mel_frames / 2, P);
        return {};
    }
    whisper_encoder::BatchedBody body;
    if (!whisper_encoder::build_encoder_body_batched(ctx, w.encoder, encoder_options(hp, true, tag), n_mel_frames,
                                                     n_chunks, ggml_graph_overhead_custom(k_encoder_graph_nodes, false),
                                                     body)) {
        return {};
    }
    if (!nn::ctx_has_room(ctx, 16, ggml_graph_overhead_custom(k_encoder_graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: compute context too small", tag);
        return {};
    }
    EncoderGraph g;
    g.mel_in = body.mel_in;
    // The chunk dimension stays in place: chunk k occupies rows k * tokens up to (k + 1) * tokens,
    // and run_batch splits the output by that rule.
    g.out = named(projector(ctx, w, hp, body.out, n_chunks), "proj.out.batched");
    ggml_set_output(g.out);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes, tag);
    if (gf == nullptr || !nn::expand_checked(gf, {g.out}, tag)) return {};
    g.graph = gf;
    return g;
}

// Processes the whole prompt in one pass. All token ids are embedded, then the rows between prefix
// and suffix are swapped for the encoder rows. At least one audio token is required; the chunk
// builder below also accepts slices without audio.
PrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec, causal_lm::KvCache & kv,
                                 int T_prompt, int T_audio, int prefix_len, int suffix_len, bool flash,
                                 bool last_only) {
    const char * tag = "voxtral decoder";
    if (ctx == nullptr || T_prompt < 1 || T_audio < 1) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_audio);
        return {};
    }
    // The sum is taken in 64 bits, so large lengths cannot wrap around to a matching value. A
    // prefix of 4, 375 audio tokens and a suffix of 10 need T_prompt = 389.
    if (prefix_len < 0 || suffix_len < 0 || (int64_t) prefix_len + T_audio + suffix_len != T_prompt) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix_len,
                T_audio, suffix_len, T_prompt);
        return {};
    }
    ggml_cgraph * gf = open_prefill(ctx, dec, kv, T_prompt, "T_prompt", tag);
    if (gf == nullptr) return {};
    PrefillGraph g;
    g.T_prompt = T_prompt;
    g.T_audio = T_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    // Covers the audio positions too. Their embeddings are thrown away, but the ids are still
    // looked up and must be valid rows of the table.
    g.input_ids = nn::graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
    g.enc_out = nn::graph_input(ctx, GGML_TYPE_F32, dec.hidden, T_audio, 1, 1, "dec.enc_out");
    g.positions = nn::graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
    g.attn_mask = nn::graph_input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
    ggml_tensor * emb = named(qwen_decoder::embed(ctx, dec, g.input_ids), "dec.token_emb");
    g.token_emb = debug::mark_tensor_for_dump(emb);
    // The audio run replaces the placeholders: prefix rows, audio rows, suffix rows.
    ggml_tensor * x = nullptr;
    if (prefix_len > 0) x = ggml_cont(ctx, ggml_view_2d(ctx, emb, dec.hidden, prefix_len, emb->nb[1], 0));
    x = x == nullptr ? g.enc_out : ggml_concat(ctx, x, g.enc_out, 1);
    if (suffix_len > 0) {
        // Skips the prefix and the placeholder rows. With a prefix of 4 and 375 audio tokens the
        // suffix starts at row 379.
        ggml_tensor * s = ggml_cont(ctx, ggml_view_2d(ctx, emb, dec.hidden, suffix_len, emb->nb[1],
                                                      (size_t) (prefix_len + T_audio) * emb->nb[1]));
        x = ggml_concat(ctx, x, s, 1);
    }
    if (x == g.enc_out) x = ggml_cont(ctx, x);  // the input itself must not carry the name
    g.audio_injected = debug::mark_tensor_for_dump(named(x, "dec.audio_injected"));
    qwen_decoder::PrefillOptions opts;
    opts.flash = flash;
    opts.last_only = last_only;
    qwen_decoder::PrefillTaps taps;
    g.logits = qwen_decoder::prefill(ctx, gf, dec, kv, x, T_prompt, g.attn_mask, g.positions, opts, &taps, tag);
    if (g.logits == nullptr) return {};
    g.logits_raw = debug::mark_tensor_for_dump(g.logits);
    g.block0 = taps.block0;
    g.block_mid = taps.block_mid;
    // Without a separate tap for the last block, the first block's output is used.
    g.block_last = taps.block_last != nullptr ? taps.block_last : taps.block0;
    g.out_before_head = taps.out_before_head;
    // The intermediate tensors are roots as well, so they are computed even when the logits do not
    // depend on them, as with token_emb in a prompt that has no text around the audio.
    if (!nn::expand_checked(gf, {g.logits, g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last,
                                 g.out_before_head},
                            tag)) {
        return {};
    }
    g.graph = gf;
    return g;
}

// Processes one slice of a prompt that is too long for a single pass, laid out as text, audio,
// text with any part possibly empty. A prompt of 4 + 750 + 10 tokens cut at 512 gives slices
// 4/508/0 and 0/242/10. The slices must run in order, because a later one attends to cache entries
// written by the earlier ones.
PrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                            causal_lm::KvCache & kv, int T_chunk, int max_n_kv, int n_before,
                                            int n_audio, int n_after, bool flash, bool last_chunk) {
    const char * tag = "voxtral decoder";
    // The mask has one column per cache position, and the slice's own tokens need positions among
    // them.
    if (ctx == nullptr || T_chunk < 1 || max_n_kv < T_chunk) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, max_n_kv);
        return {};
    }
    if (n_before < 0 || n_audio < 0 || n_after < 0 || (int64_t) n_before + n_audio + n_after != T_chunk) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", n_before, n_audio, n_after,
                T_chunk);
        return {};
    }
    ggml_cgraph * gf = open_prefill(ctx, dec, kv, max_n_kv, "max_n_kv", tag);
    if (gf == nullptr) return {};
    PrefillChunkGraph g;
    g.T_chunk = T_chunk;
    g.max_n_kv = max_n_kv;
    const int n_text = n_before + n_after;
    // Inputs are created only when used: a tensor outside the graph gets no memory, and uploading
    // to it would fail. The ids span the whole slice, audio slots included, so row offsets equal
    // token positions.
    if (n_text > 0) g.input_ids = nn::graph_input(ctx, GGML_TYPE_I32, T_chunk, 1, 1, 1, "dec.chunk.input_ids");
    if (n_audio > 0) g.enc_out = nn::graph_input(ctx, GGML_TYPE_F32, dec.hidden, n_audio, 1, 1, "dec.chunk.enc_out");
    g.positions = nn::graph_input(ctx, GGML_TYPE_I32, T_chunk, 1, 1, 1, "dec.chunk.positions");
    // Gives the cache position each token of the slice is written to, so one graph shape can serve
    // different offsets.
    g.kv_idx = nn::graph_input(ctx, GGML_TYPE_I64, T_chunk, 1, 1, 1, "dec.chunk.kv_idx");
    g.mask = nn::graph_input(ctx, GGML_TYPE_F16, max_n_kv, T_chunk, 1, 1, "dec.chunk.attn_mask");
    ggml_tensor * emb = n_text > 0 ? qwen_decoder::embed(ctx, dec, g.input_ids) : nullptr;
    ggml_tensor * x = nullptr;
    // Joins along the row dimension; the first part becomes x without a copy.
    auto append = [&](ggml_tensor * part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
    if (n_before > 0) append(ggml_cont(ctx, ggml_view_2d(ctx, emb, dec.hidden, n_before, emb->nb[1], 0)));
    if (n_audio > 0) append(g.enc_out);
    if (n_after > 0) {
        append(ggml_cont(ctx, ggml_view_2d(ctx, emb, dec.hidden, n_after, emb->nb[1],
                                           (size_t) (n_before + n_audio) * emb->nb[1])));
    }
    // Each layer reads the previous layer's output and its own cache entry il.
    for (size_t il = 0; il < dec.layers.size(); ++il) {
        x = causal_lm::block_step_n(ctx, gf, x, dec.layers[il], dec.params, kv, (int) il, T_chunk, max_n_kv, g.mask,
                                    g.positions, g.kv_idx, flash);
        if (x == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: decoder block %zu failed", tag, il);
            return {};
        }
    }
    // An earlier slice is run for its cache entries alone, so the last block's output is the root
    // and the costly vocabulary head is left out. Its logits stay null.
    ggml_tensor * root = x;
    if (last_chunk) {
        // Only the final position predicts the next token, so the head runs on one row instead of
        // T_chunk rows.
        ggml_tensor * last = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (size_t) (T_chunk - 1) * x->nb[1]);
        g.logits = named(ggml_reshape_1d(ctx, qwen_decoder::head(ctx, dec, ggml_cont(ctx, last)), dec.vocab),
                         "dec.logits_raw");
        ggml_set_output(debug::mark_tensor_for_dump(g.logits));
        root = g.logits;
    }
    if (!nn::expand_checked(gf, {root}, tag)) return {};
    g.graph = gf;
    return g;
}

}  // namespace vocrit::voxtral
