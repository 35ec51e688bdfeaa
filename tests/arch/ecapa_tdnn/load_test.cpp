// Loading ECAPA-TDNN model files: the hyper-parameter rules and their messages, the label
// table, the tensor catalogue, the refusals of models whose graph or padding cannot work,
// the model's facts and the block-0 im2col weight derived at load.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/ecapa_tdnn/fixture.h"
#include "arch/ecapa_tdnn/helpers.h"
#include "gguf.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vocrit::testing {
namespace {

// One row of the refusal table: `edit` changes a fixture that is otherwise left at its defaults,
// and `message` must then turn up in the error log. The rows all expect the same status, so the
// message is what proves that the intended rule refused the file.
struct Refusal {
    const char * what;
    std::function<void(TinyEcapa &)> edit;
    vocrit_status status;
    std::string message;
};

TEST(EcapaLoad, RefusesBrokenFilesWithTheirMessage) {
    const std::vector<Refusal> cases = {
        {"8 kHz", [](TinyEcapa & m) { m.extra_keys = [](GgufFixture & f) { f.u32("stt.frontend.sample_rate", 8000); }; },
         VOCRIT_ERR_GGUF_LOAD, "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
        {"missing key", [](TinyEcapa & m) { m.omit_key("stt.frontend.n_fft"); }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: required KV \"stt.frontend.n_fft\" missing or wrong type"},
        {"mistyped float", [](TinyEcapa & m) { m.extra_keys = [](GgufFixture & f) { f.u32("stt.ecapa_tdnn.asp_eps", 1); }; },
         VOCRIT_ERR_GGUF_LOAD, "ecapa_tdnn: required KV \"stt.ecapa_tdnn.asp_eps\" missing or wrong type"},
        {"hop 0", [](TinyEcapa & m) { m.hop_length = 0; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: frontend dimensions must be positive (n_fft=400 hop_length=0 win_length=400 num_mels=8)"},
        {"window > fft", [](TinyEcapa & m) { m.win_length = 500; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: frontend win_length (500) > n_fft (400)"},
        {"hann", [](TinyEcapa & m) { m.extra_keys = [](GgufFixture & f) { f.str("stt.frontend.window", "hann_periodic"); }; },
         VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: unsupported front end (window=hann_periodic pad_mode=constant normalize=sentence_mean)"},
        {"4 kernels", [](TinyEcapa & m) { m.kernels = {5, 3, 3, 3}; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: KV \"stt.ecapa_tdnn.kernel_sizes\" has 4 entries, expected 5"},
        {"uint32 kernels",
         [](TinyEcapa & m) {
             // The numbers themselves obey the kernel rules (odd sizes, last one 1), so only the
             // uint32 element type can cause this refusal.
             m.extra_keys = [](GgufFixture & f) { f.u32s("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 1}); };
         },
         VOCRIT_ERR_GGUF_LOAD, "ecapa_tdnn: required KV \"stt.ecapa_tdnn.kernel_sizes\" missing or not an int32 array"},
        {"even kernel", [](TinyEcapa & m) { m.kernels[2] = 4; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
        {"dilation 0", [](TinyEcapa & m) { m.dilations[1] = 0; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: stage 1 needs an odd kernel and positive dilation (k=3 d=0)"},
        {"MFA kernel", [](TinyEcapa & m) { m.kernels[4] = 3; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
        {"channels[3]", [](TinyEcapa & m) { m.channels = {32, 32, 32, 16, 96}; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: channels[3] = 16 differs from channels[0] = 32"},
        {"MFA channels", [](TinyEcapa & m) { m.channels = {32, 32, 32, 32, 64}; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: MFA channels 64 must equal 3 x block channels 32"},
        // 3 × 1431655766 is 2 in 32-bit arithmetic.
        {"MFA channels wrap",
         [](TinyEcapa & m) {
             // The true product is 4294967298, which is 2^32 + 2. The width 1431655766 also leaves
             // 6 when divided by 8, so a wrapped comparison could still end in a refusal, under
             // the res2net message. Only the expected text shows that the product is compared at
             // full width.
             m.extra_keys = [](GgufFixture & f) {
                 f.i32s("stt.ecapa_tdnn.channels", {1431655766, 1431655766, 1431655766, 1431655766, 2});
             };
         },
         VOCRIT_ERR_GGUF_LOAD, "ecapa_tdnn: MFA channels 2 must equal 3 x block channels 1431655766"},
        {"width 36", [](TinyEcapa & m) { m.channels = {36, 36, 36, 36, 108}; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 36)"},
        {"scale 4", [](TinyEcapa & m) { m.extra_keys = [](GgufFixture & f) { f.u32("stt.ecapa_tdnn.res2net_scale", 4); }; },
         VOCRIT_ERR_GGUF_LOAD, "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 32)"},
        {"no SE width", [](TinyEcapa & m) { m.extra_keys = [](GgufFixture & f) { f.u32("stt.ecapa_tdnn.se_channels", 0); }; },
         VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: stt.ecapa_tdnn.se_channels must be at least 1 (got 0)"},
        {"no classifier width",
         [](TinyEcapa & m) { m.extra_keys = [](GgufFixture & f) { f.u32("stt.ecapa_tdnn.classifier_hidden", 0); }; },
         VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: stt.ecapa_tdnn.classifier_hidden must be at least 1 (got 0)"},
        {"NaN top_db",
         [](TinyEcapa & m) {
             // The key is present and is a float, so the type check lets it through. Comparisons
             // with NaN are false, which is why a plain range test could miss it and the rule asks
             // for a finite value.
             m.extra_keys = [](GgufFixture & f) { f.f32("stt.frontend.top_db", std::numeric_limits<float>::quiet_NaN()); };
         },
         VOCRIT_ERR_GGUF_LOAD, "ecapa_tdnn: stt.frontend.top_db must be finite"},
        {"negative eps", [](TinyEcapa & m) { m.asp_eps = -1e-6f; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: norm epsilon \"stt.ecapa_tdnn.asp_eps\" must be finite and not negative (got -1e-06)"},
        // (5 − 1) × 2^30 is 0 in 32-bit arithmetic: the padding would pass every length check.
        {"huge dilation", [](TinyEcapa & m) { m.kernels[3] = 5; m.dilations[3] = 1 << 30; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: stage 3 reflect padding 2147483648 (k=5 d=1073741824) is larger than 268435456"},
        {"graph room", [](TinyEcapa & m) { m.kernels[1] = 99; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: kernel sizes 99, 3, 3 need a graph of 3410 nodes and leaves, more than its 2048"},
        {"FFT beyond the front-end", [](TinyEcapa & m) { m.n_fft = 70000; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: unusable Mel front-end"},
        {"no codes", [](TinyEcapa & m) { m.omit_key("stt.langid.labels.codes"); }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"aliases mistyped",
         [](TinyEcapa & m) { m.extra_keys = [](GgufFixture & f) { f.u32("stt.langid.labels.aliases", 1); }; },
         VOCRIT_ERR_GGUF_LOAD, "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"names short", [](TinyEcapa & m) { m.names = {"English", "German"}; }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: label table: 3 codes vs 2 names"},
        {"no filterbank", [](TinyEcapa & m) { m.omit_tensor("frontend.mel_filterbank"); }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 1608 f32 values)"},
        {"missing res2 weight", [](TinyEcapa & m) { m.omit_tensor("blk.2.res2.6.conv.weight"); }, VOCRIT_ERR_GGUF_LOAD,
         "ecapa_tdnn: missing tensor \"blk.2.res2.6.conv.weight\""},
        {"classifier width",
         [](TinyEcapa & m) { m.set_tensor("cls.out.weight", GGML_TYPE_F32, {32, 4}, std::vector<float>(128, 0.0f)); },
         VOCRIT_ERR_GGUF_LOAD, "ecapa_tdnn: tensor \"cls.out.weight\" shape mismatch"},
        {"Q8_0 block-0 kernel",
         [](TinyEcapa & m) {
             // Q8_0 packs values in blocks of 32, so the first dimension, the mel bands, has to be
             // a multiple of 32 for the tensor to be stored at all. Setting `n_mels` to 32 as well
             // keeps the shape [bands, channels, taps] right and leaves the type as the only
             // mismatch.
             m.n_mels = 32;
             m.set_tensor("blk.0.conv.weight", GGML_TYPE_Q8_0, {32, 32, 5}, std::vector<float>(32 * 32 * 5, 0.5f));
         },
         VOCRIT_ERR_GGUF_LOAD, "ecapa_tdnn: tensor \"blk.0.conv.weight\" type mismatch"},
    };
    // Directory, fixture and log are new for each row, so neither an edit nor a message can carry
    // over from one case to the next.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TinyEcapa m;
        // The edit has to come before `write`, since it only changes the fixture's fields and the
        // overrides that `write` puts into the file.
        c.edit(m);
        const std::string path = m.write(dir.file("m.gguf"));
        LogCapture log;
        vocrit_model * model = nullptr;
        EXPECT_EQ(vocrit_model_load_file(path.c_str(), nullptr, &model), c.status);
        // A refused load must not hand out a model: nothing here would free it.
        EXPECT_EQ(model, nullptr);
        // The search covers the captured error-level messages; if the text is absent, the last
        // error is printed to show which rule answered instead.
        EXPECT_TRUE(log.contains(c.message, VOCRIT_LOG_ERROR)) << (log.errors().empty() ? "" : log.errors().back());
    }
}

// The header and the tensor table stay intact here, so the load gets past the metadata checks and
// fails only when it reads the data of the last tensor.
TEST(EcapaLoad, TruncatedTensorDataIsAShortRead) {
    TempDir dir;
    const std::string path = TinyEcapa().write(dir.file("m.gguf"));
    // Cut inside the last tensor's data (the file may end in alignment padding).
    gguf_init_params gp = {true, nullptr};
    // With `no_alloc` set and no ggml context requested, this reads only the metadata, which is
    // enough to work out the file offset of a tensor.
    gguf_context * g = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(g, nullptr);
    const int64_t id = gguf_find_tensor(g, "cls.out.bias");
    // `gguf_find_tensor` returns -1 for an unknown name, and an offset must not be computed from
    // that.
    ASSERT_GE(id, 0);
    // The tensor's offset counts from the start of the data section, so both offsets are added.
    // The extra 4 bytes leave one of the three floats in the file, which makes the read start
    // properly and then run out.
    const uint64_t cut = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id) + 4;
    gguf_free(g);
    resize_file(path, cut);
    LogCapture log;
    vocrit_model * model = nullptr;
    EXPECT_EQ(vocrit_model_load_file(path.c_str(), nullptr, &model), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    // The 12 bytes are the tensor's full size, three labels of 4 bytes each, and not the 4 bytes
    // that remain.
    EXPECT_TRUE(log.contains("ecapa_tdnn: short read for tensor \"cls.out.bias\" (12 bytes)", VOCRIT_LOG_ERROR))
        << (log.errors().empty() ? "" : log.errors().back());
}

// `dir` is declared before both models, so it is destroyed after them and their files outlast the
// loaded models.
TEST(EcapaLoad, ModelServesLanguageIdentificationOnly) {
    TempDir dir;
    TinyEcapa m;
    // Aliases are optional: with the list emptied and the key left out the load must still
    // succeed, whereas the refusal table shows that a key of the wrong type is an error.
    m.aliases.clear();
    m.omit_key("stt.langid.labels.aliases");
    LoadedModel plain(m.write(dir.file("plain.gguf")));
    ASSERT_EQ(plain.status, VOCRIT_OK);
    EXPECT_EQ(vocrit_model_roles(plain.model), static_cast<uint32_t>(VOCRIT_ROLE_LANGID));
    EXPECT_STREQ(vocrit_model_variant_string(plain.model), "lang-id-voxlingua107-ecapa");
    EXPECT_TRUE(vocrit_model_supports(plain.model, 3));
    // Label indices follow the order of the codes in the file, counted from 0, so the third code
    // has index 2.
    EXPECT_EQ(vocrit_langid_label_index(plain.model, "fr"), 2);
    EXPECT_STREQ(vocrit_langid_label_name(plain.model, 1), "German");
    vocrit_session * recognition = nullptr;
    // The model loads without error but has only the language-identification role, so opening a
    // recognition session is refused by role and there is no session to free.
    EXPECT_EQ(vocrit_session_init(plain.model, nullptr, &recognition), VOCRIT_ERR_ROLE);

    // This fixture keeps its aliases, so the three-letter code "eng" finds the same label as the
    // first code.
    TinyEcapa named;
    named.variant = "lang-id-tiny";
    LoadedModel other(named.write(dir.file("named.gguf")));
    ASSERT_EQ(other.status, VOCRIT_OK);
    EXPECT_STREQ(vocrit_model_variant_string(other.model), "lang-id-tiny");
    EXPECT_EQ(vocrit_langid_label_index(other.model, "eng"), 0);
}

// 60 bands and 5 taps: 300 weights per output channel, rows padded to 320 with zeros.
TEST(EcapaLoad, Block0WeightIsLaidOutAsIm2colRows) {
    // Both storage types are run because the derived tensor must keep the type of the kernel it
    // was built from.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        TempDir dir;
        TinyEcapa m;
        m.n_mels = 60;
        m.kernel_type = type;
        LoadedModel loaded(m.write(dir.file("m.gguf")));
        ASSERT_EQ(loaded.status, VOCRIT_OK);
        const ggml_tensor * t = loaded.ecapa().weights.blk0_conv_weight_im2col;
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(ggml_get_name(t), "blk.0.conv.weight.im2col");
        EXPECT_EQ(t->type, type);
        // These are fatal checks because the buffers below are sized from the two numbers, while
        // the copy takes `ggml_nbytes(t)` bytes. A larger tensor would write past their end.
        ASSERT_EQ(t->ne[0], 320);
        ASSERT_EQ(t->ne[1], 32);
        std::vector<float> got(320 * 32);
        if (type == GGML_TYPE_F32) {
            ggml_backend_tensor_get(t, got.data(), 0, ggml_nbytes(t));
        } else {
            // Half floats are fetched into a buffer of their own and then widened. Every F16 value
            // has an exact float equivalent, so the comparison below can demand equality.
            std::vector<ggml_fp16_t> half(got.size());
            ggml_backend_tensor_get(t, half.data(), 0, ggml_nbytes(t));
            ggml_fp16_to_fp32_row(half.data(), got.data(), static_cast<int64_t>(got.size()));
        }
        // These are the values after storage in the kernel's type, so rounding to F16 is already
        // in them and no tolerance is needed.
        const std::vector<float> w = m.stored_values("blk.0.conv.weight");  // [60, 32, 5]
        // The source runs over bands, then output channels, then taps; a derived row holds all
        // taps of one output channel, with the bands of each tap together. For o=1, j=2, b=3 the
        // target is 320 + 120 + 3 = 443 and the source 3 + 60 + 3840 = 3903.
        for (int o = 0; o < 32; ++o) {
            for (int j = 0; j < 5; ++j) {
                for (int b = 0; b < 60; ++b) {
                    ASSERT_EQ(got[o * 320 + j * 60 + b], w[b + 60 * o + 60 * 32 * j]) << o << " " << j << " " << b;
                }
            }
            // The last 20 entries of a row belong to no tap, so a value other than zero would be a
            // weight that the kernel does not have.
            for (int k = 300; k < 320; ++k) {
                ASSERT_EQ(got[o * 320 + k], 0.0f);
            }
        }
    }
}

}  // namespace
}  // namespace vocrit::testing
