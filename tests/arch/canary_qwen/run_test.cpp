// canary_qwen recognition through the public interface: tiny models written at test time with
// weight-steered decoders, single runs with their stop rules, and batches against the serial
// runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/canary_qwen/decode.h"
#include "arch/canary_qwen/fixture.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "support/log_capture.h"
#include "support/run_checks.h"
#include "vocrit.h"

namespace vocrit::canary_qwen {
namespace {

using testing::batched;
using testing::dump_dir;
using testing::expect_batch_like_serial;
using testing::expect_same;
using testing::LogCapture;
using testing::only_segment;
using testing::run_clip;
using testing::TempDir;
using testing::tone;
using testing::TinyCanaryQwen;

using Opened = testing::ArchSession<CanaryQwenModel, CanaryQwenSession>;

// The prompt length of a clip, as the run builds it.
int prompt_len(const CanaryQwenModel & m, size_t n_samples) {
    // Fixed chat tokens around one token per encoder frame. Samples become mel frames first, and
    // encoder_frames then divides those by 8, rounding up: 101 mel frames add 13 tokens.
    return (int) m.prefix_ids.size() + encoder_frames((int) m.mel->n_frames_for(n_samples)) +
           (int) m.suffix_ids.size();
}

// Pure arithmetic on a model that was not loaded from a file; ms_per_token is the one field set.
// The arguments of generation_budget are audio tokens, prompt length and context size.
TEST(CanaryQwenDecode, BudgetAndCacheSizing) {
    CanaryQwenModel m;
    m.ms_per_token = 80.0;
    EXPECT_EQ(generation_budget(m, 125, 138, 40960), 256);  // 10 s: 120 tokens, the floor
    // 500 tokens x 80 ms = 40 s, at 12 output tokens per second 480. The case above earns 125 x 80
    // ms = 10 s and 120 tokens, so the floor of 256 applies.
    EXPECT_EQ(generation_budget(m, 500, 513, 40960), 480);  // 40 s
    EXPECT_EQ(generation_budget(m, 0, 13, 40960), 256);
    // 993 needed rows are rounded up to 1024. Two lines down the rounding is cut off at the
    // session's context of 900.
    EXPECT_EQ(kv_context(513 + 480, 40960), 1024);
    // The room left by the prompt caps the budget: 900 - 513 = 387, less than the 480 the duration
    // would allow. When the prompt fills the context, the result is 0 and not a negative number.
    EXPECT_EQ(generation_budget(m, 500, 513, 900), 387);  // a session n_ctx of 900
    EXPECT_EQ(kv_context(513 + 387, 900), 900);
    EXPECT_EQ(generation_budget(m, 500, 900, 900), 0);
    // Without a token duration no seconds can be computed, and the budget becomes one output token
    // per audio token: 300, already above the floor.
    m.ms_per_token = 0.0;
    EXPECT_EQ(generation_budget(m, 300, 13, 40960), 300);
    // Division by 8 rounded up: 8 mel frames still fit one encoder frame, 9 need a second.
    EXPECT_EQ(encoder_frames(1), 1);
    EXPECT_EQ(encoder_frames(8), 1);
    EXPECT_EQ(encoder_frames(9), 2);
    EXPECT_EQ(encoder_frames(101), 13);
}

TEST(CanaryQwenRun, ScriptedAnswerAndOneSegment) {
    TempDir dir;
    TinyCanaryQwen fx;
    fx.script_hi();
    Opened o(fx, dir);
    ASSERT_EQ(o.status, VOCRIT_OK);
    // Kept to compare after the run: an unchanged tensor pointer means that the cache was not
    // allocated anew.
    const ggml_tensor * k_before = o.s().kv.k;
    const std::vector<float> audio = tone(24000);
    ASSERT_EQ(run_clip(o.session, audio), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(o.session), "hi");
    vocrit_segment seg;
    ASSERT_NO_FATAL_FAILURE(only_segment(o.session, seg));
    EXPECT_EQ(seg.t0_ms, 0);
    // 24000 samples at 16 kHz last 1500 ms, and the single segment covers the whole clip.
    EXPECT_EQ(seg.t1_ms, 1500);
    EXPECT_STREQ(seg.text, "hi");
    EXPECT_EQ(o.s().kv.k, k_before);  // the session's 2048-row cache is long enough: reused
    // One vector of 16 floats, the projector's output width, for each encoder frame.
    EXPECT_EQ(o.s().audio_emb.size(), (size_t) 16 * encoder_frames((int) o.model().mel->n_frames_for(24000)));
    // A second run on the same session must start from a clean state; leftover text or cache rows
    // would show up as something other than "hi".
    ASSERT_EQ(run_clip(o.session, audio), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(o.session), "hi");
}

// An immediate end token is a successful run, not an error. The end token itself stays out of the
// text, and the segment still spans the 8000 samples, which are 500 ms.
TEST(CanaryQwenRun, EndTokenFirstGivesAnEmptyTextOverTheWholeClip) {
    TempDir dir;
    TinyCanaryQwen fx;
    fx.script_piece("<|endoftext|>");
    Opened o(fx, dir);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> audio = tone(8000);
    ASSERT_EQ(run_clip(o.session, audio), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(o.session), "");
    vocrit_segment seg;
    ASSERT_NO_FATAL_FAILURE(only_segment(o.session, seg));
    EXPECT_EQ(seg.t1_ms, 500);
}

TEST(CanaryQwenRun, PerfDebugReportsTheDecode) {
    TempDir dir;
    TinyCanaryQwen fx;
    fx.script_hi();
    Opened o(fx, dir);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> audio = tone(8000);
    {
        // This capture is confined to its own block, so the lines of the first run cannot satisfy
        // the checks on the second. Both runs share one session, which shows that the variable
        // takes effect after the session was opened.
        LogCapture log;
        ASSERT_EQ(run_clip(o.session, audio), VOCRIT_OK);
        EXPECT_FALSE(log.contains("[profile_decode]"));
    }
    ::setenv("VOCRIT_PERF_DEBUG", "1", 1);
    LogCapture log;
    // As the status is saved first, the variable is already unset when a failing ASSERT leaves the
    // test.
    const vocrit_status st = run_clip(o.session, audio);
    ::unsetenv("VOCRIT_PERF_DEBUG");
    ASSERT_EQ(st, VOCRIT_OK);
    EXPECT_TRUE(log.contains("[profile_decode] step graph: n_nodes=", VOCRIT_LOG_DEBUG));
    EXPECT_TRUE(log.contains("[profile_decode]   op ", VOCRIT_LOG_DEBUG));
    // "hi" comes from the prompt pass, so the step graph runs once, to find the end token.
    // max_n_kv stays at 1024 although the session's cache has 2048 rows.
    EXPECT_TRUE(log.contains("max_n_kv=1024 steps=1 use_flash=", VOCRIT_LOG_DEBUG));  // "hi", then the end
    EXPECT_TRUE(log.contains("[profile_decode] per-step compute ms: mean=", VOCRIT_LOG_DEBUG));
    EXPECT_TRUE(log.contains("[profile_decode] per-step argmax_get ms: mean=", VOCRIT_LOG_DEBUG));
}

// The scripted decoder repeats one piece and does not reach an end token, so the guard has to stop
// it. The text produced up to then remains readable despite the error status. This test and
// LoopingDecoderRunsToItsBudget skip on opposite states of the same variable, so one process runs
// one of the two.
TEST(CanaryQwenRun, RepeatedPieceStopsTheRun) {
    if (std::getenv("VOCRIT_NO_REPETITION_GUARD") != nullptr) GTEST_SKIP() << "guard off";
    TempDir dir;
    TinyCanaryQwen fx;
    fx.script_piece("la");
    Opened o(fx, dir);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> audio = tone(8000);
    LogCapture log;
    EXPECT_EQ(run_clip(o.session, audio), VOCRIT_ERR_OUTPUT_REPETITION);
    EXPECT_GT(std::string(vocrit_full_text(o.session)).size(), 0u);
}

TEST(CanaryQwenNoGuard, LoopingDecoderRunsToItsBudget) {
    if (std::getenv("VOCRIT_NO_REPETITION_GUARD") == nullptr) GTEST_SKIP() << "needs VOCRIT_NO_REPETITION_GUARD";
    TempDir dir;
    TinyCanaryQwen fx;
    fx.script_piece("la");
    Opened o(fx, dir);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> audio = tone(8000);
    LogCapture log;
    EXPECT_EQ(run_clip(o.session, audio), VOCRIT_ERR_OUTPUT_TRUNCATED);
    // Half a second of audio would earn 6 tokens, so the floor of 256 is the budget that runs out.
    EXPECT_TRUE(log.contains("canary_qwen run: output truncated at 256 tokens"));
}

TEST(CanaryQwenRun, ClipsWithoutAudioOrTooLongForTheContext) {
    TempDir dir;
    TinyCanaryQwen fx;
    fx.script_hi();
    int N = 0;
    {
        Opened probe(fx, dir);
        ASSERT_EQ(probe.status, VOCRIT_OK);
        // The context size is fixed when a session is opened, so a probe session measures the
        // prompt first. The same fixture and clip length give the same N in the sessions below.
        N = prompt_len(probe.model(), 16000);
        LogCapture log;
        EXPECT_EQ(run_clip(probe.session, {}), VOCRIT_ERR_INVALID_ARG);
    }
    {
        Opened o(fx, dir, N + 256);  // exactly enough
        ASSERT_EQ(o.status, VOCRIT_OK);
        const std::vector<float> audio = tone(16000);
        EXPECT_EQ(run_clip(o.session, audio), VOCRIT_OK);
        EXPECT_STREQ(vocrit_full_text(o.session), "hi");
    }
    // One position less than the prompt plus the 256 reserved for output. The clip is refused up
    // front, although the scripted answer would need just a few tokens.
    Opened o(fx, dir, N + 255);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> audio = tone(16000);
    LogCapture log;
    EXPECT_EQ(run_clip(o.session, audio), VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("canary_qwen run: input too long"));
}

using Result = testing::RunResult;

using vocrit::testing::serial;

// Tells whether batches can use their own cache. With the variable set, kv_batched stays empty;
// the results must equal the serial ones either way, so the tests below drop the cache checks but
// keep the comparison.
bool no_flash() { return std::getenv("VOCRIT_NO_FLASH") != nullptr; }

TEST(CanaryQwenBatch, EqualsSerialForUnequalClips) {
    TempDir dir;
    TinyCanaryQwen fx;
    Opened o(fx, dir);
    ASSERT_EQ(o.status, VOCRIT_OK);
    // Different lengths force padding differences between the utterances, and the empty clip sits
    // in the middle so that a result shifted by one slot would be noticed.
    const std::vector<std::vector<float>> clips = {tone(12000, 300.0f), {}, tone(4000, 900.0f), tone(20000, 520.0f)};
    LogCapture logs;
    const std::vector<Result> one_by_one = expect_batch_like_serial(o.session, clips);
    EXPECT_EQ(one_by_one[1].status, VOCRIT_ERR_INVALID_ARG);
    const ggml_tensor * k = o.s().kv_batched.k;
    ASSERT_EQ(k != nullptr, !no_flash());
    expect_same(batched(o.session, clips, nullptr), one_by_one);
    EXPECT_EQ(o.s().kv_batched.k, k);  // same count and context: reused
    if (!no_flash()) {
        std::vector<std::vector<float>> more = clips;
        more.push_back(tone(6000, 610.0f));
        batched(o.session, more, nullptr);
        // The count includes the empty clip: four clips plus the new one. A change in the number
        // of utterances is enough to rebuild the cache.
        EXPECT_EQ(o.s().kv_batched_n, 5);  // one more utterance: a new cache
    }
}

TEST(CanaryQwenBatch, ScriptedAnswersAndATooLongClipEqualSerial) {
    TempDir dir;
    TinyCanaryQwen fx;
    fx.script_hi();
    int N = 0;
    {
        Opened probe(fx, dir);
        ASSERT_EQ(probe.status, VOCRIT_OK);
        N = prompt_len(probe.model(), 8000);
    }
    // Room for the 8000-sample prompt, the 256 output tokens and two spare positions. The
    // 6000-sample clip fits too, while 160000 samples are 10 s, about 125 audio tokens, and do
    // not.
    Opened o(fx, dir, N + 256 + 2);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<std::vector<float>> clips = {tone(8000), tone(160000), tone(6000, 700.0f)};
    LogCapture logs;
    // Starts as an error so that the later check for VOCRIT_OK proves the batch call reported its
    // own status.
    vocrit_status call = VOCRIT_ERR_INVALID_ARG;
    const std::vector<Result> one_by_one = serial(o.session, clips);
    EXPECT_EQ(one_by_one[0].text, "hi");
    EXPECT_EQ(one_by_one[1].status, VOCRIT_ERR_AUDIO_TOO_LONG);
    // The serial runs have already logged a refusal for the long clip. Clearing the capture makes
    // sure that the message found below comes from the batch, which names the utterance by its
    // index from zero.
    logs.clear();
    expect_same(batched(o.session, clips, nullptr, &call), one_by_one);
    EXPECT_EQ(call, VOCRIT_OK);
    if (!no_flash()) EXPECT_TRUE(logs.contains("canary_qwen run_batch: utterance 1 input too long"));

    // Every clip too long: empty results with their statuses, and the call succeeds.
    const std::vector<std::vector<float>> all_long = {tone(160000), tone(170000)};
    const std::vector<Result> r = batched(o.session, all_long, nullptr, &call);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(r[1].status, VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(call, VOCRIT_OK);
}

// Unequal clips give prompts of different lengths, yet each utterance has to stop at the same
// token as it does alone, with the same status and the same partial text.
TEST(CanaryQwenBatch, LoopingDecodersStopLikeTheirSerialRuns) {
    TempDir dir;
    TinyCanaryQwen fx;
    fx.script_piece("la");
    Opened o(fx, dir);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<std::vector<float>> clips = {tone(8000), tone(12000, 700.0f)};
    LogCapture logs;
    const std::vector<Result> one_by_one = serial(o.session, clips);
    EXPECT_EQ(one_by_one[0].status, VOCRIT_ERR_OUTPUT_REPETITION);
    expect_same(batched(o.session, clips, nullptr), one_by_one);
}

// One model, two sessions running at once on two threads: each computes on its own backend
// instance and caches, so every result equals the serial one.
TEST(CanaryQwenSessions, RunAtOnceLikeOneByOne) {
    TempDir dir;
    TinyCanaryQwen fx;
    // The clips differ in length and pitch, so the two sessions hold different prompt lengths and
    // audio while they overlap.
    const std::vector<std::vector<float>> clips = {tone(9000, 300.0f), tone(15000, 700.0f)};
    vocrit::testing::expect_two_sessions_like_serial(fx.write(dir.file("c.gguf")), clips, 1);
}

// Runs with tensor dumps write every stage, keep their answer, and batch through the serial
// driver (its own process: the dump folder is read once).
TEST(CanaryQwenDumps, RunsWriteTheirStagesAndKeepTheirText) {
    const std::string dump = dump_dir();
    if (dump.empty()) GTEST_SKIP() << "needs VOCRIT_DUMP_DIR";
    TempDir dir;
    TinyCanaryQwen fx;
    // Three layers give a first, a middle and a last block on both sides, and each of them must
    // appear in the list of dumped stages. Changing these numbers means changing that list.
    fx.enc_layers = 3;
    fx.dec_layers = 3;
    fx.script_hi();
    Opened o(fx, dir);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<std::vector<float>> clips = {tone(16000), tone(9000, 700.0f)};
    LogCapture logs;
    const std::vector<Result> one_by_one = serial(o.session, clips);
    EXPECT_EQ(one_by_one[0].text, "hi");
    EXPECT_EQ(one_by_one[1].text, "hi");
    expect_same(batched(o.session, clips, nullptr), one_by_one);
    // No batched cache was allocated, which proves that the batch went through the serial driver.
    EXPECT_EQ(o.s().kv_batched.k, nullptr);
    testing::expect_dumped(dump, {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out",
                                  "enc.block.1.out", "enc.block.2.out", "enc.final", "perception.proj.out",
                                  "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.block.2.out",
                                  "dec.out_before_head", "dec.logits_raw.gen0"});
}

// The same two clips without dumps decode to the same text (the dump case above checks "hi").
TEST(CanaryQwenRun, ScriptedAnswerWithoutDumps) {
    TempDir dir;
    TinyCanaryQwen fx;
    fx.enc_layers = 3;
    fx.dec_layers = 3;
    fx.script_hi();
    Opened o(fx, dir);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<Result> r = serial(o.session, {tone(16000), tone(9000, 700.0f)});
    EXPECT_EQ(r[0].text, "hi");
    EXPECT_EQ(r[1].text, "hi");
}

}  // namespace
}  // namespace vocrit::canary_qwen
