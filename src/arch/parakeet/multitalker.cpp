// Multi-talker recognition with the embedded diarizer: the recording is diarized chunk by
// chunk like a cache-aware stream, recognised once per active speaker (conditioned on that
// speaker's probabilities) and the passes merged into one result by start time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/decode.h"
#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/recognize.h"
#include "arch/parakeet/result.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/vocrit_debug.h"
#include "core/roles/diarize.h"

namespace vocrit::parakeet {

// One speaker's result.
struct SpeakerDecode {
    int32_t speaker = 0;  // diarizer slot
    std::vector<vocrit_session::TokenEntry> tokens;
    std::vector<vocrit_session::WordEntry> words;
    std::vector<vocrit_session::SegmentEntry> segments;
    std::string text;
    std::string raw_text;
};

namespace {

// Both sides of every test agree on the boundary: a probability must exceed this value, so exactly
// 0.5 counts as silence.
constexpr float k_threshold = 0.5f;
constexpr float k_fill_value = -16.6355f;  // ln 2^-24: a blanked cell that was exactly 0

// Scoped so that the name prefix is popped on every way out of the block, keeping pushes and pops
// balanced.
struct PrefixGuard {
    explicit PrefixGuard(const char * p) { debug::push_name_prefix(p); }
    ~PrefixGuard() { debug::pop_name_prefix(); }
};

// The cache-aware chunk geometry, with the fallbacks a stream uses.
struct ChunkGeometry {
    int A = 1;  // encoder frames per chunk
    int v = 8;  // Mel frames per encoder frame
    int J = 8;  // Mel frames of the first chunk
    int P = 9;  // Mel frames of look-back before every later chunk
    int X = 2;  // encoder frames dropped from every later chunk
};

// Derives the geometry from the model's keys, with a fallback where a size is absent or not
// positive. With a factor of 8, a right context of 1 and no other keys: 2 encoder frames per
// chunk, 16 Mel frames in the first chunk, 9 of look-back, and (9 - 1) / 8 + 1 = 2 encoder frames
// dropped. Each later chunk then brings 16 new Mel frames in a window of 25.
ChunkGeometry chunk_geometry(const ParakeetHParams & hp) {
    ChunkGeometry g;
    g.v = hp.subsampling_factor;
    const int R = hp.att_context_right;
    g.A = R + 1;
    g.P = hp.pre_encode_cache_size < 1 ? g.v + 1 : hp.pre_encode_cache_size;
    g.X = hp.drop_extra_pre_encoded <= 0 ? (g.P - 1) / std::max(g.v, 1) + 1 : hp.drop_extra_pre_encoded;
    const int sf = hp.sampling_frames_first < 1 ? g.v : hp.sampling_frames_first;
    g.J = sf + g.v * R;
    return g;
}

// Frame-major lookup without a bounds check: the caller keeps frame and spk in range.
float prob(const std::vector<float> & probs, int n_spk, int frame, int spk) {
    return probs[static_cast<size_t>(frame) * n_spk + spk];
}

// The speaker's highest probability over output frames [lo, hi).
float max_prob(const std::vector<float> & probs, int n_spk, int spk, int lo, int hi) {
    // An empty range returns -1, below any probability, so callers comparing with the threshold
    // treat it as silence. Only the lower bound is clamped; hi must not exceed the number of
    // output frames.
    float best = -1.0f;
    for (int t = std::max(lo, 0); t < hi; ++t) best = std::max(best, prob(probs, n_spk, t, spk));
    return best;
}

// Builds both masks over the whole recording. The speaker's mask keeps the raw probability, while
// the background is 0 or 1. Where q has 0.9 and another active speaker 0.6, the frame gets 0.9 and
// 1, so overlapping speech shows in both.
void speaker_masks(const std::vector<float> & probs, int n_out, int n_spk, const std::vector<int> & active, int q,
                   std::vector<float> & spk, std::vector<float> & bg) {
    spk.assign(static_cast<size_t>(n_out), 0.0f);
    bg.assign(static_cast<size_t>(n_out), 0.0f);
    for (int t = 0; t < n_out; ++t) {
        spk[static_cast<size_t>(t)] = prob(probs, n_spk, t, q);
        for (int o : active) {
            if (o != q && prob(probs, n_spk, t, o) > k_threshold) {
                bg[static_cast<size_t>(t)] = 1.0f;
            }
        }
    }
}

// Moves the result out of the session instead of copying it. The session's fields are left in a
// moved-from state, so clear_result must run before they are filled again, as both kinds of pass
// and the merge do.
void take_result(ParakeetSession * s, SpeakerDecode & d) {
    d.tokens = std::move(s->tokens);
    d.words = std::move(s->words);
    d.segments = std::move(s->segments);
    d.text = std::move(s->full_text);
    d.raw_text = std::move(s->raw_text);
}

// One speaker's streaming state in the streaming passes.
struct Inst {
    // Caches, decoder and tokens change places with the session's while a chunk runs; the masks
    // stay here, so pointers into them survive the swap.
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    std::vector<TdtToken> tokens;
    std::vector<int32_t> token_frames;  // per consumed encoder frame: the recording's output frame
    std::vector<float> spk_mask;
    std::vector<float> bg_mask;
    // Set after the speaker's first chunk has set up its caches; until then the next active chunk
    // initialises them.
    bool started = false;
};

// Its own inverse: the first call lends the speaker's state to the session and parks the session's
// state in the instance, the second puts both back. Calls must therefore come in pairs, on failure
// too.
void swap_in(ParakeetSession * s, Inst & in) {
    std::swap(s->caches, in.caches);
    std::swap(s->decoder, in.decoder);
    std::swap(s->stream_tokens, in.tokens);
}

// A background mask built on the host for one chunk: the active speakers seen in the chunk's
// activity range, each compared by slot number with the current speaker.
std::vector<float> compat_bg_mask(const std::vector<float> & probs, int n_out, int n_spk,
                                  const std::vector<int> & active, int q, int k, int A, int m) {
    // The result is indexed from the chunk's first frame, k * A. The caller passes m already cut
    // to the frames the diarizer produced, because the lookup below does not check.
    std::vector<float> bg(static_cast<size_t>(m), 0.0f);
    const int lo = std::max(0, (k - 1) * A);
    const int hi = std::min(n_out, (k + 1) * A);
    for (int o : active) {
        if (o == q || max_prob(probs, n_spk, o, lo, hi) <= k_threshold) continue;
        for (int j = 0; j < m; ++j) {
            if (prob(probs, n_spk, k * A + j, o) > k_threshold) bg[static_cast<size_t>(j)] = 1.0f;
        }
    }
    return bg;
}

bool ref_bg_compat() {
    // Read once per process: the first call fixes the answer, and changing the variable later has
    // no effect. Being set is enough, whatever the value.
    static const bool on = std::getenv("VOCRIT_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return on;
}

}  // namespace

std::vector<int32_t> multitalker_keep_frames(const std::vector<float> & probs, int n_out, int n_spk, int spk,
                                             int chunk_len) {
    std::vector<int32_t> keep;
    // Arguments that do not describe a full probability table give an empty list, so the unchecked
    // lookups below stay inside the table.
    if (n_out < 1 || n_spk < 1 || spk < 0 || spk >= n_spk || probs.size() < static_cast<size_t>(n_out) * n_spk) {
        return keep;
    }
    const int K = std::max(chunk_len, 1);
    // Rounded up, so a partial chunk at the end counts. For 10 frames in chunks of 4 there are 3
    // chunks; a speaker active at frame 5 alone keeps chunk 1 (4 to 7) and, through the look at
    // the chunk before, chunk 2 (8 and 9), then the extra index 10.
    const int n_c = (n_out + K - 1) / K;
    for (int c = 0; c < n_c; ++c) {
        const int lo = std::max(0, (c - 1) * K);
        const int hi = std::min(n_out, (c + 1) * K);
        if (max_prob(probs, n_spk, spk, lo, hi) <= k_threshold) continue;
        for (int t = c * K; t < std::min(n_out, (c + 1) * K); ++t) keep.push_back(t);
        // The last chunk takes one frame more; the pass ignores it beyond the encoder's frames.
        if (c == n_c - 1) keep.push_back(std::min(n_out, (c + 1) * K));
    }
    return keep;
}

// Finds the gathered frame that holds t and returns the start of the recording frame it came from.
// With keep = {4, 5, 6, 7} and 80 ms frames, t = 160 falls in gathered frame 2, recording frame 6,
// and gives 480. Times before the first or past the last gathered frame are clamped to it, and a
// frame length of 0 avoids the division.
int64_t gathered_start_ms(const std::vector<int32_t> & keep, int64_t t, int64_t F) {
    const int64_t n = static_cast<int64_t>(keep.size());
    if (n < 1) return 0;
    const int64_t i = F > 0 ? std::min(n - 1, std::max<int64_t>(t, 0) / F) : 0;
    return static_cast<int64_t>(keep[static_cast<size_t>(i)]) * F;
}

// An end is exclusive, so t belongs to the frame that finishes there: 1 ms is taken off before
// dividing. With keep = {4, 5, 6, 7} and 80 ms frames, t = 160 lies in gathered frame 1, recording
// frame 5, and gives (5 + 1) * 80 = 480. Without the subtraction a word ending on a frame boundary
// would run into the next kept frame, possibly much later in the recording.
int64_t gathered_end_ms(const std::vector<int32_t> & keep, int64_t t, int64_t F) {
    const int64_t n = static_cast<int64_t>(keep.size());
    if (n < 1) return 0;
    const int64_t i = F > 0 ? std::min(n - 1, (std::max<int64_t>(t, 1) - 1) / F) : 0;
    return (static_cast<int64_t>(keep[static_cast<size_t>(i)]) + 1) * F;
}

// Computes the features once, then walks the recording chunk by chunk and runs each chunk for the
// speakers active around it, swapping their state through the session. Results are built only
// after the last chunk. On an error the chunk loop stops, but the caches of all speakers are still
// released; out may then hold some results, which the caller must discard.
vocrit_status run_streaming_passes(ParakeetSession * s, ParakeetModel * m, const float * pcm, int n_samples,
                                   const vocrit_run_params * params, const std::vector<float> & probs, int n_out,
                                   int n_spk, const std::vector<int> & active, bool gather,
                                   std::vector<SpeakerDecode> & out, int64_t & mel_us, int64_t & encode_us,
                                   int64_t & decode_us) {
    const ParakeetHParams & hp = m->hparams;
    const ChunkGeometry g = chunk_geometry(hp);
    const int n_mels = hp.num_mels;

    // 1. features
    std::vector<float> mel;
    int mels = 0;
    int T = 0;
    int64_t t0 = now_us();
    vocrit_status st = m->frontend->compute(pcm, static_cast<size_t>(n_samples), mel, mels, T, s->n_threads, 0, &s->stop);
    mel_us += now_us() - t0;
    if (st != VOCRIT_OK) return st;
    // The windows below are laid out with the model's band count, so a front-end that disagrees
    // would be read with the wrong stride.
    if (mels != n_mels) return VOCRIT_ERR_INVALID_ARG;

    // 2. one state per active speaker
    std::vector<Inst> insts(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        // Built once for the whole recording; each chunk later reads its own slice.
        speaker_masks(probs, n_out, n_spk, active, active[i], insts[i].spk_mask, insts[i].bg_mask);
    }
    // The session's own stream state is lent to the speakers one at a time; the graph it
    // remembers was built over other caches.
    s->stream_graph.forget();

    // 3. chunks
    t0 = now_us();
    std::vector<float> work;
    // Has no bound of its own: it ends at the first chunk without new Mel frames or when a chunk
    // fails.
    for (int k = 0; st == VOCRIT_OK; ++k) {
        int64_t start = 0, first_new = 0, end = 0;
        int look_back = 0, drop = 0;
        if (k == 0) {
            // The first chunk has nothing before it, so look-back and drop stay 0.
            end = std::min(T, g.J);
        } else {
            // Chunks after the first follow one another without a gap. With a factor of 8, one
            // encoder frame per chunk, 8 first frames and 9 of look-back, chunk 1 has new frames 8
            // to 15 and its window starts at -1, so one column of zeros precedes frame 0. The
            // 64-bit products keep long recordings from overflowing.
            first_new = static_cast<int64_t>(g.J) + static_cast<int64_t>(k - 1) * g.v * g.A;
            end = std::min<int64_t>(T, first_new + static_cast<int64_t>(g.v) * g.A);
            look_back = g.P;
            drop = g.X;
        }
        start = first_new - look_back;  // may lie before frame 0: zeros stand in
        const int window = static_cast<int>(end - start);
        const int new_frames = static_cast<int>(end - first_new);
        if (window < 1 || new_frames < 1) break;
        // Activity is judged over this chunk and the one before, so a speaker who has just stopped
        // gets one more chunk in which the last words can come out.
        const int lo = std::max(0, (k - 1) * g.A);
        const int hi = std::min(n_out, (k + 1) * g.A);
        // Can be zero or negative when the Mel frames reach past the diarizer's last output frame;
        // the gather branch then passes no masks.
        const int m_out = std::min(n_out - k * g.A, g.A);
        for (size_t i = 0; i < insts.size() && st == VOCRIT_OK; ++i) {
            Inst & in = insts[i];
            const int q = active[i];
            // A skipped chunk leaves the speaker's caches and decoder untouched: the stream sees
            // its active chunks as if they were adjacent. The mapping in token_frames restores the
            // real positions afterwards.
            if (lo >= hi || max_prob(probs, n_spk, q, lo, hi) <= k_threshold) continue;
            // 3.1 the chunk's window
            work.assign(static_cast<size_t>(n_mels) * window, 0.0f);
            // Copied afresh for each speaker, since masking rewrites the window in place and the
            // features are shared. Both arrays are band-major: a row of window or T frames per Mel
            // band.
            for (int r = 0; r < n_mels; ++r) {
                for (int f = 0; f < window; ++f) {
                    const int64_t src = start + f;
                    if (src >= 0 && src < T) {
                        work[static_cast<size_t>(r) * window + f] = mel[static_cast<size_t>(r) * T + src];
                    }
                }
            }
            const float * spk = nullptr;
            const float * bg = nullptr;
            // Declared outside the branch because bg may point into it until the chunk call
            // returns.
            std::vector<float> bg_local;
            int n_mask = 0;
            if (!gather) {
                // 3.2 masked: the speaker's frames keep their features
                for (int f = 0; f < window; ++f) {
                    bool own = false;
                    if (f >= look_back) {
                        // Mel frame to output frame, counted from the first new frame. With a
                        // factor of 8, 2 encoder frames per chunk and a look-back of 9, window
                        // frame 17 of chunk 3 is output frame 6 + 8 / 8 = 7.
                        const int o = k * g.A + (f - look_back) / std::max(g.v, 1);
                        own = o < n_out && prob(probs, n_spk, o, q) > k_threshold;
                    }
                    for (int r = 0; r < n_mels; ++r) {
                        float & c = work[static_cast<size_t>(r) * window + f];
                        // Tested before the ownership test, so a cell blanked to 0 here is not
                        // then raised to the fill value; only cells that were already exactly 0
                        // receive it.
                        if (c == 0.0f) {
                            c = k_fill_value;
                        } else if (!own) {
                            c = 0.0f;
                        }
                    }
                }
            } else if (m_out >= 1) {
                // 3.3 gather: the speaker kernels see the speaker's and the others' activity
                spk = in.spk_mask.data() + static_cast<size_t>(k) * g.A;
                if (ref_bg_compat()) {
                    bg_local = compat_bg_mask(probs, n_out, n_spk, active, q, k, g.A, m_out);
                    bg = bg_local.data();
                } else {
                    bg = in.bg_mask.data() + static_cast<size_t>(k) * g.A;
                }
                n_mask = m_out;
            }
            // 3.4 the speaker's state into the session
            swap_in(s, in);
            // Caches are set up on the speaker's first active chunk, after the swap, because the
            // set-up functions work on the session's current state.
            if (!in.started) {
                st = init_streaming_caches(s, m);
                if (st == VOCRIT_OK) {
                    // Fresh caches hold whatever the allocator left: the convolution cache is
                    // read unmasked by the first chunk.
                    zero_streaming_caches(s);
                    reset_streaming_decoder_state(s, m);
                    s->caches.att_left = hp.att_context_left;
                    s->caches.att_right = hp.att_context_right;
                    // The counters start at 0 whatever k is: the speaker's stream begins with its
                    // own first chunk, not with the recording's.
                    s->caches.cache_fill = 0;
                    s->caches.chunk_index = 0;
                }
            }
            if (st == VOCRIT_OK) {
                // 3.5 the chunk
                const int64_t before = s->decoder.frame_offset;
                // Masked mode passes null masks and a count of 0, as its masking is already in the
                // features.
                st = emit_streaming_chunk(s, m, work.data(), window, drop, new_frames, spk, bg, n_mask);
                if (st == VOCRIT_OK) {
                    // The advance of frame_offset tells how many encoder frames the decoder
                    // consumed, and each gets its recording frame. A speaker run in chunks 3, 4
                    // and 9 of 2 frames each collects 6, 7, 8, 9, 18, 19.
                    for (int64_t f = 0; f < s->decoder.frame_offset - before; ++f) {
                        in.token_frames.push_back(static_cast<int32_t>(k * g.A + f));
                    }
                }
            }
            // 3.6 and back
            swap_in(s, in);
            // Read after the swap back, when the instance holds its own caches again. The swap
            // also happens after a failure, so the session gets its own state back.
            in.started = in.started || in.caches.ready;
            // The graph the session remembers points into this speaker's caches.
            s->stream_graph.forget();
        }
    }
    // Covers the whole chunk loop, including the decoding done inside the chunk call; decode_us
    // receives only the time for building results.
    encode_us += now_us() - t0;

    // 4. per-speaker results
    t0 = now_us();
    // Visits all speakers even after a failure, because the release at the end of the body must
    // run for each. A speaker without tokens adds no result.
    for (size_t i = 0; i < insts.size(); ++i) {
        Inst & in = insts[i];
        if (st == VOCRIT_OK && !in.tokens.empty()) {
            const int len = static_cast<int>(in.token_frames.size());
            for (TdtToken & t : in.tokens) {
                // Turns the decoder's frame count into a recording frame: with frames 6, 7, 8, 9,
                // 18, 19 consumed, a token at 4 moves to 18. The index is clamped to the consumed
                // frames. This must precede the result building, which takes its times from the
                // tokens.
                t.frame = len > 0 ? in.token_frames[static_cast<size_t>(std::min(len - 1, std::max(t.frame, 0)))] : 0;
            }
            vocrit_run_params copy = params != nullptr ? *params : vocrit_run_params{};
            if (params == nullptr) vocrit_run_params_init(&copy);
            // The merge orders segments by start time, so passes do not use the caller's timestamp
            // setting; run_multitalker trims the merged result to it at the end.
            copy.timestamps = VOCRIT_TIMESTAMPS_AUTO;
            s->clear_result();
            // Handed over after clear_result, so that clearing cannot drop them.
            s->raw_tokens = std::move(in.tokens);
            const vocrit_status bst = build_result_from_raw_tokens(s, m, &copy);
            if (bst == VOCRIT_OK) {
                SpeakerDecode d;
                d.speaker = active[i];
                take_result(s, d);
                out.push_back(std::move(d));
            } else {
                st = bst;
            }
        }
        in.caches.release();
    }
    s->stream_graph.forget();
    decode_us += now_us() - t0;
    return st;
}

namespace {

// One whole-recording pass per active speaker.
vocrit_status run_offline_passes(ParakeetSession * s, ParakeetModel * m, const float * pcm, int n_samples,
                                 const vocrit_run_params * params, const std::vector<float> & probs, int n_out,
                                 int n_spk, const std::vector<int> & active, bool gather, int chunk_len,
                                 double frame_ms, std::vector<SpeakerDecode> & out, int64_t & mel_us,
                                 int64_t & encode_us, int64_t & decode_us) {
    // Each pass sees the full recording again, so the cost grows with the number of active
    // speakers. The first failure ends the run.
    for (int q : active) {
        MultitalkerPass pass;
        pass.gather = gather;
        pass.threshold = k_threshold;
        pass.fill_value = k_fill_value;
        speaker_masks(probs, n_out, n_spk, active, q, pass.spk_mask, pass.bg_mask);
        if (gather) {
            pass.keep = multitalker_keep_frames(probs, n_out, n_spk, q, chunk_len);
            if (pass.keep.empty()) continue;
        }
        vocrit_run_params copy = params != nullptr ? *params : vocrit_run_params{};
        if (params == nullptr) vocrit_run_params_init(&copy);
        copy.timestamps = VOCRIT_TIMESTAMPS_AUTO;
        s->clear_result();
        // Lives outside the guard's block, so the text outlasts the prefix. Six letters and signs
        // plus the longest int fit in 32 bytes.
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "mt.spk%d", q);
        vocrit_status st = VOCRIT_OK;
        {
            PrefixGuard guard(prefix);
            st = run_one_shot_inner(s, m, pcm, n_samples, &copy, &pass);
        }
        if (st != VOCRIT_OK) return st;
        SpeakerDecode d;
        d.speaker = q;
        take_result(s, d);
        // Each pass leaves its own times in the session; they are added up here before the next
        // pass runs.
        mel_us += s->mel_us;
        encode_us += s->encode_us;
        decode_us += s->decode_us;
        // A masked pass covers every frame of the recording, so its times already lie on the
        // recording's axis and need no mapping.
        if (gather && !pass.keep.empty()) {
            // Times of the pass are positions on the gathered frame axis.
            const int64_t F = static_cast<int64_t>(frame_ms);
            auto start_of = [&](int64_t t) { return gathered_start_ms(pass.keep, t, F); };
            auto end_of = [&](int64_t t) { return gathered_end_ms(pass.keep, t, F); };
            for (auto & t : d.tokens) {
                const int64_t a = t.t0_ms, b = t.t1_ms;
                t.t0_ms = start_of(a);
                t.t1_ms = end_of(b);
            }
            for (auto & w : d.words) {
                const int64_t a = w.start_ms, b = w.end_ms;
                w.start_ms = start_of(a);
                w.end_ms = end_of(b);
            }
            for (auto & sg : d.segments) {
                const int64_t a = sg.t0_ms, b = sg.t1_ms;
                sg.t0_ms = start_of(a);
                sg.t1_ms = end_of(b);
            }
        }
        out.push_back(std::move(d));
    }
    return VOCRIT_OK;
}

// Refers into a decode instead of copying it, so the vector of decodes must not change while these
// are in use.
struct SegRef {
    const SpeakerDecode * decode;
    int32_t segment;
};

// Interleaves the speakers' segments by start time and copies each one's tokens and words along,
// so that the merged lists are contiguous per segment. Indices inside each decode are relative to
// its own lists and are shifted to the new positions.
void merge(ParakeetSession * s, const std::vector<SpeakerDecode> & decodes) {
    s->clear_result();
    std::vector<SegRef> refs;
    for (const SpeakerDecode & d : decodes) {
        for (size_t i = 0; i < d.segments.size(); ++i) refs.push_back({&d, static_cast<int32_t>(i)});
    }
    // Stable, so segments with the same start keep the order of the decodes, which is ascending
    // diarizer slot.
    std::stable_sort(refs.begin(), refs.end(), [](const SegRef & a, const SegRef & b) {
        return a.decode->segments[static_cast<size_t>(a.segment)].t0_ms <
               b.decode->segments[static_cast<size_t>(b.segment)].t0_ms;
    });
    for (const SegRef & r : refs) {
        const SpeakerDecode & d = *r.decode;
        const vocrit_session::SegmentEntry & sg = d.segments[static_cast<size_t>(r.segment)];
        // The three bases are the list sizes before this segment is appended; reading them later
        // would shift every index.
        const int32_t seg_index = static_cast<int32_t>(s->segments.size());
        const int32_t token_base = static_cast<int32_t>(s->tokens.size());
        const int32_t word_base = static_cast<int32_t>(s->words.size());
        for (int32_t i = 0; i < sg.n_tokens; ++i) {
            const int64_t at = static_cast<int64_t>(sg.first_token) + i;
            // A segment that claims more tokens than the decode holds is copied only up to the end
            // of the list.
            if (at < 0 || at >= static_cast<int64_t>(d.tokens.size())) break;
            vocrit_session::TokenEntry t = d.tokens[static_cast<size_t>(at)];
            t.segment = seg_index;
            // Moves the word index from the speaker's list to the merged one. If the segment's
            // first word was 5 and lands at 12, a token of word 6 now refers to word 13.
            t.word += word_base - sg.first_word;
            s->tokens.push_back(std::move(t));
        }
        for (int32_t i = 0; i < sg.n_words; ++i) {
            const int64_t at = static_cast<int64_t>(sg.first_word) + i;
            if (at < 0 || at >= static_cast<int64_t>(d.words.size())) break;
            vocrit_session::WordEntry w = d.words[static_cast<size_t>(at)];
            w.segment = seg_index;
            // The same shift for tokens: a segment starting at token 20 and placed at 40 turns a
            // word's first token 22 into 42.
            w.first_token += token_base - sg.first_token;
            s->words.push_back(std::move(w));
        }
        vocrit_session::SegmentEntry out = sg;
        out.first_word = word_base;
        out.first_token = token_base;
        // Slots count from 0, the result's speakers from 1.
        out.speaker = d.speaker + 1;
        s->segments.push_back(std::move(out));
        if (!sg.text.empty()) {
            if (!s->full_text.empty()) s->full_text += ' ';
            s->full_text += sg.text;
        }
        // The raw text belongs to the whole decode, not to a segment, so it is added once, at the
        // place of the speaker's first segment. A decode without segments adds none.
        if (r.segment == 0 && !d.raw_text.empty()) {
            if (!s->raw_text.empty()) s->raw_text += ' ';
            s->raw_text += d.raw_text;
        }
    }
}

}  // namespace

// Diarizes first, since the passes depend on the probabilities, then runs the passes for the
// active slots and merges them. The result is marked as present only at the end or when no speaker
// is active; every error returns before that.
vocrit_status run_multitalker(ParakeetSession * s, ParakeetModel * m, const float * pcm, int n_samples,
                              const vocrit_run_params * params) {
    // 1.
    if (m->diarizer == nullptr || m->diar_frontend == nullptr || m->frontend == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // 2.
    if (s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    const ParakeetHParams & hp = m->hparams;
    const sortformer::SortformerEmbedded & dz = *m->diarizer;
    const sortformer::SortformerHParams & dh = dz.hp;
    // The diarizer's chunks are the recogniser's streaming chunks: a negative right context
    // has none.
    if (hp.att_context_right < 0 || hp.subsampling_factor < 1) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet multitalker: the model has no streaming chunk (att_context_right %d)",
                hp.att_context_right);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // 3.
    debug::init();
    const char * mode = env::str("VOCRIT_MULTITALKER_MODE");
    // Gather is the default; only the exact value "masked" selects the other mode.
    const bool gather = !(mode != nullptr && std::strcmp(mode, "masked") == 0);
    // 4.
    std::vector<float> dmel;
    int n_mels = 0;
    int T_mel = 0;
    m->diar_frontend->too_short("parakeet multitalker", static_cast<size_t>(n_samples));  // refused below
    // The diarizer has its own front-end and features; the passes compute theirs separately from
    // the same samples.
    vocrit_status st = m->diar_frontend->compute(pcm, static_cast<size_t>(n_samples), dmel, n_mels, T_mel,
                                                 s->n_threads, 0);
    if (st != VOCRIT_OK) return st;
    // 5.
    st = ensure_session_sched(s, m, false);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    // 6.
    const ChunkGeometry g = chunk_geometry(hp);
    sortformer::SortformerStreamParams sp = sortformer::resolve_stream_params(dh, VOCRIT_SORTFORMER_PRESET_DEFAULT);
    // Same chunk length as the recogniser, so output frames k * chunk_len onwards belong to
    // recogniser chunk k. The passes index the probabilities on that assumption.
    sp.chunk_len = g.A;
    sp.lc = 0;
    sp.rc = 0;
    sp.fifo_len = 188;
    sp.spkcache_len = 188;
    sp.spkcache_update_period = 188;
    // The first chunk, look-back and drop also follow the recogniser's geometry, so both models
    // cut the recording at the same Mel frames.
    sp.first_chunk_mel_frames = g.J;
    sp.pre_encode_cache_frames = g.P;
    sp.drop_pre_encoded_frames = g.X;
    // 7.
    const int64_t t_diar = now_us();
    {
        PrefixGuard guard("mt.diar");
        st = sortformer::run_diar_streaming_core(s->diar_scratch, dh, dh.encoder, dz.enc_weights, dz.weights,
                                                 m->backend_name.c_str(), s->sched, s->n_threads, sp, dmel.data(),
                                                 n_mels, T_mel, s);
    }
    if (st != VOCRIT_OK) return st;
    const int64_t diar_us = now_us() - t_diar;
    // 8.
    const int sub = dh.subsampling_factor > 0 ? dh.subsampling_factor : 8;
    const int S = dh.max_speakers;
    const sortformer::SortformerStreamState & ds = s->diar_scratch.state;
    // Rounded up, then limited to what the diarizer really produced: 1001 Mel frames at a factor
    // of 8 give at most 126.
    const int n_out = std::min((T_mel + sub - 1) / sub, ds.n_out_frames);
    // Copied and cut to n_out frames, so the passes do not depend on the session's scratch state.
    const std::vector<float> probs(ds.out_preds.begin(), ds.out_preds.begin() + static_cast<std::ptrdiff_t>(n_out) * S);
    if (debug::enabled() && n_out > 0) {
        const int64_t shape[2] = {n_out, S};
        debug::dump_host_f32("mt.diar.probs", probs.data(), static_cast<int64_t>(n_out) * S, shape, 2, "diarize");
    }
    // 9.
    std::vector<int> active;
    // Ascending slots: this order carries through the passes and settles ties in the merge.
    for (int q = 0; q < S; ++q) {
        if (max_prob(probs, S, q, 0, n_out) > k_threshold) active.push_back(q);
    }
    // 10.
    if (active.empty()) {
        // A recording in which no slot exceeds the threshold is a success with an empty result.
        // The diarizer's time is still reported, as encoding.
        s->clear_result();
        s->mel_us = 0;
        s->encode_us = diar_us;
        s->decode_us = 0;
        s->timestamp_kind = VOCRIT_TIMESTAMPS_NONE;
        s->has_result = true;
        return VOCRIT_OK;
    }
    // 11-12.
    const double fms = sortformer::frame_ms(dh);
    std::vector<SpeakerDecode> decodes;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    // Looked up on every run; any value, even an empty one, selects the whole-recording passes.
    if (std::getenv("VOCRIT_MULTITALKER_OFFLINE") != nullptr) {
        st = run_offline_passes(s, m, pcm, n_samples, params, probs, n_out, S, active, gather, sp.chunk_len, fms,
                                decodes, mel_us, encode_us, decode_us);
    } else {
        st = run_streaming_passes(s, m, pcm, n_samples, params, probs, n_out, S, active, gather, decodes, mel_us,
                                  encode_us, decode_us);
    }
    if (st != VOCRIT_OK) return st;
    // 13. merge
    merge(s, decodes);
    // Filled after the merge, which starts by clearing the session's result. These segments come
    // straight from the probabilities and do not depend on what was recognised.
    probs_to_segments(probs.data(), n_out, S, fms, s->speaker_segments);
    // Overwrites whatever the single passes left in the session with the totals over all speakers.
    s->mel_us = mel_us;
    s->encode_us = encode_us + diar_us;
    s->decode_us = decode_us;
    // Comes last because the merge needed the times that the caller may not have asked for.
    trim_result_to_timestamps(s, resolve_timestamp_kind(m, params));
    s->has_result = true;
    return VOCRIT_OK;
}

}  // namespace vocrit::parakeet
