/*
 * Builds the table that pairs an architecture's name with a function writing its tiny model file
 * to a given path. A test walks the table, calls each writer with a path of its own and then works
 * on the file. Nothing is written until a writer is called, and each call builds its fixture
 * afresh, so no state passes from one file to the next. Most entries write a default-built
 * fixture, while two need some setting up first.
 */
#include "support/arch_fixtures/arch_fixtures.h"

#include "arch/canary/fixture.h"
#include "arch/canary_qwen/fixture.h"
#include "arch/ecapa_tdnn/fixture.h"
#include "arch/funasr_nano/fixture.h"
#include "arch/gigaam/fixture.h"
#include "arch/granite/fixture.h"
#include "arch/granite5_ctc/fixture.h"
#include "arch/granite_nar/fixture.h"
#include "arch/medasr/fixture.h"
#include "arch/moonshine/fixture.h"
#include "arch/moonshine_streaming/fixture.h"
#include "arch/moss/fixture.h"
#include "arch/parakeet/fixture.h"
#include "arch/qwen3_asr/fixture.h"
#include "arch/sensevoice/fixture.h"
#include "arch/silero_vad/fixture.h"
#include "arch/sortformer/fixture.h"
#include "arch/voxtral/fixture.h"
#include "arch/voxtral_realtime/fixture.h"
#include "arch/whisper/fixture.h"

namespace vocrit::testing {

const std::vector<FixtureWriter> & arch_fixtures() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls cost nothing. The language makes this first build safe even when
    // several threads arrive together.
    static const std::vector<FixtureWriter> all = {
        {"parakeet", [](const std::string & p) { TinyParakeet().write(p); }},
        {"cohere_asr",
         [](const std::string & p) {
             TinyEncDec t;
             // The same fixture type serves two entries: with this flag set it writes the
             // cohere_asr file, and left at its defaults the canary one below.
             t.cohere = true;
             t.write(p);
         }},
        {"canary", [](const std::string & p) { TinyEncDec().write(p); }},
        {"qwen3_asr", [](const std::string & p) { TinyQwen3().write(p); }},
        {"voxtral", [](const std::string & p) { TinyVoxtral().write(p); }},
        {"voxtral_realtime", [](const std::string & p) { TinyVoxtralRealtime().write(p); }},
        {"canary_qwen", [](const std::string & p) { TinyCanaryQwen().write(p); }},
        {"whisper", [](const std::string & p) { TinyWhisper().write(p); }},
        {"moonshine", [](const std::string & p) { TinyMoonshine().write(p); }},
        {"moonshine_streaming", [](const std::string & p) { TinyStreaming().write(p); }},
        {"sensevoice", [](const std::string & p) { TinySenseVoice().write(p); }},
        {"funasr_nano", [](const std::string & p) { TinyFunAsrNano().write(p); }},
        {"gigaam", [](const std::string & p) { TinyGigaam().write(p); }},
        {"granite_speech", [](const std::string & p) { TinyGranite().write(p); }},
        {"granite_speech_nar", [](const std::string & p) { TinyGraniteNar().write(p); }},
        {"medasr", [](const std::string & p) { TinyMedAsr().write(p); }},
        {"moss", [](const std::string & p) { TinyMoss().write(p); }},
        {"sortformer", [](const std::string & p) { TinySortformer().write(p); }},
        {"granite_speech5_ctc", [](const std::string & p) { TinyGranite5Ctc().write(p); }},
        {"ecapa_tdnn", [](const std::string & p) { TinyEcapa().write(p); }},
        {"silero_vad",
         [](const std::string & p) {
             // The weights and the file are both made from this one geometry, so that their shapes
             // agree.
             const SileroGeometry g = SileroGeometry::tiny();
             silero_gguf(g, silero_weights(g)).write(p);
         }},
    };
    return all;
}

}  // namespace vocrit::testing
