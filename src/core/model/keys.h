// The common model keys every architecture reads into the model base: capability flags and
// the language, translation-target and translation-pair lists.
#pragma once

#include "core/model/model.h"
#include "gguf.h"
#include "vocrit.h"

namespace vocrit {

// "stt.capability.translate", ".lang_detect", ".streaming": a present bool sets the flag, an
// absent key leaves it, another type gives 4 at once. Null context: 1.
vocrit_status read_capability_kv(const gguf_context * g, vocrit_capabilities & caps);

// "general.languages", "stt.translation.target_languages", "stt.translation.pairs" (string
// arrays) into the model's lists; an absent key leaves its list, another type gives 4 at once.
// Null context: 1.
vocrit_status read_languages_kv(const gguf_context * g, vocrit_model & model);

}  // namespace vocrit
