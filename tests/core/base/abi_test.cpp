/*
 * Pins the binary contract between callers and the library. Two tests fix struct sizes and
 * alignments by index, and a third fixes the defaults that init writes. The copy tests then follow
 * the struct_size protocol: init fills in the size, a caller may claim a smaller or larger one,
 * and copy_in or copy_out decides from it which members cross over. Statuses are compared as plain
 * numbers, so a renumbered enum fails here too: 0 is success, 14 a bad struct_size and 1 an
 * invalid argument.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/base/abi.h"
#include "vocrit.h"

TEST(Abi, StructSizeTable) {
    // Literal byte sizes catch a layout change that a comparison with sizeof would follow
    // silently. Entries 24 to 28 are held by number only, since the next test names just the first
    // 24.
    const size_t expected[29] = {24, 24, 104, 24, 56, 24, 56, 48, 48, 48, 64, 32, 16, 64, 32,
                                 24, 16, 16, 16, 24, 16, 24, 16, 40, 16, 16, 40, 32, 24};
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(vocrit_abi_struct_size(i), expected[i]) << i;
        EXPECT_EQ(vocrit_abi_struct_align(i), 8u) << i;
    }
    // 29 is the first index past the table. An unknown index answers 0 for both size and
    // alignment, so 0 can't be confused with a real entry.
    for (int i : {29, -1, 1000}) {
        EXPECT_EQ(vocrit_abi_struct_size(i), 0u) << i;
        EXPECT_EQ(vocrit_abi_struct_align(i), 0u) << i;
    }
}

// The header lists which struct each index names; each one's size in this build matches.
TEST(Abi, StructSizeIndexNamesItsStruct) {
    const size_t sizes[24] = {
        sizeof(vocrit_model_load_params), sizeof(vocrit_session_params), sizeof(vocrit_run_params),
        sizeof(vocrit_stream_params), sizeof(vocrit_capabilities), sizeof(vocrit_timings),
        sizeof(vocrit_segment), sizeof(vocrit_word), sizeof(vocrit_token),
        sizeof(vocrit_stream_update), sizeof(vocrit_stream_text), sizeof(vocrit_session_limits),
        sizeof(vocrit_ext_header), sizeof(vocrit_device_info), sizeof(vocrit_speaker_segment),
        sizeof(vocrit_backend_init_params), sizeof(vocrit_diarize_info), sizeof(vocrit_diarize_session_params),
        sizeof(vocrit_diarize_params), sizeof(vocrit_langid_info), sizeof(vocrit_langid_session_params),
        sizeof(vocrit_langid_params), sizeof(vocrit_langid_result), sizeof(vocrit_langid_candidate),
    };
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(vocrit_abi_struct_size(i), sizes[i]) << i;
    }
}

TEST(Abi, RunParamsDefaults) {
    vocrit_run_params p;
    // The fill makes a member that init forgets show up: an untouched int would read 0x5a5a5a5a
    // and fail its check.
    std::memset(&p, 0x5a, sizeof p);
    vocrit_run_params_init(&p);
    EXPECT_EQ(p.struct_size, 104u);
    // Timestamps and speculative_tokens have non-zero defaults, so zeroing the struct is no
    // substitute for init.
    EXPECT_EQ(p.timestamps, 1);
    EXPECT_EQ(p.speculative_tokens, -1);
    EXPECT_EQ(p.task, 0);
    EXPECT_EQ(p.language, nullptr);
    EXPECT_FALSE(p.keep_special_tokens);
    EXPECT_EQ(p.prefix, nullptr);
    vocrit_run_params_init(nullptr);  // ignored
}

// Copy-in accepts exactly the minimum and refuses one byte less; members past the
// caller's size keep their defaults.
TEST(Abi, CopyInAtMinimum) {
    const struct { size_t size; vocrit_status status; } cases[] = {{68, 0}, {67, 14}, {104, 0}, {200, 0}, {0, 14}};
    for (const auto & c : cases) {
        vocrit_run_params caller;
        vocrit_run_params_init(&caller);
        // Only the claimed size changes. The variable stays 104 bytes long, so for the 200 case a
        // copy of the claimed length would read past its end.
        caller.struct_size = c.size;
        caller.task = 1;
        const char * terms[] = {"a"};
        caller.vocabulary = terms;
        caller.n_vocabulary = 1;
        vocrit_run_params out;
        // The output must hold defaults before the copy, because members the caller's size doesn't
        // reach are left as they are.
        vocrit_run_params_init(&out);
        EXPECT_EQ(vocrit::abi::copy_in(&caller, out), c.status) << c.size;
        if (c.status == 0) {
            EXPECT_EQ(out.task, 1);
            // The vocabulary pointer lies beyond byte 68. At size 68 it stays null although the
            // caller set it; at 104 and 200 it arrives.
            EXPECT_EQ(out.vocabulary != nullptr, c.size > 68) << c.size;
        }
    }
    vocrit_run_params out;
    vocrit_run_params_init(&out);
    // A null caller struct means "use the defaults" and succeeds. The type is spelled out because
    // nullptr has no pointee type to deduce.
    EXPECT_EQ(vocrit::abi::copy_in<vocrit_run_params>(nullptr, out), 0);
}

TEST(Abi, CopyOutKeepsCallerSize) {
    vocrit_capabilities filled;
    vocrit_capabilities_init(&filled);
    filled.sample_rate = 16000;
    filled.streaming = true;
    filled.max_audio_ms = 1234;

    vocrit_capabilities small;
    std::memset(&small, 0, sizeof small);
    // The minimum here is 31 bytes, just enough to reach the streaming flag; 30 is refused below.
    small.struct_size = 31;
    ASSERT_EQ(vocrit::abi::copy_out(&small, filled), 0);
    // The caller's own size has to survive. Copying the source from its first byte would put the
    // library's size there, 56 for this struct.
    EXPECT_EQ(small.struct_size, 31u);
    EXPECT_EQ(small.sample_rate, 16000);
    EXPECT_TRUE(small.streaming);
    EXPECT_EQ(small.max_audio_ms, 0);  // beyond the caller's 31 bytes

    small.struct_size = 30;
    EXPECT_EQ(vocrit::abi::copy_out(&small, filled), 14);
    // A null destination is an invalid argument (1), unlike a null source in copy_in, which is
    // accepted.
    EXPECT_EQ(vocrit::abi::copy_out<vocrit_capabilities>(nullptr, filled), 1);

    vocrit_segment seg_filled;
    vocrit_segment_init(&seg_filled);
    seg_filled.speaker = 3;
    seg_filled.n_words = 2;
    vocrit_segment seg;
    std::memset(&seg, 0, sizeof seg);
    // 48 of the struct's 56 bytes cover n_words but not speaker, which therefore keeps the zero
    // from the memset.
    seg.struct_size = 48;
    ASSERT_EQ(vocrit::abi::copy_out(&seg, seg_filled), 0);
    EXPECT_EQ(seg.n_words, 2);
    EXPECT_EQ(seg.speaker, 0);
}

TEST(Abi, BoolBytesFromCallerAreNormalised) {
    vocrit_run_params caller;
    vocrit_run_params_init(&caller);
    const unsigned char junk = 0x7f;
    // Assigning 0x7f to a bool would convert it to 1 first; memcpy plants the raw byte, as a
    // caller in another language could.
    std::memcpy(&caller.keep_special_tokens, &junk, 1);
    vocrit_run_params out;
    vocrit_run_params_init(&out);
    ASSERT_EQ(vocrit::abi::copy_in(&caller, out), 0);
    // Normalising comes after copy_in and works on the library's copy, in place. The result is
    // read back with memcpy so that the check sees the stored byte and not a bool conversion.
    vocrit::abi::normalize_bool(out.keep_special_tokens);
    unsigned char b;
    std::memcpy(&b, &out.keep_special_tokens, 1);
    EXPECT_EQ(b, 1);
}

TEST(Abi, ExtCheckOrder) {
    const uint32_t kind = VOCRIT_EXT_KIND('P', 'K', 'S', 'T');
    const uint32_t other = VOCRIT_EXT_KIND('W', 'H', 'R', 'N');
    // The first letter goes in the lowest byte: 'P' is 0x50, 'K' 0x4b, 'S' 0x53, 'T' 0x54, giving
    // 0x54534b50.
    EXPECT_EQ(kind, 0x54534b50u);
    const struct { uint64_t size; uint32_t kind; uint64_t min; vocrit_status status; } cases[] = {
        {16, kind, 24, 14},   // right tag, below the minimum
        {8, other, 24, 14},   // size is tested before the tag
        {24, other, 24, 1},   // wrong tag
        {24, kind, 24, 0},
        {15, kind, 0, 14},
    };
    // The last case shows that the 16-byte header is a floor of its own: size 15 is refused even
    // with a minimum of 0.
    for (const auto & c : cases) {
        vocrit_ext_header h{c.size, c.kind, 0};
        EXPECT_EQ(vocrit_ext_check(&h, kind, c.min), c.status) << c.size << " " << c.min;
    }
    // An absent extension is valid, whatever kind and minimum are asked for.
    EXPECT_EQ(vocrit_ext_check(nullptr, kind, 24), 0);
}
