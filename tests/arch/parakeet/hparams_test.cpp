// The parakeet key reader: one mutated key per row of the rejection table, and the accepted
// files whose defaults and fixed-up values matter downstream.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "arch/parakeet/fixture.h"
#include "nn/fastconformer/hparams.h"
#include "support/log_capture.h"
#include "core/model/model.h"
#include "gguf.h"
#include "support/files.h"

namespace vocrit::parakeet {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyParakeet;

// Outcome of one read. The error lines are copied strings, so they stay valid after the gguf
// context is freed, the log capture has ended and the temporary directory object is gone.
struct Read {
    vocrit_status status;
    ParakeetHParams hp;
    std::vector<std::string> errors;
};

// Takes a model through a real file: write it to a temporary directory, open it with gguf, run the
// key reader under a log capture, then copy out what the tests compare. The model is written as it
// stands at the call, so every mutation has to be made before it.
Read read_model(const TinyParakeet & m) {
    TempDir dir;
    const std::string path = m.write(dir.file("m.gguf"));
    gguf_init_params gp = {};
    // With no_alloc set and the ctx field left null by the initialiser, gguf parses the metadata
    // and tensor descriptions without loading tensor data or creating a ggml context. That leaves
    // the gguf context as the one thing to free.
    gp.no_alloc = true;
    gguf_context * g = gguf_init_from_file(path.c_str(), gp);
    // ASSERT_NE cannot be used in a function that returns a value. After a failed open the read
    // goes on with a null context, which the reader answers with VOCRIT_ERR_INVALID_ARG, as
    // NullContext checks.
    EXPECT_NE(g, nullptr);
    Read r;
    // Created after the file is written and opened, so engine lines logged by those steps are not
    // counted against the reader. The constructor installs the object as the log sink and the
    // destructor removes it, so two captures must not overlap.
    LogCapture log;
    r.status = read_parakeet_hparams(g, r.hp);
    // Lines of error severity alone are kept; a warning or info line does not upset the tests that
    // count errors.
    r.errors = log.errors();
    gguf_free(g);
    return r;
}

// One row of the table: a change to an otherwise acceptable model and the whole text of the one
// error line it must cause. The comparison is exact apart from trailing newlines, which the
// capture strips, so rewording a message in the reader means editing its row.
struct Rejection {
    const char * what;
    std::function<void(TinyParakeet &)> mutate;
    const char * message;
};

// Replaces the model's extra_keys callback, so a second call on the same model would drop the
// first; rows that need several keys write them in one callback. Many rows name a key the fixture
// also writes, and rely on the value given here being the one the reader sees.
void keys(TinyParakeet & m, std::function<void(GgufFixture &)> f) { m.extra_keys = std::move(f); }

// Builds the rows once, on the first call, and hands out a reference to them. Several messages
// quote fixture values that the row leaves alone, such as d_model 16, n_fft 512, 5 extra outputs
// or 3 prompts, so a change to the fixture's defaults can break rows that do not mention them.
const std::vector<Rejection> & rejections() {
    static const std::vector<Rejection> rows = {
        {"missing required encoder key", [](TinyParakeet & m) { m.omit_key("stt.parakeet.encoder.n_layers"); },
         "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
        {"mistyped required key",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.i32("stt.parakeet.encoder.d_model", 16); }); },
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        {"attention context past any window arithmetic",
         [](TinyParakeet & m) { m.att_right = 2147483647; },
         "parakeet: att_context_left/right = (-1, 2147483647) too large (at most 1073741824 frames)"},
        {"mistyped optional key",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.u32("stt.parakeet.encoder.use_bias", 1); }); },
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {"empty context menu",
         [](TinyParakeet & m) {
             // Zero is an even number, so a plain parity test would let the empty array through.
             // The reader has to refuse it as well, and reports it with the same message as an odd
             // length.
             keys(m, [](GgufFixture & f) { f.i32s("stt.parakeet.encoder.att_context_size_choices", {}); });
         },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        {"odd context menu",
         [](TinyParakeet & m) {
             keys(m, [](GgufFixture & f) { f.i32s("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 5}); });
         },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {"context menu disagrees with the context keys",
         [](TinyParakeet & m) {
             // The first pair of the menu must equal the separate left and right context keys. The
             // fixture leaves those at -1 and -1, so a well-formed pair of 70 and 13 is refused;
             // ContextMenuReadAsPairs sets the keys to match and is accepted.
             keys(m, [](GgufFixture & f) { f.i32s("stt.parakeet.encoder.att_context_size_choices", {70, 13}); });
         },
         "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (-1, -1); GGUF is "
         "inconsistent"},
        {"context menu of another type",
         [](TinyParakeet & m) {
             // Two entries would make a valid pair, so the element type is the first thing wrong
             // with this array: unsigned values are not converted, however small.
             keys(m, [](GgufFixture & f) { f.u32s("stt.parakeet.encoder.att_context_size_choices", {1, 2}); });
         },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {"chunk menu of another type",
         [](TinyParakeet & m) {
             // The style stays at the fixture's default, which needs no chunk menus, yet a menu
             // that is present still has its type checked.
             keys(m, [](GgufFixture & f) { f.f32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1.0f}); });
         },
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices has wrong type (expected int32 array)"},
        {"unknown attention style", [](TinyParakeet & m) { m.att_style = "banded"; },
         "parakeet: unsupported att_context_style \"banded\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {"buffered style without all chunk menus",
         [](TinyParakeet & m) {
             m.att_style = "chunked_limited_with_rc";
             // Left and right get one entry each while the middle menu stays empty, hence 1/0/1 in
             // the message. One empty menu out of three is enough to refuse the style.
             m.chunk_left = {10};
             m.chunk_right = {2};
         },
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
         "arrays in the GGUF; got 1/0/1 entries"},
        {"unknown convolution norm", [](TinyParakeet & m) { m.conv_norm = "group_norm"; },
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {"unknown head", [](TinyParakeet & m) { m.head = "seq2seq"; },
         "parakeet: unsupported head_kind \"seq2seq\" (allowed: tdt, rnnt, ctc)"},
        {"TDT without durations", [](TinyParakeet & m) { m.omit_key("stt.parakeet.tdt.durations"); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"mistyped symbol limit",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.i32("stt.parakeet.tdt.max_symbols", 3); }); },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {"prompt locales of another type",
         [](TinyParakeet & m) {
             // The prompt rows need this flag because the reader skips the other prompt keys when
             // the file has no prompts; without it the broken key would go unnoticed. The fixture
             // then writes 3 prompts with 3 locales.
             m.prompt = true;
             keys(m, [](GgufFixture & f) { f.i32s("stt.parakeet.prompt.dictionary.locales", {1, 2, 3}); });
         },
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
        {"prompt without locales",
         [](TinyParakeet & m) {
             m.prompt = true;
             m.omit_key("stt.parakeet.prompt.dictionary.locales");
         },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {"prompt indices of another type",
         [](TinyParakeet & m) {
             m.prompt = true;
             // Three entries, as many as there are locales, so the type is at fault and not the
             // length.
             keys(m, [](GgufFixture & f) { f.u32s("stt.parakeet.prompt.dictionary.indices", {0, 1, 2}); });
         },
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        {"prompt without indices",
         [](TinyParakeet & m) {
             m.prompt = true;
             m.omit_key("stt.parakeet.prompt.dictionary.indices");
         },
         "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
        {"prompt dictionary of unequal lengths",
         [](TinyParakeet & m) {
             m.prompt = true;
             // Both indices lie inside [0, 3), so the length comparison with the 3 locales is what
             // fails.
             keys(m, [](GgufFixture & f) { f.i32s("stt.parakeet.prompt.dictionary.indices", {0, 1}); });
         },
         "parakeet: prompt dictionary locales/indices length mismatch (3 vs 2)"},
        {"prompt activation",
         [](TinyParakeet & m) {
             m.prompt = true;
             keys(m, [](GgufFixture & f) { f.str("stt.parakeet.prompt.activation", "gelu"); });
         },
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {"prompt hidden 0",
         [](TinyParakeet & m) {
             m.prompt = true;
             keys(m, [](GgufFixture & f) { f.u32("stt.parakeet.prompt.hidden", 0); });
         },
         "parakeet: prompt.hidden must be > 0 (got 0)"},
        {"prompt index out of range",
         [](TinyParakeet & m) {
             m.prompt = true;
             // The range is half open: with 3 prompts the valid indices are 0, 1 and 2, so 3 is
             // the smallest value that must be refused. It sits in the middle to show that entries
             // after the first are checked too.
             keys(m, [](GgufFixture & f) { f.i32s("stt.parakeet.prompt.dictionary.indices", {0, 3, 1}); });
         },
         "parakeet: prompt dictionary index 3 out of range [0, 3)"},
        {"prompt auto id equal to the prompt count",
         [](TinyParakeet & m) {
             m.prompt = true;
             keys(m, [](GgufFixture & f) { f.u32("stt.parakeet.prompt.auto_id", 3); });
         },
         "parakeet: prompt.auto_id 3 out of range [0, 3)"},
        {"prompt auto id beyond the signed range",
         [](TinyParakeet & m) {
             m.prompt = true;
             // Stored in a signed 32-bit field, 0xFFFFFFFF becomes -1, which is also what the
             // field holds when the key is absent. The reader must therefore refuse -1 when the
             // key is present, while a file without the key is accepted, as PromptDictionary
             // shows.
             keys(m, [](GgufFixture & f) { f.u32("stt.parakeet.prompt.auto_id", 0xFFFFFFFFu); });
         },
         "parakeet: prompt.auto_id -1 out of range [0, 3)"},
        {"unknown length masking",
         [](TinyParakeet & m) {
             keys(m, [](GgufFixture & f) { f.str("stt.parakeet.encoder.length_masking", "ragged"); });
         },
         "parakeet: unsupported encoder.length_masking \"ragged\""},
        {"unknown symbol budget",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.str("stt.parakeet.tdt.symbol_budget", "total"); }); },
         "parakeet: unsupported tdt.symbol_budget \"total\""},
        {"voice-activity head with an even kernel",
         [](TinyParakeet & m) {
             m.vad = true;
             // Hidden size 8 and activation "silu" in the message are the fixture's own acceptable
             // values; the kernel of 4 is what is refused.
             keys(m, [](GgufFixture & f) { f.u32("stt.parakeet.vad.context_kernel", 4); });
         },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 4)"},
        {"segments longer than the scan block",
         [](TinyParakeet & m) {
             m.vad = true;
             // The message is shared with the kernel and activation rows and does not print the
             // segment length, so the three values it lists all look acceptable here. The cause is
             // the 200 s limit, which exceeds the scan block.
             keys(m, [](GgufFixture & f) { f.f32("stt.parakeet.segmenter.max_segment_seconds", 200.0f); });
         },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 3)"},
        {"non-finite speech threshold",
         [](TinyParakeet & m) {
             m.vad = true;
             keys(m, [](GgufFixture & f) {
                 // Every ordered comparison with NaN is false, so a check written as "refuse if
                 // below the limit" would accept it. The reader needs an explicit test for finite
                 // values.
                 f.f32("stt.parakeet.vad.speech_threshold", std::numeric_limits<float>::quiet_NaN());
             });
         },
         "parakeet: vad/segmenter settings must be finite"},
        {"infinite minimum gap",
         [](TinyParakeet & m) {
             m.vad = true;
             keys(m, [](GgufFixture & f) {
                 // Infinity passes any lower bound, so this row guards the finite test from the
                 // other side and on a different key.
                 f.f32("stt.parakeet.vad.min_gap_seconds", std::numeric_limits<float>::infinity());
             });
         },
         "parakeet: vad/segmenter settings must be finite"},
        {"scan blocks shorter than the last block may be",
         [](TinyParakeet & m) {
             m.vad = true;
             keys(m, [](GgufFixture & f) {
                 // All three lengths shrink together so that the other rules still hold: 0.1 is
                 // below 0.3, and 0.3 fits in a block of 0.4. That leaves the 0.5 s minimum for
                 // the block as the rule that fails.
                 f.f32("stt.parakeet.segmenter.min_segment_seconds", 0.1f);
                 f.f32("stt.parakeet.segmenter.max_segment_seconds", 0.3f);
                 f.f32("stt.parakeet.segmenter.scan_block_seconds", 0.4f);
             });
         },
         "parakeet: segmenter scan_block_seconds (0.4) must be at least 0.5"},
        {"segments shorter than one sample",
         [](TinyParakeet & m) {
             m.vad = true;
             keys(m, [](GgufFixture & f) {
                 // The negative minimum keeps the tiny maximum above it, so the order of the two
                 // is not what fails. At 16 kHz, 1e-5 s is 0.16 of a sample.
                 f.f32("stt.parakeet.segmenter.min_segment_seconds", -1.0f);
                 f.f32("stt.parakeet.segmenter.max_segment_seconds", 1e-5f);
             });
         },
         "parakeet: segmenter max_segment_seconds (1e-05) is shorter than one sample"},
        {"voice-activity head with another activation",
         [](TinyParakeet & m) {
             m.vad = true;
             // The accepted activation differs by head: the prompt part takes "relu" and nothing
             // else, whereas here "relu" is refused and the fixture's "silu" passes.
             keys(m, [](GgufFixture & f) { f.str("stt.parakeet.vad.activation", "relu"); });
         },
         "parakeet: unsupported vad/segmenter config (activation \"relu\", hidden 8, kernel 3)"},
        {"voice-activity head with chunked attention",
         [](TinyParakeet & m) {
             m.vad = true;
             // This style is accepted on its own, as ContextMenuReadAsPairs shows; it is the
             // combination with the voice-activity head that is refused.
             m.att_style = "chunked_limited";
         },
         "parakeet: quorvel masking / VAD head require regular attention"},
        {"quorvel masking with chunked attention",
         [](TinyParakeet & m) {
             m.att_style = "chunked_limited";
             // No voice-activity head here: the masking mode by itself is enough to require
             // regular attention, with the same message.
             keys(m, [](GgufFixture & f) { f.str("stt.parakeet.encoder.length_masking", "quorvel"); });
         },
         "parakeet: quorvel masking / VAD head require regular attention"},
        {"global symbol budget without TDT",
         [](TinyParakeet & m) {
             m.head = "rnnt";
             // This key is examined for an RNN-T head too, unlike the tdt durations and symbol
             // limit, which RnntIgnoresTheFilesSymbolLimit shows being ignored.
             keys(m, [](GgufFixture & f) { f.str("stt.parakeet.tdt.symbol_budget", "global"); });
         },
         "parakeet: tdt.symbol_budget=global requires a TDT head"},
        {"speaker-kernel layers of another type",
         [](TinyParakeet & m) {
             // The model has no speaker kernel, but the array's type is checked whenever the key
             // is present.
             keys(m, [](GgufFixture & f) { f.u32s("stt.parakeet.encoder.spk_kernel_layers", {0}); });
         },
         "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
        {"speaker kernels of another type",
         [](TinyParakeet & m) {
             m.spk_kernel = true;
             keys(m, [](GgufFixture & f) { f.str("stt.parakeet.encoder.spk_kernel_type", "conv"); });
         },
         "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
        {"speaker kernel past layer 0",
         [](TinyParakeet & m) {
             m.spk_kernel = true;
             // Entry 0 is accepted and entry 1 refused, so the check has to walk the whole list.
             keys(m, [](GgufFixture & f) { f.i32s("stt.parakeet.encoder.spk_kernel_layers", {0, 1}); });
         },
         "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
        {"no layers", [](TinyParakeet & m) { m.n_layers = 0; }, "parakeet: encoder hparams must be positive"},
        {"width above the signed range",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.u32("stt.parakeet.encoder.d_ff", 0x80000000u); }); },
         "parakeet: encoder hparams must be positive"},
        {"width not divisible by the heads", [](TinyParakeet & m) { m.n_heads = 3; },
         "parakeet: encoder d_model (16) not divisible by n_heads (3)"},
        {"vocabulary of one",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.u32("stt.parakeet.predictor.vocab", 1); }); },
         "parakeet: predictor hparams must be positive"},
        {"joint width 0", [](TinyParakeet & m) { m.joint_hidden = 0; }, "parakeet: joint hparams invalid"},
        {"joint activation",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.str("stt.parakeet.joint.activation", "gelu"); }); },
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {"RNN-T with extra outputs",
         [](TinyParakeet & m) {
             m.head = "rnnt";
             // An RNN-T joint has no duration outputs, so any extra output contradicts the head
             // kind. Unlike stray durations, this is an error and not ignored.
             keys(m, [](GgufFixture & f) { f.u32("stt.parakeet.joint.num_extra_outputs", 2); });
         },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
        {"TDT with no durations",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.i32s("stt.parakeet.tdt.durations", {}); }); },
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {"durations and extra outputs disagree",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.i32s("stt.parakeet.tdt.durations", {0, 1, 2}); }); },
         "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (5)"},
        {"negative duration", [](TinyParakeet & m) { m.durations = {0, 1, -2, 3, 4}; },
         "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        {"symbol limit above the signed range",
         [](TinyParakeet & m) {
             // The smallest unsigned value that does not fit a signed 32-bit field; it turns into
             // -2147483648, which the message prints, and is caught by the test for negative
             // values.
             keys(m, [](GgufFixture & f) { f.u32("stt.parakeet.tdt.max_symbols", 0x80000000u); });
         },
         "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2147483648)"},
        {"front-end sample rate 0",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.u32("stt.frontend.sample_rate", 0); }); },
         "parakeet: frontend dimensions must be positive"},
        {"window longer than the FFT",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.u32("stt.frontend.win_length", 600); }); },
         "parakeet: frontend win_length (600) > n_fft (512)"},
        {"Mel band upside down",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.f32("stt.frontend.f_min", 9000.0f); }); },
         "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
        {"Mel band edge not a number",
         [](TinyParakeet & m) {
             // A test such as "f_max <= f_min" is false for NaN, so the band check must be written
             // to fail unless the edges are in order.
             keys(m, [](GgufFixture & f) { f.f32("stt.frontend.f_max", std::numeric_limits<float>::quiet_NaN()); });
         },
         "parakeet: frontend mel band invalid: f_min=0.000000 f_max=nan"},
        {"negative dither",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.f32("stt.frontend.dither", -1.0f); }); },
         "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        {"front-end type",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.str("stt.frontend.type", "fbank"); }); },
         "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"window name",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.str("stt.frontend.window", "hamming"); }); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"normalisation",
         [](TinyParakeet & m) { keys(m, [](GgufFixture & f) { f.str("stt.frontend.normalize", "global"); }); },
         "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
        {"FFT size not a power of two",
         [](TinyParakeet & m) {
             keys(m, [](GgufFixture & f) {
                 // The window is set along with the FFT size so that it is no longer than the FFT;
                 // 400 lies between 256 and 512, and the power-of-two rule is left as the one
                 // broken.
                 f.u32("stt.frontend.n_fft", 400);
                 f.u32("stt.frontend.win_length", 400);
             });
         },
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
    };
    return rows;
}

