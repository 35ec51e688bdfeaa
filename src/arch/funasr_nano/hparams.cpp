/*
 * Fills the hyper-parameter record from a model file's metadata and refuses files the graph
 * builders could not run. Reading comes first, then the format rules, then the demands of this
 * implementation, and the first failure ends the sequence with its status. Later code divides,
 * reshapes and sizes tensors by these fields without checking them again, so a record is usable
 * after a successful return and not before. The same fields also give the longest audio that fits
 * the decoder's context.
 */
#include "arch/funasr_nano/hparams.h"

#include <cstdarg>
#include <cstdio>

#include "core/base/log.h"
#include "core/model/loader_kv_list.h"
#include "core/model/loader_kv.h"

namespace vocrit::funasr_nano {
namespace {

// Handed to the key readers so their messages can be traced to this architecture.
constexpr const char * k_tag = "funasr_nano";

// Upper bounds of the graph nodes one block or layer adds, for the room checks at load.
constexpr int64_t k_nodes_per_enc_block = 64;
// Adding operations to adaptor_block can push its node count past this bound, so keep it in step
// with the tensor bound in graphs.cpp.
constexpr int64_t k_nodes_per_adaptor_block = 48;
constexpr int64_t k_nodes_per_dec_layer = 72;
// Allowance for nodes outside the repeated blocks, added once for each of the three graphs.
constexpr int64_t k_nodes_fixed = 64;

// The tests on st rely on VOCRIT_OK being 0. The reads run in a fixed order, so a file with
// several bad keys is reported for the earliest one, and fields read before the failure keep their
// new values.
vocrit_status read_keys(const gguf_context * g, FunAsrNanoHParams & hp) {
    vocrit_status st = read_required_u32s(g, k_tag,
                                          {
                                              {"stt.funasr_nano.encoder.n_blocks", &hp.enc_n_blocks},
                                              {"stt.funasr_nano.encoder.tp_blocks", &hp.enc_tp_blocks},
                                              {"stt.funasr_nano.encoder.d_model", &hp.enc_d_model},
                                              {"stt.funasr_nano.encoder.d_input", &hp.enc_d_input},
                                              {"stt.funasr_nano.encoder.n_heads", &hp.enc_n_heads},
                                              {"stt.funasr_nano.encoder.d_ff", &hp.enc_d_ff},
                                              {"stt.funasr_nano.encoder.kernel_size", &hp.enc_kernel_size},
                                              {"stt.funasr_nano.encoder.sanm_shift", &hp.enc_sanm_shift},
                                          });
    if (st) return st;
    if ((st = read_required_string_kv(g, "stt.funasr_nano.encoder.attention_type", k_tag, hp.enc_attention_type)))
        return st;
    if ((st = read_optional_bool_kv(g, "stt.funasr_nano.encoder.normalize_before", k_tag, true,
                                    hp.enc_normalize_before)))
        return st;
    st = read_required_u32s(g, k_tag,
                            {
                                {"stt.funasr_nano.adaptor.n_blocks", &hp.ad_n_blocks},
                                {"stt.funasr_nano.adaptor.encoder_dim", &hp.ad_encoder_dim},
                                {"stt.funasr_nano.adaptor.llm_dim", &hp.ad_llm_dim},
                                {"stt.funasr_nano.adaptor.pre_ffn_dim", &hp.ad_pre_ffn_dim},
                                {"stt.funasr_nano.adaptor.block_ffn_dim", &hp.ad_block_ffn_dim},
                                {"stt.funasr_nano.adaptor.n_heads", &hp.ad_n_heads},
                                {"stt.funasr_nano.adaptor.d_head", &hp.ad_d_head},
                            });
    if (st) return st;
    if ((st = read_required_norm_eps_kv(g, "stt.funasr_nano.adaptor.layer_norm_eps", k_tag, hp.ad_layer_norm_eps)))
        return st;
    if ((st = read_required_string_kv(g, "stt.funasr_nano.adaptor.activation", k_tag, hp.ad_activation))) return st;
    if ((st = read_required_u32s(g, k_tag, {{"stt.funasr_nano.adaptor.downsample_rate", &hp.ad_downsample_rate}})))
        return st;
    // A missing key means true, which makes eight encoder frames share one prompt position. That
    // choice changes both compute_fake_token_len and the audio limit below.
    if ((st = read_optional_bool_kv(g, "stt.funasr_nano.adaptor.use_low_frame_rate", k_tag, true,
                                    hp.ad_use_low_frame_rate)))
        return st;
    st = read_required_u32s(g, k_tag,
                            {
                                {"stt.funasr_nano.decoder.n_layers", &hp.dec_n_layers},
                                {"stt.funasr_nano.decoder.hidden_size", &hp.dec_hidden_size},
                                {"stt.funasr_nano.decoder.intermediate_size", &hp.dec_intermediate_size},
                                {"stt.funasr_nano.decoder.n_heads", &hp.dec_n_heads},
                                {"stt.funasr_nano.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                                {"stt.funasr_nano.decoder.head_dim", &hp.dec_head_dim},
                                {"stt.funasr_nano.decoder.vocab_size", &hp.dec_vocab_size},
                                {"stt.funasr_nano.decoder.max_position_embeddings", &hp.dec_max_position_embeddings},
                            });
    if (st) return st;
    if ((st = read_required_norm_eps_kv(g, "stt.funasr_nano.decoder.rms_norm_eps", k_tag, hp.dec_rms_norm_eps))) return st;
    if ((st = read_required_f32_kv(g, "stt.funasr_nano.decoder.rope_theta", k_tag, hp.dec_rope_theta))) return st;
    // A file without this key counts as tied and passes; an explicit false is read here and
    // refused in validate_format.
    if ((st = read_optional_bool_kv(g, "stt.funasr_nano.decoder.tie_word_embeddings", k_tag, true,
                                    hp.dec_tie_word_embeddings)))
        return st;
    if ((st = read_required_string_kv(g, "stt.funasr_nano.decoder.activation", k_tag, hp.dec_activation))) return st;
    if ((st = read_required_string_kv(g, "stt.frontend.type", k_tag, hp.fe_type))) return st;
    st = read_required_u32s(g, k_tag,
                            {
                                {"stt.frontend.num_mels", &hp.fe_num_mels},
                                {"stt.frontend.sample_rate", &hp.fe_sample_rate},
                                {"stt.frontend.n_fft", &hp.fe_n_fft},
                                {"stt.frontend.win_length", &hp.fe_win_length},
                                {"stt.frontend.hop_length", &hp.fe_hop_length},
                            });
    if (st) return st;
    if ((st = read_required_string_kv(g, "stt.frontend.window", k_tag, hp.fe_window))) return st;
    if ((st = read_required_string_kv(g, "stt.frontend.normalize", k_tag, hp.fe_normalize))) return st;
    if ((st = read_required_string_kv(g, "stt.frontend.fbank_style", k_tag, hp.fe_fbank_style))) return st;
    if ((st = read_required_f32_kv(g, "stt.frontend.dither", k_tag, hp.fe_dither))) return st;
    if ((st = read_optional_bool_kv(g, "stt.frontend.upscale_samples", k_tag, true, hp.fe_upscale_samples)))
        return st;
    if ((st = read_optional_bool_kv(g, "stt.frontend.snip_edges", k_tag, true, hp.fe_snip_edges))) return st;
    if ((st = read_required_u32s(g, k_tag,
                                 {{"stt.frontend.lfr_m", &hp.fe_lfr_m}, {"stt.frontend.lfr_n", &hp.fe_lfr_n}})))
        return st;
    // Absent means false, the one value validate_use accepts.
    return read_optional_bool_kv(g, "stt.frontend.apply_cmvn", k_tag, false, hp.fe_apply_cmvn);
}

// The twelve rules of the format, in order.
vocrit_status validate_format(const FunAsrNanoHParams & hp) {
    // At least two blocks are needed because the first one projects the input to the model width
    // and the rest form the main stack. tp_blocks may be 0. An odd kernel has a centre, so equal
    // padding on both sides can keep the frame count: 11 taps take 5 on each side.
    if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model < 1 || hp.enc_d_input < 1 ||
        hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_kernel_size < 1 || hp.enc_kernel_size % 2 == 0) {
        return kv_reject(
            "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
            "n_heads=%d d_ff=%d kernel=%d — kernel must be positive and odd)",
            hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff,
            hp.enc_kernel_size);
    }
    // The check above has already ruled out n_heads = 0, so the remainder is defined here; keep
    // that order. A width of 512 with 4 heads passes with 128 values per head.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return kv_reject("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                              hp.enc_n_heads);
    }
    // One encoder input row holds lfr_m filterbank frames side by side, so 80 mels and lfr_m = 7
    // require d_input = 560. The product is taken in 64 bits so that large values cannot wrap into
    // a match. Two negative factors could still give a matching product; validate_use rejects
    // those later.
    const int64_t d_input = (int64_t) hp.fe_num_mels * hp.fe_lfr_m;
    if (hp.enc_d_input != d_input) {
        return kv_reject("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                              hp.enc_d_input, hp.fe_num_mels, hp.fe_lfr_m, (long long) d_input);
    }
    if (hp.enc_attention_type != "sanm") {
        return kv_reject("funasr_nano: unsupported encoder attention type \"%s\"", hp.enc_attention_type.c_str());
    }
    // adaptor_block reshapes rows of llm_dim into n_heads by d_head and back, which works for an
    // exact product alone. 8 * 128 = 1024 fits; a remainder would trip the reshape's element count
    // assertion.
    if (hp.ad_n_heads < 1 || hp.ad_d_head < 1 || (int64_t) hp.ad_llm_dim != (int64_t) hp.ad_n_heads * hp.ad_d_head) {
        return kv_reject("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.ad_llm_dim,
                              hp.ad_n_heads, hp.ad_d_head);
    }
    // adaptor_block calls ggml_relu directly, so another activation needs a graph change as well
    // as a new accepted name.
    if (hp.ad_activation != "relu") {
        return kv_reject("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                              hp.ad_activation.c_str());
    }
    // Has to come before the remainder below, which divides by n_kv_heads.
    if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate_size <= 0) {
        return kv_reject("funasr_nano: decoder hparams must be positive");
    }
    // In grouped-query attention a key/value head serves a whole number of query heads: 16 query
    // heads over 8 key/value heads gives groups of 2.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return kv_reject("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                              hp.dec_n_kv_heads);
    }
    // Both names stand for the same function, x * sigmoid(x), so they need no separate graph.
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish") {
        return kv_reject("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
    }
    if (!hp.dec_tie_word_embeddings) {
        return kv_reject(
            "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
            "dec.token_embd.weight as the lm_head)");
    }
    // Adaptor rows take the place of token embeddings in the prompt, so both must have the same
    // width.
    if (hp.ad_llm_dim != hp.dec_hidden_size) {
        return kv_reject("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.ad_llm_dim,
                              hp.dec_hidden_size);
    }
    // The front-end names below are compared exactly, including case: "Hamming" is refused where
    // "hamming" passes.
    if (hp.fe_type != "kaldi_fbank_lfr") {
        return kv_reject("funasr_nano: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    }
    if (hp.fe_window != "hamming") {
        return kv_reject("funasr_nano: unsupported frontend window \"%s\"", hp.fe_window.c_str());
    }
    if (hp.fe_normalize != "none") {
        return kv_reject(
            "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
            "dropped at convert)",
            hp.fe_normalize.c_str());
    }
    if (hp.fe_fbank_style != "kaldi_htk") {
        return kv_reject("funasr_nano: unsupported fbank_style \"%s\"", hp.fe_fbank_style.c_str());
    }
    return VOCRIT_OK;
}

// What the graphs, the front-end and the decoding rely on beyond the format's rules: u32 values
// that land in signed fields, sizes that must not be 0, and the fixed graph room.
vocrit_status validate_use(const FunAsrNanoHParams & hp) {
    // The adaptor's input tensor is sized by encoder_dim but receives encoder output rows of
    // d_model values, so a difference would misalign the rows.
    if (hp.ad_encoder_dim != hp.enc_d_model) {
        return kv_reject("funasr_nano: adaptor.encoder_dim (%d) != encoder d_model (%d)", hp.ad_encoder_dim,
                              hp.enc_d_model);
    }
    if (hp.fe_apply_cmvn) {
        return kv_reject(
            "funasr_nano: frontend apply_cmvn=true is not supported (the file carries no CMVN tables)");
    }
    // n_blocks = 0 is allowed, because build_adaptor_graph then outputs a copy of the second
    // linear layer's result. The test for a negative count catches a u32 such as 4294967295, which
    // reads as -1 in an int32_t.
    if (hp.ad_n_blocks < 0 || hp.ad_pre_ffn_dim < 1 || hp.ad_block_ffn_dim < 1) {
        return kv_reject("funasr_nano: adaptor sizes invalid (n_blocks=%d pre_ffn_dim=%d block_ffn_dim=%d)",
                              hp.ad_n_blocks, hp.ad_pre_ffn_dim, hp.ad_block_ffn_dim);
    }
    if (hp.dec_vocab_size < 1 || hp.dec_max_position_embeddings < 1) {
        return kv_reject("funasr_nano: decoder vocab_size (%d) and max_position_embeddings (%d) must be positive",
                              hp.dec_vocab_size, hp.dec_max_position_embeddings);
    }
    // Besides being sizes, hop_length and lfr_n are factors of the audio limit, where a 0 would
    // turn the limit into 0 ms.
    if (hp.fe_num_mels < 1 || hp.fe_win_length < 1 || hp.fe_hop_length < 1 || hp.fe_lfr_m < 1 || hp.fe_lfr_n < 1) {
        return kv_reject(
            "funasr_nano: frontend sizes invalid (num_mels=%d win_length=%d hop_length=%d lfr_m=%d "
            "lfr_n=%d)",
            hp.fe_num_mels, hp.fe_win_length, hp.fe_hop_length, hp.fe_lfr_m, hp.fe_lfr_n);
    }
    if (hp.fe_sample_rate != 16000) {
        return kv_reject("funasr_nano: frontend sample_rate %d is not the announced 16000", hp.fe_sample_rate);
    }
    // Widening before the sums and products keeps huge counts from overflowing past the test. The
    // limits come to 127 encoder blocks (64 + 64 * 127 = 8192, n_blocks and tp_blocks together),
    // 41 adaptor blocks (2032 of 2048) and 112 decoder layers (8128 of 8192). Raising a per-block
    // bound lowers the matching limit, so files near it may stop loading.
    const int64_t enc_nodes = k_nodes_fixed + k_nodes_per_enc_block * ((int64_t) hp.enc_n_blocks + hp.enc_tp_blocks);
    const int64_t ad_nodes = k_nodes_fixed + k_nodes_per_adaptor_block * (int64_t) hp.ad_n_blocks;
    const int64_t dec_nodes = k_nodes_fixed + k_nodes_per_dec_layer * (int64_t) hp.dec_n_layers;
    if (enc_nodes > k_encoder_graph_nodes || ad_nodes > k_adaptor_graph_nodes || dec_nodes > k_step_graph_nodes) {
        return kv_reject("funasr_nano: too many blocks for the graphs (encoder %d + %d, adaptor %d, decoder %d)",
                              hp.enc_n_blocks, hp.enc_tp_blocks, hp.ad_n_blocks, hp.dec_n_layers);
    }
    return VOCRIT_OK;
}

}  // namespace

// The record is written in place, so after an error it may hold values that were read but refused.
// Callers should discard it then.
vocrit_status read_funasr_nano_hparams(const gguf_context * g, FunAsrNanoHParams & hp) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) return st;
    if ((st = validate_format(hp)) != VOCRIT_OK) return st;
    return validate_use(hp);
}

