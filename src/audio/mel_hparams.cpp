/*
 * Loads the Mel front-end settings from a gguf file into a flat record and turns that record into
 * a MelConfig. Reading stops at the first key that fails, so the record is complete only after
 * status 0. The conversion goes through the bare-named fields, so the copying rules stay in
 * mel_config_of, and then adds what those fields lack. Mel norm, centring and the chunk sizes stay
 * in the record and do not reach the configuration.
 */
#include "audio/mel_hparams.h"

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"

namespace vocrit {
namespace {

// A key that is read but changes nothing: a value of another type only draws a warning.
template <class T, class Read>
void read_inert(const gguf_context * g, const char * tag, const char * key, T & out, Read read) {
    // Only a type mismatch is reported, and the load goes on even then, since nothing is returned.
    if (read(g, key, out) == KvResult::wrong_type) {
        log_msg(VOCRIT_LOG_WARN, "%s: optional KV \"%s\" has wrong type", tag, key);
    }
}

}  // namespace

vocrit_status read_mel_hparams(const gguf_context * g, const char * tag, MelHParams & hp, MelNormCenter norm_center) {
    vocrit_status st = VOCRIT_OK;
    // The assignment inside each test relies on VOCRIT_OK being 0: any other status ends the read
    // before the later keys are looked at.
    if ((st = read_required_string_kv(g, "stt.frontend.type", tag, hp.fe_type))) return st;
    st = read_required_u32s(g, tag,
                            {{"stt.frontend.num_mels", &hp.fe_num_mels},
                             {"stt.frontend.sample_rate", &hp.fe_sample_rate},
                             {"stt.frontend.n_fft", &hp.fe_n_fft},
                             {"stt.frontend.win_length", &hp.fe_win_length},
                             {"stt.frontend.hop_length", &hp.fe_hop_length}});
    if (st) return st;
    if ((st = read_required_string_kv(g, "stt.frontend.window", tag, hp.fe_window))) return st;
    if ((st = read_required_string_kv(g, "stt.frontend.normalize", tag, hp.fe_normalize))) return st;
    if ((st = read_required_f32_kv(g, "stt.frontend.dither", tag, hp.fe_dither))) return st;
    if ((st = read_required_f32_kv(g, "stt.frontend.pre_emphasis", tag, hp.fe_pre_emphasis))) return st;
    if ((st = read_required_f32_kv(g, "stt.frontend.f_min", tag, hp.fe_f_min))) return st;
    if ((st = read_required_f32_kv(g, "stt.frontend.f_max", tag, hp.fe_f_max))) return st;
    if ((st = read_optional_string_kv(g, "stt.frontend.pad_mode", tag, "reflect", hp.fe_pad_mode))) return st;
    if (norm_center == MelNormCenter::inert) {
        // The default goes in before the read because read_inert has none to supply when the key
        // gives no value.
        hp.fe_mel_norm = "slaney";
        read_inert(g, tag, "stt.frontend.mel_norm", hp.fe_mel_norm, read_string_kv);
        hp.fe_center = true;
        read_inert(g, tag, "stt.frontend.center", hp.fe_center, read_bool_kv);
    } else {
        if ((st = read_optional_string_kv(g, "stt.frontend.mel_norm", tag, "slaney", hp.fe_mel_norm))) return st;
        if ((st = read_optional_bool_kv(g, "stt.frontend.center", tag, true, hp.fe_center))) return st;
    }
    if ((st = read_optional_u32(g, tag, "stt.frontend.chunk_length", hp.fe_chunk_length))) return st;
    if ((st = read_optional_u32(g, tag, "stt.frontend.n_samples", hp.fe_n_samples))) return st;
    return read_optional_u32(g, tag, "stt.frontend.nb_max_frames", hp.fe_nb_max_frames);
}

MelBandFields mel_band_fields(const MelHParams & hp) {
    MelBandFields f;
    f.frontend_type = hp.fe_type;
    f.num_mels = hp.fe_num_mels;
    f.sample_rate = hp.fe_sample_rate;
    f.n_fft = hp.fe_n_fft;
    f.win_length = hp.fe_win_length;
    f.hop_length = hp.fe_hop_length;
    f.window = hp.fe_window;
    f.normalize = hp.fe_normalize;
    f.dither = hp.fe_dither;
    f.pre_emphasis = hp.fe_pre_emphasis;
    f.f_min = hp.fe_f_min;
    f.f_max = hp.fe_f_max;
    return f;
}

// Padding and the ceiling are set last, over MelConfig's defaults. read_mel_hparams reads no key
// for the ceiling, so it stays 1.5 unless other code sets the field.
MelConfig mel_config(const MelHParams & hp) {
    MelConfig c = mel_config_of(mel_band_fields(hp));
    c.pad_mode = hp.fe_pad_mode;
    c.global_log_mel_max = hp.fe_global_log_mel_max;
    return c;
}

}  // namespace vocrit
