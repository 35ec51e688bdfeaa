// Host-side values of the encoder graphs' inputs: stage lengths, length masks, the chunked
// attention masks and the relative-position table.
#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/fastconformer/graphs.h"
#include "core/exec/batch_pack.h"
#include "core/exec/call_stop.h"
#include "core/base/log.h"
#include "ggml-backend.h"

namespace vocrit::parakeet {

namespace {

// Computes on the host the numbers that the encoder graphs read as inputs. Lengths flow from
// pre_encode_stage_lengths, which gives four per element, into fill_length_masks, which uploads
// masks straight into the graph's tensors and so has to run after they are allocated.
// chunked_mask_values and position_table_values upload nothing: they pick a layout from the build
// and the hyperparameters, leave the values in a caller's vector and return false if the graph has
// no such input. project_position_table builds its own table of positions and hands it on to be
// projected per block.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Uploads per-element prefix masks into a [1, w, 1, B] stage mask: 1 on the first
// min(len[b], w) frames, 0 after. A tensor that is not an allocated F32 tensor of that
// layout is left alone (ggml would abort on an out-of-range upload).
void fill_prefix_mask(ggml_tensor * t, const std::vector<int> & lengths, const char * what) {
    if (t == nullptr) {
        return;
    }
    const int64_t w = t->ne[1];
    const int64_t n = t->ne[3];
    if (t->type != GGML_TYPE_F32 || t->buffer == nullptr || t->ne[0] != 1 || t->ne[2] != 1 ||
        !ggml_is_contiguous(t)) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: %s is not an allocated f32 stage mask", what);
        return;
    }
    std::vector<float> host(static_cast<size_t>(w * n), 0.0f);
    for (int64_t b = 0; b < n; ++b) {
        // A batch slot beyond the end of lengths counts as length 0, so its mask stays all zero.
        const int64_t len = b < static_cast<int64_t>(lengths.size()) ? lengths[static_cast<size_t>(b)] : 0;
        const int64_t k = std::clamp<int64_t>(len, 0, w);
        std::fill(host.begin() + b * w, host.begin() + b * w + k, 1.0f);
    }
    ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
}

}  // namespace

// Entry 0 is the Mel length and each later entry applies one more pre-encoder stage to the one
// before. Entry 3 is therefore the encoder frame count that fill_length_masks uses as the valid
// length.
std::array<int, 4> pre_encode_stage_lengths(const ParakeetHParams & hp, int n_samples, int n_mel_frames) {
    std::array<int, 4> L{};
    // Integer division drops a partial hop: 16100 samples at a hop of 160 give 100 frames. The
    // hop_length test also prevents a division by zero.
    L[0] = hp.quorvel_masking && hp.hop_length > 0 ? n_samples / hp.hop_length : n_mel_frames;
    for (size_t k = 1; k < 4; ++k) {
        L[k] = static_cast<int>(pre_encode_stage_size(hp, L[k - 1]));
    }
    return L;
}

// Returns the valid encoder frames per element through valid, besides filling the masks. Stage
// masks the graph doesn't have are null and skipped by fill_prefix_mask.
void fill_length_masks(const EncoderBuild & build, const std::vector<std::array<int, 4>> & stage_lengths,
                       const std::vector<int> & extents, int T, std::vector<int> & valid) {
    const size_t n = stage_lengths.size();
    valid.assign(n, 0);
    for (size_t b = 0; b < n; ++b) {
        // An element's own length can exceed the graph's T frames, so it is capped before the
        // masks use it.
        valid[b] = std::min(stage_lengths[b][3], T);
    }
    const int n_items = static_cast<int>(n);
    fill_keypad_mask(build.key_pad_mask, valid, T, n_items);
    fill_valid_frame_mask(build.conv_pad_mask, valid, T, n_items);

    std::vector<int> len(n);
    const conformer::PreEncodeValidMasks & m = build.pre_masks;
    ggml_tensor * stage[3] = {m.valid_s1, m.valid_s2, m.valid_s3};
    static const char * const stage_names[3] = {"stage 1 mask", "stage 2 mask", "stage 3 mask"};
    for (int k = 0; k < 3; ++k) {
        for (size_t b = 0; b < n; ++b) {
            // Offset by one because index 0 is the Mel length, which has no mask here.
            len[b] = stage_lengths[b][static_cast<size_t>(k + 1)];
        }
        fill_prefix_mask(stage[k], len, stage_names[k]);
    }
    // Extent masks: how far the element's Mel extent reaches after two and three halvings.
    const int shift[2] = {4, 8};
    ggml_tensor * extent[2] = {m.extent_s2, m.extent_s3};
    static const char * const extent_names[2] = {"stage 2 extent mask", "stage 3 extent mask"};
    for (int k = 0; k < 2; ++k) {
        for (size_t b = 0; b < n; ++b) {
            const int e = b < extents.size() ? extents[b] : 0;
            // For a positive extent this is division rounded up: 9 Mel frames reach 3 frames at
            // shift 4 and 2 at shift 8.
            len[b] = (e - 1) / shift[k] + 1;
        }
        fill_prefix_mask(extent[k], len, extent_names[k]);
    }
}

