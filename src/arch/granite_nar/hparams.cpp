/*
 * Loads the model's settings from GGUF metadata and derives its audio limits from them.
 * read_granite_nar_hparams first fills the struct key by key, then checks the values against each
 * other, so that the graph builders can divide, slice and index by them. The two limit functions
 * share one piece of arithmetic: a projector window of block_size encoder frames costs block_size
 * / downsample_rate decoder positions, and each encoder frame spans two hops of audio. layer_block
 * gives the meaning of the configured layer entries that the checks bound and the encoder graph
 * resolves.
 */
#include "arch/granite_nar/hparams.h"

#include <initializer_list>

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"

namespace vocrit::granite_nar {
namespace {

// Prefix for the log and rejection messages of this model.
constexpr const char * k_tag = "granite_nar";
// Decoder positions held back from the audio budget. Both limit functions use it, so the longest
// audio and the reserve reported on the model stay in step.
constexpr int32_t k_output_reserve = 256;

vocrit_status read_u32s(const gguf_context * g, std::initializer_list<U32Key> keys) {
    return read_required_u32s(g, k_tag, keys);
}

// Copies keys into hp with little judgement of their values, which is left to check(). A refusal
// part-way leaves hp partly filled, so it must not be used unless the result is VOCRIT_OK.
vocrit_status read_keys(const gguf_context * g, GraniteNarHParams & hp) {
    const std::string e = "stt.granite_nar.encoder.";
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite_nar.encoder.n_layers", &hp.enc_n_layers},
                                {"stt.granite_nar.encoder.hidden", &hp.enc_hidden},
                                {"stt.granite_nar.encoder.n_heads", &hp.enc_n_heads},
                                {"stt.granite_nar.encoder.head_dim", &hp.enc_head_dim},
                                {"stt.granite_nar.encoder.input_dim", &hp.enc_input_dim},
                                {"stt.granite_nar.encoder.output_dim", &hp.enc_output_dim},
                                {"stt.granite_nar.encoder.bpe_output_dim", &hp.enc_bpe_output_dim},
                                {"stt.granite_nar.encoder.bpe_pool_window", &hp.enc_bpe_pool_window}}));
    {
        // Older files lack it: the blank is then id 0, after the reader's line.
        int v = 0;
        // Any failed read falls back to 0, not just a missing key, and loading goes on. check()
        // still tests the resulting id against the BPE width when there is a BPE head.
        hp.enc_bpe_blank_id = read_required_u32_kv(g, "stt.granite_nar.encoder.bpe_blank_id", k_tag, v) == VOCRIT_OK
                                  ? static_cast<int32_t>(v)
                                  : 0;
    }
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite_nar.encoder.self_cond_layer", &hp.enc_self_cond_layer},
                                {"stt.granite_nar.encoder.feedforward_mult", &hp.enc_feedforward_mult},
                                {"stt.granite_nar.encoder.conv_kernel_size", &hp.enc_conv_kernel_size},
                                {"stt.granite_nar.encoder.conv_expansion", &hp.enc_conv_expansion},
                                {"stt.granite_nar.encoder.max_pos_emb", &hp.enc_max_pos_emb},
                                {"stt.granite_nar.encoder.context_size", &hp.enc_context_size}}));
    // Cleared first so that a reused struct cannot carry entries over from an earlier load.
    hp.enc_layer_indices.clear();
    switch (read_int32_array_kv(g, "stt.granite_nar.encoder.layer_indices", hp.enc_layer_indices)) {
        // A key that is present with the wrong type is refused instead of being replaced by the
        // default, which would hide a broken file.
        case KvResult::wrong_type:
            return kv_reject("%s: encoder.layer_indices wrong type", k_tag);
        case KvResult::absent:
            // The default is the last encoder block alone. check() then requires
            // projector.num_encoder_layers to be 1.
            hp.enc_layer_indices = {-1};
            break;
        case KvResult::read:
            break;
    }
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite_nar.projector.n_layers", &hp.prj_n_layers},
                                {"stt.granite_nar.projector.hidden", &hp.prj_hidden},
                                {"stt.granite_nar.projector.mlp_ratio", &hp.prj_mlp_ratio},
                                {"stt.granite_nar.projector.n_heads", &hp.prj_n_heads},
                                {"stt.granite_nar.projector.encoder_dim", &hp.prj_encoder_dim},
                                {"stt.granite_nar.projector.num_encoder_layers", &hp.prj_num_encoder_layers},
                                {"stt.granite_nar.projector.block_size", &hp.prj_block_size},
                                {"stt.granite_nar.projector.downsample_rate", &hp.prj_downsample_rate},
                                {"stt.granite_nar.projector.llm_dim", &hp.prj_llm_dim}}));
    VOCRIT_KV_TRY(read_required_norm_eps_kv(g, "stt.granite_nar.projector.layernorm_eps", k_tag, hp.prj_layernorm_eps));
    // The bias flags, the embedding scaling flag and tie_word_embeddings below are optional and
    // count as true when absent.
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.granite_nar.projector.attn_bias", k_tag, true, hp.prj_attn_bias));
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.granite_nar.projector.mlp_bias", k_tag, true, hp.prj_mlp_bias));
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.granite_nar.scale_projected_embeddings", k_tag, true,
                                        hp.scale_projected_embeddings));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite_nar.text.n_layers", &hp.dec_n_layers},
                                {"stt.granite_nar.text.hidden", &hp.dec_hidden},
                                {"stt.granite_nar.text.intermediate", &hp.dec_intermediate},
                                {"stt.granite_nar.text.n_heads", &hp.dec_n_heads},
                                {"stt.granite_nar.text.n_kv_heads", &hp.dec_n_kv_heads},
                                {"stt.granite_nar.text.head_dim", &hp.dec_head_dim}}));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.granite_nar.text.hidden_act", k_tag, hp.dec_hidden_act));
    VOCRIT_KV_TRY(read_required_norm_eps_kv(g, "stt.granite_nar.text.rms_norm_eps", k_tag, hp.dec_rms_norm_eps));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.granite_nar.text.rope_theta", k_tag, hp.dec_rope_theta));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite_nar.text.max_position_embeddings", &hp.dec_max_position_embeddings}}));
    VOCRIT_KV_TRY(
        read_optional_bool_kv(g, "stt.granite_nar.text.tie_word_embeddings", k_tag, true, hp.dec_tie_word_embeddings));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite_nar.text.vocab_size", &hp.dec_vocab_size}}));
    VOCRIT_KV_TRY(
        read_required_f32_kv(g, "stt.granite_nar.text.embedding_multiplier", k_tag, hp.dec_embedding_multiplier));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.granite_nar.text.logits_scaling", k_tag, hp.dec_logits_scaling));
    VOCRIT_KV_TRY(
        read_required_f32_kv(g, "stt.granite_nar.text.attention_multiplier", k_tag, hp.dec_attention_multiplier));
    VOCRIT_KV_TRY(
        read_required_f32_kv(g, "stt.granite_nar.text.residual_multiplier", k_tag, hp.dec_residual_multiplier));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite_nar.text.bos_id", &hp.bos_id},
                                {"stt.granite_nar.text.eos_id", &hp.eos_id},
                                {"stt.granite_nar.text.pad_id", &hp.pad_id}}));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.type", k_tag, hp.frontend_type));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.frontend.sample_rate", &hp.sample_rate},
                                {"stt.frontend.num_mels", &hp.num_mels},
                                {"stt.frontend.n_fft", &hp.n_fft},
                                {"stt.frontend.win_length", &hp.win_length},
                                {"stt.frontend.hop_length", &hp.hop_length}}));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.window", k_tag, hp.window));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.normalize", k_tag, hp.normalize));
    // The two optional frontend strings have defaults, "reflect" and "htk"; the type, window and
    // normalize strings are required.
    VOCRIT_KV_TRY(read_optional_string_kv(g, "stt.frontend.pad_mode", k_tag, "reflect", hp.pad_mode));
    VOCRIT_KV_TRY(read_optional_string_kv(g, "stt.frontend.mel_norm", k_tag, "htk", hp.mel_norm));
    hp.ctc_chars.clear();
    switch (read_string_array_kv(g, "stt.granite_nar.ctc_chars", hp.ctc_chars)) {
        case KvResult::wrong_type:
            return kv_reject("%s: ctc_chars wrong type", k_tag);
        case KvResult::absent:
            // A missing character list is not an error. It leaves ctc_chars empty, so readers of
            // it must cope with that.
            hp.ctc_chars.clear();
            break;
        case KvResult::read:
            break;
    }
    return VOCRIT_OK;
}

