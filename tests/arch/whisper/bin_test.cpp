// Legacy binary whisper files: parsing and its refusals field by field, the derived special
// ids, languages and variants, and the same model as its GGUF twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/bin_loader.h"
#include "arch/whisper/fixture.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/whisper.h"
#include "core/exec/threads.h"
#include "core/model/legacy_loaders.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using vocrit::testing::LogCapture;
using vocrit::testing::read_bytes;
using vocrit::testing::TempDir;
using vocrit::testing::TinyWhisper;
using vocrit::testing::write_bytes;
using vocrit::whisper::WhisperModel;
using Bytes = std::vector<unsigned char>;

// Owns the model that a load produced. A refused load leaves the pointer null, and the destructor
// hands that to the free call too. The cast in w() is unchecked, so a test must see VOCRIT_OK
// before it calls it.
struct Loaded {
    vocrit_status status = VOCRIT_OK;
    vocrit_model * model = nullptr;
    ~Loaded() { vocrit_model_free(model); }
    const WhisperModel & w() const { return *static_cast<const WhisperModel *>(model); }
};

// Takes the general entry point, which gets legacy and GGUF paths alike and has to tell the
// formats apart itself. Tests that expect a message or status of the legacy parser use load_bin
// instead.
void load_file(const std::string & path, Loaded & out) {
    vocrit_model_load_params p;
    vocrit_model_load_params_init(&p);
    p.backend = VOCRIT_BACKEND_CPU;
    out.status = vocrit_model_load_file(path.c_str(), &p, &out.model);
}

// Calls the legacy loader directly, with no format detection in between, so a file with a broken
// magic still reaches the parser. The status is also returned so that the call can stand inside an
// assertion.
vocrit_status load_bin(const std::string & path, Loaded & out) {
    vocrit_model_load_params p;
    vocrit_model_load_params_init(&p);
    p.backend = VOCRIT_BACKEND_CPU;
    out.status = vocrit::whisper::load_from_bin(path.c_str(), &p, &out.model);
    return out.status;
}

// Writes little-endian by shifting, whatever the byte order of the host: 1031 is 0x407 and becomes
// 07 04 00 00. It overwrites in place without a bounds check, so the four bytes at the offset must
// already exist.
void put_i32(Bytes & b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
}
void append_i32(Bytes & b, int32_t v) {
    b.resize(b.size() + 4);
    put_i32(b, b.size() - 4, v);
}
// Appends one tensor record in file order: dimension count, name length, type, dimensions, name,
// then a payload of zeros. The payload size is the caller's and is not checked against the
// dimensions, which lets a row state a size that does not fit. A plain float record of {16} needs
// 16 * 4 = 64 bytes.
void append_record(Bytes & b, const std::string & name, int32_t type, std::vector<int32_t> ne, size_t nbytes) {
    append_i32(b, static_cast<int32_t>(ne.size()));
    append_i32(b, static_cast<int32_t>(name.size()));
    append_i32(b, type);
    for (int32_t d : ne) append_i32(b, d);
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), nbytes, 0);
}

