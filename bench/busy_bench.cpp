// bench_busy: what every architecture keeps of its speed when other programs hold cores, and
// which fixed thread count would have served it best. Figures, never pass/fail.
//
//   bench_busy [--arch parakeet,whisper,...|none] [--streams parakeet,moonshine_streaming,voxtral_realtime|none]
//              [--held 0,1,4] [--fixed 1,2,4,6] [--reps 2] [--stream-reps 1] [--tokens 40]
//              [--seconds 10] [--type f16|f32] [--pin 1] [--warm 0] [--timeout 600] [--dir DIR]
//              [--log 0] [--quick]
//
// Subjects: one offline request of --seconds of synthetic audio for each of the 21
// architectures (--arch), and the three streams (--streams) fed the same audio in 10 ms pieces.
// Conditions (--held): 0, 1 and 4 cores held by spinning processes forked beside the bench,
// one per core, pinned to CPUs 0 .. N-1 (--pin 0 leaves their placement to the scheduler).
// Every condition times the engine's default thread count (a session asking for 0 threads:
// all hardware threads but one, at most 8); a condition with cores held also times each fixed
// count of --fixed (by default 1, 2, 4 and the default minus one, those below the default).
//
// Every figure comes from a process of its own, forked for it, so that the engine starts it
// with no history: the child loads the model, opens a session and times one request (the run
// call alone) or one stream (every feed and the finalize call). --warm 1 runs the same
// request first on a session the child then frees, and times a fresh one. Each figure is the
// best of --reps such processes (--stream-reps for the streams, whose figures already average
// over 10 s of work and take the longest); within a condition the reps go round the thread
// counts, so that every count meets the host's moments alike.
//
// Printed: a line per figure (subject, kind, cores held, threads, the best and the worst of
// the reps in ms, the real-time factor of the best, the run's status, the calls to the abort
// callback and the tokens, segments or frames returned), then a summary per subject and
// condition: the idle default figure, the held default figure, "keeps" (idle over held, both
// at the default count), the best fixed count and its figure, and "def/best" (the held default
// over that best: above 1, a fixed count would have done better). On stderr: how long each
// model took to write and each subject to time.
//
// Models (--type sets the weights' type where the writer has one; the tiny fixtures are F32):
//   parakeet             the real-size geometry of bench_parakeet (24 layers of 1024, TDT head);
//                        its stream the one of bench_parakeet_stream (chunked_limited attention,
//                        left context 70, right 13, RNN-T head)
//   whisper              the base geometry of bench_whisper (6 + 6 layers of 512, 51865 tokens),
//                        the end of text suppressed, English, one temperature
//   canary, cohere_asr, moonshine, moonshine_streaming, voxtral, voxtral_realtime, granite_speech,
//   qwen3_asr            the decoders of bench_steps at their published widths (its layer
//                        counts), steered, with the tests' tiny encoders; qwen3_asr answers
//                        "hi" and ends (its decoder does not poll the abort callback per step);
//                        voxtral_realtime with the published 10 ms Mel hop and 80 ms audio tokens
//   silero_vad           the shipped geometry of bench_silero_vad, scored through the record's
//                        voice-activity table (there is no public call for it)
//   the others           the tests' fixture of the architecture (tests/support/arch_fixtures)
// A decoder's request is cut by its abort callback after --tokens steps (past the polls of its
// encoder and prompt), about what 10 s of speech makes; "polls" says what the run did, which
// is the same work in every condition. sortformer runs through the diarization calls and
// ecapa_tdnn through the language-identification calls.
//
// --quick: 1 rep, fixed counts 1 and the default minus one, 10 tokens, conditions 0 and 4
// (options given as well take precedence). --log 1 keeps the engine's log lines on stderr.
//
// A bad option value prints the usage and exits 64 before anything is written; --help exits
// 0; a failed figure makes the exit 1. The model files (one at a time, the largest about 1.2 GB
// in F16) go to a folder of this run's own under --dir (the temporary directory by default)
// and are removed, with the spinners and a running figure's process, on every way out: the
// end, a failure, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE (a reader such as `head` gone) or a
// crash of the bench itself. The spinners and the figure's process also die with the bench
// when it is killed outright (SIGKILL leaves the model file behind).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arch/silero_vad/fixture.h"
#include "bench_host.h"
#include "bench_options.h"
#include "arch/whisper/fixture.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/model/ops_tables.h"
#include "core/roles/vad.h"
#include "decoder_models.h"
#include "parakeet_model.h"
#include "support/arch_fixtures/arch_fixtures.h"
#include "vocrit.h"

