// Voxtral graphs on a tiny random model: the encoder on both attention paths and batched, the
// projector against a host reference, and the three prefill forms against each other.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral/decode.h"
#include "arch/voxtral/fixture.h"
#include "arch/voxtral/graphs.h"
#include "arch/voxtral/voxtral.h"
#include "core/exec/threads.h"
#include "ggml-backend.h"
#include "nn/compute_scratch.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using namespace vocrit::voxtral;
using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyVoxtral;

// A fixed seed gives the same values on every run of one build, so the forms under comparison can
// be fed identical input.
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) x = d(g);
    return v;
}

// Copies a tensor out of its backend buffer as floats. The byte count assumes F32, which holds for
// the projector weights because the fixture's matrix type defaults to F32. Graph outputs have to
// be read before the next alloc(), which resets the scheduler and gives their memory up.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v((size_t) ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Compares the largest absolute difference with the tolerance, so one bad element fails the check
// however long the vectors are. A size mismatch returns from this helper alone; the calling test
// records the failure and carries on.
void expect_near(const std::vector<float> & a, const std::vector<float> & b, float tol) {
    ASSERT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LT(worst, tol);
}

// Gives each test its own tiny model, CPU session and scheduler, so that graphs can be built and
// run by hand without vocrit_run. The order for a graph is: reset the compute context, build,
// alloc(), write the inputs, compute(), read the outputs. Inputs have no memory before alloc(), so
// writing them earlier would fail.
class VoxtralGraphs : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = TinyVoxtral().write(dir.file("v.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        ASSERT_EQ(vocrit_model_load_file(path.c_str(), &lp, &model), VOCRIT_OK);
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        // One thread and an F32 cache (precision 1) keep scheduling and half-precision rounding
        // out of comparisons as tight as 1e-4.
        sp.n_threads = 1;
        sp.kv_precision = 1;
        ASSERT_EQ(vocrit_session_init(model, &sp, &session), VOCRIT_OK);
        // The public handles are downcast to reach weights, hyper-parameters and the scheduler. m
        // and s are plain aliases: TearDown frees through model and session, so neither may be
        // freed on its own.
        m = static_cast<VoxtralModel *>(model);
        s = static_cast<VoxtralSession *>(session);
        // The tests call the scheduler directly, so it has to exist before the first alloc().
        ASSERT_EQ(vocrit::nn::ensure_sched(*s, s->cpu), VOCRIT_OK);
    }
    void TearDown() override {
        // The session was made from the model and goes first.
        vocrit_session_free(session);
        vocrit_model_free(model);
    }
    void fresh_ctx() { ASSERT_EQ(vocrit::nn::reset_compute_ctx(*s, 32), VOCRIT_OK); }
    // A builder reports bad arguments with a null graph, so that is checked before the scheduler
    // touches it. The reset releases the previous graph's allocation; without it a second graph
    // could not be allocated on the same scheduler.
    void alloc(ggml_cgraph * g) {
        ASSERT_NE(g, nullptr);
        ggml_backend_sched_reset(s->sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s->sched, g));
    }
    void compute(ggml_cgraph * g) { ASSERT_EQ(ggml_backend_sched_graph_compute(s->sched, g), GGML_STATUS_SUCCESS); }

    // One chunk through the single-chunk encoder: projector output and encoder output.
    void encode_one(const std::vector<float> & mel, bool flash, std::vector<float> & proj, std::vector<float> & enc) {
        fresh_ctx();
        const EncoderGraph g = build_encoder_graph(s->ctx, m->weights, m->hparams, 16, flash);
        alloc(g.graph);
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
        compute(g.graph);
        // Both outputs are copied to host vectors here because the next call to alloc() reuses the
        // memory behind them.
        proj = read(g.out);
        enc = read(g.enc_out);
        EXPECT_EQ(g.block_outs.size(), 2u);
    }

    TempDir dir;
    vocrit_model * model = nullptr;
    vocrit_session * session = nullptr;
    VoxtralModel * m = nullptr;
    VoxtralSession * s = nullptr;
};

