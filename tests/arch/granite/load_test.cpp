// Loading granite files: what a valid file announces, the derived limits, and a rejection
// table of one mutated key or tensor per row with its status and message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/granite/fixture.h"
#include "arch/granite/granite.h"
#include "arch/granite/hparams.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/files.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::granite {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyGranite;

using Loaded = testing::LoadedModel;

using testing::load_on_cpu;

TEST(GraniteLoad, ValidFileAnnouncesItsCapabilitiesAndLimits) {
    TinyGranite m;
    Loaded l;
    load_on_cpu(m, l);
    // ASSERT ends the test here on a failed load, because the checks below read through l.model;
    // the first error line is printed as the reason.
    ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
    EXPECT_STREQ(vocrit_model_arch_string(l.model), "granite_speech");
    EXPECT_STREQ(vocrit_model_variant_string(l.model), "granite-speech");
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(l.model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    // The same value that the prompt tests put in a request for word timestamps. It depends on a
    // capability key: the optional-keys test drops that key and gets 0.
    EXPECT_EQ(caps.max_timestamps, 3);
    EXPECT_TRUE(caps.translate);
    // 15 frames x 160 hop x (2048 - 320) / 3 windows x 2000 / 16000.
    EXPECT_EQ(caps.max_audio_ms, int64_t{15} * 160 * ((2048 - 320) / 3) * 2000 / 16000);
    EXPECT_TRUE(vocrit_model_supports(l.model, 3));
    EXPECT_TRUE(vocrit_model_supports(l.model, VOCRIT_FEATURE_DIARIZATION));
    EXPECT_TRUE(vocrit_model_supports(l.model, VOCRIT_FEATURE_VOCABULARY));
    EXPECT_TRUE(vocrit_model_supports(l.model, VOCRIT_FEATURE_TRANSCRIPT_PREFIX));
    // A feature the model lacks, so a query that answered true to everything would fail here.
    EXPECT_FALSE(vocrit_model_supports(l.model, VOCRIT_FEATURE_INSTRUCT));
    // static_cast does no check at run time. It relies on the loader having created a GraniteModel
    // for this architecture.
    const auto * gm = static_cast<const GraniteModel *>(l.model);
    EXPECT_EQ(gm->chat.audio, TinyGranite::k_audio);
    EXPECT_EQ(gm->chat.end_of_text, TinyGranite::k_eot);
    EXPECT_EQ(gm->chat.start_of_role, TinyGranite::k_sor);
    EXPECT_EQ(gm->hparams.eos_token_id, TinyGranite::k_eot);
    EXPECT_TRUE(gm->has_token_ctx);
    EXPECT_EQ(gm->max_ctx, 2048);
    // A window of 15 frames lasts 15 * 160 * 2000 / 16000 = 300 ms and yields 3 tokens, hence 100
    // ms each. The audio limit above is the (2048 - 320) / 3 = 576 windows that fit, at 300 ms
    // each, or 172800 ms.
    EXPECT_DOUBLE_EQ(gm->ms_per_token, 100.0);
    EXPECT_EQ(gm->kv_elems_per_token, 2 * 1 * 4 * 2);
    for (const GraniteDecBlock & b : gm->weights.dec_blocks) {
        ASSERT_NE(b.gate_up, nullptr);
        // gate and up have F rows each and are stacked along ne[1], so the fused matrix has twice
        // as many.
        EXPECT_EQ(b.gate_up->ne[1], 2 * m.F);
    }
}

// The decoder's q, k, v and gate, up are row ranges of one matrix each, in file order: the
// weights are stored once (no packed copy beside them). A k of another type than q leaves q, k
// and v apart.
TEST(GraniteLoad, DecoderMatricesAreFusedNotCopied) {
    // Both layouts run through the same checks; only the expectations for q, k and v differ.
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "k in F16" : "one type");
        TinyGranite m;
        Loaded l;
        GgufFixture f = m.fixture();
        if (mixed) {
            // rfind with position 0 matches only at the start of the name, so the change stays
            // within the decoder. Retyping k alone is enough to stop the fusion of all three
            // attention matrices.
            f.retype([](const std::string & n, const std::vector<int64_t> &) {
                return n.find(".attn.k.weight") != std::string::npos && n.rfind("dec.", 0) == 0;
            }, GGML_TYPE_F16);
        }
        // The fixture f is loaded, not m, because the retyped tensors exist only in f.
        load_on_cpu(f, l);
        ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
        const auto * gm = static_cast<const GraniteModel *>(l.model);
        // Sums the fused matrices only. gate, up, q, k and v are views into them when fused, so
        // adding those would count the same bytes twice.
        size_t fused_bytes = 0;
        for (const GraniteDecBlock & b : gm->weights.dec_blocks) {
            ASSERT_NE(b.gate_up, nullptr);
            // A view holds no data of its own: view_src names the tensor that owns the memory, and
            // view_offs is the byte offset into it.
            EXPECT_EQ(b.gate->view_src, b.gate_up);
            EXPECT_EQ(b.up->view_src, b.gate_up);
            EXPECT_EQ(b.gate->view_offs, 0u);
            // up starts at the byte where gate ends, which fixes the order gate, up and leaves no
            // gap between them.
            EXPECT_EQ(b.up->view_offs, ggml_nbytes(b.gate));
            fused_bytes += ggml_nbytes(b.gate_up);
            if (mixed) {
                // A ggml tensor has a single element type, so an F16 k cannot share a matrix with
                // a q of another type. q then owns its data, while gate and up remain fused.
                EXPECT_EQ(b.qkv, nullptr);
                EXPECT_EQ(b.q->view_src, nullptr);
                continue;
            }
            ASSERT_NE(b.qkv, nullptr);
            // The rows are summed from the three tensors instead of taken as 3 times q, since k
            // and v have fewer rows than q when several heads share one key and value head.
            EXPECT_EQ(b.qkv->ne[1], b.q->ne[1] + b.k->ne[1] + b.v->ne[1]);
            EXPECT_EQ(b.q->view_src, b.qkv);
            EXPECT_EQ(b.k->view_src, b.qkv);
            EXPECT_EQ(b.v->view_src, b.qkv);
            EXPECT_EQ(b.k->view_offs, ggml_nbytes(b.q));
            // v follows both q and k, so its offset is the sum of their sizes; swapping k and v
            // would break one of these two offsets whenever q is not empty.
            EXPECT_EQ(b.v->view_offs, ggml_nbytes(b.q) + ggml_nbytes(b.k));
            fused_bytes += ggml_nbytes(b.qkv);
        }
        // The fused matrices live in the buffer of gm->fused, and the separate gate_up holder must
        // stay without one in both layouts.
        EXPECT_EQ(gm->gate_up.buffer, nullptr);
        ASSERT_NE(gm->fused.buffer, nullptr);
        // Each fused tensor is padded to the buffer's alignment at most.
        const size_t n_fused = gm->weights.dec_blocks.size() * (mixed ? 1 : 2);
        // The lower bound shows that the buffer can hold every fused matrix. The upper bound
        // allows one alignment step per matrix, with two matrices per block when q, k and v are
        // fused and one when they are not; a second copy of the weights in this buffer would
        // exceed it.
        EXPECT_GE(ggml_backend_buffer_get_size(gm->fused.buffer), fused_bytes);
        EXPECT_LE(ggml_backend_buffer_get_size(gm->fused.buffer),
                  fused_bytes + n_fused * ggml_backend_buffer_get_alignment(gm->fused.buffer));
    }
}

