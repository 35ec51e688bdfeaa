/*
 * Turns the metadata of a model file into one validated record, so that the graph builder, the
 * front-end and the decoders can use its sizes without testing them again. The head kind is read
 * first because it decides which head keys are required; encoder, head and front-end keys follow,
 * and the checks across groups come last. The order is needed: the head check compares with the
 * encoder width, and the geometry check divides by a head count that the encoder step has already
 * proved positive. The first failure ends the reading and may leave the record partly filled.
 */
#include "arch/gigaam/hparams.h"

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"

namespace vocrit::gigaam {
namespace {

constexpr const char * k_tag = "gigaam";

// A u32 count. Values above INT32_MAX would read as negative sizes: refused.
vocrit_status req_count(const gguf_context * g, const char * key, int32_t & out) {
    return read_required_count(g, k_tag, key, out);
}

// Reads the encoder keys, then tests what can be judged from them alone. Limits that involve the
// front-end or the head wait for check_geometry.
vocrit_status read_encoder(const gguf_context * g, GigaamHParams & hp) {
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.encoder.n_layers", hp.n_layers));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.encoder.d_model", hp.d_model));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.encoder.n_heads", hp.n_heads));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.encoder.d_ff", hp.d_ff));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.encoder.conv_kernel", hp.conv_kernel));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.encoder.subsampling_factor", hp.subsampling_factor));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.encoder.feat_in", hp.feat_in));
    VOCRIT_KV_TRY(
        read_required_string_kv(g, "stt.gigaam.encoder.self_attention_model", k_tag, hp.self_attention_model));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.gigaam.encoder.conv_norm_type", k_tag, hp.conv_norm_type));
    // The sign test comes first so that the remainder never divides by zero; check_geometry relies
    // on it too. For example, d_model 768 with 16 heads gives 48 per head, while 770 leaves a
    // remainder of 2 and is refused.
    if (hp.n_heads <= 0 || hp.d_model % hp.n_heads != 0) {
        return kv_reject("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
    }
    // The graph has only the rotary attention path, so another kind of model would run with the
    // wrong position encoding rather than fail.
    if (hp.self_attention_model != "rotary") {
        return kv_reject("gigaam: unsupported self_attention_model=%s (expected rotary)",
                         hp.self_attention_model.c_str());
    }
    // The graph fixes the same convolution norm for every block, so a file with another norm has
    // to be stopped here.
    if (hp.conv_norm_type != "layer_norm") {
        return kv_reject("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
    }
    return VOCRIT_OK;
}

// Needs is_ctc and d_model to be set already. Only the keys of the chosen head are read; the
// fields of the other one keep their default of zero.
vocrit_status read_head(const gguf_context * g, GigaamHParams & hp) {
    if (hp.is_ctc) {
        VOCRIT_KV_TRY(req_count(g, "stt.gigaam.head.feat_in", hp.head_feat_in));
        VOCRIT_KV_TRY(req_count(g, "stt.gigaam.head.num_classes", hp.head_num_classes));
        // The decoder receives the encoder output in rows of d_model floats, so a head of another
        // input width would step through them wrongly.
        if (hp.head_feat_in != hp.d_model) {
            return kv_reject("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
        }
        return VOCRIT_OK;
    }
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.predictor.hidden", hp.pred_hidden));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.predictor.n_layers", hp.pred_n_layers));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.predictor.vocab", hp.pred_vocab));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.joint.hidden", hp.joint_hidden));
    VOCRIT_KV_TRY(req_count(g, "stt.gigaam.joint.num_classes", hp.joint_num_classes));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.gigaam.joint.activation", k_tag, hp.joint_activation));
    // Both counts include the blank, so the predictor's vocabulary and the joint's classes must be
    // equal for a token index to mean the same in both.
    if (hp.pred_vocab != hp.joint_num_classes) {
        return kv_reject("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_num_classes);
    }
    return VOCRIT_OK;
}

vocrit_status read_frontend(const gguf_context * g, GigaamHParams & hp) {
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.type", k_tag, hp.frontend_type));
    VOCRIT_KV_TRY(req_count(g, "stt.frontend.num_mels", hp.num_mels));
    VOCRIT_KV_TRY(req_count(g, "stt.frontend.sample_rate", hp.sample_rate));
    VOCRIT_KV_TRY(req_count(g, "stt.frontend.n_fft", hp.n_fft));
    VOCRIT_KV_TRY(req_count(g, "stt.frontend.win_length", hp.win_length));
    VOCRIT_KV_TRY(req_count(g, "stt.frontend.hop_length", hp.hop_length));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.window", k_tag, hp.window));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.normalize", k_tag, hp.normalize));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.dither", k_tag, hp.dither));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.pre_emphasis", k_tag, hp.pre_emphasis));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.f_min", k_tag, hp.f_min));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.f_max", k_tag, hp.f_max));
    // The one key here that may be absent; `center` is then false.
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.frontend.center", k_tag, false, hp.center));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.mel_norm", k_tag, hp.mel_norm));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.log_clamp_min", k_tag, hp.log_clamp_min));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.log_clamp_max", k_tag, hp.log_clamp_max));
    return VOCRIT_OK;
}

