/*
 * Turns GGUF metadata into the moonshine hyper-parameter record and derives lengths and widths
 * from it. Loading first copies the keys into the record, then checks the record against what the
 * graph builders and the tensor catalogue support; the first failure ends the load with a status.
 * The two length rules walk the same convolution lists, one forwards from samples to frames, the
 * other backwards from one frame to samples, so a change to the stem's arithmetic has to be made
 * in both. They recheck the lists themselves and so also work on a record that was not validated.
 */
#include "arch/moonshine/hparams.h"

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "nn/moonshine/graph_parts.h"

namespace vocrit::moonshine {
namespace {

constexpr const char * k_tag = "moonshine";

// Graphs are made with fixed room (8192 nodes for the encoder and the decoder step, 16384
// for the batched step, contexts of 4 to 16 MiB); a block costs well under 64 nodes, so this
// many layers always fit.
constexpr int k_max_layers = 64;
constexpr int k_max_positions = 65536;

// The message is passed as the argument of "%s", so a percent sign in it is printed as it stands.
// Returning the status lets a check log and leave in one statement.
vocrit_status fail(const char * fmt) {
    log_msg(VOCRIT_LOG_ERROR, "%s", fmt);
    return VOCRIT_ERR_GGUF_LOAD;
}

// Fills hp key by key and returns at the first reader that reports an error, so hp can be left
// half filled. The REQ and OPT macros contain that early return and rely on the names g, hp and st
// of this function, which is why they are undefined again at its end.
vocrit_status read_keys(const gguf_context * g, MoonshineHParams & hp) {
    vocrit_status st;
#define REQ_U32(key, field)                                              \
    if ((st = read_required_u32_kv(g, key, k_tag, field)) != VOCRIT_OK) \
        return st;
#define REQ_STR(key, field)                                                 \
    if ((st = read_required_string_kv(g, key, k_tag, field)) != VOCRIT_OK) \
        return st;
#define OPT_U32(key, def, field)                                              \
    if ((st = read_optional_u32_kv(g, key, def, field, k_tag)) != VOCRIT_OK) \
        return st;
#define OPT_F32(key, def, field)                                              \
    if ((st = read_optional_f32_kv(g, key, def, field, k_tag)) != VOCRIT_OK) \
        return st;
#define OPT_BOOL(key, def, field)                                              \
    if ((st = read_optional_bool_kv(g, key, k_tag, def, field)) != VOCRIT_OK) \
        return st;
#define REQ_ARR(key, field)                                                     \
    if ((st = read_required_u32_array_kv(g, key, field, k_tag)) != VOCRIT_OK) \
        return st;

    REQ_U32("stt.moonshine.encoder.n_layers", hp.enc_n_layers);
    REQ_U32("stt.moonshine.encoder.d_model", hp.enc_d_model);
    REQ_U32("stt.moonshine.encoder.n_heads", hp.enc_n_heads);
    // The default is the head count read just before, so the order of these two reads matters: 8
    // heads and no n_kv_heads key give 8 here. The decoder pair below works the same way.
    OPT_U32("stt.moonshine.encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads);
    REQ_U32("stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim);
    REQ_STR("stt.moonshine.encoder.activation", hp.enc_activation);
    REQ_U32("stt.moonshine.decoder.n_layers", hp.dec_n_layers);
    REQ_U32("stt.moonshine.decoder.d_model", hp.dec_d_model);
    REQ_U32("stt.moonshine.decoder.n_heads", hp.dec_n_heads);
    OPT_U32("stt.moonshine.decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads);
    REQ_U32("stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim);
    REQ_STR("stt.moonshine.decoder.activation", hp.dec_activation);
    REQ_U32("stt.moonshine.decoder.vocab_size", hp.vocab_size);
    REQ_U32("stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings);
    OPT_BOOL("stt.moonshine.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
    REQ_U32("stt.moonshine.bos_token_id", hp.bos_token_id);
    REQ_U32("stt.moonshine.eos_token_id", hp.eos_token_id);
    REQ_U32("stt.moonshine.pad_token_id", hp.pad_token_id);
    REQ_U32("stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id);
    OPT_F32("stt.moonshine.partial_rotary_factor", 0.9f, hp.partial_rotary_factor);
    OPT_F32("stt.moonshine.rope_theta", 10000.0f, hp.rope_theta);
    OPT_BOOL("stt.moonshine.attention_bias", false, hp.attention_bias);
    OPT_U32("stt.moonshine.pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
    REQ_ARR("stt.moonshine.conv_stem.channels", hp.conv_channels);
    REQ_ARR("stt.moonshine.conv_stem.kernel_sizes", hp.conv_kernel_sizes);
    REQ_ARR("stt.moonshine.conv_stem.strides", hp.conv_strides);
    OPT_U32("stt.moonshine.conv_stem.groupnorm_num_groups", 1, hp.groupnorm_num_groups);
    if ((st = read_optional_norm_eps_kv(g, "stt.moonshine.conv_stem.groupnorm_eps", k_tag, 1e-5f, hp.groupnorm_eps)) !=
        VOCRIT_OK) {
        return st;
    }
    REQ_STR("stt.frontend.type", hp.frontend_type);
    REQ_U32("stt.frontend.sample_rate", hp.sample_rate);
    OPT_BOOL("stt.capability.lang_detect", false, hp.cap_lang_detect);
    OPT_BOOL("stt.capability.translate", false, hp.cap_translate);
    OPT_BOOL("stt.capability.timestamps", false, hp.cap_timestamps);
#undef REQ_U32
#undef REQ_STR
#undef OPT_U32
#undef OPT_F32
#undef OPT_BOOL
#undef REQ_ARR
    return VOCRIT_OK;
}

// The checks are ordered: head counts are known to be positive before they are used as divisors,
// and the list lengths are checked before the lists are indexed. A new check belongs after those
// whose results it uses.
vocrit_status validate(const MoonshineHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1) {
        return fail("moonshine: encoder hparams must be positive");
    }
    // Head widths come from integer division. With d_model 290 and 8 heads each head would get 36
    // channels, 288 in total, and two channels would belong to no head.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                hp.enc_n_heads);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_position_embeddings < 1 || hp.vocab_size < 1) {
        return fail("moonshine: decoder hparams must be positive");
    }
    // Every run sizes its decoder cache by this many positions; the models hold a few hundred
    // (they are for short utterances), a corrupt file must not ask for gigabytes.
    if (hp.max_position_embeddings > k_max_positions) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: stt.moonshine.decoder.max_position_embeddings (%d) is above %d",
                hp.max_position_embeddings, k_max_positions);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                hp.dec_n_heads);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // build_moonshine_weights gives find_decoder_blocks the decoder width only, so the encoder
    // frames that cross-attention reads must already have that width.
    if (hp.enc_d_model != hp.dec_d_model) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                hp.enc_d_model, hp.dec_d_model);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.enc_activation != "gelu") {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                hp.enc_activation.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.dec_activation != "silu") {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                hp.dec_activation.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (!hp.tie_word_embeddings) {
        return fail("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                    "lm_head tensor)");
    }
    if (hp.attention_bias) {
        return fail("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    }
    if (hp.pad_head_dim_to_multiple_of > moonshine::k_max_head_dim_multiple) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: stt.moonshine.pad_head_dim_to_multiple_of (%d) is above %d",
                hp.pad_head_dim_to_multiple_of, moonshine::k_max_head_dim_multiple);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Written as a negated range test so that NaN is refused too: both comparisons are false for
    // it, and the negation turns that into an error.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.frontend_type != "raw") {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: unsupported frontend type \"%s\" (only \"raw\")",
                hp.frontend_type.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.sample_rate != 16000) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Entries 0 to 2 are indexed without a further length check, in the loop below and in
    // build_moonshine_weights.
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) {
        log_msg(VOCRIT_LOG_ERROR,
                "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // A stride of 0 would divide by zero in the length rule, a kernel or width of 0 make
    // empty convolutions: the stem needs all of them at least 1.
    for (int i = 0; i < 3; ++i) {
        if (hp.conv_channels[i] < 1 || hp.conv_kernel_sizes[i] < 1 || hp.conv_strides[i] < 1) {
            log_msg(VOCRIT_LOG_ERROR,
                    "moonshine: conv stem layer %d needs channels, kernel size and stride of at least 1 "
                    "(got %d, %d, %d)",
                    i, hp.conv_channels[i], hp.conv_kernel_sizes[i], hp.conv_strides[i]);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // The catalogue sizes the group norm and the encoder blocks by enc_d_model, so the first and
    // last widths are tied to it, while the middle one is free. With enc_d_model 288, [288, 576,
    // 288] passes and [288, 576, 576] is refused.
    if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.conv_channels[0]) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d",
                hp.conv_channels[0], hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.groupnorm_num_groups != 1) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: only num_groups=1 GroupNorm is supported (got %d)",
                hp.groupnorm_num_groups);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The record starts these ids at -1, so an id that was not filled in is caught here.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
        return fail("moonshine: special token IDs must be set");
    }
    // Both ids index the token embedding.
    if (hp.eos_token_id >= hp.vocab_size || hp.decoder_start_token_id >= hp.vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: eos (%d) and decoder start (%d) token ids must be below vocab_size (%d)",
                hp.eos_token_id, hp.decoder_start_token_id, hp.vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // At under 64 nodes a block, 64 layers stay below 4096 nodes, half of an 8192-node graph.
    // Raising the limit means redoing this sum against the smallest graph.
    if (hp.enc_n_layers > k_max_layers || hp.dec_n_layers > k_max_layers) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine: %d encoder / %d decoder layers exceed the graphs' room (at most %d each)",
                hp.enc_n_layers, hp.dec_n_layers, k_max_layers);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

}  // namespace

// The qualified name reaches the free function shared with the streaming recogniser; the bare name
// would find this one-argument member instead.
int MoonshineHParams::padded_head_dim(int head_dim) const {
    return moonshine::padded_head_dim(head_dim, pad_head_dim_to_multiple_of);
}

// Rotary positions turn channels in pairs, hence the even result. With a factor of 0.9, 48
// channels give 43.2, cut to 43 and then lowered to 42; the other 6 stay unrotated.
int MoonshineHParams::n_rot(int head_dim) const {
    const int r = static_cast<int>(static_cast<float>(head_dim) * partial_rotary_factor);
    return r - (r % 2);
}

// Validation runs only on a completely read record. On any error hp may hold some of the new
// values, so the caller has to discard it.
vocrit_status read_moonshine_hparams(const gguf_context * g, MoonshineHParams & hp) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) return st;
    return validate(hp);
}

// Widened before the multiplication, because the record may not have been validated: 10,000,000
// positions would give 2,500,000,000 ms, beyond 32 bits. A usual case is 200 positions, which give
// 50,000 ms.
int64_t moonshine_max_audio_ms(const MoonshineHParams & hp) {
    return hp.max_position_embeddings > 0 ? static_cast<int64_t>(hp.max_position_embeddings) * 250 : 0;
}

// Applies the unpadded convolution length rule three times. With kernels 10, 4, 3 and strides 5,
// 2, 2, 100 samples become 19, then 8, then 3 frames.
int32_t encoder_t_enc(const MoonshineHParams & hp, int n_samples) {
    if (n_samples <= 0 || hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) {
        return 0;
    }
    int64_t len = n_samples;
    for (int i = 0; i < 3; ++i) {
        const int k = hp.conv_kernel_sizes[static_cast<size_t>(i)];
        const int s = hp.conv_strides[static_cast<size_t>(i)];
        // The length test has to come before the division, which truncates towards zero: 5 inputs
        // under a kernel of 7 with stride 3 would give -2 / 3 + 1 = 1, a frame that does not
        // exist.
        if (k < 1 || s < 1 || len < k) return 0;
        len = (len - k) / s + 1;
    }
    // The cast loses nothing: with kernel and stride at least 1 no layer lengthens its input, so
    // the result is at most n_samples.
    return static_cast<int32_t>(len);
}

// Inverts encoder_t_enc for a single frame. Kernels 10, 4, 3 with strides 5, 2, 2 need 3, then 2 *
// 2 + 4 = 8, then 7 * 5 + 10 = 45 samples; 44 samples give 0 frames.
int64_t encoder_min_samples(const MoonshineHParams & hp) {
    if (hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) {
        return 0;
    }
    // Backwards from one output frame: a convolution needs (want - 1) * stride + kernel inputs.
    int64_t want = 1;
    for (int i = 2; i >= 0; --i) {
        const int k = hp.conv_kernel_sizes[static_cast<size_t>(i)];
        const int s = hp.conv_strides[static_cast<size_t>(i)];
        if (k < 1 || s < 1) return 0;
        want = (want - 1) * s + k;
    }
    return want;
}

}  // namespace vocrit::moonshine
