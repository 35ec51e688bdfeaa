/*
 * Builds the ggml graphs that run a Qwen-style decoder over a prompt and then token by token,
 * refusing arguments the KV cache cannot hold before building. The checked_* functions validate
 * and hand over to qwen_decoder. build_spliced_prefill creates the inputs, embeds the ids, splices
 * the audio rows in, runs the decoder and expands the graph; decode_prompt does the last two steps
 * for a caller that made its own inputs. Both set the graph pointer last, so a non-null graph
 * means the build went through. dump_prefill writes the intermediate stages when dumping is on.
 */
#include "nn/audio_lm/graphs.h"

#include <cstdio>
#include <string>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_input.h"
#include "nn/graph_room.h"
#include "nn/qwen_decoder/greedy.h"

namespace vocrit::audio_lm {

qwen_decoder::StepGraph checked_step_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                           causal_lm::KvCache & kv, int max_n_kv, bool flash, const char * tag) {
    if (ctx == nullptr || max_n_kv < 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", tag, max_n_kv);
        return {};
    }
    if (kv.k == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s step: kv_cache not initialized", tag);
        return {};
    }
    // The step attends over a window of max_n_kv cache positions, so the window may equal the
    // cache but not pass it: with n_ctx = 1024, 1024 is accepted and 2048 refused.
    if (max_n_kv > kv.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", tag, max_n_kv, kv.n_ctx);
        return {};
    }
    // The joined name is a temporary that dies at the end of this statement, so the pointer is
    // good only for the duration of the call.
    return qwen_decoder::build_step_graph(ctx, dec, kv, max_n_kv, flash, (std::string(tag) + " step").c_str());
}

qwen_decoder::PrefillGraphBatched checked_prefill_graph_batched(ggml_context * ctx,
                                                                const qwen_decoder::DecoderView & dec,
                                                                causal_lm::KvCache & kv, int T, int audio_rows,
                                                                int n_seq, bool flash, const char * tag) {
    const std::string what = std::string(tag) + " prefill(batched)";
    // The sequence count must equal the cache's batch size exactly; a smaller batch in a larger
    // cache is refused too. T may fill the whole cache. audio_rows is checked here but is not
    // passed to the builder.
    if (!flash || ctx == nullptr || T < 1 || audio_rows < 1 || n_seq < 1 || kv.k == nullptr || n_seq != kv.n_batch ||
        kv.n_ctx < T) {
        log_msg(VOCRIT_LOG_ERROR, "%s: invalid arg", what.c_str());
        return {};
    }
    return qwen_decoder::build_prefill_graph_batched(ctx, dec, kv, T, n_seq, flash, what.c_str());
}

qwen_decoder::StepGraphBatched checked_step_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                          causal_lm::KvCache & kv, int max_n_kv, int n_seq, bool flash,
                                                          const char * tag) {
    const std::string what = std::string(tag) + " step(batched)";
    // Here the window max_n_kv, not the prompt length, is held against the cache. With n_batch = 4
    // and n_ctx = 512, a call with n_seq = 4 and max_n_kv = 512 passes, while n_seq = 3 fails.
    if (!flash || ctx == nullptr || max_n_kv < 1 || n_seq < 1 || kv.k == nullptr || n_seq != kv.n_batch ||
        kv.n_ctx < max_n_kv) {
        log_msg(VOCRIT_LOG_ERROR, "%s: invalid arg", what.c_str());
        return {};
    }
    return qwen_decoder::build_step_graph_batched(ctx, dec, kv, max_n_kv, n_seq, flash, what.c_str());
}

bool decode_prompt(ggml_context * ctx, ggml_cgraph * gf, const qwen_decoder::DecoderView & dec,
                   causal_lm::KvCache & kv, ggml_tensor * x, int T, bool flash, bool last_only, PrefillStages & g,
                   const char * tag) {
    qwen_decoder::PrefillOptions opts;
    opts.flash = flash;
    opts.last_only = last_only;
    // The caller must already have put the position and mask inputs into g, since the decoder
    // reads them here; the logits and taps are written back into the same record.
    g.logits = qwen_decoder::prefill(ctx, gf, dec, kv, x, T, g.attn_mask, g.positions, opts, &g.taps, tag);
    if (g.logits == nullptr) return false;
    debug::mark_tensor_for_dump(g.token_emb);
    debug::mark_tensor_for_dump(g.audio_injected);
    // The dumped stages are expanded along with the logits so that they belong to the graph as
    // well. The middle block's tap is not in this list, unlike in build_spliced_prefill.
    if (!nn::expand_checked(gf, {g.logits, g.token_emb, g.audio_injected, g.taps.block0, g.taps.block_last,
                                 g.taps.out_before_head},
                            tag)) {
        return false;
    }
    g.graph = gf;
    return true;
}

