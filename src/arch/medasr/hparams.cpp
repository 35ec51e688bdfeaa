/*
 * Fills a MedAsrHParams record from the model file's keys and refuses values the rest of the code
 * cannot handle. The encoder keys come first with the checks that concern them alone, then the CTC
 * keys and the front-end keys. A last pass compares values across these groups, so it has to run
 * once everything is read. The first failure ends the reading, and the record then holds whatever
 * was read up to that point.
 */
#include "arch/medasr/hparams.h"

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"

namespace vocrit::medasr {
namespace {

constexpr const char * k_tag = "medasr";

// A u32 count. Values above INT32_MAX would read as negative sizes: refused.
vocrit_status u32(const gguf_context * g, const char * key, int32_t & out) {
    return read_required_count(g, k_tag, key, out);
}

// This and its neighbours fix the log tag and give the three readers one argument order, so that
// the key lists below read alike.
vocrit_status f32(const gguf_context * g, const char * key, float & out) {
    return read_required_f32_kv(g, key, k_tag, out);
}

vocrit_status str(const gguf_context * g, const char * key, std::string & out) {
    return read_required_string_kv(g, key, k_tag, out);
}

// All encoder keys are read before any value is judged, so a missing key is reported ahead of a
// bad value in an earlier one.
vocrit_status read_encoder(const gguf_context * g, MedAsrHParams & hp) {
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.n_layers", hp.n_layers));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.hidden", hp.hidden));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.n_heads", hp.n_heads));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.n_kv_heads", hp.n_kv_heads));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.head_dim", hp.head_dim));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.intermediate", hp.intermediate));
    VOCRIT_KV_TRY(str(g, "stt.medasr.encoder.hidden_act", hp.hidden_act));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.conv_kernel", hp.conv_kernel));
    VOCRIT_KV_TRY(f32(g, "stt.medasr.encoder.conv_residual_w0", hp.conv_residual_w0));
    VOCRIT_KV_TRY(f32(g, "stt.medasr.encoder.conv_residual_w1", hp.conv_residual_w1));
    VOCRIT_KV_TRY(f32(g, "stt.medasr.encoder.ff_residual_w0", hp.ff_residual_w0));
    VOCRIT_KV_TRY(f32(g, "stt.medasr.encoder.ff_residual_w1", hp.ff_residual_w1));
    VOCRIT_KV_TRY(read_required_norm_eps_kv(g, "stt.medasr.encoder.layer_norm_eps", k_tag, hp.layer_norm_eps));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.max_pos_emb", hp.max_pos_emb));
    VOCRIT_KV_TRY(f32(g, "stt.medasr.encoder.batch_norm_momentum", hp.batch_norm_momentum));
    VOCRIT_KV_TRY(f32(g, "stt.medasr.encoder.rope_theta", hp.rope_theta));
    VOCRIT_KV_TRY(str(g, "stt.medasr.encoder.rope_type", hp.rope_type));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.num_mel_bins", hp.num_mel_bins));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.sub_kernel", hp.sub_kernel));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.sub_stride", hp.sub_stride));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.sub_channels", hp.subsampling_channels));
    VOCRIT_KV_TRY(u32(g, "stt.medasr.encoder.sub_n_layers", hp.sub_n_layers));
    if (hp.n_layers < 1 || hp.hidden < 1) {
        return kv_reject("medasr: stt.medasr.encoder.n_layers (%d) and hidden (%d) must be at least 1", hp.n_layers,
                         hp.hidden);
    }
    // The test for a positive head count comes first and guards the remainder against division by
    // zero. A hidden size of 512 with 8 heads passes; 500 leaves a remainder of 4 and is refused.
    if (hp.n_heads <= 0 || hp.hidden % hp.n_heads != 0) {
        return kv_reject("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
    }
    // build_encoder_graph writes out exactly two convolutions and uses one stride for both, so
    // another layer count could not be honoured.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2) {
        return kv_reject(
            "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs "
            "implemented",
            hp.sub_n_layers, hp.sub_stride);
    }
    // The graph calls the rotary embedding with a frequency scale of 1 and no extension, so a
    // scaled variant would get wrong positions.
    if (hp.rope_type != "default") {
        return kv_reject("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
    }
    return VOCRIT_OK;
}