namespace {

using vocrit::testing::GgufFixture;

const char * const k_usage =
    "bench_busy [--arch A,B,...|none] [--streams parakeet,moonshine_streaming,voxtral_realtime|none] "
    "[--held 0,1,4] [--fixed 1,2,4,6] [--reps 2] [--stream-reps 1] [--tokens 40] [--seconds 10] "
    "[--type f16|f32] [--pin 1] [--warm 0] [--timeout 600] [--dir DIR] [--log 0] [--quick]";

struct Figure {
    int32_t status = -1;  // the run's status; -1: the process gave no figure
    int32_t polls = 0;    // calls to the abort callback (offline requests)
    int32_t tokens = 0;   // tokens returned (or stream pieces committed)
    double ms = 0;        // the timed request or stream
};

// ---- the subjects ---------------------------------------------------------------------------

using Writer = std::function<void(const std::string & path, ggml_type matrices)>;

struct Subject {
    std::string name;
    bool stream = false;
    Writer write;
    int polls_before = 6;  // polls of a request before its decoding steps (at most)
    bool whisper = false;  // the whisper run extension: English, one temperature
    int speculation = -2;  // voxtral_realtime: the request's speculation width
};

// bench_steps's voxtral_realtime with the published front end and projector: 10 ms Mel frames, an
// audio token every 80 ms (the fixture's 4 ms tokens would make 2500 decoding steps of 10 s).
void write_voxtral_realtime(const std::string & path, ggml_type type) {
    vocrit::testing::TinyVoxtralRealtime m = decoder_models::voxtral_realtime();
    m.downsample = 4;
    m.extra_keys = [](GgufFixture & f) {
        f.u32("stt.frontend.n_fft", 400);
        f.u32("stt.frontend.win_length", 400);
        f.u32("stt.frontend.hop_length", 160);
    };
    decoder_models::decoder_file(m, type).write(path);
}

void write_parakeet(const std::string & path, ggml_type type, bool streaming) {
    parakeet_bench::Geometry g;
    if (streaming) {  // bench_parakeet_stream's
        g.durations.clear();
        g.att_style = "chunked_limited";
        g.att_left = 70;
        g.att_right = 13;
        g.att_menu = {70, 13, 70, 6, 70, 1, 70, 0};
    }
    if (!parakeet_bench::write_model(path, g, type, type)) throw std::runtime_error("cannot write " + path);
}

// A writer of the file a decoder_models maker gives.
Writer written(GgufFixture (*make)(ggml_type)) {
    return [make](const std::string & path, ggml_type type) { make(type).write(path); };
}

// The tests' fixture of an architecture, by its name.
Writer fixture_of(const std::string & name) {
    return [name](const std::string & path, ggml_type) {
        for (const auto & w : vocrit::testing::arch_fixtures()) {
            if (name == w.name) {
                w.write(path);
                return;
            }
        }
        throw std::runtime_error("no fixture for " + name);
    };
}

// The 21 architectures in the registry's order.
std::vector<Subject> offline_subjects() {
    std::vector<Subject> out;
    auto add = [&out](const std::string & name, Writer w) {
        Subject s;
        s.name = name;
        s.write = std::move(w);
        out.push_back(s);
        return &out.back();
    };
    add("parakeet", [](const std::string & p, ggml_type t) { write_parakeet(p, t, false); });
    add("cohere_asr", [](const std::string & p, ggml_type t) { decoder_models::encdec(t, true).write(p); });
    add("canary", [](const std::string & p, ggml_type t) { decoder_models::encdec(t, false).write(p); });
    add("qwen3_asr", [](const std::string & p, ggml_type t) { decoder_models::qwen3_asr(t).script_hi().write(p); });
    // voxtral fills its prompt chunk by chunk, a poll each.
    add("voxtral", written(&decoder_models::voxtral))->polls_before = 20;
    add("voxtral_realtime", &write_voxtral_realtime)->speculation = 0;
    add("canary_qwen", fixture_of("canary_qwen"));
    {
        Subject * s = add("whisper", [](const std::string & p, ggml_type t) {
            vocrit::testing::TinyWhisper m = vocrit::testing::TinyWhisper::real_geometry();
            m.d_model = 512;
            m.n_heads = 8;
            m.ffn = 2048;
            m.enc_layers = 6;
            m.dec_layers = 6;
            m.max_target = 448;
            m.matrix_type = t;
            const int eot = m.eot;
            m.extra_keys = [eot](GgufFixture & f) { f.i32s("stt.whisper.suppress_tokens", {eot}); };
            m.write(p);
        });
        s->polls_before = 2;  // the run's start and the window's top
        s->whisper = true;
    }
    add("moonshine", written(&decoder_models::moonshine));
    add("moonshine_streaming", written(&decoder_models::moonshine_streaming));
    for (const char * n : {"sensevoice", "funasr_nano", "gigaam"}) add(n, fixture_of(n));
    add("granite_speech", written(&decoder_models::granite));
    for (const char * n : {"granite_speech_nar", "medasr", "moss", "sortformer", "granite_speech5_ctc", "ecapa_tdnn"}) {
        add(n, fixture_of(n));
    }
    add("silero_vad", [](const std::string & p, ggml_type) {
        const auto g = vocrit::testing::SileroGeometry::shipped();
        vocrit::testing::silero_gguf(g, vocrit::testing::silero_weights(g)).write(p);
    });
    return out;
}

std::vector<Subject> stream_subjects() {
    std::vector<Subject> out(3);
    out[0].name = "parakeet";
    out[0].write = [](const std::string & p, ggml_type t) { write_parakeet(p, t, true); };
    out[1].name = "moonshine_streaming";
    out[1].write = written(&decoder_models::moonshine_streaming);
    out[2].name = "voxtral_realtime";
    out[2].write = &write_voxtral_realtime;
    for (Subject & s : out) s.stream = true;
    return out;
}

// ---- one figure ---------------------------------------------------------------------------

struct Settings {
    int tokens = 40;
    int seconds = 10;
    bool warm = false;
    bool log = false;
    ggml_type type = GGML_TYPE_F16;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Counts the calls of the abort callback and stops the run after `cap` of them. A long graph
// (an encoder's on a thread or two) asks the callback too, once a quarter of a second has passed
// since the last call, so that the work done would hang on the speed of the condition; such a
// call, a quarter of a second or more after the one before, is not counted (no request here has
// a step or a window that long).
struct PollCap {
    int polls = 0;
    int cap = 0;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

bool cap_polls(void * user) {
    auto * c = static_cast<PollCap *>(user);
    const auto now = std::chrono::steady_clock::now();
    const bool in_graph = now - c->last >= std::chrono::milliseconds(250);
    c->last = now;
    if (!in_graph) ++c->polls;
    return c->polls > c->cap;
}

bool accepted(int status) {
    return status == VOCRIT_OK || status == VOCRIT_ERR_ABORTED || status == VOCRIT_ERR_OUTPUT_TRUNCATED ||
           status == VOCRIT_ERR_OUTPUT_REPETITION;
}

// A recognition session of `m` on `threads` threads (0: the engine's default).
vocrit_status open_session(vocrit_model * m, int threads, vocrit_session ** out) {
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = threads;
    return vocrit_session_init(m, &sp, out);
}

// One diarization or language-identification request on a fresh session of `m`: the two roles'
// calls differ in their names only. `count` gives the figure's tokens (the segments found).
template <class Params, class Session, class RunParams, class Count>
Figure role_request(vocrit_model * m, int threads, const std::vector<float> & pcm, Params * (*params_init)(Params *),
                    vocrit_status (*session_init)(vocrit_model *, const Params *, Session **),
                    vocrit_status (*run)(Session *, const float *, int, const RunParams *),
                    void (*session_free)(Session *), Count count) {
    Figure f;
    Params sp;
    params_init(&sp);
    sp.n_threads = threads;
    Session * session = nullptr;
    f.status = session_init(m, &sp, &session);
    if (f.status != VOCRIT_OK) return f;
    const auto t0 = std::chrono::steady_clock::now();
    f.status = run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    f.ms = ms_since(t0);
    f.tokens = count(session);
    session_free(session);
    return f;
}

// One request on a fresh session of `m`.
Figure request(const Subject & s, vocrit_model * m, int threads, const Settings & set, const std::vector<float> & pcm) {
    Figure f;
    const uint32_t roles = vocrit_model_roles(m);
    const int n = static_cast<int>(pcm.size());
    if ((roles & VOCRIT_ROLE_RECOGNITION) != 0) {
        vocrit_session * session = nullptr;
        f.status = open_session(m, threads, &session);
        if (f.status != VOCRIT_OK) return f;
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        if (s.speculation > -2) p.speculative_tokens = s.speculation;
        vocrit_whisper_run_ext w;
        if (s.whisper) {
            vocrit_whisper_run_ext_init(&w);
            w.temperature_increment = 0.0f;
            w.seed = 1;
            p.ext = &w;
            p.language = "en";
            p.task = VOCRIT_TASK_TRANSCRIBE;
            p.timestamps = VOCRIT_TIMESTAMPS_NONE;
        }
        PollCap cap;
        cap.cap = s.polls_before + set.tokens;
        vocrit_set_abort_callback(session, &cap_polls, &cap);
        const auto t0 = std::chrono::steady_clock::now();
        cap.last = t0;
        f.status = vocrit_run(session, pcm.data(), n, &p);
        f.ms = ms_since(t0);
        f.polls = cap.polls;
        f.tokens = vocrit_n_tokens(session);
        vocrit_session_free(session);
    } else if ((roles & VOCRIT_ROLE_DIARIZATION) != 0) {
        f = role_request(m, threads, pcm, &vocrit_diarize_session_params_init, &vocrit_diarize_session_init,
                         &vocrit_diarize_run, &vocrit_diarize_session_free, &vocrit_diarize_n_segments);
    } else if ((roles & VOCRIT_ROLE_LANGID) != 0) {
        f = role_request(m, threads, pcm, &vocrit_langid_session_params_init, &vocrit_langid_session_init,
                         &vocrit_langid_run, &vocrit_langid_session_free,
                         [](const vocrit_langid_session *) { return 0; });  // nothing to count
    } else if ((roles & VOCRIT_ROLE_VAD) != 0 && m->arch != nullptr && m->arch->vad_ops != nullptr) {
        const vocrit::VadOps * ops = m->arch->vad_ops;
        std::unique_ptr<vocrit_vad_session> session(ops->new_session());
        session->model = m;
        session->n_threads = threads;
        ops->reset(session.get());
        const int64_t frames = n / std::max(1, ops->frame_samples(m));
        std::vector<float> probs(static_cast<size_t>(frames));
        const auto t0 = std::chrono::steady_clock::now();
        f.status = ops->score(session.get(), pcm.data(), frames, probs.data());
        f.ms = ms_since(t0);
        f.tokens = static_cast<int32_t>(frames);
    } else {
        f.status = VOCRIT_ERR_ROLE;
    }
    return f;
}

// One stream on a fresh session of `m`: 10 ms pieces, then the finalize call.
Figure stream(const Subject & s, vocrit_model * m, int threads, const std::vector<float> & pcm) {
    Figure f;
    vocrit_session * session = nullptr;
    f.status = open_session(m, threads, &session);
    if (f.status != VOCRIT_OK) return f;
    vocrit_parakeet_stream_ext pk;
    vocrit_parakeet_stream_ext_init(&pk);
    vocrit_stream_params stp;
    vocrit_stream_params_init(&stp);
    if (s.name == "parakeet") stp.ext = &pk;  // cache-aware, the model's right context
    f.status = vocrit_stream_begin(session, nullptr, &stp);
    const size_t piece = 160;
    double busy = 0;
    for (size_t at = 0; f.status == VOCRIT_OK && at < pcm.size(); at += piece) {
        const int k = static_cast<int>(std::min(piece, pcm.size() - at));
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        const auto t0 = std::chrono::steady_clock::now();
        f.status = vocrit_stream_feed(session, pcm.data() + at, k, &u);
        busy += ms_since(t0);
    }
    if (f.status == VOCRIT_OK) {
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        const auto t0 = std::chrono::steady_clock::now();
        f.status = vocrit_stream_finalize(session, &u);
        busy += ms_since(t0);
    }
    f.ms = busy;
    f.tokens = vocrit_stream_n_committed_tokens(session);
    vocrit_session_free(session);
    return f;
}

// The figure's process: load, warm up on a session of its own when asked, time on a fresh one.
Figure figure(const Subject & s, const std::string & path, int threads, const Settings & set) {
    if (!set.log) vocrit_log_set(nullptr, nullptr);
    const std::vector<float> pcm = parakeet_bench::test_audio(set.seconds);
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * m = nullptr;
    Figure f;
    f.status = vocrit_model_load_file(path.c_str(), &lp, &m);
    if (f.status != VOCRIT_OK) return f;
    auto once = [&] { return s.stream ? stream(s, m, threads, pcm) : request(s, m, threads, set, pcm); };
    if (set.warm) f = once();
    if (!set.warm || accepted(f.status)) f = once();
    vocrit_model_free(m);
    return f;
}

// ---- options ------------------------------------------------------------------------------

int default_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    const int n = hw < 1 ? 1 : static_cast<int>(hw);
    return n < 4 ? n : std::min(n - 1, 8);
}

// Whether `v` has a number twice.
bool repeats(const std::vector<int> & v) {
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::find(v.begin(), v.begin() + static_cast<long>(i), v[i]) != v.begin() + static_cast<long>(i)) return true;
    }
    return false;
}

