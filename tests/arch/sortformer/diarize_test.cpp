// The sortformer diarizer through the public diarization interface, on tiny model files
// written at test time: loading and refusing files, scripted speakers, presets and the
// streaming core's edge cases; and the diarizer embedded in a parakeet file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "nn/fastconformer/graphs.h"
#include "arch/parakeet/parakeet.h"
#include "arch/sortformer/fixture.h"
#include "arch/sortformer/sortformer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "ggml-cpu.h"
#include "vocrit.h"

namespace vocrit::sortformer {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyParakeet;
using testing::TinySortformer;

std::vector<float> audio(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) + 0.1f * std::sin(2.0f * 3.14159265f * 1700.0f * t);
    }
    return s;
}

vocrit_model_load_params cpu() {
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    return lp;
}

struct Diarizer {
    explicit Diarizer(const std::string & path) {
        const vocrit_model_load_params lp = cpu();
        status = vocrit_model_load_file(path.c_str(), &lp, &model);
        if (status == VOCRIT_OK) {
            vocrit_diarize_session_params sp;
            vocrit_diarize_session_params_init(&sp);
            sp.n_threads = 2;
            status = vocrit_diarize_session_init(model, &sp, &session);
        }
    }
    ~Diarizer() {
        vocrit_diarize_session_free(session);
        vocrit_model_free(model);
    }
    struct Turn {
        int speaker;
        int64_t t0, t1;
    };
    std::vector<Turn> turns() const {
        std::vector<Turn> out;
        for (int i = 0; i < vocrit_diarize_n_segments(session); ++i) {
            vocrit_speaker_segment s;
            vocrit_speaker_segment_init(&s);
            EXPECT_EQ(vocrit_diarize_get_segment(session, i, &s), VOCRIT_OK);
            out.push_back({s.speaker, s.t0_ms, s.t1_ms});
        }
        return out;
    }
    SortformerModel & internal() const { return *static_cast<SortformerModel *>(model); }

    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
    vocrit_diarize_session * session = nullptr;
};

TEST(SortformerLoad, AStandaloneFileIsADiarizer) {
    TempDir dir;
    TinySortformer f;
    Diarizer d(f.write(dir.file("d.gguf")));
    ASSERT_EQ(d.status, VOCRIT_OK);
    EXPECT_EQ(vocrit_model_roles(d.model), static_cast<uint32_t>(VOCRIT_ROLE_DIARIZATION));
    EXPECT_STREQ(vocrit_model_arch_string(d.model), "sortformer");
    EXPECT_STREQ(vocrit_model_variant_string(d.model), "diar_streaming_sortformer_4spk-v2.1");
    EXPECT_TRUE(vocrit_model_supports(d.model, 3));
    vocrit_diarize_info info;
    vocrit_diarize_info_init(&info);
    ASSERT_EQ(vocrit_diarize_get_info(d.model, &info), VOCRIT_OK);
    EXPECT_EQ(info.max_speakers, 4);
    const uint32_t sfdr = VOCRIT_EXT_KIND('S', 'F', 'D', 'R');
    EXPECT_TRUE(vocrit_model_accepts_ext_kind(d.model, VOCRIT_EXT_SLOT_DIARIZE, sfdr));
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(d.model, VOCRIT_EXT_SLOT_RUN, sfdr));
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(d.model, VOCRIT_EXT_SLOT_STREAM, sfdr));
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(d.model, VOCRIT_EXT_SLOT_DIARIZE, VOCRIT_EXT_KIND('P', 'K', 'S', 'T')));
    // Not a recogniser.
    vocrit_session * s = nullptr;
    EXPECT_NE(vocrit_session_init(d.model, nullptr, &s), VOCRIT_OK);
    // The batch norm is folded for every block.
    for (const parakeet::ParakeetBlock & b : d.internal().enc_weights.blocks) {
        EXPECT_NE(b.bn_scale, nullptr);
        EXPECT_NE(b.bn_shift, nullptr);
    }
}

TEST(SortformerLoad, ExtensionInitialiser) {
    vocrit_sortformer_diarize_ext_init(nullptr);
    vocrit_sortformer_diarize_ext e;
    std::memset(&e, 0x5a, sizeof e);
    vocrit_sortformer_diarize_ext_init(&e);
    EXPECT_EQ(e.struct_size, 24u);
    EXPECT_EQ(sizeof e, 24u);
    EXPECT_EQ(e.kind, 0x52444653u);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.preset, 0);
    EXPECT_EQ(e.reserved2, 0);
}