// What the graph, the decoders and the front-end rely on beyond the key rules: each would
// otherwise reach a ggml assertion or read outside a vector.
vocrit_status check_geometry(const GigaamHParams & hp) {
    // The divisibility test in read_encoder lets d_model = 0 through, since 0 leaves no remainder,
    // so the lower bound is set here.
    if (hp.d_model < 1 || hp.conv_kernel < 1) {
        return kv_reject("gigaam: d_model (%d) and conv_kernel (%d) must be at least 1", hp.d_model, hp.conv_kernel);
    }
    // The graph takes num_mels both as the height of its input and as the channel count of the
    // first convolution, so the encoder's own figure has to agree.
    if (hp.feat_in != hp.num_mels) {
        return kv_reject("gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", hp.feat_in, hp.num_mels);
    }
    // The rotary embedding turns the whole head in pairs: ggml stops on an odd width.
    if ((hp.d_model / hp.n_heads) % 2 != 0) {
        return kv_reject("gigaam: head size %d (d_model=%d, n_heads=%d) must be even for the rotary embedding",
                         hp.d_model / hp.n_heads, hp.d_model, hp.n_heads);
    }
    // An even kernel would break the frame arithmetic of the graph. With size 4 the padding is 1,
    // so 101 frames give 50 instead of the 51 for which the first mask is made.
    if (hp.subs_kernel_size < 1 || hp.subs_kernel_size % 2 == 0) {
        return kv_reject("gigaam: subs_kernel_size (%d) must be odd", hp.subs_kernel_size);
    }
    // Only the head in use is tested, as the unread fields of the other are zero and would fail
    // the same limits.
    if (hp.is_ctc) {
        if (hp.head_num_classes < 1) {
            return kv_reject("gigaam: ctc head.num_classes must be at least 1");
        }
    } else if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.joint_hidden < 1 || hp.pred_vocab < 1) {
        return kv_reject(
            "gigaam: rnnt predictor.hidden (%d), predictor.n_layers (%d), joint.hidden (%d) and "
            "predictor.vocab (%d) must be at least 1",
            hp.pred_hidden, hp.pred_n_layers, hp.joint_hidden, hp.pred_vocab);
    }
    // Zero lengths would leave no window or no step between frames, and a window longer than the
    // transform would not fit into it.
    if (hp.num_mels < 1 || hp.n_fft < 1 || hp.hop_length < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft) {
        return kv_reject("gigaam: unusable front-end geometry (num_mels=%d, n_fft=%d, win_length=%d, hop_length=%d)",
                         hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
    }
    return VOCRIT_OK;
}

}  // namespace

vocrit_status read_gigaam_hparams(const gguf_context * gguf, GigaamHParams & hp) {
    if (gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    std::string head;
    VOCRIT_KV_TRY(read_required_string_kv(gguf, "stt.gigaam.head_kind", k_tag, head));
    // An unknown head is refused before further keys are read, since there would be no way to tell
    // which head keys to expect.
    if (head == "rnnt") {
        hp.is_ctc = false;
    } else if (head == "ctc") {
        hp.is_ctc = true;
    } else {
        return kv_reject("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
    }
    VOCRIT_KV_TRY(read_encoder(gguf, hp));
    VOCRIT_KV_TRY(read_head(gguf, hp));
    VOCRIT_KV_TRY(read_frontend(gguf, hp));
    VOCRIT_KV_TRY(check_geometry(hp));
    // The two cases below are warnings and not refusals: the file still loads, and the log tells
    // that its results can differ from what its metadata promises.
    if (!hp.is_ctc && hp.pred_n_layers > 1) {
        log_msg(VOCRIT_LOG_WARN, "gigaam: predictor has %d LSTM layers; only layer 0 is evaluated", hp.pred_n_layers);
    }
    if (!hp.is_ctc && hp.joint_activation != "relu") {
        log_msg(VOCRIT_LOG_WARN, "gigaam: joint.activation=%s; the joint applies ReLU", hp.joint_activation.c_str());
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::gigaam
