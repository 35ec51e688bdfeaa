// The architecture records built into the engine.
#include "arch/registry.h"

#include <cstring>

#include "arch/canary/canary.h"
#include "arch/canary_qwen/canary_qwen.h"
#include "arch/cohere/cohere.h"
#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/funasr_nano/funasr_nano.h"
#include "arch/gigaam/gigaam.h"
#include "arch/granite/granite.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_nar/granite_nar.h"
#include "arch/medasr/medasr.h"
#include "arch/moonshine/moonshine.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moss/moss.h"
#include "arch/parakeet/parakeet.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/sensevoice/sensevoice.h"
#include "arch/silero_vad/silero_vad.h"
#include "arch/sortformer/sortformer.h"
#include "arch/voxtral/voxtral.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/whisper/whisper.h"

#ifdef VOCRIT_REGISTRY_TESTING
#include "support/test_registry.h"
#endif

namespace vocrit {
namespace {

// The fixed search order is: parakeet, cohere_asr, canary, qwen3_asr, voxtral,
// voxtral_realtime, canary_qwen, whisper, moonshine, moonshine_streaming, sensevoice,
// funasr_nano, gigaam, granite_speech, granite_speech_nar, medasr, moss, sortformer,
// granite_speech5_ctc, ecapa_tdnn, silero_vad.
const Arch * const k_builtin[] = {
    &parakeet::arch,
    &cohere::arch,
    &canary::arch,
    &qwen3_asr::arch,
    &voxtral::arch,
    &voxtral_realtime::arch,
    &canary_qwen::arch,
    &whisper::arch,
    &moonshine::arch,
    &moonshine_streaming::arch,
    &sensevoice::arch,
    &funasr_nano::arch,
    &gigaam::arch,
    &granite::arch,
    &granite_nar::arch,
    &medasr::arch,
    &moss::arch,
    &sortformer::arch,
    &granite5_ctc::arch,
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