TEST(SortformerLoad, RefusesFilesItCannotRun) {
    struct Case {
        const char * what;
        void (*edit)(TinySortformer &, testing::GgufFixture &);
        const char * message;
    };
    const Case cases[] = {
        {"missing key", [](TinySortformer & t, testing::GgufFixture &) { t.omit_key("stt.sortformer.frame_hop"); },
         "sortformer: missing KV stt.sortformer.frame_hop"},
        {"pre_ln", [](TinySortformer &, testing::GgufFixture & f) { f.boolean("stt.sortformer.transformer.pre_ln", true); },
         "pre_ln=true transformer not supported (post-LN only)"},
        {"tf heads 0", [](TinySortformer & t, testing::GgufFixture &) { t.tf_heads = 0; },
         "tf_d_model 8 not divisible by tf_n_heads 0"},
        {"spk_head.bias", [](TinySortformer & t, testing::GgufFixture &) { t.omit_tensor("diar.spk_head.bias"); },
         "sortformer: missing tensor diar.spk_head.bias"},
        {"1-D length",
         [](TinySortformer & t, testing::GgufFixture &) {
             t.set_tensor("diar.fc1.bias", GGML_TYPE_F32, {5}, std::vector<float>(5, 0.0f));
         },
         "tensor diar.fc1.bias shape mismatch: have [5,1] want [8,-1]"},
        {"2-D shape",
         [](TinySortformer & t, testing::GgufFixture &) {
             t.set_tensor("diar.encoder_proj.weight", GGML_TYPE_F32, {16, 7}, std::vector<float>(112, 0.0f));
         },
         "have [16,7] want [16,8]"},
        {"conformer tensor",
         [](TinySortformer & t, testing::GgufFixture &) { t.omit_tensor("enc.blocks.0.conv.bn.running_var"); },
         "sortformer: missing conformer tensor enc.blocks.0.conv.bn.running_var"},
        {"conformer shape",
         [](TinySortformer & t, testing::GgufFixture &) {
             t.set_tensor("enc.blocks.0.ff1.linear1.weight", GGML_TYPE_F32, {16, 31}, std::vector<float>(16 * 31, 0.1f));
         },
         "enc.blocks.0.ff1.linear1.weight"},
        {"mistyped key", [](TinySortformer &, testing::GgufFixture & f) { f.i32("stt.sortformer.max_speakers", 4); },
         "stt.sortformer.max_speakers"},
        {"above INT32_MAX",
         [](TinySortformer &, testing::GgufFixture & f) { f.u32("stt.sortformer.transformer.d_ff", 0x80000000u); },
         "out of range"},
        {"no speakers", [](TinySortformer &, testing::GgufFixture & f) { f.u32("stt.sortformer.max_speakers", 0); },
         "max_speakers must be positive"},
        {"frame hop 0", [](TinySortformer & t, testing::GgufFixture &) { t.frame_hop = 0; }, "frame_hop"},
        {"heads split",
         [](TinySortformer & t, testing::GgufFixture &) { t.n_heads = 3; },
         "enc_d_model 16 not divisible by enc_n_heads 3"},
        {"front-end", [](TinySortformer &, testing::GgufFixture & f) { f.u32("stt.frontend.n_fft", 0); },
         "unusable Mel front-end"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TinySortformer t;
        testing::GgufFixture probe;
        c.edit(t, probe);  // edits of the record
        testing::GgufFixture f = t.fixture();
        c.edit(t, f);  // keys set again after the standard ones
        const std::string path = f.write(dir.file("d.gguf"));
        LogCapture logs;
        vocrit_model * m = nullptr;
        const vocrit_model_load_params lp = cpu();
        EXPECT_EQ(vocrit_model_load_file(path.c_str(), &lp, &m), VOCRIT_ERR_GGUF_LOAD);
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(logs.contains(c.message)) << (logs.errors().empty() ? "" : logs.errors().front());
        vocrit_model_free(m);
    }
}

TEST(SortformerDiarize, ScriptedSlotsBecomeWholeRecordingTurns) {
    TempDir dir;
    TinySortformer t;
    t.script_slots({8.0f, -8.0f, 8.0f, -8.0f});
    Diarizer d(t.write(dir.file("d.gguf")));
    ASSERT_EQ(d.status, VOCRIT_OK);
    // 2.5 s: several chunks of 4 encoder frames, the cache filling and compressing.
    const std::vector<float> pcm = audio(40000);
    ASSERT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    const auto turns = d.turns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].speaker, 1);
    EXPECT_EQ(turns[1].speaker, 3);
    for (const auto & tr : turns) {
        EXPECT_EQ(tr.t0, 0);
        EXPECT_EQ(tr.t1, turns[0].t1);
        EXPECT_EQ(tr.t1 % 80, 0);
    }
    EXPECT_GE(turns[0].t1, 2480);  // ceil(250 / 8) x 80 = 2560 at most
    EXPECT_LE(turns[0].t1, 2560);
    // A second run on the same session gives the same turns.
    ASSERT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    const auto again = d.turns();
    ASSERT_EQ(again.size(), turns.size());
    EXPECT_EQ(again[1].t1, turns[1].t1);
    vocrit_timings tm;
    vocrit_timings_init(&tm);
    ASSERT_EQ(vocrit_diarize_get_timings(d.session, &tm), VOCRIT_OK);
    EXPECT_GT(tm.encode_ms, 0.0f);
}

