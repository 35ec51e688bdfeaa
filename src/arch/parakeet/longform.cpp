/*
 * Decides where a long utterance is cut, using only sample counts and speech times. pause_segments
 * drives the work: it takes block lengths from scan_block_sizes, collects speech regions from the
 * callback, turns them into gaps with pauses_from_speech and lets next_cut choose a position.
 * speech_regions makes such regions from frame probabilities. Nothing is kept between calls, and
 * times become sample counts through round_half_even, so the same settings give the same limits in
 * every function.
 */
#include "arch/parakeet/longform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "nn/fastconformer/hparams.h"

namespace vocrit::parakeet::longform {
namespace {

// A direct cast would turn a stored 0.3 into about 0.300000012 and shift comparisons at the limit.
// Printing and parsing follow the same locale, so the decimal sign agrees.
double widen(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
    return std::strtod(buf, nullptr);
}

int64_t samples_of(double seconds, int32_t rate) {
    return round_half_even(seconds * rate);
}

}  // namespace

Params longform_params(const ParakeetHParams & hp) {
    // The two minimum block lengths and min_tail_samples are not set below and keep the defaults
    // of the struct.
    Params p;
    p.sample_rate = hp.sample_rate;
    // A hop of 160 samples at 16000 Hz with a subsampling factor of 8 gives 0.08 seconds. A rate
    // of zero gives 0 instead of a division by zero.
    p.frame_seconds = hp.sample_rate > 0
                          ? static_cast<double>(hp.hop_length) / hp.sample_rate * hp.subsampling_factor
                          : 0.0;
    // Left as a float because it is compared with float probabilities.
    p.speech_threshold = hp.speech_threshold;
    p.min_speech_seconds = widen(hp.min_speech_seconds);
    p.min_gap_seconds = widen(hp.min_gap_seconds);
    p.max_segment_seconds = widen(hp.max_segment_seconds);
    p.min_segment_seconds = widen(hp.min_segment_seconds);
    p.min_pause_seconds = widen(hp.min_pause_seconds);
    p.scan_block_seconds = widen(hp.scan_block_seconds);
    return p;
}

int64_t round_half_even(double x) {
    // nearbyint follows the current rounding mode, which is round-to-nearest-even unless a
    // caller changed it; say so explicitly instead of relying on it.
    const double f = std::floor(x);
    const double d = x - f;
    double r = f;
    // Exactly halfway, the step up is taken only from an odd floor: 2.5 gives 2, 3.5 gives 4, and
    // -2.5 has floor -3 and gives -2.
    if (d > 0.5 || (d == 0.5 && std::fmod(f, 2.0) != 0.0)) {
        r = f + 1.0;
    }
    return static_cast<int64_t>(r);
}

bool fits_one_segment(int64_t n_samples, const Params & p) {
    // The same limit as in pause_segments: at 30 seconds and 16000 Hz, 480000 samples still fit.
    return samples_of(p.max_segment_seconds, p.sample_rate) >= n_samples;
}

Regions speech_regions(const float * probs, int n_frames, const Params & p) {
    Regions out;
    if (n_frames < 0 || (n_frames > 0 && probs == nullptr)) {
        return out;
    }
    int open = -1;
    // Runs one step past the last frame; that step counts as silence and closes a region still
    // open at the end.
    for (int i = 0; i <= n_frames; ++i) {
        const bool speech = i < n_frames && probs[i] >= p.speech_threshold;  // NaN is not speech
        if (speech) {
            if (open < 0) {
                open = i;
            }
            continue;
        }
        if (open < 0) {
            continue;
        }
        const double start = open * p.frame_seconds;
        const double end = i * p.frame_seconds;
        open = -1;
        // Close regions are joined before short ones are dropped, so brief bursts can survive
        // together. With 0.08 second frames and both limits at 0.1, two single frames one frame
        // apart become one region of 0.24 seconds, though each alone would be dropped.
        if (!out.empty() && start - out.back().second < p.min_gap_seconds) {
            out.back().second = end;
        } else {
            out.emplace_back(start, end);
        }
    }
    Regions kept;
    for (const auto & r : out) {
        if (r.second - r.first >= p.min_speech_seconds) {
            kept.push_back(r);
        }
    }
    return kept;
}

Regions pauses_from_speech(Regions regions, double total_seconds, const Params & p) {
    // The sweep below only moves forward, so the regions must be in order of their start.
    std::sort(regions.begin(), regions.end());
    Regions pauses;
    // The small tolerance keeps a pause of exactly the minimum length from being lost to rounding.
    const double m = p.min_pause_seconds - 1e-6;
    double c = 0.0;
    for (const auto & r : regions) {
        if (r.first - c >= m) {
            pauses.emplace_back(c, r.first);
        }
        // The maximum handles overlaps: after (1, 5) a region (2, 3) must not move the position
        // back to 3.
        c = std::max(c, r.second);
    }
    if (total_seconds - c >= m) {
        pauses.emplace_back(c, total_seconds);
    }
    return pauses;
}

// Returns seconds from the segment's start. Later pauses overwrite earlier ones, so segments get
// as long as the limits allow. A pause wholly within the limits beats one with only its midpoint
// there: with limits 1 and 30, pauses (10, 11) and (28, 31) give 10.5, not 29.5.
double next_cut(const Regions & pauses, const Params & p) {
    if (pauses.empty()) {
        return p.max_segment_seconds;
    }
    const Regions::const_iterator none = pauses.end();
    Regions::const_iterator inside = none;
    Regions::const_iterator mid_inside = none;
    for (auto it = pauses.begin(); it != pauses.end(); ++it) {
        const double mid = (it->first + it->second) * 0.5;
        if (it->first >= p.min_segment_seconds && it->second <= p.max_segment_seconds) {
            inside = it;
        }
        if (mid >= p.min_segment_seconds && mid <= p.max_segment_seconds) {
            mid_inside = it;
        }
    }
    const Regions::const_iterator pick = inside != none ? inside : mid_inside;
    return pick != none ? (pick->first + pick->second) * 0.5 : p.max_segment_seconds;
}

std::vector<int64_t> scan_block_sizes(int64_t n_samples, const Params & p) {
    const int64_t b = samples_of(p.scan_block_seconds, p.sample_rate);
    const int64_t h = std::max({samples_of(p.min_block_seconds, p.sample_rate),
                                samples_of(p.min_last_block_seconds, p.sample_rate), int64_t{4}});
    std::vector<int64_t> sizes;
    int64_t r = n_samples;
    while (r > 0) {
        // Holds back h samples so that the last block is not a tiny remainder. With blocks of
        // 1920000, h = 8000 and 1925000 samples left, this block takes 1917000 and the last one
        // 8000.
        int64_t next = r <= b ? r : std::min(b, r - h);
        if (next <= 0) {
            next = r;  // settings refused at load; never loop
        }
        sizes.push_back(next);
        r -= next;
    }
    return sizes;
}

vocrit_status pause_segments(int64_t n_samples, const Params & p, const SpeechOfBlock & speech_of_block,
                             std::vector<Segment> & segments) {
    segments.clear();
    if (n_samples < 1) {
        return VOCRIT_OK;
    }
    const int64_t s_max = samples_of(p.max_segment_seconds, p.sample_rate);
    if (n_samples <= s_max) {
        segments.push_back({0, n_samples});
        return VOCRIT_OK;
    }
    const double rate = p.sample_rate;
    int64_t s0 = 0;
    // Samples scanned but not yet assigned to a segment; they begin at s0. The regions in speech
    // are in seconds from s0 as well, so both must move together at a cut.
    int64_t pending = 0;
    Regions speech;
    int cuts = 0;
    int64_t b = 0;
    const auto has_speech_before = [&speech](double t) {
        return std::any_of(speech.begin(), speech.end(),
                           [t](const std::pair<double, double> & r) { return r.second > 0.0 && r.first < t; });
    };
    for (const int64_t len : scan_block_sizes(n_samples, p)) {
        Regions block;
        const vocrit_status st = speech_of_block(b, len, block);
        if (st != VOCRIT_OK) {
            return st;
        }
        // Taken before pending grows, since the new block begins where the pending samples end.
        const double shift = pending / rate;
        for (const auto & r : block) {
            speech.emplace_back(r.first + shift, r.second + shift);
        }
        b += len;
        pending += len;
        // A cut is at most s_max and pending is larger, so each pass shortens pending and leaves
        // something over. One block may yield several cuts.
        while (pending > s_max) {
            const double t = next_cut(pauses_from_speech(speech, pending / rate, p), p);
            int64_t c = round_half_even(t * rate);
            if (c <= 0) {
                // A cut at the segment start would never advance: cut at the longest segment.
                c = s_max;
            }
            const double t_cut = c / rate;
            // A stretch without speech gets no segment, but s0 still moves past it.
            if (has_speech_before(t_cut)) {
                segments.push_back({s0, c});
            }
            Regions rest;
            for (const auto & r : speech) {
                // Speech that crosses the cut is split, with its remainder starting at 0 in the
                // new segment; speech that ended before the cut is dropped.
                if (r.second > t_cut) {
                    rest.emplace_back(std::max(0.0, r.first - t_cut), r.second - t_cut);
                }
            }
            speech.swap(rest);
            s0 += c;
            pending -= c;
            ++cuts;
        }
    }
    if (cuts == 0) {
        segments.push_back({s0, pending});
    } else if (pending >= p.min_tail_samples && has_speech_before(pending / rate)) {
        // What follows the last cut is kept only if it contains speech and has at least
        // min_tail_samples.
        segments.push_back({s0, pending});
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::parakeet::longform
