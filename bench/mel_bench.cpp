// Mel features of 30 s of audio at 16 kHz: the power-of-two path (128 Mel bands, 512-point
// FFT) and the own-FFT path (80 bands, 400-point FFT), on one and on several threads.
//
//   bench_mel [--benchmark_filter=REGEX] [--benchmark_format=console|json|csv] ...
//
// The options are Google Benchmark's (--help lists them); one it does not take, or a value it
// cannot read, or a filter that matches no benchmark, gets the usage and exit 64. A computation
// that fails makes the exit 1.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "audio/mel_frontend.h"
#include "bench_options.h"

namespace {

std::atomic<bool> g_failed{false};

const std::vector<float> & thirty_seconds() {
    static const std::vector<float> audio = [] {
        std::mt19937 rng(1234);
        std::normal_distribution<float> g(0.0f, 0.1f);
        std::vector<float> x(30 * 16000);
        for (auto & v : x) {
            v = g(rng);
        }
        return x;
    }();
    return audio;
}

void run_mel(benchmark::State & state, const vocrit::MelConfig & config) {
    const vocrit::MelFrontend fe(config);
    const auto & audio = thirty_seconds();
    const int threads = (int) state.range(0);
    std::vector<float> features;
    int n_mels = 0;
    int n_frames = 0;
    for (auto _ : state) {
        if (fe.compute(audio.data(), audio.size(), features, n_mels, n_frames, threads, 0) != VOCRIT_OK) {
            state.SkipWithError("compute failed");
            g_failed = true;
            break;
        }
        benchmark::DoNotOptimize(features.data());
    }
    state.counters["frames"] = n_frames;
}

void BM_Mel128_Fft512(benchmark::State & state) {
    vocrit::MelConfig c;  // 128 bands, 512-point FFT, 400-sample window, per-feature normalisation
    run_mel(state, c);
}

void BM_Mel80_Fft400(benchmark::State & state) {
    vocrit::MelConfig c;
    c.n_mels = 80;
    c.n_fft = 400;
    c.win_length = 400;
    c.window = "hann_periodic";
    c.pre_emphasis = 0.0f;
    c.normalize = "per_utterance";
    run_mel(state, c);
}

void thread_counts(benchmark::internal::Benchmark * b) {
    const int hw = (int) std::max(1u, std::thread::hardware_concurrency());
    b->Arg(1);
    for (int n = 2; n < hw; n *= 2) {
        b->Arg(n);
    }
    if (hw > 1) {
        b->Arg(hw);
    }
    b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(BM_Mel128_Fft512)->Apply(thread_counts);
BENCHMARK(BM_Mel80_Fft400)->Apply(thread_counts);

int main(int argc, char ** argv) {
    const char * usage =
        "usage: bench_mel [--benchmark_filter=REGEX] [--benchmark_format=console|json|csv] ... (Google "
        "Benchmark's options; --help lists them)\n";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) std::fputs(usage, stdout);  // then the library's list, exit 0
    }
    benchmark::Initialize(&argc, argv);  // takes the options it knows
    if (argc > 1) {
        std::fprintf(stderr, "bench_mel: unknown option or unreadable value %s\n%s", argv[1], usage);
        return bench_host::k_exit_usage;
    }
    if (benchmark::RunSpecifiedBenchmarks() == 0) {
        std::fprintf(stderr, "bench_mel: no benchmark matches --benchmark_filter\n%s", usage);
        return bench_host::k_exit_usage;
    }
    benchmark::Shutdown();
    return g_failed ? bench_host::k_exit_failed : bench_host::k_exit_ok;
}
