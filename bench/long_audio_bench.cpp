// bench_long_audio: what one request of long audio does on every architecture's test model:
// its status, the process's peak memory, its time and the first error line the engine logged.
// Figures, never pass/fail.
//
//   bench_long_audio [--arch A,B,...] [--seconds 600,3600] [--threads N] [--abort-ms 0]
//                    [--feed] [--model FILE] [--timeout 900] [--dir DIR]
//
// Each architecture's tiny model (tests/support/arch_fixtures) gets one request of each length
// of --seconds (a 440 Hz tone with a little noise at 16 kHz), each in a process of its own, so
// that the peak resident memory is the request's own: vocrit_run for a recogniser,
// vocrit_diarize_run for sortformer, vocrit_langid_run for ecapa_tdnn (which reads its first
// seconds only); silero_vad has no public call that runs it. A request still running after
// --timeout seconds is killed and said so. --abort-ms N asks the run to stop N ms after it
// began (its abort callback says stop from then on), and prints how long after that moment the
// run returned: the time to the callback's next ask counts. --feed makes a recogniser's request
// one vocrit_stream_begin and one vocrit_stream_feed of the whole audio (on a model that
// streams) instead of vocrit_run. --model FILE runs that model file instead of the test models
// (a cache-aware parakeet from vocrit-parakeet-fixture, say).
//
// To see what a small container does, run the bench inside a memory control group (as root,
// cgroup v1: write its pid to a group's cgroup.procs after setting memory.limit_in_bytes; v2:
// memory.max): the engine judges what it may allocate against the group's limit.
//
// Printed: one line per request (architecture, seconds, status, peak MB, seconds taken, and
// the first error line the engine logged, if any: the one that says why, its line on memory
// where it has one). A bad option prints the usage and exits 64; a request whose process died
// (killed, out of memory) makes the exit 1.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_host.h"
#include "bench_options.h"
#include "support/arch_fixtures/arch_fixtures.h"
#include "vocrit.h"

namespace {

const char * const k_usage =
    "bench_long_audio [--arch A,B,...] [--seconds 600,3600] [--threads N] [--abort-ms 0] [--feed] [--model FILE] "
    "[--timeout 900] [--dir DIR]";

struct Outcome {
    int32_t status = -1;
    double ms = 0;
    double abort_to_return_ms = -1;  // with --abort-ms: from the moment it says stop to the return
    char error[480] = {};            // the first error line logged: the one that says why
};

// The first error line, or the engine's own word on memory where there is one (ggml's line on a
// failed allocation comes first).
void keep_error(vocrit_log_level level, const char * text, void * user) {
    auto * o = static_cast<Outcome *>(user);
    const bool on_memory = text != nullptr && std::strncmp(text, "out of memory:", 14) == 0 &&
                           std::strncmp(o->error, "out of memory:", 14) != 0;
    if (level == VOCRIT_LOG_ERROR && text != nullptr && (o->error[0] == 0 || on_memory)) {
        std::snprintf(o->error, sizeof(Outcome::error), "%s", text);
    }
}

struct AbortAt {
    std::chrono::steady_clock::time_point at;
    bool on = false;
    bool said = false;
};

bool abort_at(void * user) {
    auto * a = static_cast<AbortAt *>(user);
    if (a->on && std::chrono::steady_clock::now() >= a->at) {
        a->said = true;
    }
    return a->said;
}

// A recogniser's request as one stream: begin, then one feed of the whole audio.
vocrit_status feed_all(vocrit_session * s, const float * pcm, int n, const vocrit_run_params * params) {
    vocrit_status st = vocrit_stream_begin(s, params, nullptr);
    if (st == VOCRIT_OK) {
        st = vocrit_stream_feed(s, pcm, n, nullptr);
    }
    return st;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::vector<float> tone(int seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds) * 16000);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i % 16000) / 16000.0f) + noise(rng);
    }
    return pcm;
}

// One run on a fresh session of the role's own kind, its abort callback set.
template <class Params, class Session, class RunParams, class Init>
vocrit_status run_on_session(vocrit_model * m, int threads, const std::vector<float> & pcm, AbortAt & stop,
                             Init params_init,
                             vocrit_status (*session_init)(vocrit_model *, const Params *, Session **),
                             void (*set_abort)(Session *, vocrit_abort_callback, void *),
                             vocrit_status (*run)(Session *, const float *, int, const RunParams *),
                             void (*session_free)(Session *)) {
    Params sp;
    params_init(&sp);
    sp.n_threads = threads;
    Session * s = nullptr;
    vocrit_status st = session_init(m, &sp, &s);
    if (st == VOCRIT_OK) {
        set_abort(s, &abort_at, &stop);
        st = run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        session_free(s);
    }
    return st;
}