SplicedPrefillGraph build_spliced_prefill(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                          causal_lm::KvCache & kv, int width, int T_prompt, int T_audio,
                                          int prefix_len, int suffix_len, bool flash, bool last_only,
                                          const SplicedPrefillNames & names) {
    const char * tag = names.tag;
    if (ctx == nullptr || T_prompt < 1 || T_audio < 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: invalid arg (T_prompt=%d, T_audio=%d)", tag, T_prompt, T_audio);
        return {};
    }
    // Widening the first term makes the whole sum 64-bit, so large lengths cannot overflow int and
    // match by accident. A prefix of 4, 100 audio rows and a suffix of 6 need T_prompt = 110; 109
    // or 111 is refused, because the splice would not line up with the prompt rows.
    if (prefix_len < 0 || suffix_len < 0 || (int64_t) prefix_len + T_audio + suffix_len != T_prompt) {
        log_msg(VOCRIT_LOG_ERROR, "%s: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", tag,
                prefix_len, T_audio, suffix_len, T_prompt);
        return {};
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: kv_cache not initialized", tag);
        return {};
    }
    // Only the prompt is measured here. A prompt that exactly fills the cache passes, so room for
    // the output is the caller's concern.
    if (kv.n_ctx < T_prompt) {
        log_msg(VOCRIT_LOG_ERROR, "%s: T_prompt=%d exceeds kv_cache.n_ctx=%d", tag, T_prompt, kv.n_ctx);
        return {};
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, qwen_decoder::k_prefill_graph_nodes, tag);
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", tag);
        return {};
    }
    SplicedPrefillGraph g;
    g.T_prompt = T_prompt;
    g.T_audio = T_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    g.input_ids = nn::graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
    // Without audio this input is never created and g.audio_in stays null, so the caller must not
    // upload to it.
    if (T_audio > 0) g.audio_in = nn::graph_input(ctx, GGML_TYPE_F32, width, T_audio, 1, 1, "dec.audio_in");
    g.positions = nn::graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
    // The mask grows with the square of the prompt: 1000 rows make 1,000,000 half-precision
    // values, about 2 MB. Its type matches the ggml_fp16_t values that upload_prompt writes.
    g.attn_mask = nn::graph_input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
    ggml_tensor * e = qwen_decoder::embed(ctx, dec, g.input_ids);
    if (names.token_emb != nullptr) g.token_emb = debug::named_for_dump(e, names.token_emb);
    ggml_tensor * x = e;
    // When T_audio is 0, x is still the embedding itself, so the token_emb and spliced names both
    // go to the same tensor.
    if (T_audio > 0) x = qwen_decoder::splice_audio(ctx, e, g.audio_in, prefix_len, suffix_len);
    g.audio_injected = debug::named_for_dump(x, names.spliced);
    qwen_decoder::PrefillOptions opts;
    opts.flash = flash;
    opts.last_only = last_only;
    qwen_decoder::PrefillTaps taps;
    ggml_tensor * logits = qwen_decoder::prefill(ctx, gf, dec, kv, x, T_prompt, g.attn_mask, g.positions, opts, &taps, tag);
    // Returning a fresh record also drops the inputs and lengths already filled in, so a failed
    // build looks the same wherever it stopped.
    if (logits == nullptr) return {};
    g.block0_out = taps.block0;
    g.block_mid_out = taps.block_mid;
    g.block_last_out = taps.block_last;
    g.out_before_head = taps.out_before_head;
    g.logits = debug::named_for_dump(logits, names.logits);
    g.logits_dump = g.logits;
    // g.token_emb is still null here when no name was given for it, so this list can hold a null
    // entry.
    if (!nn::expand_checked(gf, {g.logits, g.token_emb, g.audio_injected, g.block0_out, g.block_mid_out,
                                 g.block_last_out, g.out_before_head},
                            tag)) {
        return {};
    }
    g.graph = gf;
    return g;
}

void dump_prefill(ggml_tensor * token_emb, ggml_tensor * audio_injected, const qwen_decoder::PrefillTaps & taps,
                  ggml_tensor * logits, int n_layers) {
    if (!debug::enabled()) return;
    debug::dump_tensor("dec.token_emb", token_emb, "dec.token_emb");
    debug::dump_tensor("dec.audio_injected", audio_injected, "dec.audio_injected");
    debug::dump_tensor("dec.block.0.out", taps.block0, "dec.block.0");
    // The check guards the name as well as the tensor, since the name comes from n_layers: 28
    // layers give "dec.block.27.out". Even the longest int fits easily in the 64 bytes.
    if (taps.block_last != nullptr) {
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%d.out", n_layers - 1);
        debug::dump_tensor(name, taps.block_last, "dec.block.last");
    }
    debug::dump_tensor("dec.out_before_head", taps.out_before_head, "dec.out_before_head");
    debug::dump_tensor("dec.logits_raw", logits, "dec.logits_raw");
}

}  // namespace vocrit::audio_lm
