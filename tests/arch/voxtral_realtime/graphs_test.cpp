// voxtral_realtime graphs on the tiny model's random encoder: the stream's chunked embedder
// and ring-chunk encoder against the whole-clip graphs, the delay scales against host
// arithmetic, and the builders' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/common.h"
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "ggml-backend.h"
#include "nn/compute_scratch.h"
#include "support/log_capture.h"
#include "support/random_floats.h"

namespace vocrit::voxtral_realtime {
namespace {

using vocrit::testing::LogCapture;
using vocrit::testing::random_floats;
using namespace vxrt_test;
using Vec = std::vector<float>;

// A loaded tiny model with borrowed shortcuts to its session and weights. Members are destroyed in
// reverse order, so the session goes before the directory that holds its model file.
struct Fixture {
    TempDir dir;
    TinyVoxtralRealtime tiny;
    std::unique_ptr<Loaded> loaded;
    Session * s = nullptr;
    const Model * m = nullptr;

    Fixture() {
        loaded = std::make_unique<Loaded>(tiny, dir);
        s = static_cast<Session *>(loaded->session);
        m = static_cast<const Model *>(s->model);
    }

    // Allocates, fills and computes a graph on the session's scheduler.
    void run(ggml_cgraph * gf, const std::function<void()> & upload) {
        ASSERT_NE(gf, nullptr);
        ASSERT_EQ(ensure_sched(*s, *m), VOCRIT_OK);
        // The scheduler must drop the previous graph's allocation first. Tensors have memory only
        // after the allocation below, which is why inputs are uploaded between allocation and
        // compute, and why results must be copied out before the next run.
        ggml_backend_sched_reset(s->sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s->sched, gf));
        upload();
        ASSERT_EQ(ggml_backend_sched_graph_compute(s->sched, gf), GGML_STATUS_SUCCESS);
    }