// Tests relations between settings that no single key can show. The order counts: the positivity
// loop must run before the remainder tests further down, since a zero divisor there would be
// undefined behaviour.
vocrit_status check(const GraniteNarHParams & hp) {
    // Each entry contributes one slice to the encoder's concatenated output, and the projector
    // cuts its input into num_encoder_layers slices with one norm for each. Unequal counts would
    // make the two shapes disagree.
    if (hp.prj_num_encoder_layers != static_cast<int32_t>(hp.enc_layer_indices.size())) {
        return kv_reject("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", k_tag,
                         hp.prj_num_encoder_layers, hp.enc_layer_indices.size());
    }
    // The projector's output rows are joined with token embeddings in the decoder, so both must
    // have the same width.
    if (hp.dec_hidden != hp.prj_llm_dim) {
        return kv_reject("%s: dec_hidden (%d) != prj_llm_dim (%d)", k_tag, hp.dec_hidden, hp.prj_llm_dim);
    }
    // What the graphs divide by, size tensors from or index with: refused here rather than
    // met as a crash or a wrong answer in a run.
    const struct {
        const char * name;
        int32_t v;
    } sizes[] = {{"encoder.n_layers", hp.enc_n_layers},
                 {"encoder.hidden", hp.enc_hidden},
                 {"encoder.n_heads", hp.enc_n_heads},
                 {"encoder.head_dim", hp.enc_head_dim},
                 {"encoder.input_dim", hp.enc_input_dim},
                 {"encoder.output_dim", hp.enc_output_dim},
                 {"encoder.feedforward_mult", hp.enc_feedforward_mult},
                 {"encoder.conv_kernel_size", hp.enc_conv_kernel_size},
                 {"encoder.conv_expansion", hp.enc_conv_expansion},
                 {"encoder.max_pos_emb", hp.enc_max_pos_emb},
                 {"encoder.context_size", hp.enc_context_size},
                 {"projector.n_layers", hp.prj_n_layers},
                 {"projector.hidden", hp.prj_hidden},
                 {"projector.mlp_ratio", hp.prj_mlp_ratio},
                 {"projector.n_heads", hp.prj_n_heads},
                 {"projector.encoder_dim", hp.prj_encoder_dim},
                 {"projector.num_encoder_layers", hp.prj_num_encoder_layers},
                 {"projector.block_size", hp.prj_block_size},
                 {"projector.downsample_rate", hp.prj_downsample_rate},
                 {"projector.llm_dim", hp.prj_llm_dim},
                 {"text.n_layers", hp.dec_n_layers},
                 {"text.hidden", hp.dec_hidden},
                 {"text.intermediate", hp.dec_intermediate},
                 {"text.n_heads", hp.dec_n_heads},
                 {"text.n_kv_heads", hp.dec_n_kv_heads},
                 {"text.head_dim", hp.dec_head_dim},
                 {"text.max_position_embeddings", hp.dec_max_position_embeddings},
                 {"text.vocab_size", hp.dec_vocab_size},
                 {"frontend.sample_rate", hp.sample_rate},
                 {"frontend.num_mels", hp.num_mels},
                 {"frontend.n_fft", hp.n_fft},
                 {"frontend.win_length", hp.win_length},
                 {"frontend.hop_length", hp.hop_length}};
    for (const auto & s : sizes) {
        if (s.v <= 0) {
            return kv_reject("%s: %s must be positive, got %d", k_tag, s.name, s.v);
        }
    }
    // Zero is allowed here, unlike for the sizes above: it means there is no BPE head.
    if (hp.enc_bpe_output_dim < 0) {
        return kv_reject("%s: encoder.bpe_output_dim must not be negative, got %d", k_tag, hp.enc_bpe_output_dim);
    }
    // The projector slices the encoder's joined output in steps of encoder_dim, and those slices
    // are hidden wide. A mismatch would cut across layer boundaries.
    if (hp.prj_encoder_dim != hp.enc_hidden) {
        return kv_reject("%s: projector encoder_dim (%d) != encoder hidden (%d)", k_tag, hp.prj_encoder_dim,
                         hp.enc_hidden);
    }
    for (int32_t e : hp.enc_layer_indices) {
        // The accepted range is what layer_block maps to a real block. With 16 layers, -16 gives
        // block 0 and 16 gives block 15, while 17 would give 16, a block that does not exist.
        if (e < -hp.enc_n_layers || e > hp.enc_n_layers) {
            return kv_reject("%s: encoder.layer_indices entry %d outside [-%d, %d]", k_tag, e, hp.enc_n_layers,
                             hp.enc_n_layers);
        }
    }
    // An odd kernel has a centre frame, so equal padding on both sides can keep the frame count
    // unchanged.
    if (hp.enc_conv_kernel_size % 2 == 0) {
        return kv_reject("%s: conv_kernel_size (%d) must be odd", k_tag, hp.enc_conv_kernel_size);
    }
    // Within a block of S frames the largest distance is S - 1, which must not exceed max_pos_emb.
    // With max_pos_emb=512 the largest accepted context is 513.
    if (hp.enc_context_size > hp.enc_max_pos_emb + 1) {
        return kv_reject("%s: context_size (%d) > max_pos_emb + 1 (%d)", k_tag, hp.enc_context_size,
                         hp.enc_max_pos_emb + 1);
    }
    // An encoder input row is two mel frames wide: 80 mels need an input_dim of 160. This is the
    // same factor of two that the limit functions below use for time. The product is taken in 64
    // bits because num_mels has no upper bound here.
    if (static_cast<int64_t>(hp.enc_input_dim) != 2 * static_cast<int64_t>(hp.num_mels)) {
        return kv_reject("%s: encoder input_dim (%d) != 2 * num_mels (%d)", k_tag, hp.enc_input_dim, hp.num_mels);
    }
    // The projector averages whole runs of downsample_rate frames, so a window must divide evenly:
    // 15 by 5 gives 3 runs, while 15 by 4 is refused.
    if (hp.prj_block_size % hp.prj_downsample_rate != 0) {
        return kv_reject("%s: projector block_size (%d) is not a multiple of downsample_rate (%d)", k_tag,
                         hp.prj_block_size, hp.prj_downsample_rate);
    }
    if (hp.prj_hidden % hp.prj_n_heads != 0) {
        return kv_reject("%s: prj_hidden (%d) %% n_heads (%d) != 0", k_tag, hp.prj_hidden, hp.prj_n_heads);
    }
    // The heads must fill the hidden width exactly. Widening the first factor keeps the product
    // from overflowing 32 bits.
    if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden) {
        return kv_reject("%s: text n_heads * head_dim (%d * %d) != hidden (%d)", k_tag, hp.dec_n_heads, hp.dec_head_dim,
                         hp.dec_hidden);
    }
    // Each key/value head is shared by an equal number of query heads: 12 heads with 4 key/value
    // heads makes groups of 3, while 12 with 5 is refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return kv_reject("%s: text n_heads (%d) not a multiple of n_kv_heads (%d)", k_tag, hp.dec_n_heads,
                         hp.dec_n_kv_heads);
    }
    // Without a BPE head the pool window and blank id have no use, so odd values in them do not
    // block loading.
    if (hp.enc_bpe_output_dim > 0) {
        if (hp.enc_bpe_pool_window < 1) {
            return kv_reject("%s: encoder.bpe_pool_window must be positive with a BPE head, got %d", k_tag,
                             hp.enc_bpe_pool_window);
        }
        // The blank id names one class of the BPE output, so with a width of 100 the last valid id
        // is 99.
        if (hp.enc_bpe_blank_id < 0 || hp.enc_bpe_blank_id >= hp.enc_bpe_output_dim) {
            return kv_reject("%s: encoder.bpe_blank_id %d outside the BPE width [0, %d)", k_tag, hp.enc_bpe_blank_id,
                             hp.enc_bpe_output_dim);
        }
    }
    return VOCRIT_OK;
}

}  // namespace

