// The architecture records built into the engine.
#include "arch/registry.h"

#include <cstring>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/funasr_nano/funasr_nano.h"
#include "arch/gigaam/gigaam.h"
#include "arch/granite/granite.h"
#include "arch/medasr/medasr.h"
#include "arch/moonshine/moonshine.h"
#include "arch/moss/moss.h"
#include "arch/parakeet/parakeet.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/sensevoice/sensevoice.h"
#include "arch/silero_vad/silero_vad.h"
#include "arch/whisper/whisper.h"

#ifdef VOCRIT_REGISTRY_TESTING
#include "support/test_registry.h"
#endif

namespace vocrit {
namespace {

// The fixed search order is: parakeet, cohere_asr, canary, qwen3_asr, voxtral,
// voxtral_realtime, canary_qwen, whisper, moonshine, moonshine_streaming, sensevoice,
// funasr_nano, gigaam, granite_speech, granite_speech_nar, medasr, moss, sortformer,
// granite_speech5_ctc, ecapa_tdnn, silero_vad. An architecture takes its place in this
// list when it is built; until then its files are answered as unsupported.
const Arch * const k_builtin[] = {
    &parakeet::arch,
    &qwen3_asr::arch,
    &canary_qwen::arch,
    &whisper::arch,
    &moonshine::arch,
    &sensevoice::arch,
    &funasr_nano::arch,
    &gigaam::arch,
    &granite::arch,
    &medasr::arch,
    &moss::arch,
    &ecapa_tdnn::arch,
    &silero_vad::arch,
    nullptr,  // end of the table
};

}  // namespace

const Arch * find_arch(const char * name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const Arch * a : k_builtin) {
        if (a != nullptr && a->name != nullptr && std::strcmp(a->name, name) == 0) {
            return a;
        }
    }
#ifdef VOCRIT_REGISTRY_TESTING
    // Test builds only: records that tests registered themselves.
    return testing::find_registered_arch(name);
#else
    return nullptr;
#endif
}

}  // namespace vocrit
