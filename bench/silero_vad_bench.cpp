// bench_silero_vad: scoring speed of the shipped Silero geometry (random weights written at
// run time) through the record's voice-activity table: one stream of audio scored in one
// call, for a few thread counts. Figures, never pass/fail.
//
//   bench_silero_vad [--seconds 60] [--threads 1,4] [--reps 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_host.h"
#include "arch/silero_vad/fixture.h"
#include "arch/silero_vad/helpers.h"

int main(int argc, char ** argv) {
    using namespace vocrit::testing;
    int seconds = 60, reps = 3;
    std::vector<int> threads = {1, 4};
    bench_host::Options opt(argc, argv, "bench_silero_vad [--seconds 60] [--threads 1,4] [--reps 3]");
    while (opt.next()) {
        if (opt.is("--seconds")) opt.count(seconds, 1, 3600);
        else if (opt.is("--threads")) opt.counts(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--reps")) opt.count(reps);
        else opt.unknown();
    }
    if (opt.stop()) return opt.status();
    vocrit_log_set(nullptr, nullptr);
    // The model goes as soon as it is loaded (the loader reads it whole); its folder is tracked
    // from before, so the file goes however the bench ends.
    const std::filesystem::path dir = bench_host::make_scratch_dir("vocrit_bench_silero_vad");
    if (dir.empty()) return bench_host::k_exit_failed;
    const std::string path = (dir / "vad.gguf").string();
    if (!bench_host::track_file(path)) return bench_host::k_exit_failed;
    const SileroGeometry g = SileroGeometry::shipped();
    const ModelPtr model = load_model(silero_gguf(g, silero_weights(g)).write(path));
    bench_host::remove_tracked(dir.string());
    if (model == nullptr) {
        std::fprintf(stderr, "bench_silero_vad: model load failed\n");
        return bench_host::k_exit_failed;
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
                std::fprintf(stderr, "bench_silero_vad: score failed\n");
                return bench_host::k_exit_failed;
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%-8d %-8zu %12.2f %12.2f %12.2f %14.1f\n", t, n_frames, ms, vad.session().encode_us / 1e3,
                        vad.session().decode_us / 1e3, seconds * 1000.0 / ms);
        }
    }
    return 0;
}
