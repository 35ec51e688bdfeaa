/*
 * Streaming settings are resolved in layers, and each chunk is then folded into a running state.
 * resolve_stream_params yields the parameters that the update reads. streaming_update_sync moves a
 * chunk's core frames into the FIFO, spills the oldest ones into the speaker cache and, once that
 * outgrows its limit, calls compress_spkcache, which scores the cached frames, lifts the best with
 * boost_topk_scores and rebuilds the cache. These steps share SortformerStreamState, whose row
 * counts describe its float vectors, so a vector and its count have to change together.
 */
#include "nn/diarizer/stream_params.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "core/exec/env.h"
#include "core/exec/vocrit_debug.h"

namespace vocrit::sortformer {

// Row order matters: resolve_stream_params maps preset value 1 to the first row and 3 to
// "low_latency", while "small" can be reached only by name through the environment.
const SortformerPreset k_presets[4] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

namespace {

constexpr float k_ln2 = 0.6931472f;
// Ranks two special cases: minus infinity marks an entry that must not be kept, plus infinity a
// silence slot that goes ahead of any finite score.
constexpr float k_inf = std::numeric_limits<float>::infinity();

void apply_preset(SortformerStreamParams & sp, const SortformerPreset & row) {
    sp.chunk_len = row.chunk_len;
    sp.rc = row.rc;
    sp.fifo_len = row.fifo_len;
    sp.spkcache_update_period = row.spkcache_update_period;
    sp.spkcache_len = row.spkcache_len;
}

// A set variable that begins with a base-10 number (leading space and a sign allowed, the
// rest ignored), truncated to 32 bits; anything else leaves `out` alone.
void env_int(const char * name, int32_t & out) {
    const char * v = env::str(name);
    if (v == nullptr) return;
    char * end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (end == v) return;
    // Only the low 32 bits survive, so 4294967297 becomes 1.
    out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(n)));
}

// Higher first; NaN counts as -inf, so the order stays strict and weak.
float key_of(float s) { return std::isnan(s) ? -k_inf : s; }

}  // namespace

void SortformerStreamState::reset(int d_model) {
    *this = SortformerStreamState{};
    // Has to follow the assignment above, which empties this vector as well. A negative d_model
    // gives an empty mean.
    silence_emb_mean.assign(static_cast<size_t>(std::max(d_model, 0)), 0.0f);
}

SortformerStreamParams resolve_stream_params(const SortformerHParams & hp, vocrit_sortformer_preset preset) {
    SortformerStreamParams sp;
    // Chunk length, cache length and update period fall back to 188 when the model gives no
    // positive value. fifo_len is taken as it is because zero is a working setting: the core of
    // each chunk then passes straight through the FIFO into the cache.
    sp.chunk_len = hp.stream_chunk_len > 0 ? hp.stream_chunk_len : 188;
    sp.lc = 1;
    sp.rc = 1;
    sp.fifo_len = hp.stream_fifo_len;
    sp.spkcache_len = hp.stream_spkcache_len > 0 ? hp.stream_spkcache_len : 188;
    sp.spkcache_update_period = hp.stream_spkcache_update_period > 0 ? hp.stream_spkcache_update_period : 188;
    if (preset >= 1 && preset <= 3) {
        apply_preset(sp, k_presets[preset - 1]);
    }
    if (const char * name = env::str("VOCRIT_SORTFORMER_STREAM_PRESET")) {
        // A name that matches no row changes nothing, so the earlier layers stay in force.
        for (const SortformerPreset & row : k_presets) {
            if (std::strcmp(name, row.name) == 0) {
                apply_preset(sp, row);
                break;
            }
        }
    }
    // Applied last, so one variable can alter a single field of the chosen row. No row carries lc,
    // which makes its variable the only way to move it from 1.
    env_int("VOCRIT_SORTFORMER_STREAM_CHUNK_LEN", sp.chunk_len);
    env_int("VOCRIT_SORTFORMER_STREAM_FIFO_LEN", sp.fifo_len);
    env_int("VOCRIT_SORTFORMER_STREAM_SPKCACHE_LEN", sp.spkcache_len);
    env_int("VOCRIT_SORTFORMER_STREAM_UPDATE_PERIOD", sp.spkcache_update_period);
    env_int("VOCRIT_SORTFORMER_STREAM_RC", sp.rc);
    env_int("VOCRIT_SORTFORMER_STREAM_LC", sp.lc);
    return sp;
}