// Compact layout: each query row has only the columns of its own chunk and the left_chunks before
// it. T is rounded up to whole chunks, so out must hold that many rows. With T = 10, chunk = 4 and
// left_chunks = 2 that is 12 rows of 12 columns.
void compute_chunked_limited_window_mask(float * out, int T, int chunk, int left_chunks) {
    if (out == nullptr || T < 1 || chunk < 1 || left_chunks < 0) {
        return;
    }
    const int64_t width = static_cast<int64_t>(chunk) * (left_chunks + 1);
    const int64_t n_chunks = (static_cast<int64_t>(T) + chunk - 1) / chunk;
    std::fill(out, out + n_chunks * chunk * width, kNegInf);
    for (int64_t i = 0; i < n_chunks; ++i) {
        for (int64_t j = 0; j < chunk; ++j) {
            float * row = out + (i * chunk + j) * width;
            const int64_t t = i * chunk + j;
            if (t >= T) {
                row[0] = 0.0f;  // a padding query: one visible column keeps its softmax finite
                continue;
            }
            for (int64_t k = 0; k < width; ++k) {
                // Column 0 is the first frame of the oldest chunk in the window. For chunk 0 with
                // two left chunks of 4 it is key -8, so columns 0 to 7 stay masked and the frame's
                // own chunk starts at column 8.
                const int64_t key = (i - left_chunks) * chunk + k;
                if (key >= 0 && key < T) {
                    row[k] = 0.0f;
                }
            }
        }
    }
}

// Square T x T form of the same rule, with columns indexed by absolute key. A chunk below 1 leaves
// everything masked.
void compute_chunked_limited_full_mask(float * out, int T, int chunk, int left_chunks) {
    if (out == nullptr || T < 1) {
        return;
    }
    const int64_t n = T;
    std::fill(out, out + n * n, kNegInf);
    if (chunk < 1) {
        return;
    }
    for (int64_t q = 0; q < n; ++q) {
        const int64_t c = q / chunk;
        // With chunk = 4, left_chunks = 1 and T = 10, query 9 is in chunk 2 and sees keys 4 to 9:
        // the lower bound starts one chunk back, the upper bound of 12 is cut to T.
        const int64_t lo = std::max<int64_t>(c - left_chunks, 0) * chunk;
        const int64_t hi = std::min<int64_t>((c + 1) * chunk, n);
        for (int64_t k = lo; k < hi; ++k) {
            out[q * n + k] = 0.0f;
        }
    }
}

// Here left and right count frames, not chunks, and are measured from the edges of the query's
// chunk, so all queries of one chunk see the same keys.
void compute_chunked_limited_with_rc_mask(float * out, int T, int left, int chunk, int right, int valid) {
    if (out == nullptr || T < 1) {
        return;
    }
    const int64_t n = T;
    std::fill(out, out + n * n, kNegInf);
    if (chunk < 1) {
        return;
    }
    // Padding queries (i >= valid) keep their rows fully masked: they attend to nothing and
    // the attention gives them 0 on every path.
    const int64_t n_valid = std::clamp<int64_t>(valid, 0, n);
    for (int64_t i = 0; i < n_valid; ++i) {
        const int64_t s = (i / chunk) * chunk;
        const int64_t lo = std::max<int64_t>(s - left, 0);
        // An inclusive bound, unlike the full mask's. With left = 4, chunk = 2 and right = 1,
        // query 5 has s = 4 and sees keys 0 to 6, fewer if valid ends earlier.
        const int64_t hi = std::min<int64_t>({s + chunk - 1 + right, n - 1, static_cast<int64_t>(valid) - 1});
        for (int64_t t = lo; t <= hi; ++t) {
            out[i * n + t] = 0.0f;
        }
    }
}

bool chunked_mask_values(const EncoderBuild & build, const ParakeetHParams & hp,
                         const BufferedStreamMaskOverride * override, std::vector<float> & out) {
    const ggml_tensor * m = build.att_mask_in;
    if (m == nullptr) {
        return false;
    }
    // Starting fully masked means a fill function that returns early on its arguments still leaves
    // defined values.
    out.assign(static_cast<size_t>(ggml_nelements(m)), kNegInf);
    const int R = hp.att_context_right;
    const int chunk = R + 1;
    // Only whole left chunks count: a left context of 70 with R = 13 gives 5 chunks of 14. The
    // test on R avoids dividing by zero at R = -1.
    const int left_chunks = R >= 0 ? hp.att_context_left / (R + 1) : 0;
    if (build.att_mask_compact) {
        // The tensor holds whole chunks; the encoder frame count is the output's.
        if (build.output == nullptr) {
            return false;
        }
        // The rows written follow from this frame count rounded up to chunks, so it has to agree
        // with the mask tensor that sized out.
        compute_chunked_limited_window_mask(out.data(), static_cast<int>(build.output->ne[1]), chunk, left_chunks);
        return true;
    }
    const int T = static_cast<int>(m->ne[0]);
    if (override != nullptr && hp.att_context_style == k_att_chunked_limited_with_rc) {
        // A negative valid_frames means that all T frames are valid.
        const int valid = override->valid_frames < 0 ? T : std::min(override->valid_frames, T);
        compute_chunked_limited_with_rc_mask(out.data(), T, override->left, override->chunk, override->right, valid);
    } else {
        compute_chunked_limited_full_mask(out.data(), T, chunk, left_chunks);
    }
    return true;
}

