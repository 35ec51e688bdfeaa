// One incremental stream step: new audio → Mel frames (with a few frames of left context) →
// causal embedder with its convolution caches → encoder chunks over the ring → audio tokens →
// decoder prefill once the prompt's audio exists, then one decoder step per audio token over
// a sliding window of the decoder cache. Nothing done in an earlier step is repeated, and
// samples, audio tokens and ring rows no longer needed are dropped.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/compute_scratch.h"

namespace vocrit::voxtral_realtime {
namespace {

// Mel frames recomputed in front of the new ones.
constexpr int k_mel_context = 4;

// Callers build their graph in s.ctx right after this. Any failure of the reset is reported as out
// of memory.
vocrit_status new_ctx(Session & s, int mib) {
    if (nn::reset_compute_ctx(s, mib) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    return VOCRIT_OK;
}

// Inputs come through a callback because graph tensors have no memory until alloc_graph has run;
// writing them earlier would have no target. Outputs must be read before the next graph is
// allocated, since the scheduler reuses that memory.
vocrit_status stream_run_graph(Session & s, const Model & m, ggml_cgraph * gf, const std::function<void()> & upload,
                               int64_t * compute_us) {
    if (ensure_sched(s, m) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    // Drops the previous graph's allocation, which ggml requires before another graph is allocated
    // on the same scheduler.
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, gf)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: stream graph allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    upload();
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    // Only the compute call is timed, so log_timing can show the rest of the encoder time
    // (building, masks, copies) as overhead.
    const int64_t t0 = now_us();
    const ggml_status gs = compute_graph(s.sched, gf, &s.cpu_threads);
    if (compute_us != nullptr) *compute_us = now_us() - t0;
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)", (int) gs);
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

// Moves ring rows write_row - keep .. write_row - 1 of every layer to rows 0..keep - 1.
void compact_enc_ring(Session & s, const Model & m, int keep, int write_row) {
    const HParams & hp = m.hparams;
    causal_lm::KvCache & ring = s.stream.enc_ring;
    if (keep <= 0) return;
    const size_t row_bytes = (size_t) hp.enc_n_heads * hp.enc_head_dim * sizeof(float);
    std::vector<char> buf((size_t) keep * row_bytes);
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        const size_t base = (size_t) l * ring.n_ctx * row_bytes;
        for (ggml_tensor * t : {ring.k, ring.v}) {
            ggml_backend_tensor_get(t, buf.data(), base + (size_t) (write_row - keep) * row_bytes, buf.size());
            ggml_backend_tensor_set(t, buf.data(), base, buf.size());
        }
    }
}

// The strict comparison keeps the lowest index on a tie: {1, 3, 3} gives 1. An empty vector gives
// 0.
int argmax_first(const std::vector<float> & v) {
    int best = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        if (v[i] > v[(size_t) best]) best = (int) i;
    }
    return best;
}

double ms(int64_t us) { return (double) us / 1000.0; }

// Percentages are shares of the four stage times added up, and are 0 when nothing was measured.
// The memory line sets the rows still held against all tokens produced, which shows whether
// trimming works.
void log_timing(const Session & s, const Model & m) {
    const StreamState & ss = s.stream;
    const double sum = ms(ss.mel_us + ss.embed_us + ss.enc_us + ss.dec_us);
    auto pct = [&](int64_t us) { return sum > 0.0 ? ms(us) * 100.0 / sum : 0.0; };
    log_msg(VOCRIT_LOG_DEBUG,
            "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
            "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
            ms(ss.mel_us), pct(ss.mel_us), ms(ss.embed_us), pct(ss.embed_us), ms(ss.enc_us), pct(ss.enc_us),
            ms(ss.enc_compute_us), ms(ss.enc_us - ss.enc_compute_us), ms(ss.dec_us), pct(ss.dec_us), sum);
    const double rate = m.hparams.fe_sample_rate < 2 ? 1.0 : (double) m.hparams.fe_sample_rate;
    log_msg(VOCRIT_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
            ss.pcm.size(), (double) ss.pcm.size() / rate, ss.audio.size() / (size_t) m.hparams.dec_hidden_size,
            ss.n_audio);
}

// The embedder over v new Mel frames (window frames first .. first + v - 1).
vocrit_status run_embedder(Session & s, const Model & m, const std::vector<float> & mel, int n_frames, int first,
                           int v, std::vector<float> & out) {
    const HParams & hp = m.hparams;
    StreamState & ss = s.stream;
    const int n_mels = hp.enc_num_mel_bins;
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    vocrit_status st = new_ctx(s, 64);
    if (st != VOCRIT_OK) return st;
    const EmbedderChunkBuild g = build_embedder_chunk_graph(s.ctx, m.weights, hp, v);
    if (g.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    // The Mel buffer stores each band as one run over time, while the graph wants each frame's
    // bands together, so this transposes. With 20 frames and first = 4, band 1 of new frame 0
    // comes from index 24 and goes to index 1.
    std::vector<float> chunk((size_t) n_mels * v);
    for (int j = 0; j < v; ++j) {
        for (int b = 0; b < n_mels; ++b) chunk[(size_t) j * n_mels + b] = mel[(size_t) b * n_frames + first + j];
    }
    st = stream_run_graph(s, m, g.graph, [&] {
        ggml_backend_tensor_set(g.mel_in, chunk.data(), 0, chunk.size() * sizeof(float));
        ggml_backend_tensor_set(g.conv0_cache, ss.conv0_cache.data(), 0, ss.conv0_cache.size() * sizeof(float));
        ggml_backend_tensor_set(g.conv1_cache, ss.conv1_cache.data(), 0, ss.conv1_cache.size() * sizeof(float));
    }, nullptr);
    if (st != VOCRIT_OK) return st;
    out.resize((size_t) hp.enc_d_model * g.n_out);
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    // The last two input frames become the left context of the next chunk; v must be at least 2,
    // which the caller's rounding ensures. The second cache is an activation inside the graph, so
    // it is read back from an output. Both change only after a successful run, as does
    // mel_consumed, so the three stay in step.
    std::copy(chunk.end() - 2 * n_mels, chunk.end(), ss.conv0_cache.begin());
    ggml_backend_tensor_get(g.conv1_next, ss.conv1_cache.data(), 0, ss.conv1_cache.size() * sizeof(float));
    ss.mel_consumed += v;
    return VOCRIT_OK;
}

// The encoder over the new embedder frames, in chunks over the ring.
vocrit_status run_encoder(Session & s, const Model & m, const std::vector<float> & frames, int n_frames) {
    const HParams & hp = m.hparams;
    StreamState & ss = s.stream;
    const int d = hp.enc_d_model;
    const int h = hp.dec_hidden_size;
    const int ds = hp.proj_downsample_factor;
    const int We = hp.enc_sliding_window;
    const int cap = ss.enc_ring.n_ctx;
    const int chunk_max = encoder_chunk_frames(hp);
    // Compaction keeps at most We rows, so a ring of We + chunk_max rows has room for the next
    // chunk afterwards. With a window of 750 and chunks of 100, at least 850 rows are needed.
    if (cap < std::min(We, cap) + chunk_max || chunk_max > cap) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: encoder ring of %d rows cannot hold a chunk of %d frames", cap,
                chunk_max);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    int done = 0;
    while (done < n_frames) {
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        const int n_new = std::min(n_frames - done, chunk_max);
        // Compacts only when the chunk would run past the end. ring_base is the stream position of
        // row 0, and ring_base + ring_write equals enc_frames throughout. With 900 rows written
        // and a window of 750, the last 750 move down, ring_base grows by 150 and ring_write
        // becomes 750.
        if (ss.ring_write + n_new > cap) {
            const int keep = std::min(We, ss.ring_write);
            compact_enc_ring(s, m, keep, ss.ring_write);
            ss.ring_base += ss.ring_write - keep;
            ss.ring_write = keep;
        }
        vocrit_status st = new_ctx(s, 256);
        if (st != VOCRIT_OK) return st;
        // The oldest row the first new frame may see. The frame itself counts towards the window,
        // hence the + 1: ring_write 750 and a window of 750 start at row 1, and 100 new frames
        // make read_len 849.
        const int read_start = std::max(0, ss.ring_write - We + 1);
        const int read_len = ss.ring_write + n_new - read_start;
        const EncoderChunkBuild g = build_encoder_chunk_graph(s.ctx, m.weights, hp, ss.enc_ring, n_new, ss.ring_write,
                                                              read_start, read_len, s.enc_flash);
        if (g.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        std::vector<int32_t> pos((size_t) n_new);
        // Positions count from the start of the stream, not from row 0, so they stay consistent
        // with cached frames after a compaction.
        for (int i = 0; i < n_new; ++i) pos[(size_t) i] = ss.enc_frames + i;
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
        // One line of read_len entries per new frame, all closed at first. An entry is opened if
        // its frame is not later than the query and less than We back: with a window of 4, query
        // 10 sees 7 to 10. The comparison uses stream positions because row numbers shift when the
        // ring is compacted.
        std::vector<ggml_fp16_t> mask((size_t) read_len * n_new, ggml_fp32_to_fp16(-INFINITY));
        for (int i = 0; i < n_new; ++i) {
            const int64_t q = (int64_t) ss.enc_frames + i;
            for (int c = 0; c < read_len; ++c) {
                const int64_t kpos = (int64_t) ss.ring_base + read_start + c;
                if (kpos <= q && q - kpos < We) mask[(size_t) i * read_len + c] = open;
            }
        }
        int64_t compute_us = 0;
        st = stream_run_graph(s, m, g.graph, [&] {
            ggml_backend_tensor_set(g.embed_in, frames.data() + (size_t) done * d, 0, (size_t) n_new * d * sizeof(float));
            ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        }, &compute_us);
        ss.enc_compute_us += compute_us;
        if (st != VOCRIT_OK) return st;
        const size_t old = ss.audio.size();
        ss.audio.resize(old + (size_t) g.n_audio * h);
        ggml_backend_tensor_get(g.output, ss.audio.data() + old, 0, (size_t) g.n_audio * h * sizeof(float));
        // Advanced only after the output has been fetched, since the next chunk derives its rows,
        // positions and mask from these counters. n_audio counts tokens since the stream began,
        // while ss.audio holds only those not yet dropped.
        ss.ring_write += n_new;
        ss.enc_frames += n_new;
        ss.n_audio += n_new / ds;
        done += n_new;
    }
    return VOCRIT_OK;
}

// Turns a token number of the stream into a row of the trimmed buffer: token 50 with 45 dropped is
// row 5. The token must not have been dropped, and the pointer is good only until ss.audio next
// changes.
const float * audio_row(const StreamState & ss, const HParams & hp, int token) {
    return ss.audio.data() + (size_t) (token - ss.dropped_tokens) * hp.dec_hidden_size;
}

// Runs the T prompt positions in one graph: the begin token, then padding tokens, each paired with
// its audio row. The resulting logits choose the token that step feeds in at position T.
vocrit_status prefill(Session & s, const Model & m, int T) {
    const HParams & hp = m.hparams;
    StreamState & ss = s.stream;
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    // Position 0 starts over here, so nothing from earlier use of the cache may remain.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_filled = 0;
    std::vector<int32_t> prompt((size_t) T, m.pad_id);
    prompt[0] = m.bos_id;
    vocrit_status st = new_ctx(s, 64);
    if (st != VOCRIT_OK) return st;
    const PrefillBuild g = build_prefill_graph(s.ctx, m.weights, hp, s.kv, s.ada, T, s.dec_flash, false);
    if (g.graph == nullptr || g.logits == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    std::vector<int32_t> pos((size_t) T);
    for (int i = 0; i < T; ++i) pos[(size_t) i] = i;
    const std::vector<ggml_fp16_t> mask = sliding_causal_mask(T, T);
    st = stream_run_graph(s, m, g.graph, [&] {
        ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        // Reads from token 0, which works because stream_process drops no audio tokens until the
        // prefill is done.
        ggml_backend_tensor_set(g.audio_in, audio_row(ss, hp, 0), 0, (size_t) T * hp.dec_hidden_size * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }, nullptr);
    if (st != VOCRIT_OK) return st;
    s.kv.n_past = s.kv.n_filled = T;
    std::vector<float> logits((size_t) hp.dec_vocab_size);
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (debug::enabled()) ss.prefill_logits = logits;
    // ss.cur is the input of the next step and ss.pos the position it will take, so the two must
    // change together.
    ss.cur = argmax_first(logits);
    ss.generated.push_back(ss.cur);
    ss.pos = T;
    ss.prefilled = true;
    // A first end-of-sequence token does not end a live stream (only the step loop does): it
    // becomes the next step's input, so speech after a silent start is still transcribed.
    return VOCRIT_OK;
}

// Builds and allocates one graph and runs it once per token, changing only its inputs. That is why
// it does not use stream_run_graph, which would allocate anew for each token.
vocrit_status step(Session & s, const Model & m, bool final) {
    const HParams & hp = m.hparams;
    StreamState & ss = s.stream;
    const int N = s.kv.n_ctx;
    vocrit_status st = new_ctx(s, 64);
    if (st != VOCRIT_OK) return st;
    const StepBuild g = build_step_graph(s.ctx, m.weights, hp, s.kv, s.ada, N, s.dec_flash);
    if (g.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, g.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: stream step graph allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    // A live step may use all audio tokens produced so far. The final one also stops at
    // final_total, the count derived from the padded end of the audio.
    const int S = final && ss.final_total >= 0 ? std::min(ss.final_total, ss.n_audio) : ss.n_audio;
    // A cap of 0 is read as no cap, as offline runs and batches read it.
    const int cap = hp.dec_max_position_embeddings > 0 ? hp.dec_max_position_embeddings : INT32_MAX;
    const int limit = std::min(cap, S);
    const int Wd = hp.dec_sliding_window;
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t shut = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask((size_t) N);
    while (ss.pos < limit && !ss.ended) {
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        const int p = ss.pos;
        std::fill(mask.begin(), mask.end(), shut);
        // The cache is used as a ring in which position q lives in row q % N. With N = 2048, a
        // window of 1024 and p = 3000, positions 1977 to 3000 are open: rows 1977 to 2047, then 0
        // to 952. The current position is included because this same run writes its row.
        for (int64_t q = std::max(0, p - Wd + 1); q <= p; ++q) mask[(size_t) (q % N)] = open;
        const int32_t id = ss.cur;
        const int32_t pos = p;
        // Once p reaches N, this overwrites position p - N. That one is already outside the
        // window, because stream_begin makes N at least as large as the window.
        const int64_t row = p % N;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.audio_in, audio_row(ss, hp, p), 0, (size_t) hp.dec_hidden_size * sizeof(float));
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute_graph(s.sched, g.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
        // Counting the prefill's token as index 0, this step yields index 8: with a delay of 6 the
        // prompt has 39 positions, so p is 46. The logits are kept only for the debug dump.
        if (debug::enabled() && p == k_prompt_base + ss.delay + 7) {
            ss.gen8_logits.resize((size_t) hp.dec_vocab_size);
            ggml_backend_tensor_get(g.logits, ss.gen8_logits.data(), 0, ss.gen8_logits.size() * sizeof(float));
        }
        int32_t t = 0;
        ggml_backend_tensor_get(g.argmax, &t, 0, sizeof t);
        ss.cur = t;
        ss.pos = p + 1;
        s.kv.n_past = std::min(N, p + 2);
        // The row the next position will take, going back to 0 after the last one.
        s.kv.n_filled = (p + 1) % N;
        // The end token is not added to the generated ids. ss.ended outlives this call, so later
        // audio causes no further steps until the stream is begun again or reset.
        if (t == m.eos_id) {
            ss.ended = true;
            break;
        }
        ss.generated.push_back(t);
    }
    // Warns only if audio was left beyond the cap and no end token came. s.truncated keeps the
    // message from being repeated on later calls.
    if (S > cap && !ss.ended && ss.pos >= cap && !s.truncated) {
        s.truncated = true;
        log_msg(VOCRIT_LOG_WARN,
                "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
                "be incomplete.",
                cap);
    }
    return VOCRIT_OK;
}

}  // namespace

// The early returns publish nothing and report no change. A final call goes on even with an empty
// buffer, because the padding after the audio can still bring out delayed tokens.
vocrit_status stream_process(Session & s, const Model & m, bool final, bool * changed) {
    if (changed != nullptr) *changed = false;
    const HParams & hp = m.hparams;
    StreamState & ss = s.stream;
    if (m.mel == nullptr) return VOCRIT_ERR_INVALID_ARG;
    if (!final && ss.pcm.empty()) return VOCRIT_OK;
    const int64_t hop = hp.fe_hop_length;
    const int64_t win = hp.fe_win_length;
    const int64_t spt = samples_per_token(hp);
    const int ds = hp.proj_downsample_factor;
    const int T = k_prompt_base + ss.delay;
    // Left padding exists only as an offset: 32 tokens of 1280 samples put the first real sample
    // at index 40960. All window bounds below are in this padded numbering.
    const int64_t P = (int64_t) m.n_left_pad_tokens * spt;
    const int64_t fed = ss.dropped_samples + (int64_t) ss.pcm.size();
    const std::string before = s.full_text;

    // 1. The window of padded samples to turn into Mel frames.
    const int a = std::max(ss.mel_consumed, k_mel_context) - k_mel_context;
    // The window starts four frames before the first unconsumed one, or at 0: with 16 frames
    // consumed it starts at frame 12. mel_consumed only grows within a stream, so the start does
    // not move back to samples already dropped.
    const int64_t A = (int64_t) a * hop;
    // The final call rounds the audio up to whole tokens and adds silence for the delay and some
    // extra tokens. With 2000 samples and 1280 per token, the audio part becomes 2560.
    const int64_t E = final ? P + (fed + spt - 1) / spt * spt + (int64_t) (ss.delay + k_right_pad_extra) * spt : P + fed;
    if (E <= A) return VOCRIT_OK;
    const int64_t t_mel = now_us();
    // Zeros stand for whatever no retained sample covers, which gives both the left and the right
    // padding.
    std::vector<float> buf((size_t) (E - A), 0.0f);
    const int64_t first_idx = P + ss.dropped_samples;  // padded index of retained sample 0
    const int64_t lo = std::max(A, first_idx);
    const int64_t hi = std::min(E, first_idx + (int64_t) ss.pcm.size());
    if (hi > lo) {
        std::memcpy(buf.data() + (lo - A), ss.pcm.data() + (lo - first_idx), (size_t) (hi - lo) * sizeof(float));
    }
    // Samples before the window are never needed again.
    const int64_t drop = std::clamp<int64_t>(A - first_idx, 0, (int64_t) ss.pcm.size());
    // While the window still starts inside the left padding, the difference is negative and
    // clamped to 0, so nothing is dropped. Raising dropped_samples by the same amount keeps
    // first_idx plus an index pointing at the same sample.
    if (drop > 0) {
        ss.pcm.erase(ss.pcm.begin(), ss.pcm.begin() + drop);
        ss.dropped_samples += drop;
    }
    int n_mels = 0, F = 0;
    vocrit_status st = m.mel->compute(buf.data(), buf.size(), s.mel, n_mels, F, s.n_threads, 0);
    ss.mel_us += now_us() - t_mel;
    if (st != VOCRIT_OK) return st;
    if (n_mels != hp.enc_num_mel_bins) return VOCRIT_ERR_GGUF_LOAD;
    int t = 0;
    if (final) {
        t = a + F;
        // The final call takes every frame and fixes the token count. For 100 frames, (98 / 2 + 1)
        // = 50 encoder frames, and with a factor of 4 that makes 12 tokens.
        ss.final_total = ((t - 2) / 2 + 1) / ds;
    } else {
        // Live, a frame counts only if its whole analysis window lies in audio already received;
        // later ones would change with the next feed. With E = 56960, a window of 400 and a hop of
        // 160, that is 353 + 1 = 354 frames.
        t = (int) std::min<int64_t>((int64_t) a + F, E >= win ? (E - win) / hop + 1 : 0);
    }
    if (t <= 4) return VOCRIT_OK;
    // The embedder halves the frame count and the projector joins ds of the results, so only
    // multiples of 2 * ds are taken. With 354 frames and ds = 4, 352 are used, giving 176 encoder
    // frames and 44 tokens; the other 2 wait for the next call.
    const int v = 2 * ds * ((t - ss.mel_consumed) / (2 * ds));
    if (v >= 1) {
        int64_t t0 = now_us();
        std::vector<float> frames;
        // The offset skips the recomputed context frames, which serve only to get the Mel values
        // right at the seam.
        st = run_embedder(s, m, s.mel, F, ss.mel_consumed - a, v, frames);
        ss.embed_us += now_us() - t0;
        if (st != VOCRIT_OK) return st;
        t0 = now_us();
        st = run_encoder(s, m, frames, v / 2);
        ss.enc_us += now_us() - t0;
        if (st != VOCRIT_OK) return st;
    }

    // 2. Decoding.
    const int64_t t_dec = now_us();
    // The prompt needs one audio token per position, so nothing is decoded until T of them exist.
    // Step can follow in the same call and catch up with any tokens beyond the prompt.
    if (!ss.prefilled && ss.n_audio >= T) {
        const vocrit_status st = prefill(s, m, T);
        if (st != VOCRIT_OK) return st;
    }
    if (ss.prefilled && !ss.ended && ss.pos < ss.n_audio) {
        const vocrit_status st = step(s, m, final);
        if (st != VOCRIT_OK) return st;
    }
    ss.dec_us += now_us() - t_dec;
    // Audio tokens the decoder has passed are never needed again (dumps keep them all). After
    // the end of the transcript every produced token is behind the decoder.
    if (!debug::enabled()) {
        const int cap = hp.dec_max_position_embeddings > 0 ? hp.dec_max_position_embeddings : INT32_MAX;
        // Nothing goes before the prefill, which still needs row 0. While decoding, the rows
        // before ss.pos go: with ss.pos 60 and 45 already dropped, 15 rows are erased. At the cap
        // or after the end token, all produced rows go, so a long stream does not pile them up.
        const int upto = !ss.prefilled ? 0 : (ss.ended || ss.pos >= cap ? ss.n_audio : ss.pos);
        if (upto > ss.dropped_tokens) {
            const size_t n = (size_t) (upto - ss.dropped_tokens) * hp.dec_hidden_size;
            ss.audio.erase(ss.audio.begin(), ss.audio.begin() + (ptrdiff_t) std::min(n, ss.audio.size()));
            ss.dropped_tokens = upto;
        }
    }
    if (final) {
        if (env::flag("VOCRIT_VOXTRAL_REALTIME_STREAM_TIMING")) log_timing(s, m);
        // These dumps rely on the trimming above being off in debug mode; otherwise the projector
        // output would lack its first rows.
        if (debug::enabled()) {
            if (ss.n_audio > 0 && !ss.audio.empty()) {
                const int64_t shape[2] = {hp.dec_hidden_size, (int64_t) ss.audio.size() / hp.dec_hidden_size};
                debug::dump_host_f32("proj.out", ss.audio.data(), (int64_t) ss.audio.size(), shape, 2, "proj");
            }
            const int64_t vshape[1] = {hp.dec_vocab_size};
            if (!ss.prefill_logits.empty()) {
                debug::dump_host_f32("stream.logits_raw", ss.prefill_logits.data(), hp.dec_vocab_size, vshape, 1, "stream");
            }
            if (!ss.gen8_logits.empty()) {
                debug::dump_host_f32("stream.logits_raw.gen8", ss.gen8_logits.data(), hp.dec_vocab_size, vshape, 1,
                                     "stream");
            }
        }
    }
    // The text is rebuilt from all generated ids and replaces the previous one, rather than being
    // extended with the new tokens.
    const std::string text = detok_generated(m, ss.generated);
    const int64_t rate = hp.fe_sample_rate < 2 ? 1 : hp.fe_sample_rate;
    // The end time uses the samples fed, without padding. The call overwrites s.full_text, which
    // is why the old text was copied at the start for the comparison below.
    publish_stream_text(s, m, text, fed * 1000 / rate);
    if (changed != nullptr) *changed = final || s.full_text != before;
    return VOCRIT_OK;
}

}  // namespace vocrit::voxtral_realtime