void boost_topk_scores(std::vector<float> & scores, int n_frames, int n_spk, int k, float scale) {
    if (k <= 0 || n_frames <= 0 || n_spk <= 0) return;
    // With the guard above, m lies between 1 and n_frames, as the partition below needs. Asking
    // for 66 of 50 frames boosts all 50.
    const int m = std::min(k, n_frames);
    std::vector<int> idx(static_cast<size_t>(n_frames));
    for (int s = 0; s < n_spk; ++s) {
        // Refilled for each speaker because the partition shuffles it.
        std::iota(idx.begin(), idx.end(), 0);
        auto at = [&](int t) { return key_of(scores[static_cast<size_t>(t) * n_spk + s]); };
        // A partition is enough: the first m places hold the best frames in no particular order,
        // and each of them gets the same boost.
        std::nth_element(idx.begin(), idx.begin() + (m - 1), idx.end(), [&](int a, int b) {
            const float fa = at(a), fb = at(b);
            // The index breaks ties, so equal scores give the same choice on every run.
            return fa != fb ? fa > fb : a < b;
        });
        for (int i = 0; i < m; ++i) {
            // Adding to minus infinity leaves it unchanged, so a disabled frame stays disabled
            // even when it falls within the top m.
            scores[static_cast<size_t>(idx[static_cast<size_t>(i)]) * n_spk + s] += scale * k_ln2;
        }
    }
}