TEST(GraniteLoad, OptionalPiecesAndKeys) {
    {
        TinyGranite m;
        // The role piece is optional, unlike <|pad|>, whose absence the rejection table expects to
        // fail the load.
        m.dropped_pieces = {"<|start_of_role|>"};
        m.refresh_keys();
        // Dropped after refresh_keys, in the same order as the rejection rows that change a field
        // and then override a key.
        m.omit_key("stt.capability.word_timestamps");
        Loaded l;
        load_on_cpu(m, l);
        ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
        vocrit_capabilities caps;
        vocrit_capabilities_init(&caps);
        ASSERT_EQ(vocrit_model_get_capabilities(l.model, &caps), VOCRIT_OK);
        // An absent capability key turns the feature off and the load still succeeds; a capability
        // key of the wrong type is an error, as the rejection table shows.
        EXPECT_EQ(caps.max_timestamps, 0);
        // -1 marks a piece that the vocabulary does not have, so it must be told apart from a real
        // id before use.
        EXPECT_EQ(static_cast<const GraniteModel *>(l.model)->chat.start_of_role, -1);
    }
    {
        TinyGranite m;
        m.tied = true;
        m.refresh_keys();
        Loaded l;
        load_on_cpu(m, l);
        ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
        // With tied set, the model has no output matrix of its own, and the pointer is null
        // instead of naming another tensor.
        EXPECT_EQ(static_cast<const GraniteModel *>(l.model)->weights.output, nullptr);
    }
}