TEST(WhisperBin, LoadsLikeItsGgufTwin) {
    TempDir dir;
    const TinyWhisper m = TinyWhisper::real_geometry();
    Loaded bin, gguf;
    load_file(m.write_legacy(dir.file("m.bin")), bin);
    ASSERT_EQ(bin.status, VOCRIT_OK);
    load_file(m.write(dir.file("m.gguf")), gguf);
    ASSERT_EQ(gguf.status, VOCRIT_OK);
    const WhisperModel & a = bin.w();
    const WhisperModel & b = gguf.w();

    // The fixture has two encoder layers, a depth that belongs to no named size, so the variant
    // stays the bare family name.
    EXPECT_EQ(a.variant, "whisper");
    EXPECT_EQ(a.arch, &vocrit::whisper::arch);
    EXPECT_EQ(vocrit_model_roles(bin.model), static_cast<uint32_t>(VOCRIT_ROLE_RECOGNITION));
    // The file stores no special ids; they follow from the vocabulary size. The start token is
    // 50258, the 99 languages take 50259 to 50357, translate and transcribe come next, and
    // <|notimestamps|> at 50363 sits just below the first timestamp.
    EXPECT_EQ(a.hparams.decoder_start_token_id, 50258);
    EXPECT_EQ(a.hparams.no_timestamps_token_id, 50363);
    EXPECT_EQ(a.hparams.translate_token_id, 50358);
    EXPECT_EQ(a.hparams.asr_token_id, 50359);
    EXPECT_EQ(a.hparams.prev_sot_token_id, 50361);
    EXPECT_EQ(a.hparams.begin_suppress_tokens, (std::vector<int>{220, 50257}));
    EXPECT_EQ(a.hparams.suppress_tokens.size(), 88u);
    EXPECT_EQ(a.hparams.fe_nb_max_frames, 3000);
    EXPECT_EQ(a.tok.eos_id, 50257);
    // Timestamps advance by 0.02 s, so 30.00 s is step 1500 after <|0.00|> at 50364.
    EXPECT_EQ(a.tok.find("<|30.00|>"), 50364 + 1500);
    EXPECT_EQ(a.tok.find("<|de|>"), 50261);
    EXPECT_EQ(a.lang_codes.size(), 99u);
    EXPECT_EQ(a.caps.n_languages, 99);

    // The GGUF twin states the same things in keys.
    for (auto field : {&vocrit::whisper::WhisperHParams::decoder_start_token_id,
                       &vocrit::whisper::WhisperHParams::no_timestamps_token_id,
                       &vocrit::whisper::WhisperHParams::asr_token_id, &vocrit::whisper::WhisperHParams::translate_token_id,
                       &vocrit::whisper::WhisperHParams::prev_sot_token_id, &vocrit::whisper::WhisperHParams::dec_vocab_size,
                       &vocrit::whisper::WhisperHParams::enc_max_source_positions}) {
        EXPECT_EQ(a.hparams.*field, b.hparams.*field);
    }
    EXPECT_EQ(a.lang_codes, b.lang_codes);
    EXPECT_EQ(a.lang_token_ids, b.lang_token_ids);
    EXPECT_EQ(a.caps.lang_detect, b.caps.lang_detect);
    EXPECT_EQ(a.caps.translate, b.caps.translate);
    EXPECT_EQ(a.caps.max_timestamps, b.caps.max_timestamps);
    EXPECT_EQ(a.features, b.features);
    // These float tables are compared exactly, without a tolerance: a filterbank or window that
    // differed in the last bit would fail here.
    EXPECT_EQ(a.mel->filterbank, b.mel->filterbank);
    EXPECT_EQ(a.mel->window_table, b.mel->window_table);
    EXPECT_EQ(a.tok.decode(std::vector<int>{27, 30}.data(), 2), b.tok.decode(std::vector<int>{27, 30}.data(), 2));

    // And the same logits: the cache-free decoder over one encoder output.
    std::vector<std::vector<float>> logits;
    for (const Loaded * l : {&bin, &gguf}) {
        vocrit_session * s = nullptr;
        ASSERT_EQ(vocrit::whisper::whisper_init_context(l->model, nullptr, &s), VOCRIT_OK);
        auto * ws = static_cast<vocrit::whisper::WhisperSession *>(s);
        const WhisperModel & wm = l->w();
        ASSERT_EQ(vocrit::whisper::ensure_compute_ctx(*ws, size_t{16} << 20), VOCRIT_OK);
        // Two decoder tokens attend to four encoder positions. These two sizes fix the byte counts
        // of every input set below, so they have to change together.
        const auto g = vocrit::whisper::build_decoder_prefill_graph(ws->ctx, wm.weights, wm.hparams, 2, 4, true);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_EQ(vocrit::whisper::ensure_sched(*ws, wm, vocrit::whisper::k_graph_nodes), VOCRIT_OK);
        // Allocation comes before the inputs are written, because the graph's tensors have no
        // memory to write to until the scheduler has placed them.
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(ws->sched, g.graph));
        vocrit::configure_sched_n_threads(ws->sched, 1);
        const std::vector<int32_t> ids = {50258, 50259};
        ggml_backend_tensor_set(g.token_ids, ids.data(), 0, 8);
        // Four encoder positions of width 16. The sine makes the positions differ, so
        // cross-attention has something to tell apart; a constant input could hide swapped or
        // misread weights.
        std::vector<float> enc(16 * 4);
        for (size_t i = 0; i < enc.size(); ++i) enc[i] = std::sin(0.1f * i);
        ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * 4);
        // One row per token: the first token sees itself but not the second, the second sees both.
        // The large negative number is added before the softmax and drives that attention weight
        // to zero.
        const std::vector<float> mask = {0.0f, -1e9f, 0.0f, 0.0f};
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, 16);
        ASSERT_EQ(ggml_backend_sched_graph_compute(ws->sched, g.graph), GGML_STATUS_SUCCESS);
        std::vector<float> out(2 * 51865);
        ggml_backend_tensor_get(g.logits_raw, out.data(), 0, out.size() * 4);
        logits.push_back(out);
        // The session goes before its model does: the Loaded objects outside the loop free the
        // models only when the test ends.
        delete ws;
    }
    // Exact equality holds because both runs use the same graph, inputs and single thread. A
    // tensor that was transposed, converted or assigned to the wrong name in one of the formats
    // would show up here.
    EXPECT_EQ(logits[0], logits[1]);
}