// Expects N rows in both spkcache_emb and spkcache_preds. The result has exactly spkcache_len
// rows, padded when too few frames qualify.
void compress_spkcache(SortformerStreamState & st, const SortformerStreamParams & sp, int n_spk, int d_model) {
    const int N = st.n_spkcache;
    const int S = n_spk;
    const int L = sp.spkcache_len;
    if (L < 1 || S < 1 || N < 1) return;
    const size_t Ds = static_cast<size_t>(std::max(d_model, 0));
    // Frames each speaker can expect once its silence slots are set aside. A cache of 188 with 4
    // speakers and 3 slots gives 47 - 3 = 44, from which the defaults derive a pruning minimum of
    // 22, a strong boost of 33 frames and a weak one of 66.
    const float q = static_cast<float>(L / S - sp.silence_slots_per_speaker);
    const float floor_p = sp.score_prob_floor;
    // The floor bounds the logarithm: a probability of 0 counts as 0.25, giving about -1.39
    // instead of minus infinity.
    auto lg = [&](float p) { return std::log(std::max(p, floor_p)); };

    // 1-2. scores, non-speech disabled
    std::vector<float> scores(static_cast<size_t>(N) * S);
    for (int t = 0; t < N; ++t) {
        const float * p = st.spkcache_preds.data() + static_cast<size_t>(t) * S;
        float sum_neg = 0.0f;
        for (int s = 0; s < S; ++s) sum_neg += lg(1.0f - p[s]);
        for (int s = 0; s < S; ++s) {
            // The speaker's own lg(1 - p) cancels out, leaving its log probability plus the log
            // absence of the others plus ln 2. With the default floor, 0.9 alone among zeros
            // scores about 0.59, but only about -0.80 when a second speaker is also at 0.9, so
            // frames with one clear speaker win.
            float v = lg(p[s]) - lg(1.0f - p[s]) + sum_neg + k_ln2;
            // The negated comparison also disables a NaN prediction; the second test catches a NaN
            // that came in through another speaker's term of the sum.
            if (!(p[s] > 0.5f) || std::isnan(v)) v = -k_inf;
            scores[static_cast<size_t>(t) * S + s] = v;
        }
    }
    // 3. pruning of non-positive scores for speakers with enough positive frames
    const int min_pos = static_cast<int>(std::floor(sp.min_positive_fraction * q));
    for (int s = 0; s < S; ++s) {
        int pos = 0;
        for (int t = 0; t < N; ++t) pos += scores[static_cast<size_t>(t) * S + s] > 0.0f ? 1 : 0;
        // A speaker short of positive frames keeps its overlapped ones, since pruning them could
        // leave it with hardly any frames in the cache.
        if (pos < min_pos) continue;
        for (int t = 0; t < N; ++t) {
            float & v = scores[static_cast<size_t>(t) * S + s];
            if (st.spkcache_preds[static_cast<size_t>(t) * S + s] > 0.5f && v <= 0.0f) v = -k_inf;
        }
    }
    // 4. frames beyond the old cache length are slightly preferred
    if (sp.recent_frame_bonus > 0.0f && N > L) {
        // In the frame-major layout the rows from L onwards form one tail, so a single start index
        // covers every speaker.
        for (size_t i = static_cast<size_t>(L) * S; i < scores.size(); ++i) scores[i] += sp.recent_frame_bonus;
    }
    // 5. boosts
    boost_topk_scores(scores, N, S, static_cast<int>(std::floor(sp.strong_boost_fraction * q)), 2.0f);
    // Ranks the scores already raised by the strong boost. With the quota of 44, the best 33
    // frames gain 3 ln 2 in total and the next 33 gain ln 2.
    boost_topk_scores(scores, N, S, static_cast<int>(std::floor(sp.weak_boost_fraction * q)), 1.0f);
    // 6-7. silence slots, speaker-major flattening and the L best entries
    const int sil = sp.silence_slots_per_speaker > 0 ? sp.silence_slots_per_speaker : 0;
    // Each speaker owns N real entries followed by its silence slots. With N = 200 and 3 slots the
    // stride is 203, so flattened index 407 is speaker 2, frame 1, and index 201 is a silence slot
    // of speaker 0.
    const int64_t Np = static_cast<int64_t>(N) + sil;
    auto flat = [&](int64_t v) {
        const int64_t s = v / Np, t = v % Np;
        return t < N ? key_of(scores[static_cast<size_t>(t) * S + static_cast<size_t>(s)]) : k_inf;
    };
    const int64_t n_entries = Np * S;
    std::vector<int64_t> order(static_cast<size_t>(n_entries));
    std::iota(order.begin(), order.end(), int64_t{0});
    const int64_t take = std::min<int64_t>(L, n_entries);
    auto better = [&](int64_t a, int64_t b) {
        const float fa = flat(a), fb = flat(b);
        return fa != fb ? fa > fb : a < b;
    };
    // When everything fits there is nothing to leave out and the order can stay as it is.
    if (take > 0 && take < n_entries) {
        std::nth_element(order.begin(), order.begin() + (take - 1), order.end(), better);
    }
    // 8. selected indices ascending; empty slots are marked apart from any index, so no
    // flattened index can be mistaken for one however large the cache
    std::vector<int64_t> chosen;
    chosen.reserve(static_cast<size_t>(L));
    for (int64_t i = 0; i < take; ++i) {
        const int64_t v = order[static_cast<size_t>(i)];
        // Disabled entries are dropped even when places remain, so chosen may hold fewer than L
        // entries.
        if (flat(v) != -k_inf) chosen.push_back(v);
    }
    // Restores speaker and time order after the partition. A frame chosen for two speakers appears
    // twice, once in each speaker's run.
    std::sort(chosen.begin(), chosen.end());
    // 9. the new cache
    std::vector<float> emb(static_cast<size_t>(L) * Ds, 0.0f);
    std::vector<float> preds(static_cast<size_t>(L) * S, 0.0f);
    std::vector<float> frame_idx(static_cast<size_t>(L), 0.0f);
    std::vector<float> disabled(static_cast<size_t>(L), 1.0f);
    for (int i = 0; i < L; ++i) {
        const bool have = static_cast<size_t>(i) < chosen.size();
        // An empty place takes the value N, which sends it down the same branch as a silence slot.
        const int64_t t = have ? chosen[static_cast<size_t>(i)] % Np : N;
        float * e = emb.data() + static_cast<size_t>(i) * Ds;
        if (have && t < N) {
            std::copy_n(st.spkcache_emb.data() + static_cast<size_t>(t) * Ds, Ds, e);
            // The whole prediction row is kept, including the speakers that did not select this
            // frame.
            std::copy_n(st.spkcache_preds.data() + static_cast<size_t>(t) * S, S, preds.data() + static_cast<size_t>(i) * S);
            frame_idx[static_cast<size_t>(i)] = static_cast<float>(t);
            disabled[static_cast<size_t>(i)] = 0.0f;
        } else {
            // Silence and empty slots get the mean silence embedding, while their predictions stay
            // zero.
            std::copy_n(st.silence_emb_mean.data(), std::min(Ds, st.silence_emb_mean.size()), e);
        }
    }
    // 10. dumps
    if (debug::enabled() && env::str("VOCRIT_SORTFORMER_COMPRESS_DUMP") != nullptr) {
        char name[64];
        const int64_t in_shape[2] = {N, S};
        std::snprintf(name, sizeof name, "compress.%03d.input_preds", st.compress_count);
        // Reads the old predictions, so the dumps have to come before the moves below.
        debug::dump_host_f32(name, st.spkcache_preds.data(), static_cast<int64_t>(N) * S, in_shape, 2, "compress");
        const int64_t l_shape[1] = {L};
        std::snprintf(name, sizeof name, "compress.%03d.frame_idx", st.compress_count);
        debug::dump_host_f32(name, frame_idx.data(), L, l_shape, 1, "compress");
        std::snprintf(name, sizeof name, "compress.%03d.is_disabled", st.compress_count);
        debug::dump_host_f32(name, disabled.data(), L, l_shape, 1, "compress");
        const int64_t out_shape[2] = {L, S};
        std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", st.compress_count);
        debug::dump_host_f32(name, preds.data(), static_cast<int64_t>(L) * S, out_shape, 2, "compress");
    }
    // Counted with dumps on or off, so a dump's number is the index of the compression since the
    // last reset.
    st.compress_count += 1;
    // 11.
    st.spkcache_emb = std::move(emb);
    st.spkcache_preds = std::move(preds);
    st.n_spkcache = L;
}

