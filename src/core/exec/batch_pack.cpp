/*
 * Packs variable-length items into one zero-padded float batch on the host and uploads masks that
 * tell the real frames from the padding. Packing only touches host memory, while both mask
 * functions share one helper that builds the values in a host vector and sends them in a single
 * write. The same lengths should go to both sides, since the mask describes the padding that
 * packing left.
 */
#include "core/exec/batch_pack.h"

#include <algorithm>
#include <cstring>

#include "core/base/log.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit {

void pack_pad_channel_major(std::vector<float> & out, const std::vector<std::vector<float>> & items,
                            const std::vector<int> & lengths, int n_channels, int padded_len) {
    const size_t n_items = items.size();
    const size_t ch = n_channels > 0 ? (size_t) n_channels : 0;
    const size_t pad = padded_len > 0 ? (size_t) padded_len : 0;
    // Zeroing first means that row tails and skipped items need no further work, even when out is
    // reused from an earlier batch.
    out.assign(n_items * ch * pad, 0.0f);
    if (n_items == 0 || ch == 0 || pad == 0) {
        return;
    }
    for (size_t i = 0; i < n_items; ++i) {
        if (i >= lengths.size() || lengths[i] <= 0) {
            continue;
        }
        const size_t len = (size_t) lengths[i];
        const std::vector<float> & src = items[i];
        if (src.size() < ch * len) {
            log_msg(VOCRIT_LOG_ERROR, "pack_pad_channel_major: item %zu holds %zu floats, expected %zu",
                    i, src.size(), ch * len);
            continue;
        }
        const size_t n_copy = std::min(len, pad);
        for (size_t c = 0; c < ch; ++c) {
            // Source rows are len apart and target rows pad apart. With 2 channels, len 3 and pad
            // 5, channel 1 of item 1 goes from offset 3 to offset 15.
            std::memcpy(out.data() + (i * ch + c) * pad, src.data() + c * len, n_copy * sizeof(float));
        }
    }
}

namespace {

void fill_mask(ggml_tensor * t, const std::vector<int> & lengths, int width, int n_items,
               float inside, float outside, const char * what) {
    if (t == nullptr) {
        return;
    }
    const size_t w = width > 0 ? (size_t) width : 0;
    const size_t n = n_items > 0 ? (size_t) n_items : 0;
    if (w == 0 || n == 0) {
        return;
    }
    // The upload must stay inside the tensor; ggml would abort the process otherwise.
    if (t->type != GGML_TYPE_F32 || t->buffer == nullptr || ggml_nbytes(t) < n * w * sizeof(float)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tensor is not an allocated f32 tensor of %zu x %zu values",
                what, n, w);
        return;
    }
    std::vector<float> host(n * w, outside);
    for (size_t i = 0; i < n; ++i) {
        const int len = i < lengths.size() ? lengths[i] : 0;
        // A missing or negative length counts as 0 and masks the whole row; a length of 7 in a
        // width of 5 is cut to 5, so the fill stays in its own row.
        const size_t valid = len > 0 ? std::min((size_t) len, w) : 0;
        std::fill(host.begin() + (long) (i * w), host.begin() + (long) (i * w + valid), inside);
    }
    ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
}

}  // namespace

void fill_keypad_mask(ggml_tensor * t, const std::vector<int> & lengths, int width, int n_items) {
    fill_mask(t, lengths, width, n_items, 0.0f, -1.0e30f, "fill_keypad_mask");
}

void fill_valid_frame_mask(ggml_tensor * t, const std::vector<int> & lengths, int width, int n_items) {
    fill_mask(t, lengths, width, n_items, 1.0f, 0.0f, "fill_valid_frame_mask");
}

}  // namespace vocrit