TEST(WhisperBin, EnglishFilesAndVariantNames) {
    TempDir dir;
    {
        TinyWhisper m = TinyWhisper::real_geometry();
        // One token fewer than the multilingual vocabulary, which is what marks an English file.
        // The end of text moves down to 50256 and the start token with it to 50257. Six encoder
        // layers give the name "base".
        m.n_vocab = 51864;
        m.enc_layers = 6;
        m.eot = 50256;
        m.n_text = 50256;
        Loaded l;
        ASSERT_EQ(load_bin(m.write_legacy(dir.file("en.bin")), l), VOCRIT_OK);
        const WhisperModel & w = l.w();
        EXPECT_EQ(w.variant, "whisper-base.en");
        EXPECT_EQ(w.tok.eos_id, 50256);
        EXPECT_EQ(w.hparams.decoder_start_token_id, 50257);
        EXPECT_EQ(w.hparams.no_timestamps_token_id, 50362);
        // An English model has no task tokens, and -1 stands for an absent id. It still lists "en"
        // as its language but has no language token for it, hence one code and an empty id list.
        EXPECT_EQ(w.hparams.asr_token_id, -1);
        EXPECT_EQ(w.hparams.translate_token_id, -1);
        EXPECT_EQ(w.lang_codes, (std::vector<std::string>{"en"}));
        EXPECT_TRUE(w.lang_token_ids.empty());
        EXPECT_FALSE(w.caps.lang_detect);
        EXPECT_FALSE(w.caps.translate);
        EXPECT_EQ(w.hparams.suppress_tokens.size(), 90u);
        EXPECT_EQ(w.hparams.suppress_tokens.back(), 50361);
    }
    // The encoder depth picks the size: 4 layers are tiny and 12 are small, even with a decoder of
    // only two layers. At 32 encoder layers the others decide: four decoder layers give turbo even
    // with 80 Mel bins, otherwise 128 bins give v3 and 80 give plain large.
    const struct {
        int enc, dec, mels, vocab;
        const char * variant;
    } rows[] = {
        {4, 2, 80, 51865, "whisper-tiny"},
        {12, 2, 80, 51865, "whisper-small"},
        {32, 4, 80, 51865, "whisper-large-v3-turbo"},
        {32, 2, 128, 51866, "whisper-large-v3"},
        {32, 2, 80, 51865, "whisper-large"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.variant);
        TinyWhisper m = TinyWhisper::real_geometry();
        m.enc_layers = r.enc;
        m.dec_layers = r.dec;
        m.n_mels = r.mels;
        // The hundredth language pushes every later special token up by one, so the fixture counts
        // them from the end of the vocabulary. The 1501 timestamps from 0.00 to 30.00 fill the
        // tail: 51866 - 1501 = 50365 is <|0.00|>, and <|notimestamps|> is 51866 - 1502 = 50364.
        if (r.vocab == 51866) {
            m.n_vocab = 51866;
            m.translate = 51866 - 1507;
            m.transcribe = 51866 - 1506;
            m.prev = 51866 - 1504;
            m.nospeech = 51866 - 1503;
            m.notimestamps = 51866 - 1502;
        }
        Loaded l;
        ASSERT_EQ(load_bin(m.write_legacy(dir.file("v.bin")), l), VOCRIT_OK);
        EXPECT_EQ(l.w().variant, r.variant);
        if (r.vocab == 51866) {
            EXPECT_EQ(l.w().lang_codes.size(), 100u);
            EXPECT_EQ(l.w().hparams.translate_token_id, 50359);
            EXPECT_EQ(l.w().hparams.no_timestamps_token_id, 50364);
            EXPECT_EQ(l.w().tok.find("<|0.00|>"), 50365);
        }
    }
}

