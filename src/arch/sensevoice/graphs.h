// The sensevoice encoder graph: four query rows in front of the filterbank frames, the SAN-M
// encoder and the CTC head's log-probabilities, for one utterance or a padded batch.
#pragma once

#include "arch/sensevoice/hparams.h"
#include "arch/sensevoice/weights.h"
#include "ggml.h"
#include "nn/sanm/encoder.h"

namespace vocrit::sensevoice {

// Queries in front of the frames: language, event, emotion, text normalisation.
constexpr int k_n_queries = 4;

struct SenseVoiceGraph {
    ggml_tensor * features_in = nullptr;       // "frontend.in" [d_input, T, B]
    ggml_tensor * lid_idx_in = nullptr;        // "prefix.lid_idx" I32 [1]
    ggml_tensor * event_emo_idx_in = nullptr;  // "prefix.event_emo_idx" I32 [2]
    ggml_tensor * textnorm_idx_in = nullptr;   // "prefix.textnorm_idx" I32 [1]
    ggml_tensor * pe_in = nullptr;             // "pe.in" [d_input, T + 4]
    ggml_tensor * attn_pad_mask = nullptr;     // "batch.attn_pad_mask" [T + 4, 1, 1, B], masked batches only
    ggml_tensor * conv_pad_mask = nullptr;     // "batch.conv_pad_mask" [1, T + 4, B], masked batches only
    ggml_tensor * log_probs = nullptr;         // "ctc.log_probs" [vocab_size, T + 4, B]
    // Named intermediates, kept for dumps.
    ggml_tensor * lid_emb = nullptr;
    ggml_tensor * event_emo_emb = nullptr;
    ggml_tensor * textnorm_emb = nullptr;
    ggml_tensor * with_prefix = nullptr;
    sanm::SanmEncoderTaps taps;
    ggml_tensor * logits = nullptr;  // "ctc.logits.raw"
    ggml_cgraph * graph = nullptr;

    bool ok() const { return graph != nullptr && log_probs != nullptr; }
};

// T LFR frames for each of B items; `masked` (with B > 1) adds the padding masks and takes
// the plain softmax attention. An empty record (after an error line) when the arguments, the
// geometry or the context's room do not allow the graph.
SenseVoiceGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w, const SenseVoiceHParams & hp,
                                    int T, int B, bool masked);

}  // namespace vocrit::sensevoice
