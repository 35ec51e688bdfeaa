// bench_silero_vad: scoring speed of the shipped Silero geometry (random weights written at
// run time) through the record's voice-activity table: one stream of audio scored in one
// call, for a few thread counts. Figures, never pass/fail.
//
//   bench_silero_vad [--seconds 60] [--threads 1,4] [--reps 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_host.h"
#include "arch/silero_vad/fixture.h"
#include "arch/silero_vad/helpers.h"
#include "support/files.h"

namespace {

std::vector<int> int_list(const char * s) {
    std::vector<int> out;
    for (const char * p = s; *p != '\0';) {
        out.push_back(std::atoi(p));
        const char * comma = std::strchr(p, ',');
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char ** argv) {
    using namespace vocrit::testing;
    int seconds = 60, reps = 3;
    std::vector<int> threads = {1, 4};
    if (!bench_host::options_paired(argc, argv,
                                    "bench_silero_vad [--seconds 60] [--threads 1,4] [--reps 3]")) {
        return 64;
    }
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0) threads = int_list(argv[i + 1]);
        else if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 64;
        }
    }
    vocrit_log_set(nullptr, nullptr);
    TempDir dir;
    const SileroGeometry g = SileroGeometry::shipped();
    const ModelPtr model = load_model(silero_gguf(g, silero_weights(g)).write(dir.file("vad.gguf")));
    if (model == nullptr) {
        std::fprintf(stderr, "model load failed\n");
        return 1;
    }
    const size_t n_frames = static_cast<size_t>(seconds) * 16000 / 512;
    const std::vector<float> pcm = test_audio(n_frames * 512);
    std::printf("%-8s %-8s %12s %12s %12s %14s\n", "threads", "frames", "total_ms", "encode_ms", "decode_ms",
                "x_realtime");
    for (int t : threads) {
        for (int r = 0; r < reps; ++r) {
            VadStream vad(model.get());
            vad.session().n_threads = t;
            std::vector<float> probs(n_frames);
            const auto t0 = std::chrono::steady_clock::now();
            if (vad.score(pcm.data(), static_cast<int64_t>(n_frames), probs.data()) != VOCRIT_OK) {
                std::fprintf(stderr, "score failed\n");
                return 1;
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%-8d %-8zu %12.2f %12.2f %12.2f %14.1f\n", t, n_frames, ms, vad.session().encode_us / 1e3,
                        vad.session().decode_us / 1e3, seconds * 1000.0 / ms);
        }
    }
    return 0;
}
