// bench_parakeet_stream: cache-aware streaming on the real-size parakeet geometry
// (chunked_limited attention, left context 70, RNN-T head, random weights). For each weight
// type, right context of the training menu (0, 1, 6, 13), thread count and load, one child
// process starts a stream (begin_ms: the stream's start, which makes what its first chunk reads
// before the audio comes), streams the audio in 10 ms pieces and reports: mean and worst time of
// the feeds that completed a chunk, the delay from the last sample fed to its tokens (the finalize call), the
// real-time factor (processing time / audio time) and the peak resident memory. Figures, never
// pass/fail.
//
//   bench_parakeet_stream [--rights 0,1,6,13] [--types f32] [--threads 1,8] [--busy 0]
//                         [--seconds 10] [--blank 1] [--dir DIR] [--verbose 1]
//
// A chunk's time includes decoding its frames. The random joint would emit tokens up to the
// symbol limit on every frame (ten, each with a predictor step: twenty and more times what
// speech makes a trained model emit), so by default the model's joint gives every frame to the
// blank, as a trained one does on most frames of speech; a chunk then decodes one joint step.
// --blank 0 keeps the random joint (the most decoding a chunk can do). "tok" is the tokens a
// chunk emitted, on average.
//
// A chunk reads every weight of the encoder once (a right context of 0 makes it one encoder
// frame, like a decoding step's one token), so its floor is the bytes of those weights over the
// host's read bandwidth. The run starts with the read bandwidth on one thread and on the most
// threads asked (threads that only sum buffers of their own), and each case prints its bound:
// the bytes the chunk graph's nodes read from the model's weights, read by the case's own thread
// count, exactly those weights, in their order (read_probe.h), between the chunks: after every
// fourth chunk once the stream's steady graph is kept. On a shared machine one read swings by a
// third and more within a second, so the bound is the mean of reads made through the same
// seconds as the chunks it stands beside; "x_bound" is the mean chunk over it. The stream's start
// builds the first chunk's graph; the second chunk builds the graph of the later chunks' geometry
// and is in the mean like every other. The real-time factor counts the start too.
//
// --busy N holds N cores during the cases: N spinning processes pinned to CPUs 0 .. N-1 (as
// `taskset -c 0 sh -c 'while :; do :; done'` would), started before and killed after each group
// of cases. The engine's threads are not pinned; every case is a fresh process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "bench_host.h"
#include "ggml-backend.h"
#include "parakeet_model.h"
#include "read_probe.h"
#include "vocrit.h"

