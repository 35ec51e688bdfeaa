// canary model loading: the key rules, the token tables, the tensor catalogue, the load-time
// fusions and the capability record, on tiny files written at test time; and the shared
// geometry helpers of the encoder-decoder bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/canary/fixture.h"
#include "nn/conformer/bn_fuse.h"
#include "nn/enc_dec/kv_cache.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::canary {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyEncDec;

// Writes the tiny model file and loads it in the constructor, so a test sets every field of the
// TinyEncDec before building this. The destructor body frees the model before the members are
// destroyed, so the temporary directory goes away only after the model does.
struct Loaded {
    explicit Loaded(const TinyEncDec & t) {
        path = t.write(dir.file("m.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        // Pinned to the CPU so the results don't depend on the accelerators of the machine, and
        // because the promotion of half-precision weights is tested for this backend.
        lp.backend = VOCRIT_BACKEND_CPU;
        status = vocrit_model_load_file(path.c_str(), &lp, &model);
    }
    ~Loaded() { vocrit_model_free(model); }
    // An unchecked downcast of whatever the load returned. It is valid only after a successful
    // load, which is why the tests assert VOCRIT_OK before they call it.
    const CanaryModel & m() const { return *static_cast<const CanaryModel *>(model); }
    TempDir dir;
    std::string path;
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
};

// One table entry: an edit that turns the default fixture into the case under test, and the
// outcome the load must have.
struct Row {
    const char * what;
    std::function<void(TinyEncDec &)> edit;
    vocrit_status status;
    // Matched as a substring, so a row can quote just the stable part of a line. When empty, only
    // the status is compared.
    const char * message;  // part of an error line, or empty
};

// Every row starts from a fresh, loadable fixture and changes one aspect of it, so a failure
// points at a single rule. The last three rows are variations that must still load: they mark
// where the rules stop, and a check made too strict shows up there.
TEST(CanaryLoad, RejectsOneBrokenKeyOrTensorPerRow) {
    // The lambdas hold this string by reference, and the nested extra_keys lambdas use it later
    // still, when the file is built. It therefore has to outlive the rows and every load in the
    // loop.
    const std::string a = "stt.canary.";
    const std::vector<Row> rows = {
        {"missing required key", [&](TinyEncDec & t) { t.omitted_keys.insert(a + "encoder.d_ff"); },
         VOCRIT_ERR_GGUF_LOAD, "required KV \"stt.canary.encoder.d_ff\" missing or wrong type"},
        {"zero encoder layers", [](TinyEncDec & t) { t.enc_layers = 0; }, VOCRIT_ERR_GGUF_LOAD,
         "canary: encoder hparams must be positive"},
        {"heads do not divide d_model", [](TinyEncDec & t) { t.enc_heads = 3; }, VOCRIT_ERR_GGUF_LOAD,
         "canary: encoder d_model (16) not divisible by n_heads (3)"},
        {"zero decoder context",
         [&](TinyEncDec & t) { t.extra_keys = [&](GgufFixture & f) { f.u32(a + "decoder.max_position", 0); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: decoder hparams must be positive"},
        {"decoder heads", [](TinyEncDec & t) { t.dec_heads = 5; }, VOCRIT_ERR_GGUF_LOAD,
         "canary: decoder d_model (16) not divisible by n_heads (5)"},
        {"activation", [](TinyEncDec & t) { t.activation = "gelu"; }, VOCRIT_ERR_GGUF_LOAD,
         "canary: unsupported decoder activation \"gelu\""},
        {"zero hop",
         [](TinyEncDec & t) { t.extra_keys = [](GgufFixture & f) { f.u32("stt.frontend.hop_length", 0); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: frontend dimensions must be positive"},
        {"window wider than the FFT",
         [](TinyEncDec & t) { t.extra_keys = [](GgufFixture & f) { f.u32("stt.frontend.win_length", 1024); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: frontend win_length (1024) > n_fft (512)"},
        {"band", [](TinyEncDec & t) { t.extra_keys = [](GgufFixture & f) { f.f32("stt.frontend.f_min", 9000.0f); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: frontend mel band invalid"},
        {"front-end type",
         [](TinyEncDec & t) { t.extra_keys = [](GgufFixture & f) { f.str("stt.frontend.type", "fbank"); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"window",
         [](TinyEncDec & t) { t.extra_keys = [](GgufFixture & f) { f.str("stt.frontend.window", "hamming"); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"normalize",
         [](TinyEncDec & t) { t.extra_keys = [](GgufFixture & f) { f.str("stt.frontend.normalize", "none"); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: unsupported frontend normalize \"none\""},
        {"n_fft",
         [](TinyEncDec & t) {
             // Both keys move together: with a window of 400 the rule that win_length may not
             // exceed n_fft still holds, so the power-of-two rule is the one that has to answer.
             // 400 lies between 256 and 512.
             t.extra_keys = [](GgufFixture & f) {
                 f.u32("stt.frontend.n_fft", 400);
                 f.u32("stt.frontend.win_length", 400);
             };
         },
         VOCRIT_ERR_GGUF_LOAD, "canary: frontend n_fft (400) must be a power of 2"},
        {"pad mode",
         [](TinyEncDec & t) { t.extra_keys = [](GgufFixture & f) { f.str("stt.frontend.pad_mode", "edge"); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: unsupported frontend pad_mode \"edge\""},
        {"prompt format", [](TinyEncDec & t) { t.prompt_format = "whisper"; }, VOCRIT_ERR_GGUF_LOAD,
         "canary: unsupported prompt_format \"whisper\""},
        {"pad id absent", [&](TinyEncDec & t) { t.omitted_keys.insert(a + "special.pad_id"); }, VOCRIT_ERR_GGUF_LOAD,
         "canary: required special-token KV missing: stt.canary.special.pad_id"},
        {"optional special mistyped",
         [&](TinyEncDec & t) { t.extra_keys = [&](GgufFixture & f) { f.str(a + "special.pnc_id", "x"); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
        {"language id mistyped",
         [&](TinyEncDec & t) { t.extra_keys = [&](GgufFixture & f) { f.str(a + "special.lang.de_id", "x"); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: stt.canary.special.lang.de_id wrong type"},
        {"pairs mistyped",
         [](TinyEncDec & t) { t.extra_keys = [](GgufFixture & f) { f.u32("stt.translation.pairs", 1); }; },
         VOCRIT_ERR_GGUF_LOAD, ""},  // the core's language reader refuses it first
        {"vocabulary size differs",
         [&](TinyEncDec & t) { t.extra_keys = [&](GgufFixture & f) { f.u32(a + "decoder.vocab_size", 22); }; },
         VOCRIT_ERR_GGUF_LOAD, "canary: tokenizer vocab (21) != stt.canary.decoder.vocab_size (22)"},
        {"prompt id beyond the vocabulary",
         [&](TinyEncDec & t) { t.extra_keys = [&](GgufFixture & f) { f.u32(a + "special.pnc_id", 21); }; },
         VOCRIT_ERR_GGUF_LOAD, "lies outside the vocabulary"},
        {"widths differ without projection", [](TinyEncDec & t) { t.dec_d = 8; }, VOCRIT_ERR_GGUF_LOAD,
         "canary: encoder d_model (16) != decoder d_model (8) and no enc.proj"},
        {"missing block tensor", [](TinyEncDec & t) { t.omitted_tensors.insert("enc.blocks.0.conv.bn.running_var"); },
         VOCRIT_ERR_GGUF_LOAD, "enc.blocks.0.conv.bn.running_var"},
        {"missing projection bias",
         [](TinyEncDec & t) {
             // The default widths are both 16, so no projection would be needed. Writing one
             // anyway and leaving out its bias shows that a projection has to be complete once it
             // is present.
             t.proj = true;
             t.omitted_tensors.insert("enc.proj.bias");
         },
         VOCRIT_ERR_GGUF_LOAD, "enc.proj.bias"},
        {"missing embedding", [](TinyEncDec & t) { t.omitted_tensors.insert("dec.embed.token.weight"); },
         VOCRIT_ERR_GGUF_LOAD, "canary: missing tensor \"dec.embed.token.weight\""},
        {"negative running variance",
         [](TinyEncDec & t) { t.values["enc.blocks.0.conv.bn.running_var"] = std::vector<float>(16, -1.0f); },
         VOCRIT_ERR_GGUF_LOAD, "is not a variance"},
        {"eos from endoftext", [](TinyEncDec & t) { t.omitted_keys.insert("tokenizer.ggml.eos_token_id"); }, VOCRIT_OK,
         ""},
        {"constant padding",
         [](TinyEncDec & t) { t.extra_keys = [](GgufFixture & f) { f.str("stt.frontend.pad_mode", "constant"); }; },
         VOCRIT_OK, ""},
        {"no positional limit", [](TinyEncDec & t) { t.pos_max = 0; }, VOCRIT_OK, ""},
    };
    for (const Row & r : rows) {
        // Built anew for each row, so omitted keys and overrides from one row can't leak into the
        // next.
        TinyEncDec t;
        r.edit(t);
        // Must exist before Loaded, because the load and its error lines happen inside that
        // constructor.
        LogCapture log;
        Loaded l(t);
        EXPECT_EQ(l.status, r.status) << r.what;
        if (r.message[0] != '\0') {
            // Asks for error level, so the same text logged as a warning would not pass. The
            // failure text prints the first captured error, with a guard because front() on an
            // empty list is undefined.
            EXPECT_TRUE(log.contains(r.message, VOCRIT_LOG_ERROR))
                << r.what << ": " << (log.errors().empty() ? "" : log.errors().front());
        }
    }
}

// The embedding is added by hand here, because the cases need a row count and element type that
// differ from what the fixture writes.
TEST(CanaryLoad, EmbeddingShapeAndTypeAreChecked) {
    struct Case {
        int dec_d;
        ggml_type type;
        // The second ggml dimension, one row per vocabulary entry. The fixture's tokenizer has 21,
        // so 22 is one row too many, and the message prints the width first: [16,22].
        int64_t rows;
        vocrit_status status;
        const char * message;
    };
    // The Q8_0 case uses width 32 because that type packs 32 values to a block and a row must be a
    // whole number of blocks; 16 would not fit.
    const Case cases[] = {
        {16, GGML_TYPE_F32, 22, VOCRIT_ERR_GGUF_LOAD, "canary: dec.embed.token.weight shape [16,22] expected [16,21]"},
        {32, GGML_TYPE_Q8_0, 21, VOCRIT_OK, ""},  // any matrix type, quantised included
        {16, GGML_TYPE_I32, 21, VOCRIT_ERR_GGUF_LOAD, "is not a matrix type"},
    };
    for (const Case & c : cases) {
        TinyEncDec t;
        t.dec_d = c.dec_d;
        // Width 32 differs from the encoder's 16, and unequal widths are refused without a
        // projection. The projection is added just for that case, so that the embedding stays the
        // only thing under test.
        t.proj = c.dec_d != t.enc_d;
        // Leaves the name free for the hand-made tensor below. This has to come before fixture(),
        // which builds the contents from the current settings.
        t.omitted_tensors.insert("dec.embed.token.weight");
        GgufFixture f = t.fixture();
        f.tensor("dec.embed.token.weight", c.type, {c.dec_d, c.rows});
        TempDir dir;
        const std::string path = f.write(dir.file("m.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        vocrit_model * model = nullptr;
        LogCapture log;
        EXPECT_EQ(vocrit_model_load_file(path.c_str(), &lp, &model), c.status) << c.message;
        if (c.message[0] != '\0') EXPECT_TRUE(log.contains(c.message)) << c.message;
        vocrit_model_free(model);
    }
}

// Checks what a successful load derives from the keys, then loads two more models to show the two
// conditions of the prefix feature bit: the canary2 prompt format and intact language slices.
TEST(CanaryLoad, TablesCapabilitiesAndLimits) {
    TinyEncDec t;
    t.prompt_format = "canary2";
    t.extra_keys = [](GgufFixture & f) { f.strs("stt.translation.pairs", {"en>de"}); };
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const CanaryModel & m = l.m();
    const CanaryHParams & hp = m.hparams;
    // "en" and "de" are listed by both the slices and the languages: once each.
    EXPECT_EQ(hp.lang_token_codes, (std::vector<std::string>{"en", "de"}));
    // Runs parallel to the codes: index 0 pairs "en" with 12 and index 1 pairs "de" with 13. The
    // lookups below depend on both lists keeping the same order and length.
    EXPECT_EQ(hp.lang_token_ids, (std::vector<int32_t>{12, 13}));
    EXPECT_EQ(find_language_id(hp, "de"), 13);
    // -1 is the answer for an unknown code and for a null pointer alike, so a caller needs one
    // test for both.
    EXPECT_EQ(find_language_id(hp, "fr"), -1);
    EXPECT_EQ(find_language_id(hp, nullptr), -1);
    // Pairs have a direction: "en>de" permits English to German and says nothing about the
    // reverse.
    EXPECT_TRUE(translation_pair_allowed(hp, "en", "de"));
    EXPECT_FALSE(translation_pair_allowed(hp, "de", "en"));
    EXPECT_FALSE(translation_pair_allowed(hp, "", "de"));
    EXPECT_EQ(hp.eos_id, TinyEncDec::k_eos);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.max_timestamps, 0);
    // Compared with the whole mask, because a test for non-zero would pass with just one of the
    // two bits set.
    EXPECT_EQ(m.features & 0x18, 0x18u);
    EXPECT_NE(m.features & (uint64_t{1} << 10), 0u);  // canary2 with slices takes a prefix
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    EXPECT_TRUE(m.has_token_ctx);
    EXPECT_EQ(m.max_ctx, 64);
    EXPECT_EQ(m.output_reserve, 512);
    EXPECT_DOUBLE_EQ(m.ms_per_token, 80.0);
    // Key and value, times the decoder width of 16, times one layer.
    EXPECT_EQ(m.kv_elems_per_token, 2 * 16 * 1);
    // Every block got its fused batch norm; the F32 pointwise weights stay as they are.
    for (const conformer::FastBlockSlots & b : m.weights.blocks) {
        ASSERT_NE(b.bn_scale, nullptr);
        ASSERT_NE(b.bn_shift, nullptr);
    }
    EXPECT_EQ(m.pw_f32_ctx, nullptr);

    TinyEncDec mismatched;  // slice lists of unequal length are dropped, and with them the prefix bit
    mismatched.prompt_format = "canary2";
    // One size against two language codes. The load still succeeds, since an inconsistent slice
    // table costs the model a feature and not its usability.
    mismatched.extra_keys = [](GgufFixture & f) { f.i32s("stt.canary.tokenizer.lang_sizes", {6}); };
    Loaded l2(mismatched);
    ASSERT_EQ(l2.status, VOCRIT_OK);
    EXPECT_TRUE(l2.m().hparams.lang_codes.empty());
    EXPECT_EQ(l2.m().features & (uint64_t{1} << 10), 0u);

    TinyEncDec plain;  // "canary" layout: no prefix
    Loaded l3(plain);
    ASSERT_EQ(l3.status, VOCRIT_OK);
    EXPECT_EQ(l3.m().features & (uint64_t{1} << 10), 0u);
}

// The counterpart of the F32 case above, where pw_f32_ctx stays null. Here the F16 weights need
// F32 copies, and the block slots must refer to those copies. Two layers make sure that the
// promotion goes beyond the first block.
TEST(CanaryLoad, HalfPrecisionPointwiseWeightsArePromotedOnTheCpu) {
    TinyEncDec t;
    t.conv_type = GGML_TYPE_F16;
    t.enc_layers = 2;
    LogCapture log;
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    ASSERT_NE(l.m().pw_f32_ctx, nullptr);
    for (const conformer::FastBlockSlots & b : l.m().weights.blocks) {
        EXPECT_EQ(b.conv_pw1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.conv_pw2_w->type, GGML_TYPE_F32);
    }
}

// Batch norm with fixed statistics is linear in x, so it folds into scale = g / sqrt(var + eps)
// and shift = b - mean * scale. With g = 2, b = 1, mean = 3, var = 4 and eps ignored, the scale is
// 1 and the shift -2; x = 5 gives 3 by either route.
TEST(CanaryLoad, FusedBatchNormMatchesTheExplicitFormula) {
    TinyEncDec t;
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const conformer::FastBlockSlots & b = l.m().weights.blocks[0];
    // Reads through the backend call instead of the data pointer, so it doesn't assume where the
    // tensor lives. The byte count is taken from float, so it suits F32 tensors only.
    const auto get = [](const ggml_tensor * x) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(x)));
        ggml_backend_tensor_get(x, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    const auto g = get(b.bn_w), be = get(b.bn_b), mu = get(b.bn_mean), var = get(b.bn_var);
    const auto sc = get(b.bn_scale), sh = get(b.bn_shift);
    // x changes with the channel, starting at -1 and rising by 0.37, so values swapped between
    // channels are less likely to cancel out.
    for (size_t c = 0; c < g.size(); ++c) {
        // Applying the fused pair to a value equals normalising it explicitly.
        const float x = 0.37f * static_cast<float>(c) - 1.0f;
        // The 1e-5 has to equal the epsilon used by the fusion. It sits inside the root, added to
        // the variance, and matters most for channels whose variance is small.
        const float expl = (x - mu[c]) / std::sqrt(var[c] + 1e-5f) * g[c] + be[c];
        EXPECT_NEAR(x * sc[c] + sh[c], expl, 1e-5f) << c;
    }
}

TEST(EncDecGeometry, EncoderLengthAndPositionTable) {
    struct Case {
        int n, f, want;
    };
    // With factor 8 a partial group counts as a frame, so 9 gives 2. Don't read that as rounding
    // up for every factor: 100 with factor 3 gives 33, not 34. A zero factor or a negative length
    // yields 0 instead of dividing.
    for (const Case c : {Case{0, 8, 0}, Case{1, 8, 1}, Case{8, 8, 1}, Case{9, 8, 2}, Case{100, 3, 33},
                         Case{100, 1, 100}, Case{5, 0, 0}, Case{-3, 8, 0}}) {
        EXPECT_EQ(enc_dec::predict_t_enc(c.n, c.f), c.want) << c.n << " / " << c.f;
    }
    // 5000 encoder frames times 8 times a hop of 160 is 6,400,000 samples, which at 16000 per
    // second last 400 seconds. A frame limit of 0 gives 0.
    EXPECT_EQ(enc_dec::max_audio_ms(5000, 8, 160, 16000), 400000u);
    EXPECT_EQ(enc_dec::max_audio_ms(0, 8, 160, 16000), 0u);

    std::vector<float> table, inv;
    // Five rows of width 4, stored row by row, with sine and cosine alternating along a row. Each
    // pair of columns shares one inverse frequency, hence two of them: 1 and 10000^(-2/4) = 0.01.
    enc_dec::fill_rel_pos_table(5, 4, table, inv);  // T = 3: positions 2 .. -2
    ASSERT_EQ(table.size(), 20u);
    ASSERT_EQ(inv.size(), 2u);
    EXPECT_FLOAT_EQ(inv[0], 1.0f);
    EXPECT_NEAR(inv[1], 0.01f, 1e-6f);
    EXPECT_NEAR(table[0], std::sin(2.0f), 1e-6f);
    EXPECT_NEAR(table[1], std::cos(2.0f), 1e-6f);
    EXPECT_NEAR(table[2 * 4 + 0], 0.0f, 1e-7f);  // the middle row is position 0
    EXPECT_NEAR(table[2 * 4 + 1], 1.0f, 1e-7f);
    // Row 4 is position -2 and column 2 is the sine of the second frequency, so the argument is -2
    // * 0.01. The negative sign shows that the positions descend through zero.
    EXPECT_NEAR(table[4 * 4 + 2], std::sin(-0.02f), 1e-6f);
    // The vectors are reused on purpose or not, but the effect counts: element 2 held sin(0.02)
    // from the call above, so the expected 0 also requires that old contents are overwritten.
    enc_dec::fill_rel_pos_table(1, 3, table, inv);  // odd width: last value stays 0
    EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f}));
}

// Calls the fusion directly, without a model file, to check that a refusal returns an error and
// leaves the caller's output pointers null.
TEST(EncDecGeometry, BatchNormFusionRefusesABadVarianceAndBadShapes) {
    // Statistics in a CPU buffer.
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    // The last field is no_alloc: the context holds tensor descriptions only. Their data exists
    // once the backend buffer is allocated, so the values can't be set before that.
    ggml_init_params ip = {8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * t[4];
    for (auto & x : t) x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    // Channel 0 is valid and channel 1 is not, so the index in the message must be 1. NaN is the
    // harder case, since a plain "less than zero" comparison is false for it.
    const float g[] = {1.0f, 2.0f}, b[] = {0.5f, 0.0f}, mu[] = {0.0f, 1.0f}, var[] = {1.0f, NAN};
    ggml_backend_tensor_set(t[0], g, 0, sizeof(g));
    ggml_backend_tensor_set(t[1], b, 0, sizeof(b));
    ggml_backend_tensor_set(t[2], mu, 0, sizeof(mu));
    ggml_backend_tensor_set(t[3], var, 0, sizeof(var));
    ggml_tensor * scale = nullptr;
    ggml_tensor * shift = nullptr;
    // Four input tensors, then the addresses of the two pointers that the fusion fills in on
    // success.
    std::vector<conformer::BatchNormSlot> slots = {{t[0], t[1], t[2], t[3], &scale, &shift}};
    ggml_context * out_ctx = nullptr;
    ggml_backend_buffer_t out_buf = nullptr;
    LogCapture log;
    EXPECT_EQ(conformer::fuse_batch_norm_slots(cpu, slots, 2, "test", &out_ctx, &out_buf), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("running_var[1]"));
    EXPECT_EQ(out_ctx, nullptr);
    EXPECT_EQ(scale, nullptr);
    // Three channels are requested while every tensor has two elements, so the shapes disagree
    // with the width.
    EXPECT_EQ(conformer::fuse_batch_norm_slots(cpu, slots, 3, "test", &out_ctx, &out_buf), VOCRIT_ERR_GGUF_LOAD);
    // Released in reverse order of creation: the buffer, then the context describing its tensors,
    // then the backend that allocated it.
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

}  // namespace
}  // namespace vocrit::canary
