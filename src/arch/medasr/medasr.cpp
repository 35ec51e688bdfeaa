/*
 * Turns an opened medasr model file into a ready model and gathers the family's entry points in
 * one architecture record. Loading goes through load_hook to load_model, which reads the
 * hyperparameters, loads the tensors, folds the batch normalisation and last builds the front-end
 * from the loaded window and filterbank; the order matters, because the later steps use what the
 * earlier ones left in the model. Sessions are made by init_context, and the record points at run
 * and run_batch for the transcription itself. Two helpers derive the audio length limit from the
 * hyperparameters.
 */
#include "arch/medasr/medasr.h"

#include <chrono>
#include <string>

#include "audio/mel_tables.h"
#include "core/model/load_hook.h"
#include "core/session/init_hook.h"
#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "text/model_header_keys.h"

namespace vocrit::medasr {
namespace {

constexpr const char * k_tag = "medasr";

std::vector<float> read_f32(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    // The vector is sized by element count but the copy by the tensor's byte count, so the two
    // match only for an F32 tensor.
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// The toolkit front-end with the file's window and its filterbank transposed: the tensor
// holds n_bins rows of n_mels, the front-end wants n_mels rows of n_bins.
vocrit_status make_frontend(MedAsrModel & m) {
    const MedAsrHParams & hp = m.hparams;
    MelConfig c = mel_config_of(static_cast<const MelFields &>(hp));
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_clamp_min = hp.log_clamp_min;
    c.window_values = read_f32(m.weights.window);
    const std::vector<float> fb = read_f32(m.weights.mel_filterbank);
    const size_t M = static_cast<size_t>(hp.num_mels);
    const size_t B = static_cast<size_t>(hp.n_fft / 2 + 1);
    c.mel_filterbank.assign(M * B, 0.0f);
    for (size_t mel = 0; mel < M; ++mel) {
        // With 2 mels and 3 bins, mel 1 at bin 0 is read from fb[0 * 2 + 1] = fb[1] and written to
        // index 1 * 3 + 0 = 3.
        for (size_t k = 0; k < B; ++k) c.mel_filterbank[mel * B + k] = fb[k * M + mel];
    }
    return make_mel_frontend(c, k_tag, m.frontend);
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, MedAsrModel & m) {
    vocrit_status st = open_load(loader, m, arch, "medasr", apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    st = read_medasr_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    m.caps.max_audio_ms = medasr_max_audio_ms(m.hparams);

    // The raw batch-norm list belongs to this load alone: loads may run at once.
    std::vector<RawBnTensors> raw_bn;
    st = load_common::load_tensors(
        loader.path, m, params, m.plan, &m.weight_ctx, m.weight_buf, k_tag,
        [&](ggml_context * ctx) { return build_medasr_weights(ctx, m.hparams, m.weights, raw_bn); });
    if (st != VOCRIT_OK) return st;
    // Reads tensor data back, so it has to follow load_tensors.
    st = fuse_batch_norm(m.hparams, m.weights, raw_bn);
    if (st != VOCRIT_OK) return st;
    return make_frontend(m);
}

}  // namespace

// The tensor lives inside the scratch, so the pointer would dangle once that is released.
void MedAsrSession::on_scratch_released() { enc_out_tensor = nullptr; }

void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = false;
    model.caps.translate = false;
    model.caps.streaming = false;
    model.caps.max_timestamps = 4;
    model.features |= uint64_t{1} << 3;
}

int64_t medasr_ms_per_encoder_frame(const MedAsrHParams & hp) {
    // Four is the fallback when stride or layer count is below 1; otherwise f is stride^layers, so
    // stride 2 over two layers also gives 4. With hop 160 at 16000 Hz a frame then lasts 160 * 4 *
    // 1000 / 16000 = 40 ms.
    int64_t f = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        f = 1;
        for (int i = 0; i < hp.sub_n_layers && f <= (int64_t{1} << 40); ++i) f *= hp.sub_stride;
    }
    if (hp.hop_length < 1 || hp.sample_rate < 1) {
        return 0;
    }
    return static_cast<int64_t>(hp.hop_length) * f * 1000 / hp.sample_rate;
}

int64_t medasr_max_audio_ms(const MedAsrHParams & hp) {
    const int64_t per_frame = medasr_ms_per_encoder_frame(hp);
    if (per_frame < 1 || hp.max_pos_emb < 1) {
        return 0;
    }
    return per_frame * hp.max_pos_emb;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<MedAsrModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return plain_init_hook<MedAsrSession>(model, arch, params, out);
}

const Arch arch = offline_recogniser("medasr", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::medasr
