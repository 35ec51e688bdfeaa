// Long-form segmentation: an utterance longer than one segment may be is scanned block by
// block with the voice-activity head and cut at pauses into segments of bounded length. The
// arithmetic here works on sample counts, seconds and speech regions only; the caller's block
// callback runs the network.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "vocrit.h"

namespace vocrit::parakeet {

struct ParakeetHParams;

namespace longform {

struct Params {
    int32_t sample_rate = 16000;
    double frame_seconds = 0.08;  // seconds per encoder frame
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.1;
    double min_gap_seconds = 0.1;
    double max_segment_seconds = 30.0;
    double min_segment_seconds = 1.0;
    double min_pause_seconds = 0.2;
    double scan_block_seconds = 120.0;
    double min_block_seconds = 0.1;
    double min_last_block_seconds = 0.5;
    int32_t min_tail_samples = 320;
};

struct Segment {
    int64_t start = 0;   // first sample, from the start of the utterance
    int64_t length = 0;  // samples
};

// (start, end) in seconds.
using Regions = std::vector<std::pair<double, double>>;

// The block callback: speech regions of the block [block_start, block_start + block_length),
// in seconds from the block's start.
using SpeechOfBlock = std::function<vocrit_status(int64_t block_start, int64_t block_length, Regions & regions)>;

// The settings of the model's voice-activity head and segmenter. The seconds values are
// stored as 32-bit floats; each is widened through its shortest decimal form ("%.6g") so a
// stored 0.3 becomes the double nearest 0.3.
Params longform_params(const ParakeetHParams & hp);

// Nearest integer, ties to even.
int64_t round_half_even(double x);

// True when the whole utterance fits one segment.
bool fits_one_segment(int64_t n_samples, const Params & p);

Regions speech_regions(const float * probs, int n_frames, const Params & p);
Regions pauses_from_speech(Regions regions, double total_seconds, const Params & p);
double next_cut(const Regions & pauses, const Params & p);
std::vector<int64_t> scan_block_sizes(int64_t n_samples, const Params & p);

// Cuts the utterance into segments (emptied first). A callback failure ends the scan with
// its status; the segments found so far stay.
vocrit_status pause_segments(int64_t n_samples, const Params & p, const SpeechOfBlock & speech_of_block,
                             std::vector<Segment> & segments);

}  // namespace longform
}  // namespace vocrit::parakeet
