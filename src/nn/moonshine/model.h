// The model record both Moonshine recognisers keep, and the part of their load that reads the
// file: capabilities, languages and tokenizer, the architecture's hyper-parameters, then the
// weight catalogue declared, placed on the backend plan and filled from the file.
#pragma once

#include "core/backend/backend.h"
#include "core/model/loader.h"
#include "core/model/model.h"
#include "core/model/recogniser_model.h"
#include "core/model/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "text/model_header_keys.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::moonshine {

template <class HParams, class Weights>
using FamilyModel = RecogniserModel<HParams, Weights>;

// Fills m from the loader's file under `tag`: read_hparams(gguf, hparams), the longest audio
// from max_audio_ms(hparams), then build_weights(weight_ctx, hparams, weights). The first
// failing step's status.
template <class M, class ReadHParams, class MaxAudioMs, class BuildWeights>
vocrit_status load_from_file(Loader & loader, const vocrit_model_load_params * params, M & m, const char * tag,
                             ReadHParams read_hparams, MaxAudioMs max_audio_ms, BuildWeights build_weights) {
    vocrit_status st = read_caps_languages_tokenizer(loader.gguf, m, m.tok, tag);
    if (st != VOCRIT_OK) return st;
    st = read_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    m.caps.max_audio_ms = max_audio_ms(m.hparams);

    load_common::GgufFile file;
    st = load_common::reopen_for_tensors(loader.path, tag, &m.weight_ctx, file);
    if (st != VOCRIT_OK) return st;
    st = build_weights(m.weight_ctx, m.hparams, m.weights);
    if (st != VOCRIT_OK) return st;

    st = load_common::place_weights(m, params, m.plan, m.weight_ctx, tag, m.weight_buf);
    if (st != VOCRIT_OK) return st;
    return load_common::stream_tensor_data(loader.path, file.g, m.weight_ctx, tag);
}

}  // namespace vocrit::moonshine