// Entry point for loading. A null metadata context is refused before any key is read, and hp is
// fit for the graph builders only after VOCRIT_OK.
vocrit_status read_granite_nar_hparams(const gguf_context * g, GraniteNarHParams & hp) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    VOCRIT_KV_TRY(read_keys(g, hp));
    return check(hp);
}

// Longest audio whose projected windows fit in the decoder's positions after the reserve, in
// milliseconds. Returns 0 when the settings allow none or make no sense. It repeats guards that
// check() already covers, so it also copes with a struct that was not checked.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams & hp) {
    const int64_t w = hp.prj_block_size, ds = hp.prj_downsample_rate;
    int64_t q = 0;
    if (ds >= 1 && w >= 1) {
        // More frames per query than the window holds would make q zero, and q is a divisor below.
        if (ds > w) return 0;
        q = w / ds;
    } else {
        if (w < 1) return 0;
        // Used when downsample_rate is not positive, which check() refuses, so a checked struct
        // takes the branch above.
        q = 3;
    }
    // Also ensures that the subtraction below is positive before it is turned into an unsigned
    // value; a negative one would wrap to a huge window count.
    if (hp.hop_length < 1 || hp.sample_rate < 1 || hp.dec_max_position_embeddings <= k_output_reserve) {
        return 0;
    }
    // Rounds down to whole windows because a partial window is padded and still takes q positions.
    const uint64_t windows = static_cast<uint64_t>(hp.dec_max_position_embeddings - k_output_reserve) /
                             static_cast<uint64_t>(q);
    // Multiplies before dividing to lose no precision; 2000 is two hops per encoder frame times
    // 1000 ms. With w=15, q=3, hop 160, 16000 Hz and 4096 positions: 3840 / 3 = 1280 windows, and
    // 15 * 160 * 1280 * 2000 / 16000 = 384000 ms. The intermediate 6144000000 exceeds 32 bits,
    // hence the 64-bit operands.
    return static_cast<int64_t>(static_cast<uint64_t>(w) * static_cast<uint64_t>(hp.hop_length) * windows * 2000u /
                                static_cast<uint64_t>(hp.sample_rate));
}

