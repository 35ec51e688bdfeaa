/*
 * Turns the fields of a toy model description into the keys and tensors of a model file. The keys
 * are stored when refresh_keys runs, while tensors reads the fields afresh at each call, so a
 * changed field needs refresh_keys before the file is written or the two disagree. force_token
 * replaces weights by name and sizes them from the current fields, so it comes after any change of
 * E or ctc_dim.
 */
#include "arch/granite5_ctc/fixture.h"

#include <cmath>
#include <stdexcept>

#include "arch/granite/fixture.h"
#include "support/random_floats.h"

namespace vocrit::testing {

using granite_fixture::Init;

// Stores keys for the default sizes, so an unchanged fixture is complete.
TinyGranite5Ctc::TinyGranite5Ctc() { refresh_keys(); }

TinyGranite5Ctc & TinyGranite5Ctc::refresh_keys() {
    str("general.architecture", "granite_speech5_ctc");
    const std::string e = "stt.granite5_ctc.encoder.";
    u32(e + "n_layers", layers);
    u32(e + "hidden", E);
    u32(e + "n_heads", heads);
    u32(e + "head_dim", E / heads);
    u32(e + "intermediate", inter);
    // Bands, doubled by the deltas and again by stacking two frames: 8 * 2 * 2 = 32.
    u32(e + "input_dim", num_mels * (deltas ? 2 : 1) * 2);
    u32(e + "output_dim", ctc_dim);
    u32(e + "conv_kernel_size", kernel);
    u32(e + "conv_expansion", conv_exp);
    u32(e + "context_size", S);
    u32(e + "max_pos_emb", max_pos);
    u32(e + "self_cond_layer", self_cond);
    i32s_or_none(e + "subsample_layers", subsample);
    u32("stt.granite5_ctc.blank_id", blank);
    granite_fixture::mel_frontend_keys(*this, num_mels, n_fft, win, hop);
    f32("stt.frontend.dither", 0.0f);
    boolean("stt.frontend.deltas", deltas);
    u32("stt.frontend.delta_win_length", 3);
    f32("stt.frontend.logmel_floor_db", -80.0f);
    u32("stt.frontend.stack_factor", 2);

    byte_level_vocab(TinyGranite::pieces());
    u32("tokenizer.ggml.eos_token_id", 256);
    return *this;
}

// With zero weights the logits equal the bias at every frame, whatever the audio. The id must be
// below ctc_dim.
TinyGranite5Ctc & TinyGranite5Ctc::force_token(int id) {
    set_values("enc.ctc_proj.weight", std::vector<float>(static_cast<size_t>(E) * ctc_dim, 0.0f));
    std::vector<float> bias(static_cast<size_t>(ctc_dim), 0.0f);
    bias[static_cast<size_t>(id)] = 10.0f;
    set_values("enc.ctc_proj.bias", bias);
    return *this;
}

std::vector<TinyGranite5Ctc::TensorSpec> TinyGranite5Ctc::tensors() const {
    std::vector<TensorSpec> out;
    const ggml_type mt = matrix_type;
    // The list appends to out, so entries keep the order of the calls below.
    const granite_fixture::TensorList list = tensor_list(out, seed);
    auto add = [&list](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        list.add(name, type, std::move(ne), init);
    };
    const int64_t h = E / heads, Ex = int64_t{E} * conv_exp, I = num_mels * (deltas ? 2 : 1) * 2;
    granite_fixture::add_ctc_stem(list, mt, I, E, ctc_dim);
    const granite_fixture::BlockNames names{'.', "linear1", "linear2", "norm_out", false};
    for (int i = 0; i < layers; ++i) {
        granite_fixture::add_conformer_block(list, "enc.blocks." + std::to_string(i) + ".", names, mt, E, inter, Ex, h,
                                             max_pos, kernel);
    }
    add("frontend.mel_filterbank", GGML_TYPE_F32, {n_fft / 2 + 1, num_mels}, Init::positive);
    {
        std::vector<float> w(static_cast<size_t>(win));
        // A Hann window divided by win, not win - 1: for 256 it is 0 at index 0 and 1 at index
        // 128.
        for (int i = 0; i < win; ++i) w[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(6.28318530718f * i / win);
        // The computed window is used unless a test omits or replaces that tensor; then the entry
        // takes the same route as the others.
        if (omitted_tensors_.count("frontend.window") == 0 && replaced_.count("frontend.window") == 0) {
            out.push_back({"frontend.window", GGML_TYPE_F32, {win}, w});
        } else {
            add("frontend.window", GGML_TYPE_F32, {win}, Init::positive);
        }
    }
    return out;
}

}  // namespace vocrit::testing