// One row of the table: a name for the row, the change that breaks a valid model, and the expected
// result. The message may be just a part of the error line, such as the name of the key or tensor
// at fault.
struct Rejection {
    const char * what;
    std::function<void(TinyGranite &)> mutate;
    vocrit_status status;
    const char * message;
};

// Every row expects VOCRIT_ERR_GGUF_LOAD, so the message is what proves that the intended check
// refused the file. Each mutation should therefore break one rule and keep the others satisfied,
// which is why some rows adjust a second key. The value 0x80000000 is one more than a signed
// 32-bit integer can hold, and it is reported by the same message as a zero.
TEST(GraniteLoad, RejectsBrokenFiles) {
    // The row lambdas capture these strings by reference, so they must live until the table has
    // been run at the end of the test.
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    const std::vector<Rejection> rows = {
        {"missing key", [&](TinyGranite & m) { m.omit_key(e + "hidden"); }, VOCRIT_ERR_GGUF_LOAD,
         "stt.granite.encoder.hidden"},
        {"mistyped key", [&](TinyGranite & m) { m.str(d + "n_layers", "two"); }, VOCRIT_ERR_GGUF_LOAD,
         "stt.granite.decoder.n_layers"},
        {"zero encoder size", [&](TinyGranite & m) { m.u32(e + "conv_expansion", 0); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: encoder hparams must be positive"},
        {"value beyond 31 bits", [&](TinyGranite & m) { m.u32(e + "n_layers", 0x80000000u); },
         VOCRIT_ERR_GGUF_LOAD, "granite: encoder hparams must be positive"},
        {"head geometry", [&](TinyGranite & m) { m.u32(e + "n_heads", 4); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: encoder n_heads * head_dim (4 * 4) != hidden (8)"},
        {"block beyond range", [&](TinyGranite & m) { m.u32(e + "context_size", 9); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: context_size (9) > max_pos_emb (8)"},
        {"projector input width", [&](TinyGranite & m) { m.u32(p + "encoder_hidden_size", 16); },
         VOCRIT_ERR_GGUF_LOAD, "does not match hidden*(1+|cat_hidden_layers|) = 8 * (1 + 0) = 8"},
        {"cat entry -1",
         [&](TinyGranite & m) {
             // The inner callable copies e, so it stays valid however long the fixture keeps it.
             m.put(e + "cat_hidden_layers", [e](GgufFixture & f) { f.i32s(e + "cat_hidden_layers", {-1}); });
             // One extra layer makes the expected width 8 * (1 + 1) = 16. Setting it keeps the
             // width rule satisfied, so the entry itself is what fails.
             m.u32(p + "encoder_hidden_size", 16);
         },
         VOCRIT_ERR_GGUF_LOAD, "granite: cat_hidden_layers entry -1 out of range [0, 2)"},
        {"cat entry 0",
         [&](TinyGranite & m) {
             // 0 lies inside the range [0, 2) that the previous row quotes, yet it is refused as a
             // block count by a rule of its own.
             m.put(e + "cat_hidden_layers", [e](GgufFixture & f) { f.i32s(e + "cat_hidden_layers", {0}); });
             m.u32(p + "encoder_hidden_size", 16);
         },
         VOCRIT_ERR_GGUF_LOAD, "cat_hidden_layers entry 0 must be a block count"},
        {"cat entry repeated",
         [&](TinyGranite & m) {
             // With three layers, 1 is well within range, so only the repetition is wrong.
             m.enc_layers = 3;
             m.refresh_keys();
             m.put(e + "cat_hidden_layers", [e](GgufFixture & f) { f.i32s(e + "cat_hidden_layers", {1, 1}); });
             // Two list entries make the width 8 * (1 + 2) = 24; duplicates count here, which
             // keeps the width rule out of the way.
             m.u32(p + "encoder_hidden_size", 24);
         },
         VOCRIT_ERR_GGUF_LOAD, "cat_hidden_layers entry 1 must be a block count"},
        {"cat list mistyped",
         [&](TinyGranite & m) {
             // 1.0 would be a valid count as an integer; the element type alone causes the
             // refusal.
             m.put(e + "cat_hidden_layers", [e](GgufFixture & f) { f.f32s(e + "cat_hidden_layers", {1.0f}); });
         },
         VOCRIT_ERR_GGUF_LOAD, "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"projector heads", [&](TinyGranite & m) { m.u32(p + "n_heads", 3); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: projector hidden (8) not divisible by n_heads (3)"},
        {"projector act", [&](TinyGranite & m) { m.str(p + "hidden_act", "relu"); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"projector positions", [&](TinyGranite & m) { m.str(p + "position_embedding_type", "rope"); },
         VOCRIT_ERR_GGUF_LOAD, "only absolute"},
        {"decoder kv heads", [&](TinyGranite & m) { m.u32(d + "n_kv_heads", 3); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: dec n_heads (2) not divisible by n_kv_heads (3)"},
        {"decoder head geometry", [&](TinyGranite & m) { m.u32(d + "head_dim", 3); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: dec n_heads * head_dim (2 * 3) != hidden (8)"},
        {"decoder act", [&](TinyGranite & m) { m.str(d + "hidden_act", "gelu"); }, VOCRIT_ERR_GGUF_LOAD,
         "only silu/swish"},
        {"multiplier", [&](TinyGranite & m) { m.f32(d + "logits_scaling", 0.0f); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: decoder multipliers must be > 0"},
        {"front-end type", [&](TinyGranite & m) { m.str("stt.frontend.type", "fbank"); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: unsupported frontend type \"fbank\""},
        {"normalisation", [&](TinyGranite & m) { m.str("stt.frontend.normalize", "global"); },
         VOCRIT_ERR_GGUF_LOAD, "only \"per_utterance\""},
        {"mel norm", [&](TinyGranite & m) { m.str("stt.frontend.mel_norm", "slaney"); }, VOCRIT_ERR_GGUF_LOAD,
         "only \"htk\""},
        {"even kernel", [&](TinyGranite & m) { m.u32(e + "conv_kernel_size", 4); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: conv_kernel_size (4) must be odd"},
        {"input width", [&](TinyGranite & m) { m.u32("stt.frontend.num_mels", 10); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: encoder input_dim (16) != 2 * num_mels (10)"},
        {"downsample 0", [&](TinyGranite & m) { m.u32("stt.granite.downsample_rate", 0); },
         VOCRIT_ERR_GGUF_LOAD, "must be positive"},
        {"window 0", [&](TinyGranite & m) { m.u32("stt.granite.window_size", 0); }, VOCRIT_ERR_GGUF_LOAD,
         "must be positive"},
        {"queries not a multiple of 3", [&](TinyGranite & m) { m.u32("stt.granite.window_size", 20); },
         VOCRIT_ERR_GGUF_LOAD, "must be a positive multiple of the 3 stored queries"},
        {"window below downsample", [&](TinyGranite & m) { m.u32("stt.granite.window_size", 4); },
         VOCRIT_ERR_GGUF_LOAD, "must be a positive multiple of the 3 stored queries"},
        {"vocabulary size", [&](TinyGranite & m) { m.u32(d + "vocab_size", 100); }, VOCRIT_ERR_GGUF_LOAD,
         "granite: tokenizer vocab (263) != decoder vocab_size (100)"},
        {"no end of text id", [&](TinyGranite & m) { m.omit_key("tokenizer.ggml.eos_token_id"); },
         VOCRIT_ERR_GGUF_LOAD, "granite: tokenizer has no eos_token_id"},
        {"end of text beyond the vocabulary",
         [&](TinyGranite & m) { m.u32("tokenizer.ggml.eos_token_id", 5000); }, VOCRIT_ERR_GGUF_LOAD,
         "outside the vocabulary"},
        {"missing pad piece",
         [&](TinyGranite & m) {
             // The dropped piece takes effect through refresh_keys, so the list is set first.
             m.dropped_pieces = {"<|pad|>"};
             m.refresh_keys();
         },
         VOCRIT_ERR_GGUF_LOAD, "granite: tokenizer missing required piece \"<|pad|>\""},
        {"capability key mistyped", [&](TinyGranite & m) { m.str("stt.capability.vocabulary", "yes"); },
         VOCRIT_ERR_GGUF_LOAD, "stt.capability.vocabulary"},
        {"missing tensor", [&](TinyGranite & m) { m.omit_tensor("enc.blocks.1.conv.bn.running_var"); },
         VOCRIT_ERR_GGUF_LOAD, "enc.blocks.1.conv.bn.running_var"},
        {"tensor shape",
         [&](TinyGranite & m) {
             // The 32 values fill 8 * 4 * 1 exactly, so the tensor is well formed and only its 4
             // queries disagree with the 3 expected.
             m.set_tensor("proj.query", GGML_TYPE_F32, {8, 4, 1}, std::vector<float>(32, 0.0f));
         },
         VOCRIT_ERR_GGUF_LOAD, "proj.query"},
        {"one-dimensional tensor not F32",
         [&](TinyGranite & m) { m.set_tensor("dec.output_norm.weight", GGML_TYPE_F16, {8}, std::vector<float>(8, 1)); },
         VOCRIT_ERR_GGUF_LOAD, "dec.output_norm.weight"},
        {"gate and up of two types",
         [&](TinyGranite & m) {
             // The 128 values fit 8 * 16, so only the type differs. gate and up have no separate
             // fallback as q, k and v do: a mismatch is an error.
             m.set_tensor("dec.blocks.0.ffn.up.weight", GGML_TYPE_F16, {8, 16}, std::vector<float>(128, 0.1f));
         },
         VOCRIT_ERR_GGUF_LOAD, "dec.blocks.0.ffn.up.weight"},
        {"negative running variance",
         [&](TinyGranite & m) {
             std::vector<float> v(16, 1.0f);
             // One bad element among 16 must be enough. The batch norm divides by the square root
             // of the variance plus a small constant, which has no real value for -0.5.
             v[3] = -0.5f;
             m.set_values("enc.blocks.0.conv.bn.running_var", v);
         },
         VOCRIT_ERR_GGUF_LOAD, "running variance"},
        {"explicit filterbank of another size",
         [&](TinyGranite & m) {
             // The 10 values match the declared shape, so the tensor is refused for its size, not
             // for being malformed.
             m.set_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {10}, std::vector<float>(10, 0.0f));
         },
         VOCRIT_ERR_GGUF_LOAD, "frontend.mel_filterbank"},
    };
    testing::expect_rejections<TinyGranite>(rows, testing::ErrorLine::any);
}

// Covers the limits as plain arithmetic on the hparams, including zero sizes that the loader
// refuses in a file.
TEST(GraniteHParams, MaximumAudioAndTokensPerWindow) {
    GraniteHParams hp;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    hp.dec_max_position_embeddings = 2048;
    // ds and w are the inputs; q is the expected token count per window and ms the expected audio
    // limit. A rate of 0 must give the same 3 tokens as a rate of 5 and must not divide by zero. A
    // window of 4 at rate 5 gives 4 / 5 = 0 tokens, and then the limit is 0 too.
    struct Case {
        int ds, w, q;
        uint64_t ms;
    } cases[] = {
        {5, 15, 3, 15ull * 160 * ((2048 - 320) / 3) * 2000 / 16000},
        {0, 15, 3, 15ull * 160 * ((2048 - 320) / 3) * 2000 / 16000},
        {5, 4, 0, 0},
        {0, 0, 0, 0},
    };
    for (const Case & c : cases) {
        // hp is shared by the cases, so both inputs are set every time.
        hp.downsample_rate = c.ds;
        hp.window_size = c.w;
        EXPECT_EQ(tokens_per_window(hp), c.q) << c.ds << "/" << c.w;
        EXPECT_EQ(granite_max_audio_ms(hp), c.ms) << c.ds << "/" << c.w;
    }
    // The last case left both sizes at 0. They are restored so that the zero below can come only
    // from the context: 320 - 320 leaves no room for a window.
    hp.downsample_rate = 5;
    hp.window_size = 15;
    hp.dec_max_position_embeddings = 320;
    EXPECT_EQ(granite_max_audio_ms(hp), 0u);
}

}  // namespace
}  // namespace vocrit::granite