Outcome request(const std::string & path, int seconds, int threads, int abort_ms, bool feed) {
    Outcome o;
    vocrit_log_set(&keep_error, &o);
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * m = nullptr;
    o.status = vocrit_model_load_file(path.c_str(), &lp, &m);
    if (o.status != VOCRIT_OK) return o;
    const std::vector<float> pcm = tone(seconds);
    const uint32_t roles = vocrit_model_roles(m);
    AbortAt stop;
    const auto t0 = std::chrono::steady_clock::now();
    stop.on = abort_ms > 0;
    stop.at = t0 + std::chrono::milliseconds(abort_ms);
    if ((roles & VOCRIT_ROLE_RECOGNITION) != 0) {
        o.status = run_on_session(m, threads, pcm, stop, &vocrit_session_params_init, &vocrit_session_init,
                                  &vocrit_set_abort_callback, feed ? &feed_all : &vocrit_run,
                                  &vocrit_session_free);
    } else if ((roles & VOCRIT_ROLE_DIARIZATION) != 0) {
        o.status = run_on_session(m, threads, pcm, stop, &vocrit_diarize_session_params_init,
                                  &vocrit_diarize_session_init, &vocrit_diarize_set_abort_callback,
                                  &vocrit_diarize_run, &vocrit_diarize_session_free);
    } else if ((roles & VOCRIT_ROLE_LANGID) != 0) {
        o.status = run_on_session(m, threads, pcm, stop, &vocrit_langid_session_params_init,
                                  &vocrit_langid_session_init, &vocrit_langid_set_abort_callback,
                                  &vocrit_langid_run, &vocrit_langid_session_free);
    } else {
        o.status = -2;  // nothing public runs it
    }
    const auto t1 = std::chrono::steady_clock::now();
    o.ms = ms_between(t0, t1);
    if (stop.said) o.abort_to_return_ms = ms_between(stop.at, t1);
    vocrit_model_free(m);
    vocrit_log_set(nullptr, nullptr);
    return o;
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> archs;
    std::vector<int> seconds = {600, 3600};
    int threads = 0;
    int abort_ms = 0;
    bool feed = false;
    std::string model;
    int timeout = 900;
    std::string dir;
    std::vector<std::string> known;
    for (const auto & w : vocrit::testing::arch_fixtures()) known.push_back(w.name);
    bench_host::Options opt(argc, argv, k_usage, {"--feed"});
    while (opt.next()) {
        if (opt.is("--arch")) opt.names(archs, known);
        else if (opt.is("--seconds")) opt.counts(seconds, 1, 4 * 3600);
        else if (opt.is("--threads")) opt.count(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--abort-ms")) opt.count(abort_ms, 0);
        else if (opt.is("--feed")) feed = true;
        else if (opt.is("--model")) opt.text(model);
        else if (opt.is("--timeout")) opt.count(timeout, 1);
        else if (opt.is("--dir")) opt.text(dir);
        else opt.unknown();
    }
    if (opt.stop()) return opt.status();
    if (archs.empty()) archs = known;

    const auto scratch = bench_host::make_scratch_dir("long-audio", dir);
    int exit_code = bench_host::k_exit_ok;
    std::printf("| architecture | audio s | status | peak MB | time s | first error line |\n|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    // The requests of one model file, `name` its row label.
    auto requests = [&](const char * name, const std::string & path) {
        for (int s : seconds) {
            Outcome o;
            rusage ru{};
            const bench_host::ChildRun run = bench_host::run_in_child(
                [&] { return request(path, s, threads, abort_ms, feed); }, o, &ru, timeout);
            const double peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
            std::string status = run ? (o.status == -2 ? "no public run call" : std::to_string(o.status)) : run.failure;
            if (!run) exit_code = bench_host::k_exit_failed;
            char extra[64] = "";
            if (run && o.abort_to_return_ms >= 0) {
                std::snprintf(extra, sizeof extra, " (returned %.0f ms after the abort)", o.abort_to_return_ms);
            }
            std::printf("| %s | %d | %s%s | %.0f | %.1f | %s |\n", name, s, status.c_str(), extra, peak_mb,
                        run ? o.ms / 1000.0 : 0.0, run ? o.error : "");
            std::fflush(stdout);
        }
    };
    if (!model.empty()) {
        requests(model.c_str(), model);
        return exit_code;
    }
    for (const auto & w : vocrit::testing::arch_fixtures()) {
        bool wanted = false;
        for (const auto & a : archs) wanted = wanted || a == w.name;
        if (!wanted) continue;
        const std::string path = (scratch / (std::string(w.name) + ".gguf")).string();
        bench_host::track_file(path);
        w.write(path);
        requests(w.name, path);
        std::remove(path.c_str());
    }
    return exit_code;
}