TEST(SortformerDiarize, NoSpeakerAboveHalfGivesNoTurns) {
    TempDir dir;
    TinySortformer t;
    t.script_slots({-8.0f, -8.0f, -8.0f, -8.0f});
    Diarizer d(t.write(dir.file("d.gguf")));
    ASSERT_EQ(d.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(8000);
    ASSERT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    EXPECT_EQ(vocrit_diarize_n_segments(d.session), 0);
}

TEST(SortformerDiarize, ARecordingShorterThanAChunkIsOneChunk) {
    TempDir dir;
    TinySortformer t;
    t.chunk_len = 100;
    t.script_slots({-8.0f, 8.0f, -8.0f, -8.0f});
    Diarizer d(t.write(dir.file("d.gguf")));
    ASSERT_EQ(d.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(3200);  // 0.2 s
    ASSERT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    const auto turns = d.turns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].speaker, 2);
    EXPECT_EQ(turns[0].t0, 0);
    EXPECT_EQ(turns[0].t1, 240);  // 21 Mel frames: 3 encoder frames
}

TEST(SortformerDiarize, PresetsAndExtensionBlocks) {
    TempDir dir;
    TinySortformer t;
    t.script_slots({8.0f, -8.0f, -8.0f, -8.0f});
    Diarizer d(t.write(dir.file("d.gguf")));
    ASSERT_EQ(d.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000);
    vocrit_sortformer_diarize_ext ext;
    vocrit_sortformer_diarize_ext_init(&ext);
    vocrit_diarize_params p;
    vocrit_diarize_params_init(&p);
    p.ext = &ext;
    for (int preset : {0, 1, 2, 3}) {
        ext.preset = preset;
        EXPECT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_OK) << preset;
        EXPECT_EQ(vocrit_diarize_n_segments(d.session), 1) << preset;
    }
    for (int preset : {-1, 4}) {
        ext.preset = preset;
        EXPECT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), &p),
                  VOCRIT_ERR_INVALID_ARG)
            << preset;
    }
    ext.preset = 0;
    ext.struct_size = 16;
    EXPECT_NE(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_OK);
}

TEST(SortformerDiarize, AbortStopsTheRun) {
    TempDir dir;
    TinySortformer t;
    Diarizer d(t.write(dir.file("d.gguf")));
    ASSERT_EQ(d.status, VOCRIT_OK);
    vocrit_diarize_set_abort_callback(d.session, [](void *) { return true; }, nullptr);
    const std::vector<float> pcm = audio(8000);
    EXPECT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_ABORTED);
}

