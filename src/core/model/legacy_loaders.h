// Loaders of the two legacy ggml-format binary model files. vocrit_model_load_file calls
// them directly (not through the registry) when a file starts with the "ggml" magic.
#pragma once

#include "vocrit.h"

namespace vocrit::whisper {
// A legacy Whisper model file. Sets *out to null first; null arguments give 1.
vocrit_status load_from_bin(const char * path, const vocrit_model_load_params * params, vocrit_model ** out);
}  // namespace vocrit::whisper

namespace vocrit::silero_vad {
// A legacy Silero voice-activity file (magic, length 10, "silero-16k"). Sets *out to null
// first; null arguments give 1.
vocrit_status load_from_bin(const char * path, const vocrit_model_load_params * params, vocrit_model ** out);
}  // namespace vocrit::silero_vad
