// The host's read bandwidth at a given moment, as the benches that report a bound measure it:
// threads that only read the weights a step reads, in the step's order, and sum them. On a
// shared machine the bandwidth swings between runs, so a bench reads it right before and right
// after the steps it times and sets their time against the bound of that moment.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/exec/threads.h"

namespace read_probe {

// Sums `n` bytes (a multiple of 128) in `streams` sequential streams a 1/streams of the range
// apart, side by side (one thread reads more per second from a few streams than from one).
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) inline uint64_t read_sum_avx2(const char * p, size_t n, int streams) {
    const size_t q = (n / (size_t) streams) & ~(size_t) 127;
    __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    if (streams == 1) {
        for (size_t i = 0; i + 128 <= n; i += 128) {
            for (int j = 0; j < 4; ++j) {
                s[j] = _mm256_add_epi64(s[j], _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 32 * j)));
            }
        }
    } else {
        for (size_t i = 0; i + 64 <= q; i += 64) {
            for (int j = 0; j < 4; ++j) {
                const char * pj = p + (size_t) j * q + i;
                s[j] = _mm256_add_epi64(s[j], _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(pj)),
                                                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pj + 32))));
            }
        }
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), _mm256_add_epi64(_mm256_add_epi64(s[0], s[1]),
                                                                            _mm256_add_epi64(s[2], s[3])));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

// Eight independent sums of the 64-bit words of p[0, n) (n a multiple of 64): vector loads,
// nothing written.
inline uint64_t sum_words(const char * p, size_t n) {
    uint64_t s8[8] = {};
    const uint64_t * w = reinterpret_cast<const uint64_t *>(p);
    for (size_t i = 0; i + 8 <= n / 8; i += 8) {
        for (int j = 0; j < 8; ++j) s8[j] += w[i + (size_t) j];
    }
    uint64_t s = 0;
    for (uint64_t x : s8) s += x;
    return s;
}

#if defined(__GNUC__) && defined(__x86_64__)
// Four streams a quarter of [p, p + n) apart, side by side, 64 bytes a load (n a multiple of 256).
__attribute__((target("avx512f"))) inline uint64_t read_sum_avx512(const char * p, size_t n) {
    const size_t q = n / 4;
    __m512i s[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (size_t i = 0; i + 64 <= q; i += 64) {
        for (int j = 0; j < 4; ++j) {
            s[j] = _mm512_add_epi64(s[j], _mm512_loadu_si512(p + (size_t) j * q + i));
        }
    }
    return (uint64_t) _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(s[0], s[1]), _mm512_add_epi64(s[2], s[3])));
}
#endif

inline uint64_t read_sum(const char * p, size_t n, int streams) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return read_sum_avx2(p, n, streams == 1 ? 1 : 4);
#endif
    (void) streams;
    return sum_words(p, n);
}

// Read bandwidth (GB/s) of `threads` threads reading the ranges once; one thread reads on the
// calling thread, as a one-thread step computes on it. The threads start together once all of
// them are up, and the read is timed from the first one's start to the last one's end (starting
// and joining them is left out: on a read of a few ms it would weigh as much as the spread being
// measured). The ranges are read three ways: each thread its own slice of every range, in order,
// as one stream and as four side by side; and (with AVX-512) as the one-row products read
// weights: blocks of a quarter megabyte, four streams each, handed to whichever thread is free.
// The fastest read is the bandwidth: the bound is what the best read reaches.
inline double probe_gbps(const std::vector<std::pair<const char *, size_t>> & ranges, int threads) {
    using clock = std::chrono::steady_clock;
    std::atomic<uint64_t> sink{0};
    size_t bytes = 0;
    for (const auto & r : ranges) bytes += r.second;
    constexpr size_t block = size_t{256} << 10;
    std::vector<std::pair<const char *, size_t>> blocks;
#if defined(__GNUC__) && defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) {
        for (const auto & r : ranges) {
            for (size_t at = 0; at + 256 <= r.second; at += block) {
                blocks.emplace_back(r.first + at, std::min(block, r.second - at) & ~(size_t) 255);
            }
        }
    }
#endif
    double best = 0;
    for (int streams : {1, 4, 0}) {
        if (streams == 0 && blocks.empty()) break;
        std::atomic<int> ready{0};
        std::atomic<size_t> next{(size_t) threads};
        std::vector<clock::time_point> start((size_t) threads), end((size_t) threads);
        auto work = [&](int w) {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            start[(size_t) w] = clock::now();
            uint64_t s = 0;
            if (streams == 0) {
#if defined(__GNUC__) && defined(__x86_64__)
                for (size_t b = (size_t) w; b < blocks.size(); b = next.fetch_add(1)) {
                    s += read_sum_avx512(blocks[b].first, blocks[b].second);
                }
#endif
            } else {
                for (const auto & r : ranges) {
                    const size_t per = (r.second / (size_t) threads) & ~(size_t) 127;
                    const size_t lo = per * (size_t) w, len = w + 1 == threads ? r.second - lo : per;
                    s += read_sum(r.first + lo, len & ~(size_t) 127, streams);
                }
            }
            end[(size_t) w] = clock::now();
            sink += s;
        };
        if (threads == 1) work(0);
        else vocrit::run_on_threads(threads, work);
        const double ms = std::chrono::duration<double, std::milli>(*std::max_element(end.begin(), end.end()) -
                                                                    *std::min_element(start.begin(), start.end()))
                              .count();
        best = std::max(best, (double) bytes / (ms * 1e6));
    }
    if (sink.load() == 1) std::printf(" ");  // keeps the sums
    return best;
}

// Copy bandwidth (bytes read plus bytes written per second) of `threads` threads at once, each
// copying its own 64 MiB buffer a few times over, all starting together; with `read_only`, the
// bytes read per second by threads that only sum their buffers (what a step does with its
// weights).
inline double bandwidth_gbps(int threads, bool read_only) {
    using clock = std::chrono::steady_clock;
    const size_t n = (size_t) 64 << 20;
    const int reps = 6;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    clock::time_point start;
    std::vector<clock::time_point> done((size_t) threads);
    vocrit::run_on_threads(threads, [&](int w) {
        std::vector<char> a(n, 1), b(n, 2);
        if (ready.fetch_add(1) + 1 == threads) {
            start = clock::now();
            go = true;
        }
        while (!go) {
        }
        uint64_t sum = 0;
        for (int r = 0; r < reps; ++r) {
            if (read_only) {
                sum += sum_words(a.data(), n);
            } else {
                std::memcpy(b.data(), a.data(), n);
                a[(size_t) r] = b[(size_t) r + 1];
            }
        }
        done[(size_t) w] = clock::now();
        if (sum == 1) std::printf(" ");  // keeps the sums
    });
    const double ms = std::chrono::duration<double, std::milli>(*std::max_element(done.begin(), done.end()) - start).count();
    return (read_only ? 1.0 : 2.0) * (double) n * reps * threads / (ms * 1e6);
}

}  // namespace read_probe
