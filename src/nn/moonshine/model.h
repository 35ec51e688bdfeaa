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
#include "nn/fused_rows.h"
#include "nn/moonshine/block_weights.h"
#include "text/model_header_keys.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::moonshine {

// The recogniser model record and the fused decoder weights the load makes.
template <class HParams, class Weights>
struct FamilyModel : RecogniserModel<HParams, Weights> {
    ~FamilyModel() override { fused.free(); }
    nn::WeightHandles fused;
};

// Fills m from the loader's file under `tag`: read_hparams(gguf, hparams), the longest audio
// from max_audio_ms(hparams), then build_weights(weight_ctx, hparams, weights); the decoder
// blocks' q, k, v are fused (see decoder_fusions) before the weights are placed. The first
// failing step's status.
template <class M, class ReadHParams, class MaxAudioMs, class BuildWeights>
vocrit_status load_from_file(Loader & loader, const vocrit_model_load_params * params, M & m, const char * tag,
                             ReadHParams read_hparams, MaxAudioMs max_audio_ms, BuildWeights build_weights) {
    vocrit_status st = read_caps_languages_tokenizer(loader.gguf, m, m.tok, tag);
    if (st != VOCRIT_OK) return st;
    st = read_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    m.caps.max_audio_ms = max_audio_ms(m.hparams);

    return nn::load_fused(loader.path, m, params, m.plan, &m.weight_ctx, m.weight_buf, m.fused, tag,
                          [&](ggml_context * ctx) { return build_weights(ctx, m.hparams, m.weights); },
                          [&] { return decoder_fusions(m.weights.dec_blocks); });
}

}  // namespace vocrit::moonshine
