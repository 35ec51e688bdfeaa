// vocrit-send: starts a vocrit-worker, sends audio files to it as request frames and
// prints every JSON line the worker writes.
//
//   vocrit-send WORKER MODEL [--gpu 0|-1] FILE...
//
// FILE is a mono WAV file (16-bit PCM or 32-bit float), or raw little-endian f32 samples at
// 16 kHz in a file named *.f32 (with a note, since nothing in it can be checked). MODEL may
// be relative: the worker is given it absolute. Without --gpu the worker loads the model on
// the CPU. Audio longer than 30 s is cut into equal pieces of at most 30 s, each one request
// (pieces of 30 s and a short rest would leave a tail too short for a model) whose word times
// count from the piece's own start. Standard error names the request ids each file sent took
// and, for a cut one, where each piece starts in the file. A file that cannot be sent, or
// that the worker would refuse and stop at (unreadable, not WAV and not *.f32, not mono,
// another sample format, a rate other than 16 kHz, under 10 ms, samples that are not finite
// numbers), is skipped with a note and the next one is sent; the exit code is then 1 unless
// something worse happened. A frame goes out only after the answer to the one before it: the
// worker keeps at most one frame waiting.
//
// Exit codes: the worker's own when it fails (64, 65, 66, 70, 74; 127 when it cannot be
// started), 128 + the signal's number when the worker is killed by a signal, 74 when the
// answers cannot be written to standard output (then nothing more is sent; nothing at all
// when it was closed from the start), 64 for a bad command line, 1 when a file was skipped,
// else 0.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_file.h"
#include "protocol.h"

using vocrit_send::Audio;

namespace {

constexpr int k_worker_rate = 16000;
// One 10 ms hop at 16 kHz: a parakeet model refuses anything shorter, other models need more,
// and the worker stops at a refused request.
constexpr size_t k_min_samples = 160;
constexpr size_t k_max_piece = static_cast<size_t>(k_worker_rate) * 30;
constexpr int k_exit_skipped = 1;
constexpr int k_exit_usage = 64;
constexpr int k_exit_output = 74;
constexpr int k_exit_signal_base = 128;

int usage(const std::string & why) {
    if (!why.empty()) {
        std::fprintf(stderr, "vocrit-send: %s\n", why.c_str());
    }
    std::fprintf(stderr,
                 "usage: vocrit-send WORKER MODEL [--gpu 0|-1] FILE...\n"
                 "  --gpu 0 has the worker load the model on the Metal GPU (falling back to the CPU),\n"
                 "  --gpu -1 on the CPU; without --gpu, the CPU. The option comes before the files.\n"
                 "  FILE: a mono 16 kHz WAV file (16-bit PCM or 32-bit float), or raw little-endian\n"
                 "  f32 samples at 16 kHz in a file named *.f32.\n");
    return k_exit_usage;
}

const char * signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGSYS: return "SIGSYS";
        default: return nullptr;
    }
}