// One way to damage a good file. The edit gets its own copy of the bytes and the offsets of the
// named fields; the message is matched as a part of a log line, so a row may give just the telling
// piece.
struct Corruption {
    const char * name;
    std::function<void(Bytes &, const std::vector<std::pair<std::string, size_t>> &)> edit;
    vocrit_status status;
    const char * message;
};

// Returns the first offset recorded under the name. An unknown name throws, so a misspelt field
// stops the test instead of damaging some other place in the file.
size_t at(const std::vector<std::pair<std::string, size_t>> & f, const std::string & name) {
    for (const auto & [n, o] : f)
        if (n == name) return o;
    throw std::runtime_error("no field " + name);
}

TEST(WhisperBin, RefusesEveryCorruptField) {
    const TinyWhisper m = TinyWhisper::real_geometry();
    std::vector<std::pair<std::string, size_t>> fields;
    const Bytes good = m.legacy_bytes(&fields);
    // A file cut inside each field.
    const struct {
        const char * field;
        // Bytes of the field that survive the cut. With 2 for the magic the file is two bytes
        // long; with 0 for the token body it ends right after the token's length.
        size_t into;
        const char * message;
    } cuts[] = {
        {"magic", 2, "whisper-bin: short read on magic"},
        {"hparams", 6, "whisper-bin: short read on hparams"},
        {"filter dims", 5, "whisper-bin: short read on mel filter dims"},
        {"filters", 8, "whisper-bin: short read on mel filterbank (16080 floats)"},
        {"vocab count", 1, "whisper-bin: short read on vocab count"},
        {"token length", 3, "whisper-bin: short read on vocab token 0 length"},
        {"token body", 0, "whisper-bin: short read on vocab token 0 body"},
        {"tensor n_dims", 2, "whisper-bin: truncated tensor header (after 0 tensors)"},
        {"tensor name_len", 3, "whisper-bin: truncated tensor header (after 0 tensors)"},
        {"tensor type", 1, "whisper-bin: truncated tensor header (after 0 tensors)"},
        {"tensor dims", 2, "whisper-bin: truncated tensor dims"},
        {"tensor name", 3, "whisper-bin: truncated tensor name"},
        {"tensor data", 5, "payload runs past end of file"},
    };
    TempDir dir;
    const std::string path = dir.file("m.bin");
    for (const auto & c : cuts) {
        SCOPED_TRACE(c.field);
        const Bytes cut(good.begin(), good.begin() + static_cast<long>(at(fields, c.field) + c.into));
        write_bytes(path, cut);
        LogCapture logs;
        Loaded l;
        EXPECT_EQ(load_bin(path, l), VOCRIT_ERR_GGUF_LOAD);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(logs.contains(c.message, VOCRIT_LOG_ERROR)) << (logs.errors().empty() ? "" : logs.errors()[0]);
    }

    // Start of a run of 4-byte integers. The rows reach into it by offset: vocabulary size at 0,
    // audio context at 4, encoder width at 8, encoder layers at 16, decoder width at 24, Mel bins
    // at 36 and the file type at 40.
    const size_t hp = at(fields, "hparams");
    // Hyperparameters that fit no known geometry give the unsupported status, other damage the
    // load status. The last two rows edit hyperparameters too, but pass the geometry check and
    // fail a later one: 3000 Mel frames halve to 1500 positions, too many for 1000. File type 1031
    // carries a version in its thousands, leaving 31. The q8_0 record has 68 bytes, two blocks'
    // worth, but its rows of 16 cannot fill a block of 32, so its computed size is 0.
    const Corruption rows[] = {
        {"magic", [](Bytes & b, auto &) { b[0] = 'x'; }, VOCRIT_ERR_GGUF_LOAD, "whisper-bin: bad magic 0x"},
        {"vocabulary size 51867", [hp](Bytes & b, auto &) { put_i32(b, hp, 51867); }, VOCRIT_ERR_UNSUPPORTED_ARCH,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=2 n_text_layer=2 n_mels=80 n_vocab=51867)"},
        {"81 Mel bins", [hp](Bytes & b, auto &) { put_i32(b, hp + 36, 81); }, VOCRIT_ERR_UNSUPPORTED_ARCH,
         "hparams do not match a known Whisper geometry"},
        {"65 audio layers", [hp](Bytes & b, auto &) { put_i32(b, hp + 16, 65); }, VOCRIT_ERR_UNSUPPORTED_ARCH,
         "hparams do not match a known Whisper geometry"},
        {"ftype 31", [hp](Bytes & b, auto &) { put_i32(b, hp + 40, 1031); }, VOCRIT_ERR_UNSUPPORTED_ARCH,
         "hparams do not match a known Whisper geometry"},
        {"width not split by heads", [hp](Bytes & b, auto &) { put_i32(b, hp + 8, 17); }, VOCRIT_ERR_UNSUPPORTED_ARCH,
         "hparams do not match a known Whisper geometry"},
        {"filter of n_fft 200", [](Bytes & b, auto & f) { put_i32(b, at(f, "filter dims") + 4, 200); },
         VOCRIT_ERR_GGUF_LOAD, "whisper-bin: mel filter n_fft=200 is not 201"},
        {"filter rows", [](Bytes & b, auto & f) { put_i32(b, at(f, "filter dims"), 128); }, VOCRIT_ERR_GGUF_LOAD,
         "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"vocabulary count", [](Bytes & b, auto & f) { put_i32(b, at(f, "vocab count"), 60000); }, VOCRIT_ERR_GGUF_LOAD,
         "whisper-bin: implausible vocab count 60000 (hparams n_vocab=51865)"},
        {"token of 1025 bytes", [](Bytes & b, auto & f) { put_i32(b, at(f, "token length"), 1025); },
         VOCRIT_ERR_GGUF_LOAD, "whisper-bin: vocab token 0 claims absurd length 1025"},
        {"five dimensions", [](Bytes & b, auto & f) { put_i32(b, at(f, "tensor n_dims"), 5); }, VOCRIT_ERR_GGUF_LOAD,
         "whisper-bin: tensor n_dims=5 out of range"},
        {"unknown type", [](Bytes & b, auto & f) { put_i32(b, at(f, "tensor type"), 4); }, VOCRIT_ERR_GGUF_LOAD,
         "whisper-bin: unknown ttype 4"},
        {"zero dimension", [](Bytes & b, auto & f) { put_i32(b, at(f, "tensor dims"), 0); }, VOCRIT_ERR_GGUF_LOAD,
         "whisper-bin: tensor dim ne[0]=0 non-positive"},
        {"payload past the end", [](Bytes & b, auto &) { b.resize(b.size() - 3); }, VOCRIT_ERR_GGUF_LOAD,
         "payload runs past end of file"},
        {"duplicate tensor", [](Bytes & b, auto &) { append_record(b, "decoder.ln.bias", 0, {16}, 64); },
         VOCRIT_ERR_GGUF_LOAD, "whisper-bin: duplicate tensor \"decoder.ln.bias\" in .bin"},
        {"unconsumed tensor", [](Bytes & b, auto &) { append_record(b, "decoder.extra", 0, {16}, 64); },
         VOCRIT_ERR_GGUF_LOAD, "whisper-bin: unconsumed .bin tensor \"decoder.extra\""},
        {"quantised row of partial blocks", [](Bytes & b, auto &) { append_record(b, "decoder.q", 8, {16, 2}, 68); },
         VOCRIT_ERR_GGUF_LOAD, "whisper-bin: tensor \"decoder.q\" has 0 nbytes (type=q8_0"},
        {"unequal widths", [hp](Bytes & b, auto &) { put_i32(b, hp + 24, 32); }, VOCRIT_ERR_GGUF_LOAD,
         "whisper: encoder d_model (16) != decoder d_model (32); cross-attention would mismatch"},
        {"window beyond the audio context", [hp](Bytes & b, auto &) { put_i32(b, hp + 4, 1000); }, VOCRIT_ERR_GGUF_LOAD,
         "whisper: window of 3000 Mel frames gives 1500 encoder positions, more than max_source_positions=1000"},
    };
    for (const Corruption & r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from the intact bytes, so damage does not add up. The recorded offsets
        // stay valid because the edits overwrite in place or change only the end of the file.
        Bytes b = good;
        r.edit(b, fields);
        write_bytes(path, b);
        LogCapture logs;
        Loaded l;
        EXPECT_EQ(load_bin(path, l), r.status);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(logs.contains(r.message)) << (logs.errors().empty() ? "" : logs.errors()[0]);
    }
}

