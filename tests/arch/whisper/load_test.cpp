// Whisper GGUF loading: the keys and their rules, the tensor catalogue, languages and the
// capability invariants, through the engine's own file loader.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/fixture.h"
#include "arch/whisper/whisper.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "ggml-backend.h"
#include "vocrit.h"

namespace {

using vocrit::testing::GgufFixture;
using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyWhisper;
using vocrit::whisper::WhisperModel;

// The destructor hands the model back even when the load was refused, so it then runs on a null
// pointer. Tests declare this after their TempDir, and locals die in reverse order, so the model
// is released before the directory object goes. Pass it by reference: a copy would free the same
// model twice.
struct Loaded {
    vocrit_status status = VOCRIT_OK;
    vocrit_model * model = nullptr;
    ~Loaded() { vocrit_model_free(model); }
    // The cast is unchecked. Use the result only after the test has asserted VOCRIT_OK, because
    // before that the model may be null.
    const WhisperModel * whisper() const { return static_cast<const WhisperModel *>(model); }
};

// The result goes through a reference because Loaded owns the model. The status is stored rather
// than asserted here, since some tests expect a refusal.
void load(const std::string & path, Loaded & out) {
    vocrit_model_load_params p;
    vocrit_model_load_params_init(&p);
    // This has to follow the init call, which fills the whole parameter block and would overwrite
    // an earlier choice.
    p.backend = VOCRIT_BACKEND_CPU;
    out.status = vocrit_model_load_file(path.c_str(), &p, &out.model);
}

TEST(WhisperLoad, TinyModelReadsKeysLanguagesAndInvariants) {
    TempDir dir;
    TinyWhisper m;
    // With this key absent the start-of-transcript id has to come from another key, so the load
    // also shows that the key is optional.
    m.omit_key("stt.whisper.sot_token_id");
    Loaded l;
    load(m.write(dir.file("m.gguf")), l);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const WhisperModel & w = *l.whisper();
    EXPECT_EQ(w.arch, &vocrit::whisper::arch);
    EXPECT_EQ(w.variant, "whisper");
    EXPECT_EQ(w.hparams.sot_token_id, m.sot);  // from decoder_start_token_id
    EXPECT_EQ(w.hparams.no_timestamps_token_id, m.notimestamps);
    EXPECT_EQ(w.hparams.asr_token_id, m.transcribe);
    // 8000 Hz is half of the 16000 Hz sample rate checked below, the highest frequency such audio
    // can carry.
    EXPECT_EQ(w.hparams.fe_f_max, 8000.0f);
    EXPECT_EQ(w.hparams.suppress_tokens, (std::vector<int>{1, 2}));
    EXPECT_EQ(w.tok.pre, "gpt2");
    EXPECT_EQ(w.caps.sample_rate, 16000);
    EXPECT_EQ(w.caps.max_timestamps, 2);
    EXPECT_TRUE(w.caps.lang_detect);
    EXPECT_TRUE(w.caps.translate);
    // The mask picks bits 0 to 3, 7, 8 and 10, and all seven must be set. Bits outside it are
    // ignored, so a further feature does not break this line.
    EXPECT_EQ(w.features & 0x58f, 0x58fu);
    EXPECT_EQ(w.lang_codes, (std::vector<std::string>{"en", "de"}));
    // Ids stand in the same order as the codes: index 0 is "en" at lang0, and index 1 is "de" at
    // lang0 + 1.
    EXPECT_EQ(w.lang_token_ids, (std::vector<int32_t>{m.lang0, m.lang0 + 1}));
    // Fatal on purpose, since the next line reads languages[1].
    ASSERT_EQ(w.caps.n_languages, 2);
    EXPECT_STREQ(w.caps.languages[1], "de");
    ASSERT_TRUE(w.mel.has_value());
    // The loader sets this value itself. The same word in the file's stt.frontend.normalize key is
    // refused, as a row of the rejection table shows.
    EXPECT_EQ(w.mel->config.normalize, "per_utterance");
    EXPECT_EQ(w.weights.enc_blocks.size(), 2u);
    EXPECT_EQ(w.weights.dec_blocks.size(), 2u);
    // Equality, not a mask: the model must report recognition and no other role.
    EXPECT_EQ(vocrit_model_roles(l.model), static_cast<uint32_t>(VOCRIT_ROLE_RECOGNITION));
}

// The list names "xx", which has no token in the tiny vocabulary. With detection on, that list is
// refused (last row of the rejection table). With it off, both codes are kept and no ids are
// looked up, not even for "en", which does have a token.
TEST(WhisperLoad, LanguageDetectionOffNeedsNoLanguageTokens) {
    TempDir dir;
    TinyWhisper m;
    // The hook only stores the edit; the keys reach the file when write() runs, so it must be set
    // before that call.
    m.extra_keys = [](GgufFixture & f) {
        f.strs("general.languages", {"en", "xx"});
        f.boolean("stt.capability.lang_detect", false);
    };
    Loaded l;
    load(m.write(dir.file("m.gguf")), l);
    ASSERT_EQ(l.status, VOCRIT_OK);
    EXPECT_FALSE(l.whisper()->caps.lang_detect);
    EXPECT_EQ(l.whisper()->lang_codes.size(), 2u);
    EXPECT_TRUE(l.whisper()->lang_token_ids.empty());
}

// One way to break a sound file, and the answer expected. The edit runs on a fresh TinyWhisper
// before it is written. The message may be just a fragment of the logged line, which keeps long or
// variable tails out of the table.
struct Rejection {
    const char * name;
    std::function<void(TinyWhisper &)> edit;
    vocrit_status status;
    const char * message;
};

// Assigns the single hook, so a second call on the same model replaces the first. A row that needs
// two keys has to set both inside one function. A key set here takes the place of the fixture's
// own value for that name.
void key(TinyWhisper & m, std::function<void(GgufFixture &)> f) { m.extra_keys = std::move(f); }

// Each row changes one thing in a model that otherwise loads, so the expected message can be
// traced to that change. The text is checked as well as the status because the rows share one
// status, which alone would not tell which rule fired.
TEST(WhisperLoad, RefusesEveryBrokenKeyAndTensor) {
    // The tiny model's width, from which the replaced tensors take their shapes. The messages
    // below spell out 16, so they must change along with it.
    const int D = 16;
    // Limits are probed right at the edge. Ids live in [0, 64), so 64 is the first one refused.
    // The encoder halves the Mel frames: 15 cannot be halved, 18 gives 9 positions against a
    // maximum of 8, and a missing nb_max_frames means 3000 frames, hence 1500 positions. The
    // window table has 401 values for an n_fft of 400. An optional key may be absent, but one
    // present with the wrong type is still an error. The huge layer count must be answered with a
    // comparison of counts, not with the name of the first missing tensor.
    const Rejection rows[] = {
        {"missing required key", [](TinyWhisper & m) { m.omit_key("stt.whisper.encoder.n_layers"); }, VOCRIT_ERR_GGUF_LOAD,
         "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type"},
        {"suppress list of strings", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.str("stt.whisper.suppress_tokens", "1"); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"optional id of another type", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.i32("stt.whisper.sot_token_id", 3); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: KV stt.whisper.sot_token_id has wrong type"},
        {"dither of another type", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("stt.frontend.dither", 0); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: KV stt.frontend.dither has wrong type"},
        {"encoder width split", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("stt.whisper.encoder.n_heads", 3); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: encoder d_model (16) not divisible by n_heads (3)"},
        {"zero decoder layers", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("stt.whisper.decoder.n_layers", 0); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: decoder hparams must be positive"},
        {"unequal widths", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("stt.whisper.decoder.d_model", 8); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: encoder d_model (16) != decoder d_model (8); cross-attention would mismatch"},
        {"relu", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.str("stt.whisper.decoder.activation", "relu"); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {"untied head", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.boolean("stt.whisper.decoder.tie_word_embeddings", false); }); },
         VOCRIT_ERR_GGUF_LOAD, "tie_word_embeddings=false is not supported"},
        {"scaled embedding", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.boolean("stt.whisper.decoder.scale_embedding", true); }); },
         VOCRIT_ERR_GGUF_LOAD, "scale_embedding=true is not supported"},
        {"short window", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("stt.frontend.win_length", 200); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: frontend win_length (200) != n_fft (400); only full-length window is supported"},
        {"Mel count", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("stt.frontend.num_mels", 40); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: frontend num_mels (40) != encoder num_mel_bins (80)"},
        {"front-end type", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.str("stt.frontend.type", "fbank"); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"window", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.str("stt.frontend.window", "hamming"); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: unsupported frontend window \"hamming\""},
        {"per-utterance normalisation", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.str("stt.frontend.normalize", "per_utterance"); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: unsupported frontend normalize \"per_utterance\""},
        {"Mel norm", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.str("stt.frontend.mel_norm", "htk"); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: unsupported frontend mel_norm \"htk\""},
        {"padding", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.str("stt.frontend.pad_mode", "constant"); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: unsupported frontend pad_mode \"constant\""},
        {"not centred", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.boolean("stt.frontend.center", false); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: non-centered STFT is not supported"},
        {"dither", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.f32("stt.frontend.dither", 0.1f); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: stt.frontend.dither=0.1 is not supported"},
        {"odd window", [](TinyWhisper & m) { m.window_frames = 15; }, VOCRIT_ERR_GGUF_LOAD,
         "whisper: window of 15 Mel frames is odd"},
        {"window beyond the encoder", [](TinyWhisper & m) { m.window_frames = 18; }, VOCRIT_ERR_GGUF_LOAD,
         "whisper: window of 18 Mel frames gives 9 encoder positions, more than max_source_positions=8"},
        {"default window beyond the encoder", [](TinyWhisper & m) { m.omit_key("stt.frontend.nb_max_frames"); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: window of 3000 Mel frames gives 1500 encoder positions"},
        {"task id past the vocabulary", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("stt.whisper.transcribe_token_id", 64); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: transcribe token id 64 lies outside the vocabulary [0, 64)"},
        {"start id past the vocabulary", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("stt.whisper.decoder_start_token_id", 100); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: decoder_start token id 100 lies outside the vocabulary [0, 64)"},
        {"end of text past the vocabulary", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("tokenizer.ggml.eos_token_id", 64); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: end-of-text token id 64 lies outside the vocabulary [0, 64)"},
        {"more layers than tensors", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.u32("stt.whisper.encoder.n_layers", 10000000); }); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: 10000000 encoder and 2 decoder layers need"},
        {"window table one too long", [D](TinyWhisper & m) { m.set_tensor("frontend.window", GGML_TYPE_F32, {401}, std::vector<float>(401, 0.5f)); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: tensor \"frontend.window\" has 401 elements, expected 400"},
        {"missing block tensor", [](TinyWhisper & m) { m.omit_tensor("dec.blocks.1.ffn.fc2.bias"); }, VOCRIT_ERR_GGUF_LOAD,
         "whisper: missing tensor \"dec.blocks.1.ffn.fc2.bias\""},
        {"query of another shape", [D](TinyWhisper & m) { m.set_tensor("enc.blocks.0.attn.q.weight", GGML_TYPE_F32, {D, 8}, std::vector<float>(D * 8, 0.1f)); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: tensor \"enc.blocks.0.attn.q.weight\" shape mismatch: expected ne[1]=16, got 8"},
        {"convolution in BF16", [D](TinyWhisper & m) { m.set_tensor("enc.conv.1.weight", GGML_TYPE_BF16, {3, D, D}, std::vector<float>(3 * D * D, 0.1f)); },
         VOCRIT_ERR_GGUF_LOAD, "whisper: tensor \"enc.conv.1.weight\" type mismatch"},
        {"language without its token", [](TinyWhisper & m) { key(m, [](GgufFixture & f) { f.strs("general.languages", {"en", "xx"}); }); },
         VOCRIT_ERR_GGUF_LOAD,
         "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
    };
    // Directory, model and log capture are new in each round, so no edit or message leaks into the
    // next row. The checks are non-fatal, so one failing row does not hide the others.
    for (const Rejection & r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        TinyWhisper m;
        r.edit(m);
        // Must exist before the load, or the error logged during it would be missed.
        LogCapture logs;
        Loaded l;
        load(m.write(dir.file("m.gguf")), l);
        EXPECT_EQ(l.status, r.status);
        // A refused load must leave the caller nothing to free.
        EXPECT_EQ(l.model, nullptr);
        // On failure this prints the first error that was logged, which shows at once whether a
        // different rule answered. The empty check guards the index.
        EXPECT_TRUE(logs.contains(r.message, VOCRIT_LOG_ERROR)) << (logs.errors().empty() ? "" : logs.errors()[0]);
    }
}

// Q8_0 packs values in blocks of 32, and a row must be a whole number of blocks. The default width
// of 16 does not fit, so the width becomes 32 and the feed-forward size 128, four blocks.
TEST(WhisperLoad, QuantisedMatricesLoad) {
    TempDir dir;
    TinyWhisper m;
    m.d_model = 32;
    m.ffn = 128;
    m.matrix_type = GGML_TYPE_Q8_0;
    Loaded l;
    load(m.write(dir.file("m.gguf")), l);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // The embedding keeps the file's type, so loading does not expand it to floats.
    EXPECT_EQ(l.whisper()->weights.token_embd->type, GGML_TYPE_Q8_0);
}

// The decoder's self-attention q, k and v become the rows of one matrix, in that order, with
// the file's values and no second copy: the three are views of it. The cross-attention's query
// stays its own matrix (its keys and values come from the encoder).
TEST(WhisperLoad, SelfAttentionWeightsFuseWithoutACopy) {
    // Both types take the same path in the loader but differ in element size, so the view offsets
    // and byte counts below differ too.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        TempDir dir;
        TinyWhisper m;
        m.d_model = 64;
        m.ffn = 256;
        m.matrix_type = type;
        Loaded l;
        load(m.write(dir.file("m.gguf")), l);
        ASSERT_EQ(l.status, VOCRIT_OK);
        const WhisperModel & w = *l.whisper();
        const int64_t d = m.d_model;
        for (size_t il = 0; il < w.weights.dec_blocks.size(); ++il) {
            const auto & b = w.weights.dec_blocks[il];
            // Fatal, because the following lines dereference the matrix.
            ASSERT_NE(b.self_qkv_w, nullptr);
            EXPECT_EQ(b.self_qkv_w->type, type);
            EXPECT_EQ(b.self_qkv_w->ne[0], d);
            // ne[0] is the row length and ne[1] the number of rows. With a width of 64 there are
            // 192 rows: q in 0 to 63, k in 64 to 127, v in 128 to 191.
            EXPECT_EQ(b.self_qkv_w->ne[1], 3 * d);
            EXPECT_EQ(b.cross_q_w->view_src, nullptr);
            const ggml_tensor * parts[3] = {b.self_q_w, b.self_k_w, b.self_v_w};
            const char * names[3] = {"q", "k", "v"};
            std::vector<float> fused(static_cast<size_t>(3 * d * d));
            const ggml_type_traits * tt = ggml_get_type_traits(type);
            // Sized in bytes of the stored type: 3 * 64 * 64 = 12288 elements take 49152 bytes as
            // F32 and 24576 as F16.
            std::vector<char> raw(ggml_nbytes(b.self_qkv_w));
            // Reads through the backend interface, which works wherever the buffer keeps its data.
            ggml_backend_tensor_get(b.self_qkv_w, raw.data(), 0, raw.size());
            // ggml provides no to_float conversion for F32, so those bytes are copied as they are;
            // F16 goes through the type's own converter.
            if (type == GGML_TYPE_F32) {
                std::memcpy(fused.data(), raw.data(), raw.size());
            } else {
                tt->to_float(raw.data(), fused.data(), static_cast<int64_t>(fused.size()));
            }
            for (int p = 0; p < 3; ++p) {
                EXPECT_EQ(parts[p]->view_src, b.self_qkv_w);
                // The offset is in bytes. As F16 each part takes 8192, so q starts at 0, k at 8192
                // and v at 16384. A wrong order of the parts would show here and in the values
                // below.
                EXPECT_EQ(parts[p]->view_offs, static_cast<size_t>(p) * ggml_nbytes(parts[p]));
                const std::string name = "dec.blocks." + std::to_string(il) + ".self_attn." + names[p] + ".weight";
                std::vector<float> want = m.values(name);
                ASSERT_EQ(want.size(), static_cast<size_t>(d * d));
                for (size_t i = 0; i < want.size(); ++i) {
                    // Half floats: the file holds the values rounded so.
                    const float f = type == GGML_TYPE_F32 ? want[i] : ggml_fp16_to_fp32(ggml_fp32_to_fp16(want[i]));
                    // Element i of part p sits at p * d * d + i, so k begins at 4096. Exact
                    // equality holds because nothing is computed on the way, only copied or
                    // rounded once. The assert stops at the first difference instead of reporting
                    // thousands.
                    ASSERT_EQ(fused[static_cast<size_t>(p * d * d) + i], f) << name << " [" << i << "]";
                }
            }
        }
        // The weights take what the file's tensors take, up to alignment: no part is held twice.
        size_t file_bytes = 0, n_tensors = 0;
        for (ggml_tensor * t = ggml_get_first_tensor(w.weight_ctx); t != nullptr; t = ggml_get_next_tensor(w.weight_ctx, t)) {
            file_bytes += ggml_nbytes(t);
            ++n_tensors;
        }
        // The fused matrices have a buffer of their own, so both buffers have to be added up to
        // see a duplicate.
        const size_t held = ggml_backend_buffer_get_size(w.weight_buffer) + ggml_backend_buffer_get_size(w.fused.buffer);
        EXPECT_GE(held, file_bytes);
        // Allows 128 bytes of padding per tensor and 128 more. A second copy of one block's q, k
        // and v in F16 would add 24576 bytes, as much as the padding for 191 tensors.
        EXPECT_LE(held, file_bytes + 128 * (n_tensors + 1));
    }
}

}  // namespace