void put_u32(std::vector<unsigned char> & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Writes all of `data` to `fd`; 0, or the errno of the write that failed.
int write_all(int fd, const void * data, size_t n) {
    const auto * p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return w < 0 ? errno : EIO;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Our standard output carries the worker's lines. The first line that cannot be written (a
// full disk, a reader that went away) is reported once; nothing is written after it.
class Answers {
public:
    bool put(const std::string & line) {
        if (failed_) {
            return false;
        }
        const std::string whole = line + "\n";
        const int err = write_all(STDOUT_FILENO, whole.data(), whole.size());
        if (err != 0) {
            failed_ = true;
            std::fprintf(stderr, "vocrit-send: cannot write the worker's answers to standard output: %s%s\n",
                         std::strerror(err), err == EPIPE ? " (its reader went away)" : "");
        }
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

// Reads one line from the worker's protocol output; false at its end.
bool read_line(FILE * in, std::string & line) {
    line.clear();
    int c;
    while ((c = std::fgetc(in)) != EOF) {
        if (c == '\n') {
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}

// Why the worker would refuse `audio` and stop, or "" when it takes it.
std::string refusal(const std::string & path, const Audio & audio) {
    const size_t n = audio.samples.size();
    if (n == 0) {
        return path + ": no samples";
    }
    if (audio.sample_rate != k_worker_rate) {
        return path + " is " + std::to_string(audio.sample_rate) + " Hz; the worker answers " +
               std::to_string(k_worker_rate) + " Hz audio only (convert it first, for example with: sox " + path +
               " -r " + std::to_string(k_worker_rate) + " out.wav)";
    }
    if (n < k_min_samples) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.1f", 1000.0 * static_cast<double>(n) / k_worker_rate);
        return path + ": " + std::to_string(n) + (n == 1 ? " sample (" : " samples (") + ms +
               " ms), under the 10 ms (" + std::to_string(k_min_samples) +
               " samples) of the shortest request a model takes: a parakeet model refuses audio shorter than "
               "one 10 ms hop, and the worker stops at a refused request";
    }
    for (size_t i = 0; i < n; ++i) {
        const float s = audio.samples[i];
        if (!std::isfinite(s)) {
            char at[32];
            std::snprintf(at, sizeof at, "%.3f", static_cast<double>(i) / k_worker_rate);
            return path + ": sample " + std::to_string(i) + " (at " + at + " s) is " +
                   (std::isnan(s) ? "NaN" : "infinite") + "; the worker takes finite samples only";
        }
    }
    return "";
}

// The requests from `first_id` on that a file of `total` samples takes as `pieces` pieces
// and, for more than one, where each starts in the file: an answer's word times count from
// its own piece's start, so without these a cut file's times cannot be placed in it.
std::string requests_taken(uint64_t first_id, size_t total, size_t pieces) {
    if (pieces == 1) {
        return "request " + std::to_string(first_id);
    }
    std::string starts;
    for (size_t piece = 0; piece < pieces; ++piece) {
        const uint64_t start = static_cast<uint64_t>(total) * piece / pieces;
        // Whole milliseconds, as the word times are.
        const uint64_t ms = (start * 1000 + k_worker_rate / 2) / k_worker_rate;
        starts += (piece == 0 ? "" : piece + 1 == pieces ? " and " : ", ") + std::to_string(ms);
    }
    return "requests " + std::to_string(first_id) + " to " + std::to_string(first_id + pieces - 1) +
           ", starting in the file at " + starts + " ms; each piece's word times count from its own start";
}

}  // namespace

int main(int argc, char ** argv) {
    // Started without a standard descriptor, our pipes would take its number, and the worker
    // would be given the wrong end (or none) as its input or output.
    vocrit_worker::StandardDescriptors started_without;
    if (!vocrit_worker::reserveStandardDescriptors(started_without)) {
        return k_exit_output;
    }
    // A closed standard output now holds the stand-in, /dev/null, which would swallow every
    // answer without a failed write: no worker is started.
    if (started_without.closed[STDOUT_FILENO]) {
        std::fprintf(stderr,
                     "vocrit-send: cannot write the worker's answers to standard output: it was closed when "
                     "vocrit-send started; nothing was sent\n");
        return k_exit_output;
    }
    if (argc < 4) {
        return usage(argc < 3 ? "a worker, a model and at least one file are needed" : "no file to send");
    }
    std::string gpu = "-1";
    int first_file = 3;
    if (std::strcmp(argv[3], "--gpu") == 0) {
        if (argc < 5) {
            return usage("--gpu needs a value: 0 (Metal GPU) or -1 (CPU)");
        }
        gpu = argv[4];
        if (gpu != "0" && gpu != "-1") {
            return usage("--gpu takes 0 (Metal GPU) or -1 (CPU), not '" + gpu + "'");
        }
        first_file = 5;
    }
    if (first_file >= argc) {
        return usage("no file to send");
    }
    for (int i = first_file; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gpu") == 0) {
            return usage("--gpu comes before the files (a file named --gpu can be given as ./--gpu)");
        }
    }
    // The worker takes an absolute model path only.
    std::string model = argv[2];
    if (!model.empty() && model[0] != '/') {
        if (char * cwd = ::getcwd(nullptr, 0)) {
            model = std::string(cwd) + "/" + model;
            std::free(cwd);
        }
    }
    int to_worker[2], from_worker[2];
    if (::pipe(to_worker) != 0 || ::pipe(from_worker) != 0) {
        std::perror("vocrit-send: pipe");
        return 70;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("vocrit-send: fork");
        return 70;
    }
    if (pid == 0) {
        ::dup2(to_worker[0], STDIN_FILENO);
        ::dup2(from_worker[1], STDOUT_FILENO);
        for (int fd : {to_worker[0], to_worker[1], from_worker[0], from_worker[1]}) ::close(fd);
        ::execl(argv[1], argv[1], "--model", model.c_str(), "--gpu", gpu.c_str(), static_cast<char *>(nullptr));
        std::fprintf(stderr, "vocrit-send: cannot start the worker %s: %s\n", argv[1], std::strerror(errno));
        _exit(127);
    }
    ::close(to_worker[0]);
    ::close(from_worker[1]);
    // A worker or a reader of our output that went away shows as a failed write, which is
    // reported, rather than as a signal that would end us without a word.
    ::signal(SIGPIPE, SIG_IGN);
    FILE * from = ::fdopen(from_worker[0], "r");
    Answers answers;

    // Every line goes to our stdout; a request is done at its "result" or "error" line.
    std::string line;
    bool alive = read_line(from, line);
    if (alive) {
        answers.put(line);
        alive = line.find("\"type\":\"ready\"") != std::string::npos;
        if (line.find("\"code\":\"invalid_model_path\"") != std::string::npos) {
            std::fprintf(stderr,
                         "vocrit-send: the worker refused the model path %s: it takes a readable regular file of at "
                         "least one byte\n",
                         model.c_str());
        }
    }
    auto stop_reason = [&] {
        return answers.failed() ? "standard output cannot be written" : "the worker stopped";
    };
    int rc = 0;
    uint64_t id = 0;
    int i = first_file;
    for (; alive && !answers.failed() && i < argc; ++i) {
        const std::string path = argv[i];
        Audio audio;
        try {
            audio = vocrit_send::read_audio(path);
        } catch (const vocrit_send::NotAudio & e) {
            std::fprintf(stderr, "vocrit-send: %s; skipped\n", e.what());
            rc = k_exit_skipped;
            continue;
        }
        const std::string why = refusal(path, audio);
        if (!why.empty()) {
            std::fprintf(stderr, "vocrit-send: %s; skipped\n", why.c_str());
            rc = k_exit_skipped;
            continue;
        }
        const size_t total = audio.samples.size();
        if (audio.raw) {
            std::fprintf(stderr, "vocrit-send: %s: read as raw mono f32 samples at %d Hz (%zu samples, %.1f s)\n",
                         path.c_str(), k_worker_rate, total, static_cast<double>(total) / k_worker_rate);
        }
        if (audio.cut) {
            const std::string claim =
                audio.claimed_bytes == 0xFFFFFFFFu
                    ? "its data chunk's size is unset (0xFFFFFFFF, as a streaming writer leaves it)"
                    : "its data chunk claims " + std::to_string(audio.claimed_bytes) + " bytes, the file holds " +
                          std::to_string(audio.present_bytes) + " (a cut recording?)";
            std::fprintf(stderr, "vocrit-send: %s: %s: the %zu samples up to the end of the file (%.2f s) are sent\n",
                         path.c_str(), claim.c_str(), total, static_cast<double>(total) / k_worker_rate);
        }
        // Equal pieces of at most 30 s: piece i is samples [total * i / pieces, total * (i + 1) / pieces).
        const size_t pieces = (total + k_max_piece - 1) / k_max_piece;
        if (pieces > 1) {
            const size_t shortest = total / pieces;
            const size_t longest = (total + pieces - 1) / pieces;
            const std::string sizes = shortest == longest ? std::to_string(shortest)
                                                          : std::to_string(shortest) + " to " + std::to_string(longest);
            std::fprintf(stderr,
                         "vocrit-send: %s lasts %.1f s (%zu samples), more than the 30 s (%zu samples) one "
                         "request may carry: it is cut into %zu equal pieces of %.1f s (%s samples), each "
                         "recognised on its own\n",
                         path.c_str(), static_cast<double>(total) / k_worker_rate, total, k_max_piece, pieces,
                         static_cast<double>(total) / pieces / k_worker_rate, sizes.c_str());
        }
        std::fprintf(stderr, "vocrit-send: %s: %s\n", path.c_str(), requests_taken(id + 1, total, pieces).c_str());
        for (size_t piece = 0; alive && !answers.failed() && piece < pieces; ++piece) {
            const size_t start = total * piece / pieces;
            const size_t n = total * (piece + 1) / pieces - start;
            std::vector<unsigned char> header = {'V', 'X', 'P', '1'};
            ++id;
            put_u32(header, static_cast<uint32_t>(id));
            put_u32(header, static_cast<uint32_t>(id >> 32));
            put_u32(header, static_cast<uint32_t>(k_worker_rate));
            put_u32(header, static_cast<uint32_t>(n));
            // A worker that stopped reading has ended or is ending: its lines say why.
            if (write_all(to_worker[1], header.data(), header.size()) == 0) {
                write_all(to_worker[1], audio.samples.data() + start, n * sizeof(float));
            }
            alive = read_line(from, line);
            if (alive) {
                answers.put(line);
                alive = line.find("\"type\":\"result\"") != std::string::npos;
            }
            if ((!alive || answers.failed()) && start + n < total) {
                std::fprintf(stderr, "vocrit-send: %s; the rest of %s after %.1f s was not sent\n", stop_reason(),
                             path.c_str(), static_cast<double>(start + n) / k_worker_rate);
            }
        }
    }
    if (i < argc) {
        std::string rest;
        for (; i < argc; ++i) {
            rest += std::string(" ") + argv[i];
        }
        std::fprintf(stderr, "vocrit-send: %s; not sent:%s\n", stop_reason(), rest.c_str());
    }
    // The end of its input ends the worker; its last lines still go out (while they can).
    ::close(to_worker[1]);
    while (read_line(from, line)) {
        answers.put(line);
    }
    std::fclose(from);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int worker_rc;
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char * name = signal_name(sig);
        std::fprintf(stderr, "vocrit-send: worker killed by signal %d (%s)\n", sig,
                     name != nullptr ? name : strsignal(sig));
        worker_rc = k_exit_signal_base + sig;
    } else {
        worker_rc = WEXITSTATUS(status);
        std::fprintf(stderr, "vocrit-send: worker exited with %d\n", worker_rc);
    }
    // The worker's own failure says more than lost answers, and those more than a skipped file.
    if (worker_rc != 0) {
        return worker_rc;
    }
    return answers.failed() ? k_exit_output : rc;
}
