// Checks the recognisers' run tests share: one clip through the public run call, the last run's
// only segment, and the stages a run with tensor dumps writes.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vocrit.h"

namespace vocrit::testing {

// Runs `pcm` (16 kHz) on `s`; an empty clip goes as a null pointer.
inline vocrit_status run_clip(vocrit_session * s, const std::vector<float> & pcm,
                              const vocrit_run_params * p = nullptr) {
    return vocrit_run(s, pcm.empty() ? nullptr : pcm.data(), static_cast<int>(pcm.size()), p);
}

// The last run's segment; fails the test unless there is exactly one.
inline void only_segment(vocrit_session * s, vocrit_segment & seg) {
    ASSERT_EQ(vocrit_n_segments(s), 1);
    vocrit_segment_init(&seg);
    ASSERT_EQ(vocrit_get_segment(s, 0, &seg), VOCRIT_OK);
}

// The folder VOCRIT_DUMP_DIR names (made when missing), or "" when it is not set: runs dump
// their stages only in a process started with it.
inline std::string dump_dir() {
    const char * d = std::getenv("VOCRIT_DUMP_DIR");
    if (d == nullptr || d[0] == '\0') return "";
    ::mkdir(d, 0755);
    return d;
}

// Every stage in `names` has its dump file in `dir`.
inline void expect_dumped(const std::string & dir, const std::vector<std::string> & names) {
    for (const std::string & name : names) {
        struct stat st;
        EXPECT_EQ(::stat((dir + "/" + name + ".f32").c_str(), &st), 0) << name;
    }
}

}  // namespace vocrit::testing
