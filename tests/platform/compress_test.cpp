// The compression layer: zlib-format output that inflates back, and its error codes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/compress.h"

namespace {

// The text is 200 times 31 characters, 6200 in all, so the packed form must stay under 620 bytes.
// Unpacking goes through zlib's own function, which checks the format independently of the layer's
// own code.
TEST(Compress, RoundTripsThroughInflate) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "the same words again and again ";
    }
    const auto * src = reinterpret_cast<const unsigned char *>(text.data());
    std::vector<unsigned char> packed(mz_compressBound(text.size()));
    // Goes in as the buffer's capacity and comes back as the packed size, which the inflate call
    // below needs.
    mz_ulong packed_len = packed.size();
    ASSERT_EQ(mz_compress(packed.data(), &packed_len, src, text.size()), MZ_OK);
    EXPECT_LT(packed_len, text.size() / 10);

    std::vector<unsigned char> back(text.size());
    uLongf back_len = back.size();
    ASSERT_EQ(uncompress(back.data(), &back_len, packed.data(), packed_len), Z_OK);
    EXPECT_EQ(std::string(back.begin(), back.begin() + (long) back_len), text);
}

TEST(Compress, ReportsErrors) {
    const unsigned char src[64] = {1, 2, 3};
    // A zlib stream has a two-byte header and a four-byte checksum, so four bytes can never hold
    // one.
    unsigned char small[4];
    mz_ulong len = sizeof small;
    EXPECT_EQ(mz_compress(small, &len, src, sizeof src), MZ_BUF_ERROR);
    // The length is also an output, so it is set again after the failed call.
    len = sizeof small;
    EXPECT_EQ(mz_compress(nullptr, &len, src, sizeof src), MZ_PARAM_ERROR);
    EXPECT_EQ(mz_compress(small, nullptr, src, sizeof src), MZ_PARAM_ERROR);
    EXPECT_EQ(mz_compress(small, &len, nullptr, sizeof src), MZ_PARAM_ERROR);
    // Empty input still yields a valid (non-empty) zlib stream.
    std::vector<unsigned char> out(mz_compressBound(0));
    len = out.size();
    EXPECT_EQ(mz_compress(out.data(), &len, nullptr, 0), MZ_OK);
    EXPECT_GT(len, 0u);
}

}  // namespace
