// The moonshine_streaming hyper-parameters and catalogue: the length rule, the audio limit,
// and the files the reader refuses with their messages.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/hparams.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "core/model/loader.h"
#include "arch/moonshine_streaming/weights.h"
#include "gguf.h"
#include "support/files.h"
#include "support/gguf_fixture.h"
#include "support/log_capture.h"

namespace vocrit::moonshine_streaming {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;

// A tiny file: d 8 (2 heads of 4), D 8, frame_len 16, P 12, two encoder layers.
struct Tiny {
    // These sizes feed both the keys and the tensor shapes, so changing one keeps the file
    // consistent. Head counts, the encoder head width of 4 and the feed-forward widths are fixed
    // in write(), so d has to stay at least 2 * 4 = 8 for the reader to accept the file.
    int d = 8, D = 8, P = 12, V = 6, frame_len = 16;
    // A left and right pair per encoder layer: layer 0 has left 3 and right 0, layer 1 has left 2
    // and right 1. The length must be twice the layer count.
    std::vector<uint32_t> windows = {3, 0, 2, 1};
    // The flag and its tensor are switched separately, so a test can write a tensor nobody asks
    // for, or a flag whose tensor is absent.
    bool proj = false;
    bool lm_head = true;
    bool proj_tensor = true;
    // Called after the standard keys are set and before the tensors are added, so it can replace a
    // key or add an optional one.
    std::function<void(GgufFixture &)> extra;

    std::string write(const std::string & path) const {
        GgufFixture f;
        const std::string k = "stt.moonshine_streaming.";
        f.str("general.architecture", "moonshine_streaming");
        f.u32(k + "encoder.n_layers", 2).u32(k + "encoder.d_model", d).u32(k + "encoder.n_heads", 2);
        f.u32(k + "encoder.head_dim", 4).u32(k + "encoder.ffn_dim", 12).str(k + "encoder.activation", "gelu");
        f.f32(k + "encoder.frame_ms", 1.0f).u32(k + "encoder.frame_len", frame_len);
        f.u32s(k + "encoder.sliding_windows", windows);
        f.u32(k + "decoder.n_layers", 1).u32(k + "decoder.d_model", D).u32(k + "decoder.n_heads", 2);
        // The head width follows D, so two heads fill the decoder width exactly: D = 4 gives two
        // heads of 2.
        f.u32(k + "decoder.head_dim", D / 2).u32(k + "decoder.ffn_dim", 6).str(k + "decoder.activation", "silu");
        f.u32(k + "decoder.vocab_size", V).u32(k + "decoder.max_position_embeddings", P);
        f.u32(k + "bos_token_id", 1).u32(k + "eos_token_id", 2).u32(k + "pad_token_id", 0);
        f.u32(k + "decoder_start_token_id", 1).boolean(k + "adapter_has_proj", proj);
        f.str("stt.frontend.type", "raw").u32("stt.frontend.sample_rate", 16000);
        f.str("tokenizer.ggml.model", "unigram");
        std::vector<std::string> pieces;
        std::vector<float> scores;
        // One piece and one score per id, so the tokenizer lists have the same length as the
        // vocabulary size in the keys and the rows of the embedding below.
        for (int i = 0; i < V; ++i) {
            pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
            scores.push_back(-static_cast<float>(i));
        }
        f.strs("tokenizer.ggml.tokens", pieces).f32s("tokenizer.ggml.scores", scores);
        if (extra) extra(f);
        // Shapes are given in ggml order, fastest-varying dimension first: a linear weight is
        // {inputs, outputs}, and a convolution is {kernel, input channels, output channels}.
        auto t = [&](const std::string & n, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
            f.tensor(n, type, ne);
        };
        t("enc.embedder.comp.log_k", {1});
        t("enc.embedder.linear.weight", {frame_len, d});
        // The first convolution widens d to 2 * d and the second narrows it back, so with d = 8
        // the channels go 8, 16, 8.
        t("enc.embedder.conv1.weight", {5, d, 2 * d}, GGML_TYPE_F16);
        t("enc.embedder.conv1.bias", {2 * d});
        t("enc.embedder.conv2.weight", {5, 2 * d, d});
        t("enc.embedder.conv2.bias", {d});
        t("enc.final_norm.weight", {d});
        for (int i = 0; i < 2; ++i) {
            const std::string p = "enc.blocks." + std::to_string(i) + ".";
            t(p + "norm_attn.weight", {d});
            // The 8 is 2 heads of 4, the projected attention width. It equals d only by the
            // default sizes, which is why the output weight is written as {8, d}.
            for (const char * n : {"q", "k", "v"}) t(p + "attn." + n + ".weight", {d, 8});
            t(p + "attn.out.weight", {8, d});
            t(p + "norm_ffn.weight", {d});
            t(p + "ffn.fc1.weight", {d, 12});
            t(p + "ffn.fc1.bias", {12});
            t(p + "ffn.fc2.weight", {12, d});
            t(p + "ffn.fc2.bias", {d});
        }
        // One row per position, as wide as the encoder. The width changes to D only in the
        // projection.
        t("adapter.pos_emb.weight", {d, P});
        if (proj_tensor) t("adapter.proj.weight", {d, D});  // read only with the flag
        t("dec.token_embd.weight", {D, V});
        t("dec.final_norm.weight", {D});
        if (lm_head) t("dec.lm_head.weight", {D, V});
        const std::string p = "dec.blocks.0.";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) t(p + n + ".weight", {D});
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "out"}) t(p + a + n + ".weight", {D, D});
        // fc1 gives 12 values while fc2 takes 6, the decoder's ffn_dim: the first layer is twice
        // as wide as the second one's input, unlike the encoder, where both use 12.
        t(p + "ffn.fc1.weight", {D, 12});
        t(p + "ffn.fc1.bias", {12});
        t(p + "ffn.fc2.weight", {6, D});
        t(p + "ffn.fc2.bias", {D});
        return f.write(path);
    }
};

