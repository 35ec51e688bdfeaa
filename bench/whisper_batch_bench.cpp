// bench_whisper_batch: batched against one-by-one whisper decoding of the same utterances.
// A model of the real window and vocabulary geometry with random F32 weights is written at
// start (never kept); each batch size is decoded twice on one session: through the batched
// step graph (forced on the CPU, where the engine otherwise decodes one by one) and through the
// single-utterance run. Greedy decoding, one temperature, so every window decodes once.
// Figures, never pass/fail.
//
//   bench_whisper_batch [--width 384] [--layers 4] [--heads 6] [--sizes 2,4,8] [--seconds 5] [--threads 4]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/whisper/fixture.h"
#include "arch/whisper/whisper.h"
#include "bench_host.h"
#include "vocrit.h"

namespace {

std::vector<float> utterance(int seconds, int seed) {
    std::vector<float> v(static_cast<size_t>(seconds) * 16000);
    uint32_t x = 12345u + static_cast<uint32_t>(seed) * 977u;
    for (size_t i = 0; i < v.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = 0.2f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

double time_batch(vocrit_session * s, const std::vector<std::vector<float>> & pcm, const vocrit_run_params & p,
                  int * status) {
    std::vector<const float *> ptr;
    std::vector<int> n;
    for (const auto & v : pcm) {
        ptr.push_back(v.data());
        n.push_back(static_cast<int>(v.size()));
    }
    const auto t0 = std::chrono::steady_clock::now();
    *status = vocrit_run_batch(s, ptr.data(), n.data(), static_cast<int>(pcm.size()), &p);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The decoding share of the last batch: the sum of its utterances' decode times.
double decode_ms(const vocrit_session * s, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        vocrit_timings t;
        vocrit_timings_init(&t);
        if (vocrit_batch_get_timings(s, i, &t) == VOCRIT_OK) sum += t.decode_ms;
    }
    return sum;
}

}  // namespace

int main(int argc, char ** argv) {
    int width = 384, layers = 4, heads = 6, seconds = 5, threads = 4;
    std::vector<int> sizes = {2, 4, 8};
    bench_host::Options opt(argc, argv,
                            "bench_whisper_batch [--width 384] [--layers 4] [--heads 6] [--sizes 2,4,8] "
                            "[--seconds 5] [--threads 4]");
    while (opt.next()) {
        if (opt.is("--width")) opt.count(width, 1, 8192);
        else if (opt.is("--layers")) opt.count(layers, 1, 64);
        else if (opt.is("--heads")) opt.count(heads, 1, 128);
        else if (opt.is("--seconds")) opt.count(seconds, 1, 30);
        else if (opt.is("--threads")) opt.count(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--sizes")) opt.counts(sizes, 1, 256);
        else opt.unknown();
    }
    if (width % heads != 0) opt.reject("--heads must divide --width");
    if (opt.stop()) return opt.status();

    vocrit::testing::TinyWhisper m = vocrit::testing::TinyWhisper::real_geometry();
    m.d_model = width;
    m.n_heads = heads;
    m.ffn = 4 * width;
    m.enc_layers = layers;
    m.dec_layers = layers;
    m.max_target = 448;
    // The model goes as soon as it is open (the loader reads it whole); its folder is tracked
    // from before, so the file goes however the bench ends.
    const std::filesystem::path dir = bench_host::make_scratch_dir("vocrit_bench_whisper_batch");
    if (dir.empty()) return bench_host::k_exit_failed;
    const std::string path = (dir / "model.gguf").string();
    if (!bench_host::track_file(path)) return bench_host::k_exit_failed;
    m.write(path);

    vocrit_session * s = nullptr;
    const vocrit_status opened = bench_host::open_on_cpu(path, threads, &s);
    bench_host::remove_tracked(dir.string());
    if (opened != VOCRIT_OK) {
        std::fprintf(stderr, "bench_whisper_batch: cannot open the benchmark model (status %d)\n", opened);
        return bench_host::k_exit_failed;
    }
    auto * ws = static_cast<vocrit::whisper::WhisperSession *>(s);

    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    vocrit_whisper_run_ext e;
    vocrit_whisper_run_ext_init(&e);
    e.temperature_increment = 0.0f;
    p.ext = &e;

    std::printf("whisper batch: width %d, %d+%d layers, %d heads, %d s utterances, %d threads\n", width, layers,
                layers, heads, seconds, threads);
    std::printf("%6s %12s %12s %14s %14s %9s %8s\n", "batch", "batched ms", "serial ms", "batched dec ms",
                "serial dec ms", "speed-up", "decoded");
    int failed = 0;
    for (int n : sizes) {
        std::vector<std::vector<float>> pcm;
        for (int i = 0; i < n; ++i) pcm.push_back(utterance(seconds, i));
        int st_b = 0, st_s = 0;
        ws->force_batched_decode = true;
        time_batch(s, pcm, p, &st_b);  // warm-up: graphs, caches, scheduler
        const double batched = time_batch(s, pcm, p, &st_b);
        const double batched_dec = decode_ms(s, n);
        const int decoded = ws->batch_decoded;
        ws->force_batched_decode = false;
        const double serial = time_batch(s, pcm, p, &st_s);
        const double serial_dec = decode_ms(s, n);
        if (st_b != VOCRIT_OK || st_s != VOCRIT_OK) {
            std::printf("%6d  failed (batched %d, serial %d)\n", n, st_b, st_s);
            ++failed;
            continue;
        }
        std::printf("%6d %12.1f %12.1f %14.1f %14.1f %8.2fx %8d\n", n, batched, serial, batched_dec, serial_dec,
                    batched_dec > 0 ? serial_dec / batched_dec : 0.0, decoded);
    }
    vocrit_close(s);
    return bench_host::exit_status(failed);
}
