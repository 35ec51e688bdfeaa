/*
 * Fills GraniteHParams from the GGUF metadata, refuses combinations of sizes the graphs cannot
 * work with, and derives the audio and context limits from what was read. Loading goes through
 * read_granite_hparams, which copies the keys into the struct and then validates them together, so
 * the cross-checks see a full set of values. The limit functions run on the filled struct and
 * share tokens_per_window, which keeps the longest audio and the reported milliseconds per token
 * on the same window arithmetic. They test the sizes they divide by themselves and give no limit
 * when one is unusable.
 */
#include "arch/granite/hparams.h"

#include <set>

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"

namespace vocrit::granite {
namespace {

constexpr const char * k_tag = "granite";
// Equals the 64 prompt and 256 output positions that set_context_limits puts in the model. The
// three numbers are separate literals, so a change to one has to be carried to the others.
constexpr int32_t k_prompt_and_output_reserve = 320;
constexpr int32_t k_stored_queries = 3;
constexpr int32_t k_max_window_frames = 4096;

// Binds the log tag, so that each call lists only pairs of key and destination. The destinations
// point straight into hp, so a value lands there as it is read.
vocrit_status read_u32s(const gguf_context * g, std::initializer_list<U32Key> keys) {
    return read_required_u32s(g, k_tag, keys);
}

// Returns at the first key that fails, which leaves the fields before it set and those after it
// untouched. Only presence and type matter at this stage; relations between values wait for check,
// since they may involve keys read much later.
vocrit_status read_keys(const gguf_context * g, GraniteHParams & hp) {
    VOCRIT_KV_TRY(read_optional_string_kv(g, "stt.variant", k_tag, "", hp.variant));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite.encoder.n_layers", &hp.enc_n_layers},
                                {"stt.granite.encoder.hidden", &hp.enc_hidden},
                                {"stt.granite.encoder.n_heads", &hp.enc_n_heads},
                                {"stt.granite.encoder.head_dim", &hp.enc_head_dim},
                                {"stt.granite.encoder.input_dim", &hp.enc_input_dim},
                                {"stt.granite.encoder.output_dim", &hp.enc_output_dim},
                                {"stt.granite.encoder.feedforward_mult", &hp.enc_feedforward_mult},
                                {"stt.granite.encoder.conv_kernel_size", &hp.enc_conv_kernel_size},
                                {"stt.granite.encoder.conv_expansion", &hp.enc_conv_expansion},
                                {"stt.granite.encoder.max_pos_emb", &hp.enc_max_pos_emb},
                                {"stt.granite.encoder.context_size", &hp.enc_context_size}}));
    // Emptied first so that entries from an earlier read into the same struct cannot survive,
    // however the reader fills the vector.
    hp.enc_cat_hidden_layers.clear();
    switch (read_int32_array_kv(g, "stt.granite.encoder.cat_hidden_layers", hp.enc_cat_hidden_layers)) {
        case KvResult::wrong_type:
            return kv_reject("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
        // A missing list is valid and means that no intermediate layer is kept: check then expects
        // the projector input to be exactly one encoder hidden size wide.
        case KvResult::absent:
            hp.enc_cat_hidden_layers.clear();
            break;
        case KvResult::read:
            break;
    }
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite.projector.n_layers", &hp.prj_n_layers},
                                {"stt.granite.projector.hidden", &hp.prj_hidden},
                                {"stt.granite.projector.intermediate", &hp.prj_intermediate},
                                {"stt.granite.projector.n_heads", &hp.prj_n_heads},
                                {"stt.granite.projector.encoder_hidden_size", &hp.prj_encoder_hidden_size},
                                {"stt.granite.projector.cross_attn_frequency", &hp.prj_cross_attn_frequency}}));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.granite.projector.hidden_act", k_tag, hp.prj_hidden_act));
    VOCRIT_KV_TRY(read_required_norm_eps_kv(g, "stt.granite.projector.layer_norm_eps", k_tag, hp.prj_layer_norm_eps));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite.projector.max_pos_emb", &hp.prj_max_pos_emb}}));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.granite.projector.position_embedding_type", k_tag,
                                          hp.prj_position_embedding_type));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite.decoder.n_layers", &hp.dec_n_layers},
                                {"stt.granite.decoder.hidden_size", &hp.dec_hidden_size},
                                {"stt.granite.decoder.intermediate_size", &hp.dec_intermediate_size},
                                {"stt.granite.decoder.n_heads", &hp.dec_n_heads},
                                {"stt.granite.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                                {"stt.granite.decoder.head_dim", &hp.dec_head_dim}}));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.granite.decoder.hidden_act", k_tag, hp.dec_hidden_act));
    VOCRIT_KV_TRY(read_required_norm_eps_kv(g, "stt.granite.decoder.rms_norm_eps", k_tag, hp.dec_rms_norm_eps));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.granite.decoder.rope_theta", k_tag, hp.dec_rope_theta));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite.decoder.max_position_embeddings", &hp.dec_max_position_embeddings}}));
    VOCRIT_KV_TRY(
        read_optional_bool_kv(g, "stt.granite.decoder.tie_word_embeddings", k_tag, false, hp.dec_tie_word_embeddings));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite.decoder.vocab_size", &hp.dec_vocab_size}}));
    VOCRIT_KV_TRY(
        read_required_f32_kv(g, "stt.granite.decoder.embedding_multiplier", k_tag, hp.dec_embedding_multiplier));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.granite.decoder.logits_scaling", k_tag, hp.dec_logits_scaling));
    VOCRIT_KV_TRY(
        read_required_f32_kv(g, "stt.granite.decoder.attention_multiplier", k_tag, hp.dec_attention_multiplier));
    VOCRIT_KV_TRY(
        read_required_f32_kv(g, "stt.granite.decoder.residual_multiplier", k_tag, hp.dec_residual_multiplier));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite.audio_token_id", &hp.audio_token_id},
                                {"stt.granite.downsample_rate", &hp.downsample_rate},
                                {"stt.granite.window_size", &hp.window_size}}));

    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.type", k_tag, hp.frontend_type));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.frontend.num_mels", &hp.num_mels},
                                {"stt.frontend.sample_rate", &hp.sample_rate},
                                {"stt.frontend.n_fft", &hp.n_fft},
                                {"stt.frontend.win_length", &hp.win_length},
                                {"stt.frontend.hop_length", &hp.hop_length}}));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.window", k_tag, hp.window));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.normalize", k_tag, hp.normalize));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.dither", k_tag, hp.dither));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.pre_emphasis", k_tag, hp.pre_emphasis));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.f_min", k_tag, hp.f_min));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.f_max", k_tag, hp.f_max));
    // The three optional front-end keys fall back to the same values as the struct's own
    // initializers, so a model file without them behaves like a fresh struct. The "htk" default
    // also has to stay the value check accepts, or such files would be refused.
    VOCRIT_KV_TRY(read_optional_string_kv(g, "stt.frontend.pad_mode", k_tag, "reflect", hp.pad_mode));
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.frontend.center", k_tag, true, hp.center));
    VOCRIT_KV_TRY(read_optional_string_kv(g, "stt.frontend.mel_norm", k_tag, "htk", hp.mel_norm));
    return VOCRIT_OK;
}