// The tensors of a read catalogue live in the file's ggml context, which must outlive them.
using TensorContext = std::unique_ptr<ggml_context, void (*)(ggml_context *)>;

// Reads the keys and the catalogue of a written file; `tensors` keeps the catalogue's context.
vocrit_status read(const Tiny & m, const std::string & path, MoonshineStreamingHParams & hp,
                   MoonshineStreamingWeights & w, TensorContext & tensors) {
    m.write(path);
    ggml_context * ctx = nullptr;
    gguf_init_params gp = {};
    // Only the tensor descriptions are created, without their data. Names, types and shapes are
    // enough for the checks here.
    gp.no_alloc = true;
    gp.ctx = &ctx;
    gguf_context * g = gguf_init_from_file(path.c_str(), gp);
    if (g == nullptr) return VOCRIT_ERR_FILE_NOT_FOUND;
    vocrit_status st = read_moonshine_streaming_hparams(g, hp);
    // The catalogue is built from the values in hp, so the keys have to be read first. If they are
    // refused, this step is skipped and w keeps what it held before.
    if (st == VOCRIT_OK) st = build_moonshine_streaming_weights(ctx, hp, w);
    // This releases the key-value side only. The ggml context is a separate object and goes to the
    // caller, also when a step above failed.
    gguf_free(g);
    // Resetting frees the context of an earlier read into the same holder. It comes last, after w
    // has been filled with pointers into the new context.
    tensors.reset(ctx);
    return st;
}

TEST(MoonshineStreamingHParams, EncoderLengthAndAudioLimit) {
    MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    // Incomplete raw frames are dropped, then the count is halved twice, rounding up. 159 samples
    // hold one whole frame of 80 and give 1; 400 hold 5, then 3, then 2; 720 hold 9, then 5, then
    // 3.
    const struct {
        int n, t_enc;
    } cases[] = {{0, 0}, {79, 0}, {80, 1}, {159, 1}, {320, 1}, {400, 2}, {640, 2}, {720, 3}, {16000, 50}};
    for (const auto & c : cases) EXPECT_EQ(encoder_t_enc(hp, c.n), c.t_enc) << c.n;
    // A zero frame length must give zero frames instead of a division by zero.
    hp.frame_len = 0;
    EXPECT_EQ(encoder_t_enc(hp, 16000), 0);

    // P encoder frames of 4 × 80 samples are P × 20 ms, below P × 250 ms.
    hp.frame_len = 80;
    hp.max_position_embeddings = 194;
    EXPECT_EQ(moonshine_streaming_max_audio_ms(hp), 194 * 20);
    hp.frame_len = 4000;  // 1 s per encoder frame: the token rule is the smaller
    EXPECT_EQ(moonshine_streaming_max_audio_ms(hp), 194 * 250);
    // With no positions there is no room for any audio, so both rules give 0.
    hp.max_position_embeddings = 0;
    EXPECT_EQ(moonshine_streaming_max_audio_ms(hp), 0);
}

