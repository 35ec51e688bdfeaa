/*
 * Turns the metadata of a model file into one checked record and derives from it the longest clip
 * the decoder context can hold. Reading comes first, then the format's own rules, then the limits
 * of the graphs and the front-end, and the first failure ends the chain. Values are stored as they
 * are read, so after an error the record is partly filled and must not be used. Later code divides
 * by these numbers and sizes tensors and block lists with them.
 */
#include "arch/canary_qwen/hparams.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "core/base/log.h"
#include "core/model/loader_kv_list.h"
#include "core/model/loader_kv.h"

namespace vocrit::canary_qwen {
namespace {

constexpr const char * k_tag = "canary_qwen";

// Upper bounds of the graph nodes one encoder block or decoder layer adds, and of the fixed
// part of a graph, for the room checks at load.
constexpr int64_t k_nodes_per_enc_block = 160;
// These must stay at or above what the builders really add. If a block grows past its figure, a
// file can pass the load check and then run out of graph nodes when it is used.
constexpr int64_t k_nodes_per_dec_layer = 72;
constexpr int64_t k_nodes_fixed = 256;

// The short form "if ((st = ...)) return st" relies on VOCRIT_OK being zero. The projector width
// is settled only after the decoder keys have been read.
vocrit_status read_keys(const gguf_context * g, CanaryQwenHParams & hp) {
    vocrit_status st =
        read_required_u32s(g, k_tag,
                           {
                               {"stt.canary_qwen.encoder.n_layers", &hp.enc_n_layers},
                               {"stt.canary_qwen.encoder.d_model", &hp.enc_d_model},
                               {"stt.canary_qwen.encoder.n_heads", &hp.enc_n_heads},
                               {"stt.canary_qwen.encoder.d_ff", &hp.enc_d_ff},
                               {"stt.canary_qwen.encoder.conv_kernel", &hp.enc_conv_kernel},
                               {"stt.canary_qwen.encoder.subsampling_factor", &hp.enc_subsampling_factor},
                               {"stt.canary_qwen.encoder.subsampling_channels", &hp.enc_subsampling_channels},
                               {"stt.canary_qwen.encoder.pos_emb_max_len", &hp.enc_pos_emb_max_len},
                           });
    if (st != VOCRIT_OK) return st;
    // The projector width may be absent: it then follows the decoder hidden size.
    if (read_required_u32_kv(g, "stt.canary_qwen.perception.output_dim", k_tag, hp.proj_output_dim) != VOCRIT_OK) {
        // 0 marks the width as open until the hidden size is known further down; a stored 0 ends
        // up the same way.
        hp.proj_output_dim = 0;
    }
    // Read into a local first, so the record keeps its -1 unless the read succeeds.
    int locator = -1;
    if (read_token_id_kv(g, "stt.canary_qwen.perception.audio_locator_id", locator) != KvResult::read) {
        return kv_reject("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", k_tag);
    }
    hp.audio_locator_id = locator;
    st = read_required_u32s(g, k_tag,
                            {
                                {"stt.canary_qwen.decoder.n_layers", &hp.dec_n_layers},
                                {"stt.canary_qwen.decoder.hidden_size", &hp.dec_hidden_size},
                                {"stt.canary_qwen.decoder.intermediate_size", &hp.dec_intermediate_size},
                                {"stt.canary_qwen.decoder.n_heads", &hp.dec_n_heads},
                                {"stt.canary_qwen.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                                {"stt.canary_qwen.decoder.head_dim", &hp.dec_head_dim},
                                {"stt.canary_qwen.decoder.max_position_embeddings", &hp.dec_max_position_embeddings},
                                {"stt.canary_qwen.decoder.vocab_size", &hp.dec_vocab_size},
                            });
    if (st != VOCRIT_OK) return st;
    if ((st = read_required_norm_eps_kv(g, "stt.canary_qwen.decoder.rms_norm_eps", k_tag, hp.dec_rms_norm_eps))) return st;
    if ((st = read_required_f32_kv(g, "stt.canary_qwen.decoder.rope_theta", k_tag, hp.dec_rope_theta))) return st;
    if ((st = read_optional_bool_kv(g, "stt.canary_qwen.decoder.tie_word_embeddings", k_tag, true,
                                    hp.dec_tie_word_embeddings))) {
        return st;
    }
    // Has to follow the decoder keys, because dec_hidden_size is still 0 before them. With a
    // hidden size of 2048 an absent width becomes 2048, which then meets the equality rule in
    // check_format.
    if (hp.proj_output_dim == 0) hp.proj_output_dim = hp.dec_hidden_size;
    st = read_required_u32s(g, k_tag,
                            {
                                {"stt.frontend.sample_rate", &hp.fe_sample_rate},
                                {"stt.frontend.num_mels", &hp.fe_num_mels},
                                {"stt.frontend.n_fft", &hp.fe_n_fft},
                                {"stt.frontend.win_length", &hp.fe_win_length},
                                {"stt.frontend.hop_length", &hp.fe_hop_length},
                            });
    if (st != VOCRIT_OK) return st;
    if ((st = read_required_f32_kv(g, "stt.frontend.pre_emphasis", k_tag, hp.fe_pre_emphasis))) return st;
    if ((st = read_required_f32_kv(g, "stt.frontend.f_min", k_tag, hp.fe_f_min))) return st;
    if ((st = read_required_f32_kv(g, "stt.frontend.f_max", k_tag, hp.fe_f_max))) return st;
    if ((st = read_required_string_kv(g, "stt.frontend.pad_mode", k_tag, hp.fe_pad_mode))) return st;
    return read_required_string_kv(g, "stt.frontend.normalize", k_tag, hp.fe_normalize);
}

// The five rules of the format, in order.
vocrit_status check_format(const CanaryQwenHParams & hp) {
    // The test for zero comes first because the remainder would otherwise divide by it. Each
    // key/value head serves the same number of query heads: 16 query heads over 8 give 2 each.
    if (hp.dec_n_kv_heads <= 0 || hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return kv_reject("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", k_tag, hp.dec_n_heads,
                              hp.dec_n_kv_heads);
    }
    // Widened to 64 bits before multiplying, so two large values cannot wrap round into a false
    // match. For example, 16 heads of 128 need a hidden size of 2048.
    if ((int64_t) hp.dec_n_heads * hp.dec_head_dim != hp.dec_hidden_size) {
        return kv_reject("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", k_tag, hp.dec_n_heads,
                              hp.dec_head_dim, hp.dec_hidden_size);
    }
    // Audio frames take the place of token embeddings in the prompt, so both need the same width.
    // The int product in the message cannot overflow, as the rule above has tied it to the 32-bit
    // hidden size.
    if ((int64_t) hp.proj_output_dim != (int64_t) hp.dec_n_heads * hp.dec_head_dim) {
        return kv_reject(
            "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding "
            "stream",
            k_tag, hp.proj_output_dim, hp.dec_n_heads * hp.dec_head_dim);
    }
    // Only the lower bound is tested here; check_use compares the id with the vocabulary size.
    if (hp.audio_locator_id < 0) {
        return kv_reject("%s: audio_locator_id must be >= 0", k_tag);
    }
    if (hp.enc_subsampling_factor != 8 || hp.fe_num_mels != 128) {
        return kv_reject("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", k_tag,
                              hp.enc_subsampling_factor, hp.fe_num_mels);
    }
    return VOCRIT_OK;
}

// What the graphs, the front-end and the decoding rely on beyond the format's rules: u32 values
// that land in signed fields, sizes that must not be 0, ids that must be rows of the embedding,
// and the fixed graph room.
vocrit_status check_use(const CanaryQwenHParams & hp) {
    // Zero encoder layers are allowed: the graph then goes from the pre-encoder straight to the
    // projector. An odd kernel has a centre frame, 9 leaving 4 on each side, which an even one
    // lacks.
    if (hp.enc_n_layers < 0 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 ||
        hp.enc_subsampling_channels < 1 || hp.enc_conv_kernel < 1 || hp.enc_conv_kernel % 2 == 0) {
        return kv_reject(
            "%s: encoder hparams invalid (n_layers=%d d_model=%d n_heads=%d d_ff=%d "
            "subsampling_channels=%d conv_kernel=%d — the kernel must be positive and odd)",
            k_tag, hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.enc_subsampling_channels,
            hp.enc_conv_kernel);
    }
    // Comes after the test for positive values, so n_heads cannot be 0 here. A width of 1024 over
    // 8 heads gives 128 per head.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return kv_reject("%s: encoder d_model (%d) not divisible by n_heads (%d)", k_tag, hp.enc_d_model,
                              hp.enc_n_heads);
    }
    // Unlike the encoder, the decoder needs at least one layer.
    if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_intermediate_size < 1 || hp.dec_n_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_vocab_size < 1 || hp.dec_max_position_embeddings < 1) {
        return kv_reject(
            "%s: decoder hparams must be positive (n_layers=%d hidden=%d intermediate=%d n_heads=%d "
            "head_dim=%d vocab_size=%d max_position_embeddings=%d)",
            k_tag, hp.dec_n_layers, hp.dec_hidden_size, hp.dec_intermediate_size, hp.dec_n_heads, hp.dec_head_dim,
            hp.dec_vocab_size, hp.dec_max_position_embeddings);
    }
    // The id is fed to the decoder as an ordinary token at each audio position. With 1000
    // embedding rows, 999 is the last valid id and 1000 is refused.
    if (hp.audio_locator_id >= hp.dec_vocab_size) {
        return kv_reject("%s: audio_locator_id (%d) outside the decoder vocabulary [0, %d)", k_tag,
                              hp.audio_locator_id, hp.dec_vocab_size);
    }
    if (hp.fe_sample_rate != 16000) {
        return kv_reject("%s: frontend sample_rate %d is not the announced 16000", k_tag, hp.fe_sample_rate);
    }
    if (hp.fe_hop_length < 1 || hp.fe_win_length < 1 || hp.fe_n_fft < 1) {
        return kv_reject("%s: frontend sizes invalid (n_fft=%d win_length=%d hop_length=%d)", k_tag, hp.fe_n_fft,
                              hp.fe_win_length, hp.fe_hop_length);
    }
    // At most 100 encoder blocks fit: 256 + 160 * 100 is 16256, while 101 give 16416, above 16384.
    // For the decoder the limit is 110 layers, 8176 nodes out of 8192. The sums are 64-bit because
    // an unchecked layer count times 160 can exceed an int.
    const int64_t enc_nodes = k_nodes_fixed + k_nodes_per_enc_block * (int64_t) hp.enc_n_layers;
    const int64_t dec_nodes = k_nodes_fixed + k_nodes_per_dec_layer * (int64_t) hp.dec_n_layers;
    if (enc_nodes > k_encoder_graph_nodes || dec_nodes > k_step_graph_nodes) {
        return kv_reject("%s: too many layers for the graphs (encoder %d, decoder %d)", k_tag, hp.enc_n_layers,
                              hp.dec_n_layers);
    }
    return VOCRIT_OK;
}

}  // namespace