// Stops at the first broken rule. The order matters: sizes are proven positive before they are
// used as divisors or in products. The hop length, sample rate and decoder position count are not
// tested here; the functions that derive limits from them do that.
vocrit_status check(const GraniteHParams & hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_hidden <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
        hp.enc_input_dim <= 0 || hp.enc_output_dim <= 0 || hp.enc_feedforward_mult <= 0 ||
        hp.enc_conv_kernel_size <= 0 || hp.enc_conv_expansion <= 0 || hp.enc_max_pos_emb <= 0 ||
        hp.enc_context_size <= 0) {
        return kv_reject("granite: encoder hparams must be positive");
    }
    // Widened to 64 bits so that two huge factors cannot wrap round to a matching value: 65536 *
    // 65536 would be 0 in 32 bits. For example, 8 heads of 128 need a hidden size of 1024.
    if (static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden) {
        return kv_reject("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads,
                         hp.enc_head_dim, hp.enc_hidden);
    }
    if (hp.enc_context_size > hp.enc_max_pos_emb) {
        return kv_reject("granite: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
    }
    const int n_cat = static_cast<int>(hp.enc_cat_hidden_layers.size());
    // Each kept layer adds one more hidden-sized slice to every encoder output frame. With hidden
    // 1024 and one listed layer the projector must read 2048 values per frame.
    const int64_t want_w = static_cast<int64_t>(hp.enc_hidden) * (1 + n_cat);
    if (hp.prj_encoder_hidden_size != want_w) {
        return kv_reject(
            "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * "
            "(1 + %d) = %lld",
            hp.prj_encoder_hidden_size, hp.enc_hidden, n_cat, static_cast<long long>(want_w));
    }
    for (int32_t e : hp.enc_cat_hidden_layers) {
        // The unsigned cast folds both bounds into one comparison: -1 becomes 4294967295 and fails
        // like any entry that is too large. With 16 layers, 15 passes and 16 does not; 0 still
        // passes here and is caught by the next loop.
        if (static_cast<uint32_t>(e) >= static_cast<uint32_t>(hp.enc_n_layers)) {
            return kv_reject("granite: cat_hidden_layers entry %d out of range [0, %d)", e, hp.enc_n_layers);
        }
    }
    // Block counts start at 1, and each block's output is kept at most once: a 0 or a repeated
    // entry would leave the encoder output narrower than the projector reads.
    std::set<int32_t> seen;
    for (int32_t e : hp.enc_cat_hidden_layers) {
        // The width check counts list entries, repeats included, so {3, 3} can satisfy it with
        // three times the hidden size. The repeat shows up only here, when the second insert
        // reports that 3 is already in the set.
        if (e == 0 || !seen.insert(e).second) {
            return kv_reject("granite: cat_hidden_layers entry %d must be a block count from 1 to %d, each named once",
                             e, hp.enc_n_layers - 1);
        }
    }
    if (hp.prj_n_layers <= 0 || hp.prj_hidden <= 0 || hp.prj_intermediate <= 0 || hp.prj_n_heads <= 0 ||
        hp.prj_encoder_hidden_size <= 0) {
        return kv_reject("granite: projector hparams must be positive");
    }
    // The head size is the quotient, so a remainder would leave part of the hidden vector in no
    // head. The positive check above also keeps this modulo from dividing by zero.
    if (hp.prj_hidden % hp.prj_n_heads != 0) {
        return kv_reject("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
    }
    if (hp.prj_hidden_act != "gelu") {
        return kv_reject("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
    }
    if (hp.prj_position_embedding_type != "absolute") {
        return kv_reject("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                         hp.prj_position_embedding_type.c_str());
    }
    if (hp.dec_n_layers <= 0 || hp.dec_hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
        hp.dec_head_dim <= 0 || hp.dec_intermediate_size <= 0) {
        return kv_reject("granite: decoder hparams must be positive");
    }
    // Each key/value head serves an equal group of query heads: 16 query heads over 4 key/value
    // heads gives groups of 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return kv_reject("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                         hp.dec_n_kv_heads);
    }
    if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden_size) {
        return kv_reject("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                         hp.dec_hidden_size);
    }
    // Two names for the same activation, x * sigmoid(x), so either spelling is accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return kv_reject("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
    }
    // Written as !(x > 0) rather than x <= 0 so that a NaN is rejected too, since every ordered
    // comparison with NaN is false.
    if (!(hp.dec_embedding_multiplier > 0) || !(hp.dec_logits_scaling > 0) || !(hp.dec_attention_multiplier > 0) ||
        !(hp.dec_residual_multiplier > 0)) {
        return kv_reject("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                         hp.dec_embedding_multiplier, hp.dec_logits_scaling, hp.dec_attention_multiplier,
                         hp.dec_residual_multiplier);
    }
    if (hp.frontend_type != "mel") {
        return kv_reject("granite: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    if (hp.normalize != "per_utterance") {
        return kv_reject("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                         hp.normalize.c_str());
    }
    if (hp.mel_norm != "htk") {
        return kv_reject("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    }
    // What the graphs rely on beyond the checks above.
    if (hp.enc_conv_kernel_size % 2 == 0) {
        // Only an odd kernel has a middle frame, so that equal padding of (k - 1) / 2 on both
        // sides, 7 for a kernel of 15, keeps the number of frames.
        return kv_reject("granite: conv_kernel_size (%d) must be odd", hp.enc_conv_kernel_size);
    }
    // One encoder frame holds two stacked mel frames, so 80 mel bands need an input of 160. The
    // limit functions below count two hops per encoder frame for the same reason. As input_dim is
    // already known to be positive, equality also proves num_mels positive.
    if (static_cast<int64_t>(hp.enc_input_dim) != 2 * static_cast<int64_t>(hp.num_mels)) {
        return kv_reject("granite: encoder input_dim (%d) != 2 * num_mels (%d)", hp.enc_input_dim, hp.num_mels);
    }
    // Has to come before the division below, which would otherwise divide by zero.
    if (hp.downsample_rate <= 0 || hp.window_size <= 0) {
        return kv_reject("granite: downsample_rate (%d) and window_size (%d) must be positive", hp.downsample_rate,
                         hp.window_size);
    }
    // Every run pads its encoder frames to whole windows (15 frames in the models): a corrupt
    // size would pad gigabytes, and its window arithmetic overflows.
    if (hp.window_size > k_max_window_frames) {
        return kv_reject("granite: stt.granite.window_size (%d) is above %d encoder frames", hp.window_size,
                         k_max_window_frames);
    }
    const int32_t q = hp.window_size / hp.downsample_rate;
    // The division drops any remainder: 15 / 5 gives 3 and passes, 10 / 5 gives 2 and fails. A
    // window shorter than the rate gives 0, which needs its own test because 0 % 3 is 0.
    if (q <= 0 || q % k_stored_queries != 0) {
        return kv_reject(
            "granite: window_size / downsample_rate (%d / %d = %d) must be a positive multiple of the %d "
            "stored queries",
            hp.window_size, hp.downsample_rate, q, k_stored_queries);
    }
    return VOCRIT_OK;
}

}  // namespace

// On any status other than VOCRIT_OK, hp may be partly filled or hold values that break the rules,
// so the caller must not use it.
vocrit_status read_granite_hparams(const gguf_context * g, GraniteHParams & hp) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    VOCRIT_KV_TRY(read_keys(g, hp));
    return check(hp);
}

int32_t tokens_per_window(const GraniteHParams & hp) {
    const int32_t ds = hp.downsample_rate;
    const int32_t w = hp.window_size;
    // Sizes that passed check take this branch, for example 15 / 5 = 3. The fallback below covers
    // a struct without a usable rate, and a default-constructed one yields 0.
    if (ds > 0) {
        return w > 0 ? w / ds : 0;
    }
    return w > 0 ? k_stored_queries : 0;
}

uint64_t granite_max_audio_ms(const GraniteHParams & hp) {
    const int32_t q = tokens_per_window(hp);
    const int32_t L = hp.dec_max_position_embeddings;
    // L must exceed the reserve before the subtraction below, as a negative difference cast to
    // unsigned would become an enormous window count.
    if (q <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || L <= k_prompt_and_output_reserve) {
        return 0;
    }
    // Rounds down to whole windows, because a window costs its full q tokens even when padded.
    // With 4096 positions and q = 3, 3776 / 3 gives 1258 windows.
    const uint64_t windows = static_cast<uint64_t>(L - k_prompt_and_output_reserve) / static_cast<uint64_t>(q);
    // The 2000 is two mel hops per encoder frame times 1000 ms. Continuing the example with 15
    // frames, hop 160 and 16000 Hz: 15 * 160 * 1258 * 2000 / 16000 = 377400 ms. Dividing last
    // keeps precision, and the product before it, about 6 billion, needs the 64-bit casts.
    return static_cast<uint64_t>(hp.window_size) * static_cast<uint64_t>(hp.hop_length) * windows * 2000u /
           static_cast<uint64_t>(hp.sample_rate);
}

void set_context_limits(const GraniteHParams & hp, vocrit_model & model) {
    const int32_t q = tokens_per_window(hp);
    // Leaves the model untouched, has_token_ctx included, when a size is unusable. Unlike
    // granite_max_audio_ms, it accepts a position count at or below the reserve.
    if (q <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.dec_max_position_embeddings <= 0) {
        return;
    }
    model.has_token_ctx = true;
    model.max_ctx = hp.dec_max_position_embeddings;
    model.prompt_reserve = 64;
    model.output_reserve = 256;
    // The cast makes the first division fractional, so a window of 16 with q = 3 counts 5.33
    // encoder frames per token, not 5. With 15 frames, q = 3, hop 160 and 16000 Hz the result is
    // 100 ms.
    model.ms_per_token = static_cast<double>(hp.window_size) / q * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate;
    // Counts elements, not bytes: the 2 is one key and one value vector per layer. With 4 heads of
    // 128 and 40 layers a token takes 40960. Starting from an int64_t keeps the whole product in
    // 64 bits.
    model.kv_elems_per_token = int64_t{2} * hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers;
}

// Sets fixed values that do not depend on the hyper-parameters. The feature bit is OR-ed in, so
// bits set earlier by other code stay.
void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 3;
    model.caps.translate = true;
    model.features |= uint64_t{1} << 3;
}

}  // namespace vocrit::granite