// Converts free context positions back into time: positions times encoder frames per position
// times samples per frame, divided by the sample rate. With 2048 positions, 304 are reserved and
// 1744 remain; at eight frames each that is 13952 frames. A hop of 160 and lfr_n = 6 make a frame
// 960 samples, or 60 ms at 16 kHz, so the limit is 837120 ms. Without the low frame rate it is an
// eighth of that.
uint64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams & hp) {
    const int32_t reserve = k_prompt_reserve + k_output_reserve;
    // Guards records that did not pass validation: a zero sample rate would divide by zero, and a
    // negative field would become huge when cast to unsigned. A context of exactly 304 positions
    // gives 0, since nothing is left for audio.
    if (hp.dec_max_position_embeddings < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 || hp.fe_lfr_n < 1 ||
        hp.dec_max_position_embeddings <= reserve) {
        return 0;
    }
    const uint64_t per_token_frames = hp.ad_use_low_frame_rate ? 8u : 1u;
    // Multiplying by 1000 before dividing keeps the milliseconds that dividing first would
    // truncate away.
    return (uint64_t) hp.fe_hop_length * (uint64_t) hp.fe_lfr_n *
           ((uint64_t) (hp.dec_max_position_embeddings - reserve) * per_token_frames) * 1000u /
           (uint64_t) hp.fe_sample_rate;
}

}  // namespace vocrit::funasr_nano
