// A voxtral_realtime model behind the shipped worker: frames in, the transcript out as JSON
// lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/common.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_transcript;
using namespace vxrt_test;

TEST(VxrtWorker, AnswersWithTheTranscript) {
    TempDir dir;
    TinyVoxtralRealtime m;
    m.ending_chain();
    const std::string model = m.write(dir.file("vxrt.gguf"));
    ASSERT_NO_FATAL_FAILURE(expect_worker_transcript(VOCRIT_WORKER_BIN, model, tone(16000), "hi there friend"));
}

}  // namespace