void streaming_update_sync(SortformerStreamState & st, const SortformerStreamParams & sp, int n_spk, int d_model,
                           const std::vector<float> & chunk_emb, int n_chunk, const std::vector<float> & preds,
                           int n_total, int lc, int rc) {
    const size_t S = static_cast<size_t>(std::max(n_spk, 0));
    const size_t D = static_cast<size_t>(std::max(d_model, 0));
    // The sizes before this chunk are needed to the end, since preds is laid out by them while the
    // counters in the state move on.
    const int c = st.n_spkcache;
    const int f = st.n_fifo;
    const int core = n_chunk - lc - rc;
    // Checked before the state is touched, so a rejected chunk leaves it unchanged.
    if (core < 0 || lc < 0 || c + f + n_chunk > n_total || preds.size() < static_cast<size_t>(n_total) * S ||
        chunk_emb.size() < static_cast<size_t>(n_chunk) * D) {
        return;  // the core never hands over rows that do not add up
    }
    // 1-2. the FIFO's predictions as this chunk saw them, and the core's
    st.fifo_preds.assign(preds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(c) * S),
                         preds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(c + f) * S));
    // The lc rows before the core and the rc rows after it are skipped. A chunk of 14 rows with lc
    // 1 and rc 7 has a core of 6.
    const auto core_begin = preds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(c + f + lc) * S);
    const auto core_end = core_begin + static_cast<std::ptrdiff_t>(static_cast<size_t>(core) * S);
    // 3. core frames into the FIFO
    st.fifo_emb.insert(st.fifo_emb.end(), chunk_emb.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(lc) * D),
                       chunk_emb.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(lc + core) * D));
    st.fifo_preds.insert(st.fifo_preds.end(), core_begin, core_end);
    st.n_fifo = f + core;
    // 4. spill into the cache
    if (st.n_fifo > sp.fifo_len) {
        // Takes out at least an update period, so spills are rare and large. With a FIFO limit of
        // 188, a period of 144 and 192 frames held, 144 leave and 48 remain.
        const int pop = std::min(st.n_fifo, std::max(sp.spkcache_update_period, st.n_fifo - sp.fifo_len));
        // silence mean
        std::vector<float> sum(D, 0.0f);
        int64_t k = 0;
        for (int t = 0; t < pop; ++t) {
            float p = 0.0f;
            for (size_t s = 0; s < S; ++s) p += st.fifo_preds[static_cast<size_t>(t) * S + s];
            // Silence means the speaker probabilities add up to less than the threshold: four
            // speakers at 0.04 sum to 0.16 and pass the default 0.2, four at 0.06 do not.
            const bool silent = S < 1 ? sp.silence_sum_threshold > 0.0f : p < sp.silence_sum_threshold;
            if (!silent) continue;
            ++k;
            for (size_t d = 0; d < D; ++d) sum[d] += st.fifo_emb[static_cast<size_t>(t) * D + d];
        }
        if (k > 0) {
            // Weights the old mean by its frame count: a mean of 1 over 10 frames joined by 10
            // frames of 3 becomes 2. Frames are counted as they leave the FIFO, so each enters the
            // mean once.
            const int64_t s0 = st.n_silence_frames;
            st.silence_emb_mean.resize(D, 0.0f);
            for (size_t d = 0; d < D; ++d) {
                st.silence_emb_mean[d] =
                    (sum[d] + st.silence_emb_mean[d] * static_cast<float>(s0)) / static_cast<float>(std::max<int64_t>(s0 + k, 1));
            }
            st.n_silence_frames = s0 + k;
        }
        const auto pe = static_cast<std::ptrdiff_t>(static_cast<size_t>(pop) * D);
        const auto pp = static_cast<std::ptrdiff_t>(static_cast<size_t>(pop) * S);
        // Copied out before the erase because the cache still needs these rows below.
        std::vector<float> popped_emb(st.fifo_emb.begin(), st.fifo_emb.begin() + pe);
        std::vector<float> popped_preds(st.fifo_preds.begin(), st.fifo_preds.begin() + pp);
        st.fifo_emb.erase(st.fifo_emb.begin(), st.fifo_emb.begin() + pe);
        st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + pp);
        st.n_fifo -= pop;
        st.spkcache_emb.insert(st.spkcache_emb.end(), popped_emb.begin(), popped_emb.end());
        st.n_spkcache += pop;
        if (st.spkcache_preds_valid) {
            st.spkcache_preds.insert(st.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
        }
        if (st.n_spkcache > sp.spkcache_len) {
            if (!st.spkcache_preds_valid) {
                // Until the first overflow no predictions are stored for the cache. They are
                // seeded here from this run's first c rows, followed by the popped frames, and
                // from then on the stored rows are carried along.
                st.spkcache_preds.assign(preds.begin(), preds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(c) * S));
                st.spkcache_preds.insert(st.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
                st.spkcache_preds_valid = true;
            }
            compress_spkcache(st, sp, n_spk, d_model);
        }
    }
    // 5. output
    st.out_preds.insert(st.out_preds.end(), core_begin, core_end);
    // Nothing here trims out_preds, so it grows by the core of each accepted chunk.
    st.n_out_frames += core;
}

}  // namespace vocrit::sortformer
