// Every architecture's tensor dumps hold their own stage. A dumped graph tensor that was not
// marked for dumping shares memory with later nodes, and its file then repeats another stage's
// values: two stages of a run that are byte-identical give that away. One offline run per
// tiny model, with VOCRIT_DUMP_DIR set for the whole process (it is read once).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arch/canary/fixture.h"
#include "arch/canary_qwen/fixture.h"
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
#include "arch/voxtral/fixture.h"
#include "arch/voxtral_realtime/fixture.h"
#include "arch/whisper/fixture.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::testing {
namespace {

namespace fs = std::filesystem;

using Pairs = std::set<std::pair<std::string, std::string>>;

struct Row {
    const char * what;
    std::function<std::string(const std::string &)> write;  // writes the model file, returns its path
    std::vector<std::string> required;                       // dumps the run must write
    // Dumps equal by construction: one tensor under two names (the last block is the
    // encoder's output), or a host copy of a graph tensor.
    Pairs same;
    size_t samples = 40000;  // 2.5 s
};

template <typename Fixture>
std::function<std::string(const std::string &)> writer(Fixture m) {
    return [m](const std::string & path) mutable { return m.write(path); };
}

std::string bytes_of(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Row> rows() {
    std::vector<Row> r;
    {
        TinyEncDec m;
        m.enc_layers = 3;
        m.dec_layers = 2;
        r.push_back({"canary", writer(m), {"enc.block.0.out", "enc.final", "dec.logits"},
                     {{"enc.block.2.out", "enc.final"}, {"enc.block.2.out", "enc.native"}, {"enc.final", "enc.native"}}});
    }
    {
        TinyEncDec m;
        m.cohere = true;
        m.enc_layers = 4;
        m.dec_layers = 2;
        r.push_back({"cohere_asr", writer(m), {"enc.final", "dec.logits_raw", "dec.logits"},
                     {{"enc.block.3.out", "enc.final"}}});
        // Without the head's log-softmax the raw logits are "dec.logits" as well.
        m.extra_keys = [](GgufFixture & f) { f.boolean("stt.cohere.head.log_softmax", false); };
        r.push_back({"cohere_asr, raw logits", writer(m), {"dec.logits_raw", "dec.logits"},
                     {{"enc.block.3.out", "enc.final"}, {"dec.logits", "dec.logits_raw"}}});
    }
    r.push_back({"canary_qwen", writer(TinyCanaryQwen()), {}, {}});
    r.push_back({"funasr_nano", writer(TinyFunAsrNano()), {}, {{"adaptor.blocks.0.out", "adaptor.out"}}});
    r.push_back({"gigaam", writer(TinyGigaam()), {"enc.mel.in"},
                 {{"dec.enc_out", "enc.block.1.out"},
                  {"dec.enc_out", "rnnt.encoded"},
                  {"enc.block.1.out", "rnnt.encoded"},
                  {"enc.mel.in", "frontend.mel.out"}}});
    {
        // Without concatenated layers the last block is "enc.out".
        TinyGranite m;
        m.enc_layers = 4;
        m.dec_layers = 3;
        m.refresh_keys();
        r.push_back({"granite_speech", writer(m),
                     {"enc.input_linear.out", "enc.block.0.out", "enc.block.2.out", "enc.out", "proj.qformer.out",
                      "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.block.2.out",
                      "dec.out_before_head"},
                     {}});
    }
    r.push_back({"granite_nar", writer(TinyGraniteNar()), {}, {}});
    r.push_back({"granite5_ctc", writer(TinyGranite5Ctc()), {},
                 {{"dec.ctc_logits", "enc.ctc_logits"}, {"enc.block.2.out", "enc.out"}}});
    r.push_back({"medasr", writer(TinyMedAsr()), {}, {{"dec.enc_out", "enc.out_norm.out"}}});
    // Moonshine decoders add no positions: the embedding sum is the token embedding.
    r.push_back({"moonshine", writer(TinyMoonshine()), {}, {{"dec.embed_sum", "dec.token_emb"}}});
    r.push_back({"moonshine_streaming", writer(TinyStreaming()), {}, {{"dec.embed_sum", "dec.token_emb"}}, 4000});
    r.push_back({"moss", writer(TinyMoss()), {}, {}});
    r.push_back({"parakeet", writer(TinyParakeet()), {"enc.final"},
                 {{"dec.enc_out", "enc.block.1.out"}, {"dec.enc_out", "enc.final"}, {"enc.block.1.out", "enc.final"}}});
    r.push_back({"qwen3_asr", writer(TinyQwen3()), {}, {}});
    r.push_back({"sensevoice", writer(TinySenseVoice()), {}, {}});
    r.push_back({"voxtral", writer(TinyVoxtral()), {}, {}});
    r.push_back({"voxtral_realtime", writer(TinyVoxtralRealtime()), {}, {}});
    r.push_back({"whisper", writer(TinyWhisper()), {}, {}});
    return r;
}

TEST(DumpStages, EachDumpHoldsItsOwnStage) {
    const char * env = std::getenv("VOCRIT_DUMP_DIR");
    ASSERT_NE(env, nullptr);
    const fs::path dumps = env;
    TempDir dir;
    for (const Row & row : rows()) {
        SCOPED_TRACE(row.what);
        fs::remove_all(dumps);
        fs::create_directories(dumps);
        const std::string path = row.write(dir.file("m.gguf"));
        TinySession s(path);
        ASSERT_EQ(s.status, VOCRIT_OK);
        const std::vector<float> pcm = tone(row.samples);
        const vocrit_status st = vocrit_run(s.session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        EXPECT_TRUE(st == VOCRIT_OK || st == VOCRIT_ERR_OUTPUT_TRUNCATED || st == VOCRIT_ERR_OUTPUT_REPETITION) << st;

        std::map<std::string, std::string> files;  // name -> values
        for (const auto & e : fs::directory_iterator(dumps)) {
            if (e.path().extension() == ".f32") files[e.path().stem().string()] = bytes_of(e.path());
        }
        EXPECT_GE(files.size(), 2u);
        for (const std::string & name : row.required) EXPECT_EQ(files.count(name), 1u) << name;
        for (auto a = files.begin(); a != files.end(); ++a) {
            for (auto b = std::next(a); b != files.end(); ++b) {
                if (a->second != b->second || row.same.count({a->first, b->first}) != 0 ||
                    row.same.count({b->first, a->first}) != 0) {
                    continue;
                }
                ADD_FAILURE() << a->first << " and " << b->first << " hold the same values";
            }
        }
    }
}

}  // namespace
}  // namespace vocrit::testing
