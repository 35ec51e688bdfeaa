// Long-form recognition: the voice-activity head scans the utterance block by block, the
// segmenter cuts it at pauses, every segment is recognised alone, and the segment results
// are merged into one result on the utterance's time line.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "nn/fastconformer/graphs.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/recognize.h"
#include "arch/parakeet/result.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"

namespace vocrit::parakeet {
namespace {

// One mebibyte for tensor and graph descriptions only; the context is created with no_alloc, so
// the scheduler provides the data memory.
constexpr size_t k_vad_ctx_bytes = size_t{1} << 20;

// Frees the block's graph context when the block is done.
struct CtxGuard {
    ggml_context * ctx = nullptr;
    ~CtxGuard() {
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// Writes a mask of leading ones followed by zeros: 3 ones in a tensor of 5 give 1, 1, 1, 0, 0. The
// clamp lets INT64_MAX mean all ones, and a null tensor is skipped, so a mask the graph lacks
// needs no check at the call.
void fill_prefix_ones(ggml_tensor * t, int64_t n_ones) {
    if (t == nullptr) return;
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), 0.0f);
    const int64_t n = std::clamp<int64_t>(n_ones, 0, static_cast<int64_t>(v.size()));
    std::fill(v.begin(), v.begin() + n, 1.0f);
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// The voice-activity head over one scan block; the closure state of the segmenter's callback.
struct BlockScanner {
    ParakeetSession * s;
    ParakeetModel * m;
    const float * samples;
    // Held by reference, like the borrowed pointers above, so the settings must outlive the
    // scanner.
    const longform::Params & p;
    int blocks = 0;            // blocks that ran the head
    std::vector<float> probs;  // every probability of every scanned block, in order

    // Computes features for the block, builds and runs a graph for exactly that many frames, and
    // turns the probabilities into regions. Times count from the block's start; pause_segments
    // shifts them.
    vocrit_status operator()(int64_t b, int64_t L, longform::Regions & regions) {
        regions.clear();
        const double rate = p.sample_rate;
        // Such a block takes no number and adds nothing to probs, so both cover only the blocks
        // that ran the head.
        if (L < p.min_tail_samples) {
            // Too short for the head: count it as speech so it is never cut off.
            regions.emplace_back(0.0, static_cast<double>(L) / rate);
            return VOCRIT_OK;
        }
        if (s->abort_requested()) {
            return VOCRIT_ERR_ABORTED;
        }
        const int j = blocks++;
        const ParakeetHParams & hp = m->hparams;

        std::vector<float> mel;
        int n_mels = 0;
        int T_mel = 0;
        vocrit_status st = m->frontend->compute(samples + b, static_cast<size_t>(L), mel, n_mels, T_mel, 0, 0, &s->stop);
        if (st != VOCRIT_OK) {
            return st;
        }

        // Declared before the graph is built so that every return below frees the context. The
        // tensors in v live in it and must not be used after this call.
        CtxGuard g;
        ggml_init_params ip = {};
        ip.mem_size = k_vad_ctx_bytes;
        ip.no_alloc = true;
        g.ctx = ggml_init(ip);
        if (g.ctx == nullptr) {
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        const VadBuild v = build_vad_graph(g.ctx, m->weights, hp, T_mel, m->backend_name.c_str());
        if (!v.ok()) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
        st = ensure_session_sched(s, m, true);
        if (st != VOCRIT_OK) return st;
        // The scheduler is shared by all blocks and still holds the previous graph's allocation,
        // which has to go before a new graph is placed.
        ggml_backend_sched_reset(s->sched);
        // The input tensors have no storage until this succeeds, so the features and masks are
        // written only afterwards.
        if (!vocrit::alloc_graph(s->sched, v.graph)) {
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        // ggml aborts on a write past a tensor's end, so a mismatch is turned into an error status
        // first.
        if (static_cast<int64_t>(mel.size()) != ggml_nelements(v.mel_in)) {
            log_msg(VOCRIT_LOG_ERROR, "parakeet vad: %zu feature values for an input of %lld", mel.size(),
                    static_cast<long long>(ggml_nelements(v.mel_in)));
            return VOCRIT_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(v.mel_in, mel.data(), 0, mel.size() * sizeof(float));

        // Valid frames after each subsampling stage (the head runs with regular attention).
        const int64_t P = hp.quorvel_masking ? L / std::max(hp.hop_length, 1) : T_mel;
        // Each stage halves the frame count, rounding up: 1001 frames become 501, then 251, then
        // 126.
        const int64_t L1 = (P - 1) / 2 + 1;
        const int64_t L2 = (L1 - 1) / 2 + 1;
        const int64_t L3 = (L2 - 1) / 2 + 1;
        // In this mode the frame count above comes from the samples and not from T_mel, and the
        // masks mark where the valid frames end at each stage. The two extent masks are filled
        // with ones throughout.
        if (hp.quorvel_masking) {
            fill_prefix_ones(v.pre_masks.valid_s1, L1);
            fill_prefix_ones(v.pre_masks.valid_s2, L2);
            fill_prefix_ones(v.pre_masks.valid_s3, L3);
            fill_prefix_ones(v.pre_masks.extent_s2, INT64_MAX);
            fill_prefix_ones(v.pre_masks.extent_s3, INT64_MAX);
        }

        configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
        const ggml_status gs = compute_graph(s->sched, v.graph, &s->cpu_threads);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "parakeet vad: graph_compute failed (%d)", static_cast<int>(gs));
            return VOCRIT_ERR_BACKEND;
        }
        std::vector<float> out(static_cast<size_t>(ggml_nelements(v.prob)));
        ggml_backend_tensor_get(v.prob, out.data(), 0, out.size() * sizeof(float));
        // Drops output frames beyond the valid count so they are not mistaken for speech. The
        // clamp also keeps the resize from growing the vector, which would add made-up zero
        // probabilities.
        out.resize(static_cast<size_t>(std::clamp<int64_t>(L3, 0, static_cast<int64_t>(out.size()))));

        if (debug::enabled()) {
            // The prefix keeps the dumps of different blocks apart. It must be popped before
            // leaving, or it would stay on the names of later dumps.
            const std::string prefix = "vad.b" + std::to_string(j) + ".";
            debug::push_name_prefix(prefix.c_str());
            const int64_t mel_shape[2] = {n_mels, T_mel};
            debug::dump_host_f32("mel", mel.data(), static_cast<int64_t>(mel.size()), mel_shape, 2, "vad.mel");
            debug::dump_tensor("pre_encode", v.pre_encode_out, "vad.pre_encode");
            debug::dump_tensor("proj", v.proj, "vad.proj");
            debug::dump_tensor("ctx", v.ctx, "vad.ctx");
            const int64_t prob_shape[1] = {static_cast<int64_t>(out.size())};
            debug::dump_host_f32("prob", out.data(), static_cast<int64_t>(out.size()), prob_shape, 1, "vad.prob");
            debug::pop_name_prefix();
        }

        probs.insert(probs.end(), out.begin(), out.end());
        regions = longform::speech_regions(out.data(), static_cast<int>(out.size()), p);
        const double block_end = static_cast<double>(L) / rate;
        // The last frame can reach past the block. One second at 16000 Hz with a hop of 160 gives
        // 100, 50, 25 and then 13 frames, which end at 1.04 seconds; the limit brings that back to
        // 1.0, so speech does not spill into the next block's time.
        for (auto & r : regions) {
            r.second = std::min(r.second, block_end);
        }
        return VOCRIT_OK;
    }
};

// The merged result of the segments recognised so far.
struct Merged {
    std::vector<vocrit_session::TokenEntry> tokens;
    std::vector<vocrit_session::WordEntry> words;
    std::vector<vocrit_session::SegmentEntry> segments;
    std::string full_text;
    std::string raw_text;