TEST(MoonshineStreamingHParams, TinyFileReadsWithDefaultsAndClampedWindows) {
    TempDir dir;
    Tiny m;
    m.windows = {3, 0, 40, 1};  // 40 > P
    // Replaces the unsigned list written from `windows` under the same key, so the reader meets
    // signed integers.
    m.extra = [](GgufFixture & f) {
        f.i32s("stt.moonshine_streaming.encoder.sliding_windows", {3, 0, 40, 1});  // i32 reads like u32
    };
    MoonshineStreamingHParams hp;
    MoonshineStreamingWeights w;
    TensorContext tensors(nullptr, ggml_free);
    ASSERT_EQ(read(m, dir.file("m.gguf"), hp, w, tensors), VOCRIT_OK);
    EXPECT_EQ(hp.window_left(0), 3);
    // The left window of layer 1 is cut from 40 to the 12 positions of the table. The values
    // already within range, such as 3 and 1, stay as they are.
    EXPECT_EQ(hp.window_left(1), 12);
    EXPECT_EQ(hp.window_right(1), 1);
    // The written file has no key for the rotary factor, the epsilon, the hidden size or the
    // streaming capability, so these four lines check what the reader fills in.
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    EXPECT_EQ(hp.encoder_hidden_size, 8);
    EXPECT_TRUE(hp.cap_streaming);
    EXPECT_EQ(w.adapter_proj, nullptr);  // present in the file, not asked for
    EXPECT_NE(w.lm_head, nullptr);
    EXPECT_EQ(w.enc_blocks.size(), 2u);

    // With the projection, the decoder may be narrower than the encoder.
    Tiny narrow;
    // hp, w and tensors are reused from the first read, so the second one has to replace the null
    // adapter_proj left there.
    narrow.proj = true;
    narrow.D = 4;
    ASSERT_EQ(read(narrow, dir.file("n.gguf"), hp, w, tensors), VOCRIT_OK);
    ASSERT_NE(w.adapter_proj, nullptr);
    // ne[1] is the output side of the projection, here the decoder width D = 4.
    EXPECT_EQ(w.adapter_proj->ne[1], 4);
}