TEST_F(VoxtralGraphs, EncoderPathsAgreeAndTheProjectorStacksFrames) {
    // 16 Mel bands x 16 frames = 256 floats, so chunk 1 is values 256..511 of the 768 generated
    // below.
    const size_t per_chunk = 16 * 16;
    const std::vector<float> mel = random_values(3 * per_chunk, 7);
    std::vector<std::vector<float>> proj(3), enc(3);
    for (int c = 0; c < 3; ++c) {
        const std::vector<float> one(mel.begin() + (ptrdiff_t) (c * per_chunk),
                                     mel.begin() + (ptrdiff_t) ((c + 1) * per_chunk));
        encode_one(one, true, proj[(size_t) c], enc[(size_t) c]);
        std::vector<float> proj_plain, enc_plain;
        // The same chunk without flash attention. Just the projector output is compared, which
        // also covers the encoder since it is computed from the encoder's output.
        encode_one(one, false, proj_plain, enc_plain);
        expect_near(proj_plain, proj[(size_t) c], 1e-4f);
    }
    // Batched: every chunk attends only to itself.
    fresh_ctx();
    // All three chunks go through one graph. If attention leaked between chunks, the results would
    // drift from the single-chunk ones kept in proj.
    const EncoderGraph b = build_encoder_graph_batched(s->ctx, m->weights, m->hparams, 16, 3, true);
    alloc(b.graph);
    ggml_backend_tensor_set(b.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    compute(b.graph);
    const std::vector<float> all = read(b.out);
    // 3 chunks x 2 audio tokens x width 16 = 96 floats, with chunk c at c * 32.
    ASSERT_EQ(all.size(), 3u * 2u * 16u);
    for (int c = 0; c < 3; ++c) {
        expect_near(std::vector<float>(all.begin() + c * 32, all.begin() + (c + 1) * 32), proj[(size_t) c], 1e-4f);
    }
    // Host projector: token t is frames 4t..4t+3 side by side, then W2 gelu(W1 s).
    const std::vector<float> w1 = read(m->weights.proj1_w);  // [64, 16]
    const std::vector<float> w2 = read(m->weights.proj2_w);  // [16, 16]
    std::vector<float> want;
    for (int t = 0; t < 2; ++t) {
        std::vector<float> h(16);
        for (int o = 0; o < 16; ++o) {
            double acc = 0.0;
            // The encoder leaves 8 positions of width 16 in a row, 128 floats. Four neighbours are
            // therefore already contiguous: token 0 reads 0..63 and token 1 reads 64..127, with no
            // copying to stack them.
            for (int i = 0; i < 64; ++i) acc += (double) w1[(size_t) o * 64 + i] * enc[0][(size_t) t * 64 + i];
            // The exact, erf-based GELU: for acc = 1 it gives 0.5 x (1 + 0.6827) = 0.8413.
            h[(size_t) o] = (float) (0.5 * acc * (1.0 + std::erf(acc / std::sqrt(2.0))));
        }
        for (int o = 0; o < 16; ++o) {
            double acc = 0.0;
            for (int i = 0; i < 16; ++i) acc += (double) w2[(size_t) o * 16 + i] * h[(size_t) i];
            want.push_back((float) acc);
        }
    }
    // The host sums run in double and the graph in float, hence a looser tolerance than between
    // two graphs. Checking chunk 0 is enough to pin down the projector, as all chunks use the same
    // weights.
    expect_near(proj[0], want, 1e-3f);
}

// The 8 encoder positions take exactly 16 Mel frames. The lengths cover an odd count, even counts
// on both sides of 16, and an empty chunk.
TEST_F(VoxtralGraphs, EncoderRejectsChunksOfAnotherLength) {
    for (int frames : {17, 14, 18, 0}) {
        SCOPED_TRACE(frames);
        fresh_ctx();
        LogCapture logs;
        EXPECT_EQ(build_encoder_graph(s->ctx, m->weights, m->hparams, frames, true).graph, nullptr);
        EXPECT_EQ(build_encoder_graph_batched(s->ctx, m->weights, m->hparams, frames, 2, true).graph, nullptr);
        // One error from each builder. The capture is created inside the loop, so the count starts
        // from zero for every length.
        EXPECT_EQ(logs.count(VOCRIT_LOG_ERROR), 2u);
    }
    fresh_ctx();
    LogCapture logs;
    // Frames and chunk count are valid here, so the refusal comes from the flash switch: the
    // batched encoder has no plain attention path.
    EXPECT_EQ(build_encoder_graph_batched(s->ctx, m->weights, m->hparams, 16, 2, false).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral encoder(batched): invalid arg (n_mel_frames=16, n_chunks=2, use_flash=0)"));
}

// The single-shot prefill, the chunked prefill and one sequence of the batched prefill give
// the same last-token logits for the same prompt and audio.
TEST_F(VoxtralGraphs, PrefillFormsAgree) {
    // Six audio tokens, more than the three prefix tokens, so that chunk borders can fall inside
    // the audio as well as in the text.
    const int W = 6;
    const int H = m->hparams.dec_hidden_size;
    Prompt prompt;
    ASSERT_EQ(build_transcription_prompt(*m, "la", W, prompt), VOCRIT_OK);
    const int T = (int) prompt.ids.size();
    ASSERT_EQ(T, 3 + W + 1 + 5 + 1);  // "lang:la" with the "l a" merge: la n g : la
    // prefill_chunked takes no audio argument and works from the session, so the embeddings are
    // stored there. The other two forms copy the same values into their graph inputs.
    s->audio_emb = random_values((size_t) W * H, 11);

    std::vector<std::vector<float>> single(2);
    for (bool flash : {true, false}) {
        ASSERT_EQ(vocrit::nn::reset_compute_ctx(*s, 64), VOCRIT_OK);
        // Every form starts from a zeroed cache; otherwise correct keys and values left by the
        // previous form could hide one that fails to write its own.
        ggml_backend_buffer_clear(s->kv.buffer, 0);
        const PrefillGraph g = build_prefill_graph(s->ctx, m->decoder, s->kv, T, W, prompt.prefix, prompt.suffix,
                                                   flash, true);
        alloc(g.graph);
        ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, (size_t) T * sizeof(int32_t));
        ggml_backend_tensor_set(g.enc_out, s->audio_emb.data(), 0, s->audio_emb.size() * sizeof(float));
        std::vector<int32_t> pos((size_t) T);
        for (int i = 0; i < T; ++i) pos[(size_t) i] = i;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask((size_t) T * T);
        // The whole prompt is one chunk starting at position 0, so the mask is a square of T x T.
        ASSERT_TRUE(vocrit::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        compute(g.graph);
        // Index 0 holds the flash result, the reference for all later comparisons, and index 1 the
        // plain one.
        single[flash ? 0 : 1] = read(g.logits);
    }
    expect_near(single[1], single[0], 1e-4f);

    // The prompt has 16 positions: prefix 0..2, audio 3..8, suffix 9..15. Pieces of 5 mix prefix
    // with audio and then audio with suffix, and leave a last piece of one token. Pieces of 1 hold
    // either text or audio, never both.
    for (int chunk : {5, 2, 1}) {
        SCOPED_TRACE(chunk);
        ggml_backend_buffer_clear(s->kv.buffer, 0);
        std::vector<float> logits;
        ASSERT_EQ(prefill_chunked(s, m, prompt, W, chunk, logits), VOCRIT_OK);
        expect_near(logits, single[0], 1e-4f);
    }

    // Batched: a shorter prompt first, then ours; padding rows carry id 0 and gate 1.
    Prompt shorter;
    // Without a language and with 2 audio tokens this prompt has 3 + 2 + 2 = 7 ids, against 16 for
    // ours.
    ASSERT_EQ(build_transcription_prompt(*m, nullptr, 2, shorter), VOCRIT_OK);
    vocrit::causal_lm::KvCache kv;
    // The session's cache holds one sequence and the batched builder refuses it, so a cache for
    // two is made here, in F32 like the session's.
    ASSERT_TRUE(vocrit::causal_lm::kv_init_batched(kv, s->cpu.get(), 64, m->hparams.dec_n_kv_heads,
                                                   m->hparams.dec_head_dim, m->hparams.dec_n_layers, 2,
                                                   GGML_TYPE_F32));
    ASSERT_EQ(vocrit::nn::reset_compute_ctx(*s, 64), VOCRIT_OK);
    const PrefillGraphBatched g = build_prefill_graph_batched(s->ctx, m->decoder, kv, T, W, 2, true);
    alloc(g.graph);
    const size_t rows = (size_t) T * 2;
    std::vector<int32_t> ids(rows, 0);
    // A gate of 1 keeps a row's token embedding; 0 lets the row of the dense audio input take its
    // place. Audio rows must therefore change in both arrays.
    std::vector<float> audio(rows * H, 0.0f), gate(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    const std::vector<float> other = random_values((size_t) 2 * H, 3);
    std::copy(shorter.ids.begin(), shorter.ids.end(), ids.begin());
    // Each sequence owns T rows: the shorter prompt fills 0..6 and leaves 7..15 as padding, ours
    // fills 16..31.
    std::copy(prompt.ids.begin(), prompt.ids.end(), ids.begin() + T);
    for (int r = 0; r < 2; ++r) {
        // Audio starts after the 3 prefix tokens, so here it lands in rows 3 and 4, and for our
        // prompt below in rows 16 + 3 to 16 + 8.
        std::copy_n(other.begin() + r * H, H, audio.begin() + (size_t) (3 + r) * H);
        gate[(size_t) (3 + r)] = 0.0f;
    }
    for (int r = 0; r < W; ++r) {
        std::copy_n(s->audio_emb.begin() + r * H, H, audio.begin() + (size_t) (T + 3 + r) * H);
        gate[(size_t) (T + 3 + r)] = 0.0f;
    }
    // Cache positions count from 0 within each sequence: row 20 is position 4 of the second one.
    for (size_t i = 0; i < rows; ++i) kv_idx[i] = (int64_t) (i % (size_t) T);
    std::vector<int32_t> pos((size_t) T);
    for (int i = 0; i < T; ++i) pos[(size_t) i] = i;
    std::vector<ggml_fp16_t> mask((size_t) T * T);
    // One causal mask serves both sequences. Padding sits on the right, so the shorter prompt's
    // last token, at position 6, cannot see positions 7..15.
    ASSERT_TRUE(vocrit::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0));
    // Indices are relative to each sequence, here 6 and 15. Taking T - 1 for both would read the
    // shorter prompt's logits from a padding row.
    const int32_t last[2] = {(int32_t) shorter.ids.size() - 1, T - 1};
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio_dense, audio.data(), 0, ggml_nbytes(g.audio_dense));
    ggml_backend_tensor_set(g.keep_mask, gate.data(), 0, ggml_nbytes(g.keep_mask));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, ggml_nbytes(g.kv_idx));
    ggml_backend_tensor_set(g.last_idx, last, 0, sizeof last);
    compute(g.graph);
    const std::vector<float> both = read(g.logits);
    const size_t N = (size_t) m->hparams.dec_vocab_size;
    // Logits are stored sequence after sequence, N values each, so ours are the second block.
    expect_near(std::vector<float>(both.begin() + (ptrdiff_t) N, both.end()), single[0], 1e-3f);
    // The graph refers to tensors of the local cache, so the scheduler lets go of it before the
    // cache is freed.
    ggml_backend_sched_reset(s->sched);
    kv.free();
}