// Each row is written to its own file and read back. All rows share one status, so the message is
// what proves that the intended check fired and not another one on the way.
TEST(ParakeetHParams, RejectionTable) {
    for (const Rejection & row : rejections()) {
        SCOPED_TRACE(row.what);
        // A new model for each row, so one row's mutation cannot reach the next.
        TinyParakeet m;
        row.mutate(m);
        const Read r = read_model(m);
        EXPECT_EQ(r.status, VOCRIT_ERR_GGUF_LOAD);
        // Exactly one line means the reader stops at its first refusal and does not report it
        // again further up. This is an ASSERT because the next check indexes errors[0]; a failure
        // here ends the whole table, and the later rows do not run.
        ASSERT_EQ(r.errors.size(), 1u) << (r.errors.empty() ? "" : r.errors[0]);
        EXPECT_EQ(r.errors[0], row.message);
    }
}

// A null context is a caller's error and not a bad file, so its status differs from the one in the
// rejection table. No file or log capture is involved.
TEST(ParakeetHParams, NullContext) {
    ParakeetHParams hp;
    EXPECT_EQ(read_parakeet_hparams(nullptr, hp), VOCRIT_ERR_INVALID_ARG);
}

// Reads the unmodified fixture. It also pins values the rejection rows build on: d_model 16 is
// what 3 heads cannot divide, and the five durations match the 5 extra outputs quoted there.
TEST(ParakeetHParams, TinyTdtFile) {
    TinyParakeet m;
    const Read r = read_model(m);
    ASSERT_EQ(r.status, VOCRIT_OK);
    // An accepted file must log no error line at all, not merely return VOCRIT_OK.
    EXPECT_TRUE(r.errors.empty());
    const ParakeetHParams & hp = r.hp;
    EXPECT_EQ(hp.head_kind, k_head_tdt);
    EXPECT_EQ(hp.n_layers, 2);
    EXPECT_EQ(hp.d_model, 16);
    EXPECT_EQ(hp.subsampling_factor, 8);
    EXPECT_EQ(hp.pred_vocab, 11);
    EXPECT_EQ(hp.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(hp.max_symbols, 10);
    EXPECT_FALSE(hp.has_vad);
    EXPECT_FALSE(hp.has_prompt);
    EXPECT_FALSE(hp.has_spk_kernel);
    EXPECT_EQ(hp.normalize, "per_feature");
    EXPECT_FLOAT_EQ(hp.pre_emphasis, 0.97f);
    // Neither the menu nor the context keys: the single unlimited pair.
    ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
    EXPECT_EQ(hp.att_context_size_choices[0], std::make_pair(-1, -1));
}

TEST(ParakeetHParams, ContextKeysAbsentGiveTheUnlimitedPair) {
    TinyParakeet m;
    // omit_key returns the model, so the calls chain. With both keys gone the reader supplies -1
    // for each, and the one-entry menu is built from them.
    m.omit_key("stt.parakeet.encoder.att_context_left").omit_key("stt.parakeet.encoder.att_context_right");
    const Read r = read_model(m);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_EQ(r.hp.att_context_left, -1);
    EXPECT_EQ(r.hp.att_context_right, -1);
    ASSERT_EQ(r.hp.att_context_size_choices.size(), 1u);
    EXPECT_EQ(r.hp.att_context_size_choices[0], std::make_pair(-1, -1));
}

TEST(ParakeetHParams, ContextMenuReadAsPairs) {
    TinyParakeet m;
    m.att_style = "chunked_limited";
    // These must equal the first pair of the menu below, or the reader refuses the file as
    // inconsistent.
    m.att_left = 70;
    m.att_right = 13;
    m.extra_keys = [](GgufFixture & f) {
        // A flat array of six values read two at a time as (left, right), keeping the file's
        // order.
        f.i32s("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6, 70, 1});
    };
    const Read r = read_model(m);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_EQ(r.hp.att_context_style, k_att_chunked_limited);
    // chunked_limited needs no chunk menus.
    EXPECT_TRUE(r.hp.att_chunk_chunk_choices.empty());
    const std::vector<std::pair<int32_t, int32_t>> want = {{70, 13}, {70, 6}, {70, 1}};
    EXPECT_EQ(r.hp.att_context_size_choices, want);
}

TEST(ParakeetHParams, RnntIgnoresTheFilesSymbolLimit) {
    TinyParakeet m;
    m.head = "rnnt";
    m.extra_keys = [](GgufFixture & f) {
        // Both keys are well formed but must have no effect: the limit comes out as 10 and not 3,
        // and the durations stay empty. Two durations would not match an RNN-T joint's 0 extra
        // outputs, so the file is accepted only because they are not considered.
        f.u32("stt.parakeet.tdt.max_symbols", 3);
        f.i32s("stt.parakeet.tdt.durations", {0, 1});
    };
    const Read r = read_model(m);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_EQ(r.hp.head_kind, k_head_rnnt);
    EXPECT_EQ(r.hp.max_symbols, 10);
    EXPECT_TRUE(r.hp.durations.empty());
}

TEST(ParakeetHParams, CtcNeedsNoPredictorOrJointKeys) {
    TinyParakeet m;
    m.head = "ctc";
    const Read r = read_model(m);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_EQ(r.hp.head_kind, k_head_ctc);
    // Without a predictor loop the limit is 0, where the tdt and rnnt tests get 10. The predictor
    // size also stays 0, a value that the positive-size checks must not be applied to for this
    // head.
    EXPECT_EQ(r.hp.max_symbols, 0);
    EXPECT_EQ(r.hp.pred_hidden, 0);
    EXPECT_TRUE(r.hp.durations.empty());
}

// A hidden size of 0 and the "gelu" activation each have a rejection row when prompts exist. Here
// the count of 0 must be looked at first, and the same values then do no harm.
TEST(ParakeetHParams, ZeroPromptsSkipTheOtherPromptKeys) {
    TinyParakeet m;
    // Broken prompt keys that must not be read.
    m.extra_keys = [](GgufFixture & f) {
        f.u32("stt.parakeet.prompt.num_prompts", 0);
        f.u32("stt.parakeet.prompt.hidden", 0);
        f.str("stt.parakeet.prompt.activation", "gelu");
    };
    const Read r = read_model(m);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_FALSE(r.hp.has_prompt);
}

TEST(ParakeetHParams, PromptDictionary) {
    TinyParakeet m;
    m.prompt = true;
    const Read r = read_model(m);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_TRUE(r.hp.has_prompt);
    EXPECT_EQ(r.hp.num_prompts, 3);
    EXPECT_EQ(r.hp.prompt_hidden, 8);
    EXPECT_EQ(r.hp.prompt_locales, (std::vector<std::string>{"en-US", "de-DE", "fr-FR"}));
    EXPECT_EQ(r.hp.prompt_auto_id, 0);

    TinyParakeet no_auto;
    no_auto.prompt = true;
    no_auto.omit_key("stt.parakeet.prompt.auto_id");
    // -1 marks a file without an automatic prompt. It cannot be confused with a real index, since
    // 0 is valid and a stored 0xFFFFFFFF is refused.
    EXPECT_EQ(read_model(no_auto).hp.prompt_auto_id, -1);
}

TEST(ParakeetHParams, VadAndSpeakerKernels) {
    TinyParakeet m;
    m.vad = true;
    m.spk_kernel = true;
    m.bg_spk_kernel = true;
    // A repeated layer 0 is accepted and kept as written: the reader neither removes duplicates
    // nor sorts. Any other entry, such as the 1 in the rejection table, is refused.
    m.extra_keys = [](GgufFixture & f) { f.i32s("stt.parakeet.encoder.spk_kernel_layers", {0, 0}); };
    const Read r = read_model(m);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_TRUE(r.hp.has_vad);
    EXPECT_EQ(r.hp.vad_hidden, 8);
    EXPECT_EQ(r.hp.vad_context_kernel, 3);
    EXPECT_FLOAT_EQ(r.hp.max_segment_seconds, 30.0f);
    EXPECT_TRUE(r.hp.has_spk_kernel);
    EXPECT_EQ(r.hp.spk_kernel_layers, (std::vector<int32_t>{0, 0}));
    EXPECT_TRUE(r.hp.add_bg_spk_kernel);
}

TEST(ParakeetHParams, BufferedStyleWithItsMenus) {
    TinyParakeet m;
    m.att_style = "chunked_limited_with_rc";
    // All three menus are filled, which this style requires; the rejection row with 1/0/1 entries
    // is the counterpart.
    m.chunk_left = {70, 140};
    m.chunk_chunk = {13, 26};
    m.chunk_right = {13, 13};
    const Read r = read_model(m);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_EQ(r.hp.att_context_style, k_att_chunked_limited_with_rc);
    EXPECT_EQ(r.hp.att_chunk_left_choices, (std::vector<int32_t>{70, 140}));
}

// Works on a bare struct without a file. Regular attention halves the Mel count at each of three
// stages, 128 -> 64 -> 32 -> 16, while the chunked style gains one per stage, n / 2 + 1. The
// struct is reused, so each check depends on the style and Mel count set last.
TEST(ParakeetHParams, PreEncoderFrequencySizeFollowsTheStageRule) {
    ParakeetHParams hp;
    hp.num_mels = 128;
    EXPECT_EQ(pre_encode_freq_size(hp), 16);
    hp.att_context_style = k_att_chunked_limited;
    EXPECT_EQ(pre_encode_freq_size(hp), 17);  // 128 -> 65 -> 33 -> 17
    hp.num_mels = 80;
    // 80 -> 41 -> 21 -> 11.
    EXPECT_EQ(pre_encode_freq_size(hp), 11);
    hp.att_context_style = k_att_regular;
    EXPECT_EQ(pre_encode_freq_size(hp), 10);
    // The style is regular again at this point. A size of 0 still gives 1, where plain halving
    // would give 0.
    EXPECT_EQ(pre_encode_stage_size(hp, 0), 1);
}

TEST(ParakeetHParams, FamilyInvariants) {
    vocrit_model model;
    // Start from values that contradict the family, so the test shows that they are overwritten
    // and not merely filled in when unset.
    model.caps.translate = true;
    model.caps.sample_rate = 8000;
    apply_family_invariants(model);
    EXPECT_EQ(model.caps.sample_rate, 16000);
    EXPECT_EQ(model.caps.max_timestamps, 4);
    EXPECT_FALSE(model.caps.translate);
    // Compares the whole mask with 8, so any feature bit other than bit 3 fails the test too.
    EXPECT_EQ(model.features, uint64_t{1} << 3);
}

}  // namespace
}  // namespace vocrit::parakeet