TEST(SortformerDiarize, ChunkLengthBelowOneIsRefused) {
    TempDir dir;
    TinySortformer t;
    Diarizer d(t.write(dir.file("d.gguf")));
    ASSERT_EQ(d.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(8000);
    // The settings are read on every run.
    for (const char * v : {"0", "-3"}) {
        setenv("VOCRIT_SORTFORMER_STREAM_CHUNK_LEN", v, 1);
        EXPECT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
                  VOCRIT_ERR_INVALID_ARG)
            << v;
    }
    unsetenv("VOCRIT_SORTFORMER_STREAM_CHUNK_LEN");
    setenv("VOCRIT_SORTFORMER_STREAM_LC", "-1", 1);
    EXPECT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_INVALID_ARG);
    unsetenv("VOCRIT_SORTFORMER_STREAM_LC");
    setenv("VOCRIT_SORTFORMER_STREAM_SPKCACHE_LEN", "11", 1);  // below 4 speakers x 3 silence slots
    EXPECT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_INVALID_ARG);
    unsetenv("VOCRIT_SORTFORMER_STREAM_SPKCACHE_LEN");
    EXPECT_EQ(vocrit_diarize_run(d.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
}

// The streaming core on its own, with the loaded model's weights.
struct Core {
    explicit Core(const Diarizer & d) : m(d.internal()) {
        backend = ggml_backend_cpu_init();
        sched = ggml_backend_sched_new(&backend, nullptr, 1, 8192, false, true);
    }
    ~Core() {
        ggml_backend_sched_free(sched);
        ggml_backend_free(backend);
    }
    vocrit_status run(const SortformerStreamParams & sp, int n_frames) {
        std::vector<float> mel(static_cast<size_t>(m.hp.num_mels) * std::max(n_frames, 1), 0.5f);
        return run_diar_streaming_core(scratch, m.hp, m.hp.encoder, m.enc_weights, m.weights, "CPU", sched, 1, sp,
                                       mel.data(), m.hp.num_mels, n_frames, nullptr);
    }
    SortformerModel & m;
    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;
    DiarStreamScratch scratch;
};

TEST(SortformerCore, ZeroFramesFirstChunkDropsAndRegularWindows) {
    TempDir dir;
    TinySortformer t;
    Diarizer d(t.write(dir.file("d.gguf")));
    ASSERT_EQ(d.status, VOCRIT_OK);
    Core c(d);
    SortformerStreamParams sp = resolve_stream_params(d.internal().hp, 0);
    // No frames: nothing, and a reset state.
    ASSERT_EQ(c.run(sp, 0), VOCRIT_OK);
    EXPECT_EQ(c.scratch.state.n_out_frames, 0);
    EXPECT_EQ(c.scratch.state.silence_emb_mean.size(), 16u);
    // Regular chunks: every encoder frame of the recording once.
    ASSERT_EQ(c.run(sp, 100), VOCRIT_OK);
    EXPECT_EQ(c.scratch.state.n_out_frames, 13);  // ceil(100 / 8)
    // First-chunk mode: 16 Mel frames first, then chunks of 2 x 8 whose pre-encoder output
    // the drop covers: only the first chunk's rows remain.
    sp.lc = sp.rc = 0;
    sp.chunk_len = 2;
    sp.first_chunk_mel_frames = 16;
    sp.pre_encode_cache_frames = 0;
    sp.drop_pre_encoded_frames = 2;
    ASSERT_EQ(c.run(sp, 64), VOCRIT_OK);
    EXPECT_EQ(c.scratch.state.n_out_frames, 2);
    // A drop below the chunk's rows keeps the rest.
    sp.pre_encode_cache_frames = 9;
    ASSERT_EQ(c.run(sp, 64), VOCRIT_OK);
    EXPECT_GT(c.scratch.state.n_out_frames, 2);
    // First-chunk mode with a context: refused.
    sp.lc = 1;
    EXPECT_EQ(c.run(sp, 64), VOCRIT_ERR_INVALID_ARG);
}

// One chunk holding the whole recording (no cache, no context) is the whole-recording
// network: the encoder graph of the parakeet encoder plus the diarizer's head.
TEST(SortformerCore, OneChunkEqualsTheWholeRecordingNetwork) {
    TempDir dir;
    TinySortformer t;
    Diarizer d(t.write(dir.file("d.gguf")));
    ASSERT_EQ(d.status, VOCRIT_OK);
    Core c(d);
    const SortformerModel & m = d.internal();
    const int T_mel = 57;
    std::vector<float> mel(static_cast<size_t>(m.hp.num_mels) * T_mel);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.21f * static_cast<float>(i)) * 1.5f;

    SortformerStreamParams sp = resolve_stream_params(m.hp, 0);
    sp.chunk_len = 100;
    sp.lc = sp.rc = 0;
    ASSERT_EQ(run_diar_streaming_core(c.scratch, m.hp, m.hp.encoder, m.enc_weights, m.weights, "CPU", c.sched, 1, sp,
                                      mel.data(), m.hp.num_mels, T_mel, nullptr),
              VOCRIT_OK);
    const std::vector<float> streamed = c.scratch.state.out_preds;

    ggml_init_params ip = {};
    ip.mem_size = size_t{16} << 20;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    parakeet::EncoderBuild b = parakeet::build_encoder_graph(ctx, m.enc_weights, m.hp.encoder, T_mel, GGML_TYPE_F32,
                                                             "CPU", nullptr, 1, false, false, 0);
    ASSERT_TRUE(b.ok());
    const int T = static_cast<int>(b.output->ne[1]);
    ggml_tensor * out = build_diar_head(ctx, m.hp, m.weights, b.output, T, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    ggml_set_output(out);
    ggml_build_forward_expand(b.graph, out);
    ggml_backend_sched_reset(c.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(c.sched, b.graph));
    ggml_backend_tensor_set(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
    std::vector<float> pos, inv;
    fill_rel_pos_emb(pos, inv, static_cast<int>(b.pos_in->ne[1]), m.hp.encoder.d_model);
    ggml_backend_tensor_set(b.pos_in, pos.data(), 0, ggml_nbytes(b.pos_in));
    ASSERT_EQ(ggml_backend_sched_graph_compute(c.sched, b.graph), GGML_STATUS_SUCCESS);
    std::vector<float> whole(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, whole.data(), 0, ggml_nbytes(out));
    ggml_free(ctx);

    ASSERT_EQ(streamed.size(), whole.size());
    double diff = 0;
    for (size_t i = 0; i < whole.size(); ++i) diff = std::max(diff, std::fabs(double(streamed[i]) - whole[i]));
    EXPECT_LT(diff, 1e-4);
}

// ---- embedded in a parakeet file ------------------------------------------------------

struct Recogniser {
    explicit Recogniser(const std::string & path) {
        const vocrit_model_load_params lp = cpu();
        status = vocrit_model_load_file(path.c_str(), &lp, &model);
    }
    ~Recogniser() { vocrit_model_free(model); }
    parakeet::ParakeetModel & internal() const { return *static_cast<parakeet::ParakeetModel *>(model); }
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
};

TEST(SortformerEmbedded, LoadsUnderItsPrefixAndAnnouncesDiarization) {
    struct Case {
        const char * what;
        std::string prefix;
        bool write_key;
    };
    for (const Case & c : {Case{"default prefix", "sortformer.", false}, Case{"own prefix", "dz/", true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TinyParakeet p;
        TinySortformer().embed_into(p, c.prefix, c.write_key);
        Recogniser r(p.write(dir.file("p.gguf")));
        ASSERT_EQ(r.status, VOCRIT_OK);
        EXPECT_TRUE(vocrit_model_supports(r.model, VOCRIT_FEATURE_DIARIZATION));
        ASSERT_NE(r.internal().diarizer, nullptr);
        ASSERT_NE(r.internal().diar_frontend, nullptr);
        EXPECT_TRUE(r.internal().diar_frontend->config.frames_ceil);
        const auto & dz = *r.internal().diarizer;
        ASSERT_EQ(dz.enc_weights.blocks.size(), 1u);
        EXPECT_EQ(std::string(ggml_get_name(dz.enc_weights.blocks[0].norm_ff1_w)),
                  c.prefix + "enc.blocks.0.norm_ff1.weight");
        EXPECT_NE(dz.enc_weights.blocks[0].bn_scale, nullptr);
        EXPECT_EQ(std::string(ggml_get_name(dz.weights.spk_head_b)), c.prefix + "diar.spk_head.bias");
    }
}

TEST(SortformerEmbedded, AbsentOrFalseKeyLeavesASingleSpeakerModel) {
    TempDir dir;
    TinyParakeet p;
    Recogniser plain(p.write(dir.file("plain.gguf")));
    ASSERT_EQ(plain.status, VOCRIT_OK);
    EXPECT_FALSE(vocrit_model_supports(plain.model, VOCRIT_FEATURE_DIARIZATION));
    EXPECT_EQ(plain.internal().diarizer, nullptr);

    TinyParakeet off;
    TinySortformer().embed_into(off);
    auto with = off.extra_keys;
    off.extra_keys = [with](testing::GgufFixture & f) {
        with(f);
        f.boolean("stt.parakeet.diarizer.embedded", false);
    };
    Recogniser r(off.write(dir.file("off.gguf")));
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_FALSE(vocrit_model_supports(r.model, VOCRIT_FEATURE_DIARIZATION));
}

TEST(SortformerEmbedded, ABrokenDiarizerFailsTheLoad) {
    TempDir dir;
    TinyParakeet p;
    TinySortformer t;
    t.omit_tensor("tf.blocks.0.attn.k.bias");
    t.embed_into(p);
    LogCapture logs;
    Recogniser r(p.write(dir.file("p.gguf")));
    EXPECT_EQ(r.status, VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(logs.contains("sortformer: missing tensor sortformer.tf.blocks.0.attn.k.bias"));

    TinyParakeet q;
    TinySortformer().embed_into(q);
    auto with = q.extra_keys;
    q.extra_keys = [with](testing::GgufFixture & f) {
        with(f);
        f.str("stt.parakeet.diarizer.embedded", "yes");
    };
    Recogniser r2(q.write(dir.file("q.gguf")));
    EXPECT_EQ(r2.status, VOCRIT_ERR_GGUF_LOAD);
}

}  // namespace
}  // namespace vocrit::sortformer