// Names from `all`, each once, or "none"; false for an unknown or repeated name.
bool parse_names(const std::string & s, const std::vector<Subject> & all, std::vector<Subject> & out) {
    out.clear();
    if (s == "none") return true;
    for (const std::string & n : bench_host::split(s)) {
        const auto it = std::find_if(all.begin(), all.end(), [&](const Subject & a) { return a.name == n; });
        const bool twice = std::any_of(out.begin(), out.end(), [&](const Subject & a) { return a.name == n; });
        if (it == all.end() || twice) {
            std::fprintf(stderr, "unknown or repeated name %s (from:", n.c_str());
            for (const Subject & a : all) std::fprintf(stderr, " %s", a.name.c_str());
            std::fprintf(stderr, ")\n");
            return false;
        }
        out.push_back(*it);
    }
    return true;
}

// ---- the run ------------------------------------------------------------------------------

struct Cell {
    int held = 0;
    int threads = 0;  // 0: the default
    std::vector<Figure> reps;
    bool failed() const {
        if (reps.empty()) return true;
        for (const Figure & f : reps) {
            if (!accepted(f.status)) return true;
        }
        return false;
    }
    double best() const {
        double b = 0;
        for (const Figure & f : reps) b = b == 0 ? f.ms : std::min(b, f.ms);
        return b;
    }
    double worst() const {
        double w = 0;
        for (const Figure & f : reps) w = std::max(w, f.ms);
        return w;
    }
};