// Publishes the decoder's token budget on the model. All guards come before the first write, so
// with unusable settings the model keeps the values it had.
void set_context_limits(const GraniteNarHParams & hp, vocrit_model & model) {
    const int32_t w = hp.prj_block_size, ds = hp.prj_downsample_rate;
    int32_t q = 0;
    if (w <= 0) return;
    if (ds > 0) {
        // Same derivation of q as in granite_nar_max_audio_ms; the two must change together or the
        // limits will contradict each other.
        if (ds > w) return;
        q = w / ds;
    } else {
        q = 3;
    }
    // Only a positive position count is required here, so a count at or below the reserve is still
    // published, while granite_nar_max_audio_ms returns 0 for it.
    if (hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.dec_max_position_embeddings <= 0) return;
    model.has_token_ctx = true;
    // The full position count; the reserve is reported separately and not subtracted here.
    model.max_ctx = hp.dec_max_position_embeddings;
    model.prompt_reserve = 0;
    model.output_reserve = k_output_reserve;
    // Audio time covered by one projected token. With w=15, q=3, hop 160 and 16000 Hz: 5 encoder
    // frames * 2 * 160 = 1600 samples, or 100 ms. The cast to double comes first so that w / q
    // keeps its fraction.
    model.ms_per_token = static_cast<double>(w) / q * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate;
    // Keys and values (the 2) for every key/value head and layer: 4 heads of 128 over 40 layers
    // come to 40960 elements. The 64-bit first factor widens the whole product.
    model.kv_elems_per_token = int64_t{2} * hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers;
}

// Positive entries count from 1, negative ones count back from the end. With 16 layers, 1 gives
// block 0, 16 and -1 give 15, and -16 gives 0. The range is not tested here: -17 gives -1, which
// matches no block, so the encoder graph reports a missing capture.
int layer_block(int entry, int n_layers) {
    if (entry >= 1) return entry - 1;
    // Entry 0 shares block 0 with entry 1.
    if (entry == 0) return 0;
    return n_layers + entry;
}

}  // namespace vocrit::granite_nar