TEST_F(VoxtralGraphs, DecoderBuildersRejectBadGeometry) {
    LogCapture logs;
    ASSERT_EQ(vocrit::nn::reset_compute_ctx(*s, 64), VOCRIT_OK);
    // 3 + 4 + 2 = 9, one short of the stated 10.
    EXPECT_EQ(build_prefill_graph(s->ctx, m->decoder, s->kv, 10, 4, 3, 2, true, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral decoder: prefix(3)+T_enc(4)+suffix(2) != T_prompt(10)"));
    // The segments add up this time (3 + 4995 + 2 = 5000), so the check against the 4096-position
    // cache is reached.
    EXPECT_EQ(build_prefill_graph(s->ctx, m->decoder, s->kv, 5000, 4995, 3, 2, true, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral decoder: T_prompt=5000 exceeds kv_cache.n_ctx=4096"));
    // Eight new tokens cannot fit in a window of four cache positions, although the segments 8 + 0
    // + 0 are consistent.
    EXPECT_EQ(build_prefill_chunk_graph(s->ctx, m->decoder, s->kv, 8, 4, 8, 0, 0, true, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral decoder: invalid chunk (T_chunk=8 max_n_kv=4)"));
    EXPECT_EQ(build_prefill_chunk_graph(s->ctx, m->decoder, s->kv, 8, 8, 3, 3, 3, true, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral decoder: chunk segments 3+3+3 != T_chunk(8)"));
    EXPECT_EQ(build_step_graph(s->ctx, m->decoder, s->kv, 8192, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral step: max_n_kv=8192 exceeds kv_cache.n_ctx=4096"));
    // Both batched builders get the session's one-sequence cache along with a batch of two.
    EXPECT_EQ(build_prefill_graph_batched(s->ctx, m->decoder, s->kv, 8, 2, 2, true).graph, nullptr);
    EXPECT_EQ(build_step_graph_batched(s->ctx, m->decoder, s->kv, 8, 2, false).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral prefill(batched): invalid arg"));
    EXPECT_TRUE(logs.contains("voxtral step(batched): invalid arg"));
    // A chunk made only of audio needs no token ids.
    const PrefillChunkGraph audio_only = build_prefill_chunk_graph(s->ctx, m->decoder, s->kv, 4, 8, 0, 4, 0, true, false);
    ASSERT_NE(audio_only.graph, nullptr);
    EXPECT_EQ(audio_only.input_ids, nullptr);
    EXPECT_NE(audio_only.enc_out, nullptr);
    EXPECT_EQ(audio_only.logits, nullptr);
}

// Checks the choice between the two prompt forms first, then the exact ids of each. A known
// language code becomes its English name, other codes pass through unchanged, and a null or empty
// target means English. An instruct task without a prompt falls back to transcription.
TEST(VoxtralPrompts, ModesAndLayouts) {
    const struct {
        int task;
        const char * target;
        const char * prompt;
        bool instruct;
        const char * instruction;
    } rows[] = {
        {VOCRIT_TASK_TRANSCRIBE, nullptr, nullptr, false, ""},
        {VOCRIT_TASK_TRANSLATE, "de", nullptr, true, "Translate this to German."},
        {VOCRIT_TASK_TRANSLATE, "ja", nullptr, true, "Translate this to ja."},
        {VOCRIT_TASK_TRANSLATE, "en-US", nullptr, true, "Translate this to en-US."},
        {VOCRIT_TASK_TRANSLATE, nullptr, nullptr, true, "Translate this to English."},
        {VOCRIT_TASK_TRANSLATE, "", nullptr, true, "Translate this to English."},
        {VOCRIT_TASK_INSTRUCT, nullptr, "Summarise.", true, "Summarise."},
        {VOCRIT_TASK_INSTRUCT, nullptr, nullptr, false, ""},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.instruction);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.task = r.task;
        p.target_language = r.target;
        p.prompt = r.prompt;
        std::string text;
        EXPECT_EQ(instruct_instruction(&p, text), r.instruct);
        EXPECT_EQ(text, r.instruction);
    }
    std::string text;
    // Null parameters select plain transcription.
    EXPECT_FALSE(instruct_instruction(nullptr, text));

    TempDir dir;
    // The fixture object is kept after writing, since id_of() supplies the expected ids.
    TinyVoxtral fx;
    const std::string path = fx.write(dir.file("v.gguf"));
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * model = nullptr;
    ASSERT_EQ(vocrit_model_load_file(path.c_str(), &lp, &model), VOCRIT_OK);
    const auto & m = *static_cast<VoxtralModel *>(model);
    const int bos = fx.id_of("<s>"), inst = fx.id_of("[INST]"), begin = fx.id_of("[BEGIN_AUDIO]"),
              end = fx.id_of("[/INST]"), tr = fx.id_of("[TRANSCRIBE]"), au = fx.id_of("[AUDIO]"), la = fx.id_of("la");
    const int colon = fx.id_of(":");
    Prompt p;
    ASSERT_EQ(build_transcription_prompt(m, nullptr, 2, p), VOCRIT_OK);
    EXPECT_EQ(p.ids, (std::vector<int>{bos, inst, begin, au, au, end, tr}));
    // The prefix counts the three pieces before the audio; the suffix counts everything after it,
    // here [/INST] and [TRANSCRIBE].
    EXPECT_EQ(p.prefix, 3);
    EXPECT_EQ(p.suffix, 2);
    // An empty language behaves like null. p is reused from call to call, so the exact comparisons
    // also show that a build replaces the earlier ids instead of adding to them.
    ASSERT_EQ(build_transcription_prompt(m, "", 1, p), VOCRIT_OK);
    EXPECT_EQ(p.ids, (std::vector<int>{bos, inst, begin, au, end, tr}));
    ASSERT_EQ(build_transcription_prompt(m, "la", 1, p), VOCRIT_OK);
    // The hint "lang:la" goes between [/INST] and [TRANSCRIBE]. Its first two letters merge into
    // one piece, giving five ids.
    EXPECT_EQ(p.ids, (std::vector<int>{bos, inst, begin, au, end, la, fx.id_of("n"), fx.id_of("g"), colon, la, tr}));
    EXPECT_EQ(p.suffix, 2 + 5);
    // The instruction follows the audio inside the [INST] block, and no [TRANSCRIBE] is added: the
    // suffix is the single piece "la" plus [/INST].
    ASSERT_EQ(build_instruct_prompt(m, "la", 2, p), VOCRIT_OK);
    EXPECT_EQ(p.ids, (std::vector<int>{bos, inst, begin, au, au, la, end}));
    EXPECT_EQ(p.prefix, 3);
    EXPECT_EQ(p.suffix, 2);
    ASSERT_EQ(build_instruct_prompt(m, "", 1, p), VOCRIT_OK);
    EXPECT_EQ(p.ids, (std::vector<int>{bos, inst, begin, au, end}));
    {
        LogCapture logs;
        // Text that spells a control piece is refused with an error rather than turned into that
        // control id.
        EXPECT_NE(build_instruct_prompt(m, "[INST]", 1, p), VOCRIT_OK);
        EXPECT_TRUE(logs.contains("voxtral: failed to encode instruction text"));
    }
    vocrit_model_free(model);
}

}  // namespace
