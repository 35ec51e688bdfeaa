// What the audio-language-model recognisers over a Qwen-style decoder do alike with their
// model and session: load the weights (reopen the file for its tensors, take the catalogue,
// place and upload, pack the decoder's gate/up pairs) and release them again. The model needs
// weight_ctx, weight_buffer, plan, packed_gate_up, backend, mel and weights.dec_blocks; the
// session kv, kv_batched, cpu and release_scratch().
#pragma once

#include <string>

#include "core/backend/backend.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "nn/qwen_decoder/decoder_weights.h"
#include "vocrit.h"

namespace vocrit::qwen_decoder {

// build(weight_ctx) fills m.weights from the file's tensor descriptions. A failed packing
// keeps nothing; every other failure leaves what was made for the model's destructor.
template <class Model, class BuildWeights>
vocrit_status load_lm_weights(const std::string & path, const vocrit_model_load_params * params, Model & m,
                              const DecoderGeometry & geo, const char * tag, BuildWeights build) {
    load_common::GgufFile file;
    vocrit_status st = load_common::reopen_for_tensors(path, tag, &m.weight_ctx, file);
    if (st != VOCRIT_OK) return st;
    if ((st = build(m.weight_ctx)) != VOCRIT_OK) return st;
    if ((st = load_common::place_weights(m, params, m.plan, m.weight_ctx, tag, m.weight_buffer)) != VOCRIT_OK) {
        return st;
    }
    if ((st = load_common::stream_tensor_data(path, file.g, m.weight_ctx, tag)) != VOCRIT_OK) return st;
    return pack_blocks(m.plan.primary, geo, m.weights.dec_blocks, m.packed_gate_up, tag);
}

template <class Model>
void release_lm_model(Model & m) {
    if (m.weight_ctx != nullptr) ggml_free(m.weight_ctx);
    m.weight_ctx = nullptr;
    safe_buffer_free(m.weight_buffer);
    m.weight_buffer = nullptr;
    m.packed_gate_up.free();
    m.plan.release();
    m.backend = nullptr;
    m.mel.reset();
}

// The scheduler runs on the session's own backend: it goes first.
template <class Session>
void release_lm_session(Session & s) {
    s.release_scratch();
    s.kv.free();
    s.kv_batched.free();
    s.cpu.release();
}

}  // namespace vocrit::qwen_decoder