// Only presence and type are checked here; the ranges are left to check_geometry.
vocrit_status read_frontend(const gguf_context * g, MedAsrHParams & hp) {
    VOCRIT_KV_TRY(str(g, "stt.frontend.type", hp.frontend_type));
    VOCRIT_KV_TRY(u32(g, "stt.frontend.sample_rate", hp.sample_rate));
    VOCRIT_KV_TRY(u32(g, "stt.frontend.num_mels", hp.num_mels));
    VOCRIT_KV_TRY(u32(g, "stt.frontend.n_fft", hp.n_fft));
    VOCRIT_KV_TRY(u32(g, "stt.frontend.win_length", hp.win_length));
    VOCRIT_KV_TRY(u32(g, "stt.frontend.hop_length", hp.hop_length));
    VOCRIT_KV_TRY(str(g, "stt.frontend.window", hp.window));
    VOCRIT_KV_TRY(str(g, "stt.frontend.normalize", hp.normalize));
    VOCRIT_KV_TRY(str(g, "stt.frontend.pad_mode", hp.pad_mode));
    VOCRIT_KV_TRY(str(g, "stt.frontend.mel_norm", hp.mel_norm));
    VOCRIT_KV_TRY(f32(g, "stt.frontend.log_clamp_min", hp.log_clamp_min));
    VOCRIT_KV_TRY(f32(g, "stt.frontend.mel_lower_hz", hp.mel_lower_hz));
    VOCRIT_KV_TRY(f32(g, "stt.frontend.mel_upper_hz", hp.mel_upper_hz));
    return VOCRIT_OK;
}

// What the graph, the decoder and the front-end rely on beyond the key rules: each would
// otherwise reach a ggml assertion or decode nothing.
vocrit_status check_geometry(const MedAsrHParams & hp) {
    if (hp.hidden < 1 || hp.intermediate < 1 || hp.subsampling_channels < 1 || hp.conv_kernel < 1 ||
        hp.sub_kernel < 1) {
        return kv_reject(
            "medasr: hidden (%d), intermediate (%d), sub_channels (%d), conv_kernel (%d) and sub_kernel (%d) "
            "must be at least 1",
            hp.hidden, hp.intermediate, hp.subsampling_channels, hp.conv_kernel, hp.sub_kernel);
    }
    // The graph sizes its input by num_mels, and num_mel_bins serves only this comparison, so a
    // mismatch would otherwise go unnoticed.
    if (hp.num_mel_bins != hp.num_mels) {
        return kv_reject("medasr: encoder.num_mel_bins (%d) != frontend.num_mels (%d)", hp.num_mel_bins, hp.num_mels);
    }
    // The rotary embedding turns the whole head in pairs: ggml stops on an odd width.
    if ((hp.hidden / hp.n_heads) % 2 != 0) {
        return kv_reject("medasr: head size %d (hidden=%d, n_heads=%d) must be even for the rotary embedding",
                         hp.hidden / hp.n_heads, hp.hidden, hp.n_heads);
    }
    // The window may not be longer than the transform. Writing the band test as a negated "less
    // than" also refuses NaN limits, for which every ordered comparison is false.
    if (hp.num_mels < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft || hp.hop_length < 1 ||
        !(hp.mel_lower_hz < hp.mel_upper_hz)) {
        return kv_reject(
            "medasr: unusable front-end geometry (num_mels=%d, n_fft=%d, win_length=%d, hop_length=%d, "
            "mel band %g-%g Hz)",
            hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length, static_cast<double>(hp.mel_lower_hz),
            static_cast<double>(hp.mel_upper_hz));
    }
    // decode_ctc_greedy picks ids from 0 to vocab_size - 1, so a blank outside that range would
    // never match and blanks would come out as tokens. For a vocabulary of 512 the valid blanks
    // are 0 to 511.
    if (hp.vocab_size < 1 || hp.blank_id < 0 || hp.blank_id >= hp.vocab_size) {
        return kv_reject("medasr: ctc blank_id %d outside the vocabulary of %d", hp.blank_id, hp.vocab_size);
    }
    return VOCRIT_OK;
}

}  // namespace

vocrit_status read_medasr_hparams(const gguf_context * gguf, MedAsrHParams & hp) {
    if (gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    VOCRIT_KV_TRY(read_encoder(gguf, hp));
    VOCRIT_KV_TRY(u32(gguf, "stt.medasr.ctc.vocab_size", hp.vocab_size));
    VOCRIT_KV_TRY(u32(gguf, "stt.medasr.ctc.blank_id", hp.blank_id));
    VOCRIT_KV_TRY(read_frontend(gguf, hp));
    // Must stay last: it needs the encoder, CTC and front-end values together.
    return check_geometry(hp);
}

}  // namespace vocrit::medasr
