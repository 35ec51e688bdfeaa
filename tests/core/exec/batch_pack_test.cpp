/*
 * Checks how variable-length items are packed into one padded batch and how matching masks are
 * filled. Packing is tested on plain vectors, while the masks are written into ggml tensors on the
 * CPU backend and read back. Both take a list of lengths and a padded width, and bad or oversized
 * lengths must neither shift a neighbour's row nor write past the end.
 */
#include "core/exec/batch_pack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

TEST(BatchPack, PadsChannelMajor) {
    // Item 0: 2 channels of 3 frames; item 1: 2 channels of 5 frames.
    const std::vector<std::vector<float>> items = {{1, 2, 3, 4, 5, 6}, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}};
    // The old content must be replaced, not appended to.
    std::vector<float> out = {42};
    // Channel c of item i starts at (i * 2 + c) * 5, so item 0's second channel begins at index 5
    // with 4, 5, 6 and two zeros.
    vocrit::pack_pad_channel_major(out, items, {3, 5}, 2, 5);
    const std::vector<float> expected = {1, 2, 3, 0, 0, 4, 5, 6, 0, 0,
                                         11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    EXPECT_EQ(out, expected);
}

TEST(BatchPack, EdgeItems) {
    struct Case {
        const char * what;
        std::vector<std::vector<float>> items;
        std::vector<int> lengths;
        int channels;
        int padded;
        std::vector<float> expected;
    };
    // An item with too little data gives a row of zeros, not a partial copy. In the last case the
    // source still steps by its real length of 3, so channel 1 starts at 4 although only two
    // frames are kept.
    const Case cases[] = {
        {"no items", {}, {}, 2, 4, {}},
        {"no channels", {{1, 2}}, {2}, 0, 4, {}},
        {"empty item stays zero", {{}, {1, 2}}, {0, 2}, 1, 3, {0, 0, 0, 1, 2, 0}},
        {"item shorter than its length stays zero", {{1, 2, 3}, {4}}, {3, 2}, 1, 3, {1, 2, 3, 0, 0, 0}},
        {"missing length stays zero", {{1}, {2}}, {1}, 1, 2, {1, 0, 0, 0}},
        {"rows longer than the padding are cut", {{1, 2, 3, 4, 5, 6}}, {3}, 2, 2, {1, 2, 4, 5}},
    };
    for (const Case & c : cases) {
        // Stale values show that even an empty batch clears the output.
        std::vector<float> out = {42, 43};
        vocrit::pack_pad_channel_major(out, c.items, c.lengths, c.channels, c.padded);
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

class Masks : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = ggml_backend_cpu_init();
        // The final true means no_alloc: the context holds only tensor descriptions, and their
        // data is allocated in buf_ below.
        ggml_init_params p = {ggml_tensor_overhead() * 4, nullptr, true};
        ctx_ = ggml_init(p);
        mask_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 4, 2);
        small_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 4, 1);
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    }
    // Tensor data and descriptions are released before the backend that the buffer came from.
    void TearDown() override {
        ggml_backend_buffer_free(buf_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    std::vector<float> read(ggml_tensor * t) {
        std::vector<float> v((size_t) ggml_nelements(t));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }
    ggml_backend_t backend_ = nullptr;
    ggml_context * ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    ggml_tensor * mask_ = nullptr;
    ggml_tensor * small_ = nullptr;
};

TEST_F(Masks, KeyPadding) {
    vocrit::fill_keypad_mask(mask_, {2, 4}, 4, 2);
    const std::vector<float> v = read(mask_);
    // Visible positions are 0, so the mask can be added to attention scores. Length 2 of 4 leaves
    // two entries masked; length 4 leaves none.
    EXPECT_EQ(v, (std::vector<float>{0, 0, -1.0e30f, -1.0e30f, 0, 0, 0, 0}));
    uint32_t bits = 0;
    std::memcpy(&bits, &v[2], sizeof bits);
    // Pins the exact float nearest to -1e30, a finite value and not minus infinity.
    EXPECT_EQ(bits, 0xF149F2CAu);
}

TEST_F(Masks, ValidFrames) {
    vocrit::fill_valid_frame_mask(mask_, {2, 4}, 4, 2);
    EXPECT_EQ(read(mask_), (std::vector<float>{1, 1, 0, 0, 1, 1, 1, 1}));
    vocrit::fill_valid_frame_mask(mask_, {0, 9}, 4, 2);  // lengths past the width fill the row
    EXPECT_EQ(read(mask_), (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST_F(Masks, NullOrTooSmallTensorIsLeftAlone) {
    vocrit::fill_keypad_mask(nullptr, {1}, 4, 1);
    // Two lengths are given but the batch is 1, so the single row takes the first. This also
    // leaves a known pattern for the refusal below to preserve.
    vocrit::fill_valid_frame_mask(small_, {1, 1}, 4, 1);
    EXPECT_EQ(read(small_), (std::vector<float>{1, 0, 0, 0}));
    vocrit::fill_keypad_mask(small_, {1, 1}, 4, 2);  // would need 8 values: refused
    EXPECT_EQ(read(small_), (std::vector<float>{1, 0, 0, 0}));
}

}  // namespace