// The record is fit for use only when this returns VOCRIT_OK.
vocrit_status read_canary_qwen_hparams(const gguf_context * g, CanaryQwenHParams & hp) {
    if (g == nullptr) return VOCRIT_ERR_INVALID_ARG;
    vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) return st;
    if ((st = check_format(hp)) != VOCRIT_OK) return st;
    return check_use(hp);
}

// Each encoder frame takes one context position and covers factor * hop samples. With 4096
// positions, 288 are held back and 3808 remain; at factor 8, hop 160 and 16000 Hz a frame lasts 80
// ms, so the answer is 304640 ms.
uint64_t canary_qwen_max_audio_ms(const CanaryQwenHParams & hp) {
    const int32_t reserve = k_prompt_overhead + k_generation_reserve;
    // A context no larger than the reserve must stop here: the difference below would be zero or
    // negative, and a negative one would turn into a huge unsigned number.
    if (hp.dec_max_position_embeddings < 1 || hp.enc_subsampling_factor < 1 || hp.fe_hop_length < 1 ||
        hp.dec_max_position_embeddings <= reserve || hp.fe_sample_rate < 1) {
        return 0;
    }
    // All products come before the one division, so rounding down happens once, at the end.
    return (uint64_t) hp.enc_subsampling_factor * (uint64_t) (hp.dec_max_position_embeddings - reserve) *
           (uint64_t) hp.fe_hop_length * 1000u / (uint64_t) hp.fe_sample_rate;
}

}  // namespace vocrit::canary_qwen