// Gives the relative position of row 0; fill_position_table counts down by one per row from there.
// The three returns match the three table layouts.
int64_t position_table_pmax(const EncoderBuild & build, const ParakeetHParams & hp) {
    if (build.pos_in == nullptr) {
        return -1;
    }
    const int64_t P_len = build.pos_in->ne[1];
    const int L = hp.att_context_left;
    const int R = hp.att_context_right;
    if (build.att_mask_compact) {
        // A left context of 70 with R = 13 has a window W of 84 and 97 rows: positions run from 83
        // down to -13.
        return P_len - 1 - R;  // W - 1
    }
    if (build.att_mask_in != nullptr || L < 0 || R < 0) {
        // A table of 2T - 1 rows is symmetric: 9 rows run from 4 down to -4.
        return (P_len - 1) / 2;  // T - 1
    }
    return L;  // a band of L + R + 1 rows
}

void fill_position_table(std::vector<float> & out, std::vector<float> & inv_freq, int D, int64_t n_rows,
                         int64_t pmax, CallStop * stop) {
    if (D < 1 || n_rows < 1) {
        out.clear();
        return;
    }
    const size_t half = static_cast<size_t>(D / 2);
    // inv_freq is kept by the caller between calls and recomputed only when its size isn't D / 2.
    if (inv_freq.size() != half) {
        inv_freq.resize(half);
        for (size_t k = 0; k < half; ++k) {
            inv_freq[k] = static_cast<float>(std::exp(2.0 * static_cast<double>(k) * (-std::log(10000.0)) / D));
        }
    }
    out.assign(static_cast<size_t>(n_rows) * static_cast<size_t>(D), 0.0f);
    for (int64_t r = 0; r < n_rows; ++r) {
        // A stop leaves this row and the later ones at zero and isn't reported by a return value,
        // so the caller has to consult stop before using the table.
        if (CallStop::poll_at_step(stop, r + 1)) {
            return;
        }
        const double p = static_cast<double>(pmax - r);
        float * row = out.data() + r * D;
        for (size_t k = 0; k < half; ++k) {
            const double a = p * static_cast<double>(inv_freq[k]);
            // Sines go to even columns and cosines to odd ones; with an odd D the last column
            // stays zero.
            row[2 * k] = static_cast<float>(std::sin(a));
            row[2 * k + 1] = static_cast<float>(std::cos(a));
        }
    }
}

// True means only that the graph takes a position table; it is also returned after a stop cut the
// fill short.
bool position_table_values(const EncoderBuild & build, const ParakeetHParams & hp, std::vector<float> & out,
                           std::vector<float> & inv_freq, CallStop * stop) {
    if (build.pos_in == nullptr) {
        return false;
    }
    fill_position_table(out, inv_freq, static_cast<int>(build.pos_in->ne[0]), build.pos_in->ne[1],
                        position_table_pmax(build, hp), stop);
    return true;
}

vocrit_status project_position_table(const ParakeetWeights & w, const ParakeetHParams & hp, double seconds,
                                     ggml_backend_t backend, conformer::PosProjTable & out) {
    // Released first, so the early return below reports success with an empty table rather than a
    // stale one.
    out.release();
    const int64_t frames = conformer::pos_table_frames(seconds, hp.sample_rate, hp.hop_length, hp.subsampling_factor);
    if (frames < 1 || w.blocks.empty() || hp.d_model < 1) {
        return VOCRIT_OK;
    }
    // Positions frames down to -frames - 2: a run of `frames` frames reads its rows from row 1,
    // rounded up by at most three.
    const int64_t rows = 2 * frames + 3;
    std::vector<float> positions, inv_freq;
    fill_position_table(positions, inv_freq, hp.d_model, rows, frames);
    std::vector<ggml_tensor *> pos_w;
    // Pushed in block order, so entry i is the position weight of block i.
    for (const ParakeetBlock & b : w.blocks) pos_w.push_back(b.attn_pos_w);
    return conformer::build_pos_proj_table(pos_w, hp.d_model, hp.n_heads, positions, frames, backend, out);
}

}  // namespace vocrit::parakeet