    // Puts one space between non-empty texts, so a segment without text leaves no double or
    // trailing space.
    static void append_text(std::string & to, const std::string & text) {
        if (text.empty()) return;
        if (!to.empty()) to += ' ';
        to += text;
    }

    // Moves the session's segment result onto the utterance's time line, never past the
    // segment's end.
    void add(const ParakeetSession & s, const longform::Segment & seg, int32_t rate) {
        // Segment bounds in milliseconds: a start at sample 480000 at 16000 Hz is 30000 ms, so a
        // token at 1200 ms moves to 31200 ms.
        const double st = static_cast<double>(seg.start) * 1000.0 / rate;
        const double en = static_cast<double>(seg.start + seg.length) * 1000.0 / rate;
        const auto shift = [&](int64_t t) {
            return static_cast<int64_t>(std::llround(std::min(en, st + static_cast<double>(t))));
        };
        // The counts are taken before anything is appended, because the session's indices start at
        // zero for each segment. With 40 tokens and 12 words already merged, word 3 becomes 15 and
        // token 5 becomes 45.
        const auto n_t = static_cast<int32_t>(tokens.size());
        const auto n_w = static_cast<int32_t>(words.size());
        const auto n_s = static_cast<int32_t>(segments.size());
        // The loops take copies, so the session's own entries stay unchanged.
        for (vocrit_session::TokenEntry t : s.tokens) {
            t.t0_ms = shift(t.t0_ms);
            t.t1_ms = shift(t.t1_ms);
            // Assigned rather than offset: the tokens and words of this call all belong to the
            // first segment entry it appends.
            t.segment = n_s;
            t.word += n_w;
            tokens.push_back(std::move(t));
        }
        for (vocrit_session::WordEntry w : s.words) {
            w.start_ms = shift(w.start_ms);
            w.end_ms = shift(w.end_ms);
            w.segment = n_s;
            w.first_token += n_t;
            words.push_back(std::move(w));
        }
        for (vocrit_session::SegmentEntry g : s.segments) {
            g.t0_ms = shift(g.t0_ms);
            g.t1_ms = shift(g.t1_ms);
            g.first_word += n_w;
            g.first_token += n_t;
            segments.push_back(std::move(g));
        }
        append_text(full_text, s.full_text);
        append_text(raw_text, s.raw_text);
    }
};

}  // namespace

// Scans and cuts the whole utterance first, then recognises the segments one after another in the
// same session, and finally replaces the session's result with the merged one. It succeeds as a
// whole or returns an error status; no partial merge is handed over.
vocrit_status run_longform(ParakeetSession * s, ParakeetModel * m, const float * samples, int64_t n_samples,
                           const vocrit_run_params * params) {
    debug::init();
    if (m->frontend == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return VOCRIT_ERR_INVALID_ARG;
    }
    const longform::Params p = longform::longform_params(m->hparams);

    const int64_t t_scan = now_us();
    BlockScanner scan{s, m, samples, p, 0, {}};
    std::vector<longform::Segment> segments;
    // The lambda refers to scan instead of passing it directly, because std::function would store
    // a copy and the block count and probabilities collected there would be lost to the code
    // below.
    vocrit_status st = longform::pause_segments(
        n_samples, p, [&](int64_t b, int64_t L, longform::Regions & r) { return scan(b, L, r); }, segments);
    if (st != VOCRIT_OK) {
        return st;
    }
    const int64_t scan_us = now_us() - t_scan;

    if (debug::enabled()) {
        if (!scan.probs.empty()) {
            const int64_t shape[1] = {static_cast<int64_t>(scan.probs.size())};
            debug::dump_host_f32("vad.prob", scan.probs.data(), shape[0], shape, 1, "vad.prob");
        }
        if (!segments.empty()) {
            std::vector<float> pairs;
            for (const longform::Segment & g : segments) {
                pairs.push_back(static_cast<float>(g.start));
                pairs.push_back(static_cast<float>(g.length));
            }
            const int64_t shape[2] = {static_cast<int64_t>(segments.size()), 2};
            debug::dump_host_f32("longform.segments", pairs.data(), static_cast<int64_t>(pairs.size()), shape, 2,
                                 "longform.segments");
        }
    }
    log_msg(VOCRIT_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", scan.blocks, segments.size());

    // Every segment is recognised at the finest granularity; the caller's is applied once
    // the segments are merged.
    vocrit_run_params seg_params = {};
    // Works on a copy so the caller's settings stay as they are; without any, the zeroed struct is
    // used.
    if (params != nullptr) seg_params = *params;
    seg_params.timestamps = VOCRIT_TIMESTAMPS_TOKEN;

    Merged merged;
    int64_t mel_us = 0;
    // The scan runs a network too, so its time is counted as encoding time.
    int64_t encode_us = scan_us;
    int64_t decode_us = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        // Checked between segments as well, so an abort does not wait for the rest of the
        // utterance. What was merged so far is discarded.
        if (s->abort_requested()) {
            s->clear_result();
            return VOCRIT_ERR_ABORTED;
        }
        // Each run starts from an empty result, otherwise entries of the previous segment could be
        // merged twice.
        s->clear_result();
        const std::string prefix = "seg." + std::to_string(i) + ".";
        debug::push_name_prefix(prefix.c_str());
        // The narrowing to int relies on the segmenter keeping each segment within the maximum
        // length.
        st = run_one_shot_inner(s, m, samples + segments[i].start, static_cast<int>(segments[i].length), &seg_params,
                                nullptr);
        debug::pop_name_prefix();
        if (st != VOCRIT_OK) {
            s->clear_result();
            return st;
        }
        // Read after each run and summed, because the session's fields hold the times of one
        // segment only.
        mel_us += s->mel_us;
        encode_us += s->encode_us;
        decode_us += s->decode_us;
        merged.add(*s, segments[i], p.sample_rate);
    }

    // Removes the last segment's own result first; the totals and merged entries are stored
    // afterwards so that they are what remains.
    s->clear_result();
    s->mel_us = mel_us;
    s->encode_us = encode_us;
    s->decode_us = decode_us;
    // An utterance without speech is a success with an empty result, and its times are still
    // reported.
    if (merged.segments.empty()) {
        return VOCRIT_OK;
    }
    s->tokens = std::move(merged.tokens);
    s->words = std::move(merged.words);
    s->segments = std::move(merged.segments);
    s->full_text = std::move(merged.full_text);
    s->raw_text = std::move(merged.raw_text);
    // Uses the caller's params and not seg_params, which always asks for tokens. It runs after the
    // merge because the index offsets were worked out on the full token and word lists.
    trim_result_to_timestamps(s, resolve_timestamp_kind(m, params));
    return VOCRIT_OK;
}

}  // namespace vocrit::parakeet