namespace {

struct CaseResult {
    int status = 0;
    int chunks = 0;
    size_t tokens = 0;
    double begin_ms = 0, mean_chunk_ms = 0, worst_chunk_ms = 0, final_ms = 0, total_ms = 0;
    double weight_mb = 0;  // the chunk's weights
    double read_ms = 0;    // the mean time of the reads of those weights made between the chunks
};

// A read of the chunk's weights after every this many chunks.
constexpr int k_chunks_per_read = 4;

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The session's kept chunk graph, or null before one is kept.
ggml_cgraph * kept_graph(vocrit_session * s) {
    const auto * ps = static_cast<const vocrit::parakeet::ParakeetSession *>(s);
    return ps->stream_graph.valid ? ps->stream_graph.graph : nullptr;
}

// What tells one kept graph from the next (a new graph may land where the last one was).
std::pair<const ggml_cgraph *, int> kept_graph_id(vocrit_session * s) {
    const auto * ps = static_cast<const vocrit::parakeet::ParakeetSession *>(s);
    return {kept_graph(s), ps->stream_graph.window};
}

// The ranges of model weights the session's kept chunk graph reads (every source of its nodes
// that lives in a weight buffer, once each, in the graph's order); empty before one is kept.
std::vector<std::pair<const char *, size_t>> chunk_weights(vocrit_session * s) {
    std::vector<std::pair<const char *, size_t>> out;
    ggml_cgraph * g = kept_graph(s);
    for (int i = 0; g != nullptr && i < ggml_graph_n_nodes(g); ++i) {
        const ggml_tensor * node = ggml_graph_node(g, i);
        for (const ggml_tensor * src : node->src) {
            if (src == nullptr || src->buffer == nullptr || src->data == nullptr ||
                ggml_backend_buffer_get_usage(src->buffer) != GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
                continue;
            }
            const char * p = static_cast<const char *>(src->data);
            bool seen = false;
            for (const auto & r : out) seen = seen || r.first == p;
            if (!seen) out.emplace_back(p, ggml_nbytes(src));
        }
    }
    return out;
}

CaseResult run_case(const std::string & model, int right, int threads, int seconds) {
    CaseResult r;
    vocrit_session * s = nullptr;
    r.status = bench_host::open_on_cpu(model, threads, &s);
    if (r.status != VOCRIT_OK) return r;
    vocrit_parakeet_stream_ext ext;
    vocrit_parakeet_stream_ext_init(&ext);
    ext.att_context_right = right;
    vocrit_stream_params stp;
    vocrit_stream_params_init(&stp);
    stp.ext = &ext;
    const auto pcm = parakeet_bench::test_audio(seconds);
    const auto t_begin = std::chrono::steady_clock::now();
    r.status = vocrit_stream_begin(s, nullptr, &stp);
    r.begin_ms = ms_since(t_begin);
    const size_t piece = 160;
    std::vector<double> chunk_ms;
    std::vector<std::pair<const char *, size_t>> weights;
    std::pair<const ggml_cgraph *, int> graph{nullptr, -1};
    double weight_bytes = 0, read_ms = 0;
    int reads = 0;
    double busy = r.begin_ms;
    int64_t last_committed = 0;
    for (size_t at = 0; r.status == VOCRIT_OK && at < pcm.size(); at += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - at));
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        const auto t0 = std::chrono::steady_clock::now();
        r.status = vocrit_stream_feed(s, pcm.data() + at, n, &u);
        const double ms = ms_since(t0);
        busy += ms;
        // A feed whose processed audio moved completed at least one chunk.
        const bool chunk = u.committed_ms != last_committed;
        if (chunk) {
            chunk_ms.push_back(ms);
            last_committed = u.committed_ms;
        }
        // The first chunk's graph has a geometry of its own: the weights are those of the graph
        // the stream keeps after it.
        if (r.status == VOCRIT_OK && kept_graph_id(s) != graph) {
            graph = kept_graph_id(s);
            weights = chunk_weights(s);
            weight_bytes = 0;
            for (const auto & w : weights) weight_bytes += static_cast<double>(w.second);
        }
        if (chunk && !weights.empty() && chunk_ms.size() % k_chunks_per_read == 0) {
            read_ms += weight_bytes / (read_probe::probe_gbps(weights, threads) * 1e6);
            ++reads;
        }
    }
    r.tokens = static_cast<const vocrit::parakeet::ParakeetSession *>(s)->stream_tokens.size();
    if (reads > 0 && r.status == VOCRIT_OK) {
        r.weight_mb = weight_bytes / 1e6;
        r.read_ms = read_ms / reads;
    }
    if (r.status == VOCRIT_OK) {
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        const auto t0 = std::chrono::steady_clock::now();
        r.status = vocrit_stream_finalize(s, &u);
        r.final_ms = ms_since(t0);
        busy += r.final_ms;
    }
    r.total_ms = busy;
    r.chunks = static_cast<int>(chunk_ms.size());
    for (double v : chunk_ms) {
        r.mean_chunk_ms += v;
        r.worst_chunk_ms = std::max(r.worst_chunk_ms, v);
    }
    if (!chunk_ms.empty()) r.mean_chunk_ms /= static_cast<double>(chunk_ms.size());
    vocrit_close(s);
    return r;
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<int> rights = {0, 1, 6, 13};
    std::vector<std::string> types = {"f32"};
    std::vector<int> threads = {1, 8};
    std::vector<int> busy_list = {0};
    int seconds = 10;
    bool verbose = false, blank = true;
    std::string dir;
    bench_host::Options opt(argc, argv,
                            "bench_parakeet_stream [--rights 0,1,6,13] [--types f32] [--threads 1,8] [--busy 0] "
                            "[--seconds 10] [--blank 1] [--dir DIR] [--verbose 1]");
    while (opt.next()) {
        if (opt.is("--rights")) opt.counts(rights, 0, 13);
        else if (opt.is("--types")) opt.names(types, {"f32", "f16", "q8_0"});
        else if (opt.is("--threads")) opt.counts(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--busy")) opt.counts(busy_list, 0, bench_host::k_max_busy);
        else if (opt.is("--seconds")) opt.count(seconds, 1, 3600);
        else if (opt.is("--dir")) opt.text(dir);
        else if (opt.is("--blank")) opt.flag(blank);
        else if (opt.is("--verbose")) opt.flag(verbose);
        else opt.unknown();
    }
    for (int r : rights) {
        if (r != 0 && r != 1 && r != 6 && r != 13) {
            opt.reject("--rights takes right contexts of the model's menu: 0, 1, 6 or 13");
        }
    }
    if (opt.stop()) return opt.status();
    if (dir.empty()) {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec).string();
        if (ec) {
            std::fprintf(stderr, "bench_parakeet_stream: no temporary directory: %s\n", ec.message().c_str());
            return bench_host::k_exit_failed;
        }
    }
    if (!verbose) vocrit_log_set(nullptr, nullptr);  // figures only
    parakeet_bench::Geometry g;
    g.durations.clear();  // RNN-T head
    g.att_style = "chunked_limited";
    g.att_left = 70;
    g.att_right = 13;
    g.att_menu = {70, 13, 70, 6, 70, 1, 70, 0};
    if (blank) g.blank_bias = 8;
    // About 2.4 GB at F32, tracked from before it is written: it goes however the bench ends.
    std::vector<std::string> paths;
    for (const std::string & type : types) {
        paths.push_back(dir + "/bench-parakeet-stream-" + type + "-" + std::to_string(getpid()) + ".gguf");
        if (!bench_host::track_file(paths.back())) return bench_host::k_exit_failed;
        if (!parakeet_bench::write_model(paths.back(), g, type)) {
            std::fprintf(stderr, "bench_parakeet_stream: failed to write %s\n", paths.back().c_str());
            return bench_host::k_exit_failed;
        }
    }
    // Left to the kernel's write-back, the files would be written out during the first cases.
    sync();
    const int max_threads = *std::max_element(threads.begin(), threads.end());
    std::printf("read bandwidth: %.1f GB/s on 1 thread, %.1f on %d\n", read_probe::bandwidth_gbps(1, true),
                read_probe::bandwidth_gbps(max_threads, true), max_threads);
    std::printf("%-4s %4s %5s %3s %7s %5s %9s %10s %10s %10s %8s %8s %8s %9s %8s\n", "type", "busy", "right", "thr",
                "chunks", "tok", "begin_ms", "mean_ms", "worst_ms", "final_ms", "rtf", "rss_mb", "read_mb", "bound_ms",
                "x_bound");
    int failed = 0;
    for (int held : busy_list) {
        const auto spinners = bench_host::start_spinners(held, true);
        for (int right : rights) {
            for (int thr : threads) {
                for (size_t t = 0; t < types.size(); ++t) {
                    const std::string & type = types[t];
                    CaseResult r;
                    rusage ru{};
                    char label[64];
                    std::snprintf(label, sizeof label, "%-4s %4d %5d %3d", type.c_str(), held, right, thr);
                    if (!bench_host::run_table_case(
                            label, [&] { return run_case(paths[t], right, thr, seconds); }, r, failed, &ru)) {
                        continue;
                    }
                    const double bound = r.read_ms;
                    const double tok = r.chunks > 0 ? static_cast<double>(r.tokens) / r.chunks : 0.0;
                    std::printf("%-4s %4d %5d %3d %7d %5.1f %9.1f %10.1f %10.1f %10.1f %8.3f %8.1f %8.0f %9.1f %8.2f\n",
                                type.c_str(), held, right, thr, r.chunks, tok, r.begin_ms, r.mean_chunk_ms, r.worst_chunk_ms,
                                r.final_ms, r.total_ms / (seconds * 1000.0), ru.ru_maxrss / 1024.0, r.weight_mb,
                                bound, bound > 0 ? r.mean_chunk_ms / bound : 0.0);
                    std::fflush(stdout);
                }
            }
        }
        bench_host::stop_spinners(spinners);
    }
    for (const std::string & p : paths) bench_host::remove_tracked(p);
    return bench_host::exit_status(failed);
}