TEST(MoonshineStreamingHParams, RefusedFilesGiveStatusFourWithTheirMessage) {
    // The edits below hold this string by reference and are called later, while the file is being
    // written, so it has to live as long as the table.
    const std::string k = "stt.moonshine_streaming.";
    // Messages are matched as substrings, so some entries give only the telling part. Limits are
    // tested at their edge: 257 against 256, and end token 6 with a vocabulary of 6, whose last id
    // is 5. In the first case 2 heads of 5 need 10, more than the 8 available. The last two cases
    // concern missing tensors, the others key values.
    const struct {
        const char * name;
        std::function<void(Tiny &)> edit;
        const char * message;
    } cases[] = {
        {"encoder narrower than its heads", [&](Tiny & m) { m.extra = [&](GgufFixture & f) { f.u32(k + "encoder.head_dim", 5); }; },
         "moonshine_streaming: encoder d_model (8) < n_heads (2) * head_dim (5)"},
        {"head padding multiple too wide",
         [&](Tiny & m) { m.extra = [&](GgufFixture & f) { f.u32(k + "pad_head_dim_to_multiple_of", 257); }; },
         "moonshine_streaming: stt.moonshine_streaming.pad_head_dim_to_multiple_of (257) is above 256"},
        {"tied head", [&](Tiny & m) { m.extra = [&](GgufFixture & f) { f.boolean(k + "decoder.tie_word_embeddings", true); }; },
         "tie_word_embeddings=true is not supported"},
        {"window list", [](Tiny & m) { m.windows = {3, 0}; },
         "moonshine_streaming: encoder.sliding_windows length 2 != 2 * n_layers (2)"},
        {"empty window list", [](Tiny & m) { m.windows = {}; }, "encoder.sliding_windows length 0"},
        {"left window 0", [](Tiny & m) { m.windows = {3, 0, 0, 1}; }, "needs a left window of at least 1"},
        {"widths without projection", [](Tiny & m) { m.D = 4; }, "needs adapter_has_proj"},
        {"eos past vocabulary", [&](Tiny & m) { m.extra = [&](GgufFixture & f) { f.u32(k + "eos_token_id", 6); }; },
         "must be below vocab_size (6)"},
        {"frame_len 0", [](Tiny & m) { m.frame_len = 0; }, "moonshine_streaming: invalid encoder frame_len=0"},
        {"hidden size", [&](Tiny & m) { m.extra = [&](GgufFixture & f) { f.u32(k + "encoder_hidden_size", 4); }; },
         "encoder_hidden_size (4) disagrees with encoder.d_model (8)"},
        {"kv heads as f32", [&](Tiny & m) { m.extra = [&](GgufFixture & f) { f.f32(k + "encoder.n_kv_heads", 2); }; },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
        {"no output head", [](Tiny & m) { m.lm_head = false; }, "dec.lm_head.weight"},
        {"projection flag without its tensor", [](Tiny & m) { m.proj = true; m.proj_tensor = false; },
         "adapter.proj.weight"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Tiny m;
        c.edit(m);
        // A new capture, file and set of values for each case, so a message or value from an
        // earlier case cannot make this one pass.
        LogCapture log;
        MoonshineStreamingHParams hp;
        MoonshineStreamingWeights w;
        TensorContext tensors(nullptr, ggml_free);
        // This status also tells a refused file from one that could not be opened, for which
        // read() returns VOCRIT_ERR_FILE_NOT_FOUND.
        EXPECT_EQ(read(m, dir.file("m.gguf"), hp, w, tensors), VOCRIT_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(c.message, VOCRIT_LOG_ERROR)) << (log.errors().empty() ? "" : log.errors()[0]);
    }
}

// Loads a file the way the library does, through Loader and load(), and owns the resulting model.
// The loader is gone when the constructor ends, so the model is used without it.
struct LoadedStreaming {
    explicit LoadedStreaming(const std::string & path) {
        Loader loader;
        status = loader.open(path.c_str());
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        vocrit_model * m = nullptr;
        // Skipped when opening failed: m stays null, the model pointer is empty and status keeps
        // the loader's error. Tests must check status before using the model.
        if (status == VOCRIT_OK) status = load(loader, &lp, &m);
        model.reset(static_cast<MoonshineStreamingModel *>(m));
    }
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    std::unique_ptr<MoonshineStreamingModel> model;
};

TEST(MoonshineStreamingModel, LoadSetsTheCapabilitiesAndSessionsSizeTheirCache) {
    TempDir dir;
    Tiny m;
    m.write(dir.file("m.gguf"));
    LoadedStreaming l(dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const MoonshineStreamingModel & model = *l.model;
    EXPECT_EQ(model.variant, "moonshine-streaming");
    EXPECT_TRUE(model.caps.streaming);
    EXPECT_FALSE(model.caps.translate);
    EXPECT_EQ(model.caps.sample_rate, 16000);
    EXPECT_EQ(model.caps.max_audio_ms, 12 * 4 * 16 / 16);  // 12 frames of 4 ms
    EXPECT_NE(model.features & 8u, 0u);

    vocrit_session * raw = nullptr;
    ASSERT_EQ(init_context(l.model.get(), nullptr, &raw), VOCRIT_OK);
    // Declared after the loaded model, so the session is destroyed first, while its model still
    // exists.
    std::unique_ptr<MoonshineStreamingSession> s(static_cast<MoonshineStreamingSession *>(raw));
    EXPECT_EQ(s->kv.n_batch, 1);
    ASSERT_EQ(ensure_kv_cache_for_T(s.get(), l.model.get(), 5), VOCRIT_OK);
    ggml_tensor * first = s->kv.self_k;
    // One decoder layer, 5 encoder frames and a decoder width of 8 give 40 elements.
    EXPECT_EQ(ggml_nelements(s->kv.cross_k), 1 * 5 * 8);
    // Without a budget argument the self-attention cache takes the position count of the model, P
    // = 12.
    EXPECT_EQ(s->kv.n_ctx, 12);
    // Stands in for a decode that stopped after three tokens, so the reset below has something to
    // clear.
    s->kv.n_past = 3;
    ASSERT_EQ(ensure_kv_cache_for_T(s.get(), l.model.get(), 5), VOCRIT_OK);  // reused, counts reset
    EXPECT_EQ(s->kv.self_k, first);
    EXPECT_EQ(s->kv.n_past, 0);
    // The budget of 40 is above the model's 12 positions and is taken as given, not cut to them.
    ASSERT_EQ(ensure_kv_cache_for_T(s.get(), l.model.get(), 5, 40), VOCRIT_OK);  // a larger budget: remade
    EXPECT_EQ(s->kv.n_ctx, 40);
    ASSERT_EQ(ensure_kv_cache_for_T(s.get(), l.model.get(), 7), VOCRIT_OK);  // another length: remade
    EXPECT_EQ(s->kv.n_enc, 7);

    // Another architecture's model is refused.
    vocrit_model other;
    // The session created above already belongs to `s`, so passing `raw` again as the output does
    // not lose it.
    EXPECT_EQ(init_context(&other, nullptr, &raw), VOCRIT_ERR_INVALID_ARG);
}

TEST(MoonshineStreamingModel, FileCanTurnStreamingOff) {
    TempDir dir;
    Tiny m;
    // The key is absent from the standard file, where the capability is on. Setting it to false
    // changes only what the model reports: the file still loads.
    m.extra = [](GgufFixture & f) { f.boolean("stt.capability.streaming", false); };
    m.write(dir.file("m.gguf"));
    LoadedStreaming l(dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    EXPECT_FALSE(l.model->caps.streaming);
}

}  // namespace
}  // namespace vocrit::moonshine_streaming