struct Options {
    std::vector<Subject> offline, streams;
    std::vector<int> held = {0, 1, 4};
    std::vector<int> fixed;
    int reps = 2;         // offline requests
    int stream_reps = 1;  // streams: each figure averages over a whole stream already
    int timeout = 600;
    bool pin = true;
    std::string dir;
    Settings set;
};

std::string threads_label(int t, int def) {
    return t == 0 ? "def(" + std::to_string(def) + ")" : std::to_string(t);
}

// Every condition's figures of one subject, each from a process of its own (a process that
// fails, or runs past --timeout, gives no figure); the number of figures that failed.
int run_subject(const Subject & s, const std::string & path, const Options & o, int def, std::vector<Cell> & cells) {
    int failed = 0;
    for (int held : o.held) {
        std::vector<Cell> here;
        here.push_back({held, 0, {}});
        if (held > 0) {
            for (int t : o.fixed) here.push_back({held, t, {}});
        }
        const std::vector<pid_t> spinners = bench_host::start_spinners(held, o.pin);
        if (static_cast<int>(spinners.size()) != held) {
            bench_host::stop_spinners(spinners);
            std::fprintf(stderr, "cannot start %d spinning processes\n", held);
            return failed + 1;
        }
        if (held > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them take their cores
        for (int r = 0; r < (s.stream ? o.stream_reps : o.reps); ++r) {
            for (Cell & c : here) {
                Figure f;
                const bench_host::ChildRun run =
                    bench_host::run_in_child([&] { return figure(s, path, c.threads, o.set); }, f, nullptr, o.timeout);
                if (!run) {
                    std::fprintf(stderr, "%s, %d held, %s threads: the figure's process %s\n", s.name.c_str(), held,
                                 threads_label(c.threads, def).c_str(), run.failure.c_str());
                    f = Figure{};
                }
                c.reps.push_back(f);
            }
        }
        bench_host::stop_spinners(spinners);
        for (const Cell & c : here) {
            const char * kind = s.stream ? "stream" : "offline";
            const std::string thr = threads_label(c.threads, def);
            if (c.failed()) {
                ++failed;
                int status = -1;
                for (const Figure & f : c.reps) {
                    if (!accepted(f.status)) status = f.status;
                }
                std::printf("%-20s %-7s %4d %6s  failed (status %d)\n", s.name.c_str(), kind, held, thr.c_str(), status);
            } else {
                const Figure & f = c.reps.front();
                std::printf("%-20s %-7s %4d %6s %10.1f %10.1f %7.3f %6d %6d %6d\n", s.name.c_str(), kind, held,
                            thr.c_str(), c.best(), c.worst(), c.best() / (o.set.seconds * 1000.0), f.status, f.polls,
                            f.tokens);
            }
            std::fflush(stdout);
            cells.push_back(c);
        }
    }
    return failed;
}

void print_summary(const std::vector<std::pair<const Subject *, std::vector<Cell>>> & all, const Options & o) {
    std::printf("\nsummary, ms (keeps: idle over held at the default count; best: the fastest fixed count; "
                "def/best: held default over it)\n");
    std::printf("%-20s %-7s %10s", "subject", "kind", "idle def");
    for (int held : o.held) {
        if (held == 0) continue;
        std::printf(" | held %-2d %9s %6s %4s %9s %8s", held, "def", "keeps", "best", "best ms", "def/best");
    }
    std::printf("\n");
    for (const auto & [s, cells] : all) {
        auto find = [&](int held, int t) -> const Cell * {
            for (const Cell & c : cells) {
                if (c.held == held && c.threads == t && !c.failed()) return &c;
            }
            return nullptr;
        };
        const Cell * idle = find(0, 0);
        std::printf("%-20s %-7s", s->name.c_str(), s->stream ? "stream" : "offline");
        if (idle != nullptr) std::printf(" %10.1f", idle->best());
        else std::printf(" %10s", "-");
        for (int held : o.held) {
            if (held == 0) continue;
            const Cell * d = find(held, 0);
            const Cell * best = nullptr;
            for (int t : o.fixed) {
                const Cell * c = find(held, t);
                if (c != nullptr && (best == nullptr || c->best() < best->best())) best = c;
            }
            char dms[32] = "-", keeps[32] = "-", bt[16] = "-", bms[32] = "-", ratio[32] = "-";
            if (d != nullptr) std::snprintf(dms, sizeof dms, "%.1f", d->best());
            if (d != nullptr && idle != nullptr) std::snprintf(keeps, sizeof keeps, "%.2f", idle->best() / d->best());
            if (best != nullptr) {
                std::snprintf(bt, sizeof bt, "%d", best->threads);
                std::snprintf(bms, sizeof bms, "%.1f", best->best());
            }
            if (best != nullptr && d != nullptr) std::snprintf(ratio, sizeof ratio, "%.2f", d->best() / best->best());
            std::printf(" | %7s %9s %6s %4s %9s %8s", "", dms, keeps, bt, bms, ratio);
        }
        std::printf("\n");
    }
}

int run(int argc, char ** argv) {
    const int def = default_threads();
    const std::vector<Subject> all_offline = offline_subjects(), all_streams = stream_subjects();
    Options o;
    o.offline = all_offline;
    o.streams = all_streams;
    for (int t : {1, 2, 4, def - 1}) {
        if (t >= 1 && t < def && std::find(o.fixed.begin(), o.fixed.end(), t) == o.fixed.end()) o.fixed.push_back(t);
    }
    bench_host::Options opt(argc, argv, k_usage, {"--quick"});
    // --quick first, so that options given beside it take precedence whatever their order.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            o.reps = 1;
            o.stream_reps = 1;
            o.fixed = def > 2 ? std::vector<int>{1, def - 1} : std::vector<int>{1};
            o.set.tokens = 10;
            o.held = {0, 4};
        }
    }
    while (opt.next()) {
        const std::string & v = opt.value();
        if (opt.is("--quick")) {
        } else if (opt.is("--arch")) {
            if (!parse_names(v, all_offline, o.offline)) opt.reject("--arch takes names of architectures, or none");
        } else if (opt.is("--streams")) {
            if (!parse_names(v, all_streams, o.streams)) opt.reject("--streams takes names of streams, or none");
        } else if (opt.is("--held")) {
            opt.counts(o.held, 0, bench_host::k_max_busy);
            if (repeats(o.held)) opt.reject("--held takes distinct counts");
        } else if (opt.is("--fixed")) {
            opt.counts(o.fixed, 1, bench_host::k_max_threads);
            if (repeats(o.fixed)) opt.reject("--fixed takes distinct thread counts");
        } else if (opt.is("--reps")) {
            opt.count(o.reps, 1, 100);
        } else if (opt.is("--stream-reps")) {
            opt.count(o.stream_reps, 1, 100);
        } else if (opt.is("--tokens")) {
            opt.count(o.set.tokens, 1, 1000);
        } else if (opt.is("--seconds")) {
            opt.count(o.set.seconds, 1, 120);
        } else if (opt.is("--timeout")) {
            opt.count(o.timeout, 1, 86400);
        } else if (opt.is("--type")) {
            if (v == "f16") o.set.type = GGML_TYPE_F16;
            else if (v == "f32") o.set.type = GGML_TYPE_F32;
            else opt.reject("--type takes f16 or f32, not \"" + v + "\"");
        } else if (opt.is("--pin")) {
            opt.flag(o.pin);
        } else if (opt.is("--warm")) {
            opt.flag(o.set.warm);
        } else if (opt.is("--log")) {
            opt.flag(o.set.log);
        } else if (opt.is("--dir")) {
            std::error_code ec;
            if (v.empty() || !std::filesystem::is_directory(v, ec)) opt.reject("--dir takes an existing folder");
            else o.dir = v;
        } else {
            opt.unknown();
        }
    }
    if (o.offline.empty() && o.streams.empty()) opt.reject("nothing to run (--arch none and --streams none)");
    if (opt.stop()) return opt.status();

    // The model files, one at a time, in a folder of this run's own that goes on every way out
    // (SIGQUIT too: the bench is often stopped from its terminal).
    bench_host::guard_sigquit();
    const std::filesystem::path dir = bench_host::make_scratch_dir("vocrit_bench_busy", o.dir);
    if (dir.empty()) return bench_host::k_exit_failed;
    setenv("VOCRIT_NO_REPETITION_GUARD", "1", 1);  // steered decoders repeat one token

    std::printf("%d s of audio, default threads %d, %s weights, best of %d (streams %d), %s; spinners %s\n",
                o.set.seconds, def, o.set.type == GGML_TYPE_F16 ? "F16" : "F32", o.reps, o.stream_reps,
                o.set.warm ? "each after a warm-up request" : "no warm-up", o.pin ? "pinned to CPUs 0 .. N-1" : "unpinned");
    std::printf("%-20s %-7s %4s %6s %10s %10s %7s %6s %6s %6s\n", "subject", "kind", "held", "thr", "best ms",
                "worst ms", "RTF", "status", "polls", "tokens");
    std::fflush(stdout);
    const auto started = std::chrono::steady_clock::now();
    int failed = 0;
    std::vector<std::pair<const Subject *, std::vector<Cell>>> results;
    std::vector<const Subject *> order;
    for (const Subject & s : o.offline) order.push_back(&s);
    for (const Subject & s : o.streams) order.push_back(&s);
    for (const Subject * s : order) {
        const std::string path = (dir / (s->name + (s->stream ? "-stream" : "") + ".gguf")).string();
        if (!bench_host::track_file(path)) {
            ++failed;
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        try {
            s->write(path, o.set.type);
        } catch (const std::exception & e) {
            std::fprintf(stderr, "%s: cannot write the model: %s\n", s->name.c_str(), e.what());
            bench_host::remove_tracked(path);
            ++failed;
            continue;
        }
        std::error_code fec;
        std::fprintf(stderr, "%s: written in %.1f s (%.0f MB)\n", path.c_str(), ms_since(t0) / 1000,
                     static_cast<double>(std::filesystem::file_size(path, fec)) / 1e6);
        results.push_back({s, {}});
        const auto t1 = std::chrono::steady_clock::now();
        failed += run_subject(*s, path, o, def, results.back().second);
        bench_host::remove_tracked(path);
        std::fprintf(stderr, "%s %s: timed in %.0f s\n", s->name.c_str(), s->stream ? "stream" : "offline",
                     ms_since(t1) / 1000);
    }
    print_summary(results, o);
    std::fprintf(stderr, "bench_busy: %.0f s in all\n", ms_since(started) / 1000);
    return bench_host::exit_status(failed);
}

}  // namespace

int main(int argc, char ** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception & e) {
        std::fprintf(stderr, "bench_busy: %s\n", e.what());
        return bench_host::k_exit_failed;  // what is tracked goes at exit
    }
}