// Here every record is well formed by itself, and the refusal comes when the model's expected
// tensors are matched with those in the file. The message for a missing tensor gives both its
// legacy name and its canonical one.
TEST(WhisperBin, CatalogueRefusesWhatTheParserAccepts) {
    TempDir dir;
    const std::string path = dir.file("m.bin");
    struct Case {
        const char * name;
        std::function<void(TinyWhisper &)> edit;
        const char * message;
    } cases[] = {
        {"missing final norm bias", [](TinyWhisper & m) { m.omit_tensor("dec.final_norm.bias"); },
         "whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\")"},
        {"Q8_K record", [](TinyWhisper & m) { m.omit_tensor("dec.final_norm.bias"); }, "type mismatch"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TinyWhisper m = TinyWhisper::real_geometry();
        c.edit(m);
        Bytes b = m.legacy_bytes();
        // Puts the omitted bias back under its own name with the wrong type. One Q8_K block holds
        // 256 values in 4 + 256 + 32 = 292 bytes, so the record's size is consistent and the type
        // is left as the reason to refuse.
        if (std::string(c.name) == "Q8_K record") append_record(b, "decoder.ln.bias", 15, {256}, 292);
        write_bytes(path, b);
        LogCapture logs;
        Loaded l;
        EXPECT_EQ(load_bin(path, l), VOCRIT_ERR_GGUF_LOAD);
        EXPECT_TRUE(logs.contains(c.message)) << (logs.errors().empty() ? "" : logs.errors()[0]);
    }
    Loaded l;
    // A made-up non-null pointer, never dereferenced. It shows that the loader clears the output
    // even when it turns the call down for its null parameters; starting from null would prove
    // nothing.
    vocrit_model * out = reinterpret_cast<vocrit_model *>(uintptr_t{1});
    EXPECT_EQ(vocrit::whisper::load_from_bin(path.c_str(), nullptr, &out), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(load_bin(dir.file("absent.bin"), l), VOCRIT_ERR_FILE_NOT_FOUND);
}

TEST(WhisperBin, TablesAndWindow) {
    EXPECT_TRUE(vocrit::whisper::hann_periodic(0).empty());
    // The periodic window divides by the length itself, 0.5 * (1 - cos(2 * pi * i / 4)), which
    // gives 0, 0.5, 1. The symmetric form divides by 3 and would give 0.75 at index 1.
    const std::vector<float> w = vocrit::whisper::hann_periodic(4);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_FLOAT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[1], 0.5f);
    EXPECT_FLOAT_EQ(w[2], 1.0f);
    // The list ends with the start token and the five ids just below <|notimestamps|>. For 51866
    // tokens that one is 50364, so the run is 50359 to 50363; for 51864 it is 50362, so the run is
    // 50357 to 50361.
    const auto multi = vocrit::whisper::synthesize_bin_suppress_tokens(true, 51866);
    ASSERT_EQ(multi.size(), 88u);
    EXPECT_EQ(std::vector<int32_t>(multi.end() - 6, multi.end()),
              (std::vector<int32_t>{50258, 50359, 50360, 50361, 50362, 50363}));
    const auto en = vocrit::whisper::synthesize_bin_suppress_tokens(false, 51864);
    ASSERT_EQ(en.size(), 90u);
    EXPECT_EQ(std::vector<int32_t>(en.end() - 6, en.end()),
              (std::vector<int32_t>{50257, 50357, 50358, 50359, 50360, 50361}));
    // Index 99 is the hundredth code, which only the 51866-token vocabulary reaches; a 51865-token
    // model stops at index 98.
    EXPECT_STREQ(vocrit::whisper::k_whisper_lang_codes[99], "yue");
}

}  // namespace