    // Copies a tensor to host memory. It works for F32 only: the vector is sized by elements but
    // filled by bytes, so a half-precision tensor would fill just half of it with packed values.
    static Vec get(ggml_tensor * t) {
        Vec v((size_t) ggml_nelements(t));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    }
};

void set(ggml_tensor * t, const void * data, size_t bytes) { ggml_backend_tensor_set(t, data, 0, bytes); }

// Reports the largest difference once instead of failing per element; differing sizes stop the
// comparison before any index is used.
void expect_near(const Vec & a, const Vec & b, float tol, const char * what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LT(worst, tol) << what;
}

TEST(VxrtGraphs, ChunkedEmbedderEqualsTheWholeClip) {
    Fixture f;
    ASSERT_EQ(f.loaded->status, VOCRIT_OK);
    const HParams & hp = f.m->hparams;
    const int n_mels = hp.enc_num_mel_bins, d = hp.enc_d_model, N = 24;
    const Vec mel = random_floats((size_t) n_mels * N, 7);  // frame-major
    ASSERT_EQ(nn::reset_compute_ctx(*f.s, 16), VOCRIT_OK);
    const EmbedderBuild whole = build_embedder_graph(f.s->ctx, f.m->weights, hp, N);
    f.run(whole.graph, [&] { set(whole.mel_in, mel.data(), mel.size() * sizeof(float)); });
    const Vec want = Fixture::get(whole.out);
    ASSERT_EQ(whole.T_enc, 12);

    // The kernels are three frames wide, so a chunk needs the two Mel frames before it and one
    // earlier output of the first convolution. Zeros stand for the silence padded in front of the
    // clip.
    Vec c0((size_t) 2 * n_mels, 0.0f), c1((size_t) d, 0.0f), got;
    int at = 0;
    // The sizes add up to the 24 frames of the clip. Each is even, since two Mel frames make one
    // encoder frame, and the 2 covers a chunk no longer than the Mel cache itself.
    for (int n : {6, 2, 10, 6}) {
        ASSERT_EQ(nn::reset_compute_ctx(*f.s, 16), VOCRIT_OK);
        const EmbedderChunkBuild g = build_embedder_chunk_graph(f.s->ctx, f.m->weights, hp, n);
        f.run(g.graph, [&] {
            set(g.mel_in, mel.data() + (size_t) at * n_mels, (size_t) n * n_mels * sizeof(float));
            set(g.conv0_cache, c0.data(), c0.size() * sizeof(float));
            set(g.conv1_cache, c1.data(), c1.size() * sizeof(float));
        });
        const Vec out = Fixture::get(g.out);
        EXPECT_EQ(g.n_out, n / 2);
        got.insert(got.end(), out.begin(), out.end());
        // The next chunk's left context is the last two frames of this one: frames 4 and 5 after
        // the first chunk of 6.
        std::copy(mel.begin() + (ptrdiff_t) (at + n - 2) * n_mels, mel.begin() + (ptrdiff_t) (at + n) * n_mels,
                  c0.begin());
        // Taken before the context is reset for the next chunk, because the tensor belongs to this
        // graph.
        c1 = Fixture::get(g.conv1_next);
        at += n;
    }
    expect_near(got, want, 1e-4f, "embedder chunks");
}

TEST(VxrtGraphs, RingChunksThroughACompactionEqualTheWholeClipEncoder) {
    Fixture f;
    ASSERT_EQ(f.loaded->status, VOCRIT_OK);
    const HParams & hp = f.m->hparams;
    const int n_mels = hp.enc_num_mel_bins, d = hp.enc_d_model, h = hp.dec_hidden_size, N = 200;
    const int We = hp.enc_sliding_window, ds = hp.proj_downsample_factor;
    const Vec mel = random_floats((size_t) n_mels * N, 9);
    for (bool flash : {true, false}) {
        ASSERT_EQ(nn::reset_compute_ctx(*f.s, 64), VOCRIT_OK);
        const EncoderBuild whole = build_encoder_graph(f.s->ctx, f.m->weights, hp, N, flash);
        const int T_enc = whole.T_enc;
        std::vector<int32_t> pos((size_t) T_enc);
        for (int i = 0; i < T_enc; ++i) pos[(size_t) i] = i;
        const std::vector<ggml_fp16_t> mask = sliding_causal_mask(T_enc, We);
        // Without the output flag the allocator may reuse this intermediate tensor's memory for
        // later nodes, and the frames read back below would be overwritten.
        ggml_set_output(whole.embedder_out);  // kept for the chunks' input
        f.run(whole.graph, [&] {
            set(whole.mel_in, mel.data(), mel.size() * sizeof(float));
            set(whole.positions, pos.data(), pos.size() * sizeof(int32_t));
            set(whole.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        });
        const Vec want = Fixture::get(whole.proj_out);
        const Vec frames = Fixture::get(whole.embedder_out);  // [d, T_enc]
        ASSERT_EQ(whole.n_audio, T_enc / ds);

        // A ring of 40 rows: a compaction keeps the last We rows when a chunk does not fit.
        causal_lm::KvCache ring;
        ASSERT_TRUE(causal_lm::kv_init(ring, f.m->plan.primary, 40, hp.enc_n_heads, hp.enc_head_dim, hp.enc_n_layers,
                                       GGML_TYPE_F32));
        const size_t row_bytes = (size_t) hp.enc_n_heads * hp.enc_head_dim * sizeof(float);
        // `write` is the next free ring row, `base` the stream position held by row 0 and `done`
        // the number of frames encoded. Between chunks done == base + write, which the mask below
        // depends on.
        int write = 0, base = 0, done = 0, compactions = 0;
        Vec got;
        // Even sizes that keep audio tokens whole and add up to 100 frames. The fourth chunk fills
        // the ring exactly, without a compaction; each of the last four forces one. No chunk may
        // exceed 16, the room left once 24 of the 40 rows are kept.
        for (int n : {8, 12, 4, 16, 14, 16, 16, 14}) {
            if (write + n > ring.n_ctx) {
                const int keep = std::min(We, write);
                std::vector<char> buf((size_t) keep * row_bytes);
                for (int l = 0; l < hp.enc_n_layers; ++l) {
                    const size_t lb = (size_t) l * ring.n_ctx * row_bytes;
                    for (ggml_tensor * t : {ring.k, ring.v}) {
                        // Goes through a host buffer because source and target can overlap: with
                        // 40 rows written, rows 16 to 39 move to 0 to 23. Layers lie one after
                        // another, each n_ctx rows long, so every layer is moved within its own
                        // span.
                        ggml_backend_tensor_get(t, buf.data(), lb + (size_t) (write - keep) * row_bytes, buf.size());
                        ggml_backend_tensor_set(t, buf.data(), lb, buf.size());
                    }
                }
                base += write - keep;
                write = keep;
                ++compactions;
            }
            // The window includes the frame itself, so the chunk's first frame looks back at most
            // We - 1 rows. With write = 24 and n = 14 the read starts at row 1 and spans 37 rows,
            // ending with the chunk's own.
            const int rs = std::max(0, write - We + 1);
            const int rl = write + n - rs;
            ASSERT_EQ(nn::reset_compute_ctx(*f.s, 64), VOCRIT_OK);
            const EncoderChunkBuild g = build_encoder_chunk_graph(f.s->ctx, f.m->weights, hp, ring, n, write, rs, rl, flash);
            std::vector<int32_t> cpos((size_t) n);
            std::vector<ggml_fp16_t> cmask((size_t) rl * n, ggml_fp32_to_fp16(-INFINITY));
            for (int i = 0; i < n; ++i) {
                // Positions count from the start of the stream, not from the ring's first row, so
                // a compaction does not change the rotary angles.
                cpos[(size_t) i] = done + i;
                for (int c = 0; c < rl; ++c) {
                    // Turns a mask column into a stream position. After the first compaction base
                    // = 16, rs = 1 and done = 40, so column 0 is position 17: frame 40 sees it as
                    // the oldest of its 24 positions, while frame 41 no longer does.
                    const int k = base + rs + c;
                    if (k <= done + i && done + i - k < We) cmask[(size_t) i * rl + c] = ggml_fp32_to_fp16(0.0f);
                }
            }
            Vec in((size_t) d * n);
            for (int i = 0; i < n; ++i) {
                for (int c = 0; c < d; ++c) in[(size_t) i * d + c] = frames[(size_t) (done + i) * d + c];
            }
            f.run(g.graph, [&] {
                set(g.embed_in, in.data(), in.size() * sizeof(float));
                set(g.positions, cpos.data(), cpos.size() * sizeof(int32_t));
                set(g.mask, cmask.data(), cmask.size() * sizeof(ggml_fp16_t));
            });
            const Vec out = Fixture::get(g.output);
            got.insert(got.end(), out.begin(), out.end());
            write += n;
            done += n;
        }
        ring.free();
        EXPECT_GE(compactions, 2);
        ASSERT_EQ(done, 100);
        // Encoder frames become audio tokens here: 100 frames at a factor of 2 are 50 rows of
        // width h.
        const Vec head(want.begin(), want.begin() + (ptrdiff_t) (done / ds) * h);
        expect_near(got, head, 2e-3f, flash ? "ring chunks (flash)" : "ring chunks");
    }
}

// The exact form with the error function; the tanh approximation would add an error of its own to
// the comparison.
float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }

TEST(VxrtGraphs, AdaScalesFollowTheDelayEmbedding) {
    Fixture f;
    ASSERT_EQ(f.loaded->status, VOCRIT_OK);
    const HParams & hp = f.m->hparams;
    const int h = hp.dec_hidden_size, L = hp.dec_n_layers, A = hp.time_ada_hidden;
    const int delay = 7;
    ASSERT_EQ(compute_ada_scales(*f.s, *f.m, delay), VOCRIT_OK);
    const Vec got = Fixture::get(f.s->ada);
    const Vec inv = Fixture::get(f.m->weights.time_inv_freq);
    Vec t((size_t) h, 0.0f);
    for (int i = 0; i < h / 2; ++i) {
        // For delay 7 and a first frequency of 1, entry 0 is cos 7, about 0.754, and entry h / 2
        // is sin 7, about 0.657.
        t[(size_t) i] = (float) std::cos((double) delay * inv[(size_t) i]);  // cosines first
        t[(size_t) (h / 2 + i)] = (float) std::sin((double) delay * inv[(size_t) i]);
    }
    for (int l = 0; l < L; ++l) {
        const DecBlock & b = f.m->weights.dec[(size_t) l];
        const Vec w1 = Fixture::get(b.ada_1), w2 = Fixture::get(b.ada_2), norm = Fixture::get(b.norm_ffn);
        Vec mid((size_t) A);
        for (int o = 0; o < A; ++o) {
            double acc = 0;
            // ggml stores the first dimension contiguously, so the h inputs of output o lie side
            // by side.
            for (int i = 0; i < h; ++i) acc += (double) w1[(size_t) o * h + i] * t[(size_t) i];
            mid[(size_t) o] = gelu((float) acc);
        }
        for (int o = 0; o < h; ++o) {
            double acc = 0;
            for (int i = 0; i < A; ++i) acc += (double) w2[(size_t) o * A + i] * mid[(size_t) i];
            // The expected value is one plus the small network's output, multiplied by the
            // feed-forward norm weight, so the stored scales already contain that weight. The tiny
            // model's norm weights are all 1.
            const float want = (float) (acc + 1.0) * norm[(size_t) o];
            EXPECT_NEAR(got[(size_t) l * h + o], want, 1e-4f) << l << " " << o;
        }
    }
    // The same delay reuses the scales; another rebuilds them.
    const ggml_tensor * first = f.s->ada;
    ASSERT_EQ(compute_ada_scales(*f.s, *f.m, delay), VOCRIT_OK);
    EXPECT_EQ(f.s->ada, first);
    ASSERT_EQ(compute_ada_scales(*f.s, *f.m, 8), VOCRIT_OK);
    EXPECT_EQ(f.s->ada_delay, 8);
    // `got` is a host copy from before the rebuild, so it still holds the scales for delay 7.
    EXPECT_NE(Fixture::get(f.s->ada), got);
}

// A refusal is a build whose graph is null, with a log line in the cases checked for one. Accepted
// calls stand beside some refused ones to show which argument made the difference.
TEST(VxrtGraphs, BuildersRefuseWhatCannotBeBuilt) {
    Fixture f;
    ASSERT_EQ(f.loaded->status, VOCRIT_OK);
    HParams hp = f.m->hparams;
    const Weights & w = f.m->weights;
    ASSERT_EQ(nn::reset_compute_ctx(*f.s, 64), VOCRIT_OK);
    ggml_context * ctx = f.s->ctx;
    LogCapture logs;
    EXPECT_EQ(build_embedder_graph(ctx, w, hp, 4).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral_realtime embedder: invalid n_mel_frames=4"));
    // Two Mel frames make one encoder frame, so 5 would leave half a frame over, while 6 is
    // accepted below.
    EXPECT_EQ(build_embedder_chunk_graph(ctx, w, hp, 5).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral_realtime embedder chunk: invalid n_new_mel=5"));
    EXPECT_NE(build_embedder_chunk_graph(ctx, w, hp, 6).graph, nullptr);
    HParams four = hp;
    four.proj_downsample_factor = 4;
    // The projector input is the encoder width times the factor, so both are changed together and
    // the refusal comes from length alone: 5 Mel frames give 2 encoder frames, fewer than the 4
    // one token needs.
    four.proj_input_dim = hp.enc_d_model * 4;
    EXPECT_EQ(build_encoder_graph(ctx, w, four, 5, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral_realtime encoder: T_enc=2 too small"));
    EXPECT_EQ(build_encoder_graph_batched(ctx, w, hp, 10, 0, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral_realtime encoder(batched): invalid arg (n_mel_frames=10, n_batch=0)"));
    causal_lm::KvCache & kv = f.s->kv;
    // One position more than the cache holds; the 2049 in the message follows from a cache of
    // 2048.
    EXPECT_EQ(build_step_graph(ctx, w, hp, kv, nullptr, kv.n_ctx + 1, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral_realtime step: invalid arg (max_n_kv=2049)"));
    EXPECT_EQ(build_verify_graph(ctx, w, hp, kv, nullptr, 0, 10, true).graph, nullptr);
    EXPECT_EQ(build_prefill_graph(ctx, w, hp, kv, nullptr, 0, true, false).graph, nullptr);
    causal_lm::KvCache batched;
    ASSERT_TRUE(causal_lm::kv_init_batched(batched, f.m->plan.primary, 128, hp.dec_n_kv_heads, hp.dec_head_dim,
                                           hp.dec_n_layers, 2, GGML_TYPE_F16));
    EXPECT_EQ(build_prefill_graph_batched(ctx, w, hp, batched, nullptr, 63, 2, false).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral_realtime prefill(batched): invalid arg (T_prompt=63, n_batch=2)"));
    // Two refusals and their counterpart: the final argument false is refused with the right
    // batch, a batch of 3 does not match the cache's 2, and the third call corrects both.
    EXPECT_EQ(build_step_graph_batched(ctx, w, hp, batched, nullptr, 64, 2, false).graph, nullptr);
    EXPECT_EQ(build_step_graph_batched(ctx, w, hp, batched, nullptr, 64, 3, true).graph, nullptr);
    EXPECT_NE(build_step_graph_batched(ctx, w, hp, batched, nullptr, 64, 2, true).graph, nullptr);
    batched.free();
    causal_lm::KvCache ring;
    ASSERT_TRUE(causal_lm::kv_init(ring, f.m->plan.primary, 32, hp.enc_n_heads, hp.enc_head_dim, hp.enc_n_layers,
                                   GGML_TYPE_F32));
    EXPECT_EQ(build_encoder_chunk_graph(ctx, w, hp, ring, 3, 0, 0, 3, true).graph, nullptr);  // not whole tokens
    // Writing 8 rows from slot 28 would end at 36, past the ring's 32.
    EXPECT_EQ(build_encoder_chunk_graph(ctx, w, hp, ring, 8, 28, 0, 36, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("voxtral_realtime enc-chunk: invalid arg (n_new=8 write_slot=28 read_start=0 read_len=36 n_ctx=32)"));
    ring.free();
}

}  // namespace
}  // namespace vocrit::voxtral_realtime
