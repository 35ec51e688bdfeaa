#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "protocol.h"

namespace vocrit_worker {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the engine session; closing it also frees the model it was opened with.
class Session {
public:
    ~Session() { reset(); }
    void reset() {
        if (handle != nullptr) {
            vocrit_close(handle);
            handle = nullptr;
        }
    }
    vocrit_session * handle = nullptr;
};

// A path as it can go into a log line: quoted, with control characters, quotes and
// backslashes escaped, so that no path can end the line or forge another.
std::string printablePath(const char * path) {
    std::string out = "\"";
    for (const char * p = path; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Why the model path cannot be used, or null when it can: an absolute path to a non-empty
// regular file this process may read.
const char * model_path_fault(const char * path) {
    if (path[0] == '\0') {
        return "the path is empty";
    }
    if (path[0] != '/') {
        return "not an absolute path";
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? "no such file" : std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return "a directory, not a file";
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (st.st_size < 1) {
        return "the file is empty";
    }
    if (::access(path, R_OK) != 0) {
        return errno == EACCES ? "not readable (permission denied)" : std::strerror(errno);
    }
    return nullptr;
}

void serve(Inbox & inbox, int protocol_fd, vocrit_session * session, const vocrit_run_params & run_params) {
    for (;;) {
        Frame frame;
        {
            std::unique_lock<std::mutex> lock(inbox.mutex);
            inbox.cv.wait(lock, [&] { return inbox.closed.load() || inbox.pending.has_value(); });
            if (inbox.closed.load()) {
                return;
            }
            frame = std::move(*inbox.pending);
            inbox.pending.reset();
        }
        try {
            const std::string id = std::to_string(frame.request_id);
            // A failed request closes the inbox before its line goes out: once the host has
            // read the line it may end the input, and that end must not win the close.
            if (frame.sample_rate != 16000) {
                inbox.close(k_exit_bad_input, "unsupported_sample_rate");
                emit(protocol_fd, "{\"type\":\"error\",\"request_id\":" + jsonQuoted(id) +
                                      ",\"code\":\"unsupported_sample_rate\"}");
                return;
            }
            const auto t0 = Clock::now();
            const vocrit_status st = vocrit_run(session, frame.samples.data(),
                                                static_cast<int>(frame.samples.size()), &run_params);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (inbox.closed.load()) {
                return;
            }
            if (st != VOCRIT_OK) {
                inbox.close(k_exit_internal, "recognition_failed");
                emit(protocol_fd, "{\"type\":\"error\",\"request_id\":" + jsonQuoted(id) +
                                      ",\"code\":\"recognition_failed\",\"sdk_status\":" + std::to_string(st) +
                                      ",\"message\":" + jsonQuoted(boundedString(vocrit_status_string(st))) + "}");
                return;
            }
            const std::string line = resultJSON(frame, session, ms);
            if (!inbox.closed.load()) {
                emit(protocol_fd, line);
            }
        } catch (const std::exception & e) {
            inbox.close(k_exit_internal, e.what());
            return;
        } catch (...) {
            inbox.close(k_exit_internal, "worker_failed");
            return;
        }
    }
}

}  // namespace

int workerMain(int argc, char ** argv) {
    // First, before anything opens a descriptor: one started closed is held by a stand-in,
    // or the next descriptor opened would take its number (the protocol channel at 0, which
    // the reader would then poll for ever, or at 2, where the engine's log goes).
    StandardDescriptors started_without;
    if (!reserveStandardDescriptors(started_without)) {
        return k_exit_descriptor;
    }
    // No standard output: the protocol has nowhere to go.
    if (started_without.closed[STDOUT_FILENO]) {
        std::fprintf(stderr, "vocrit-worker: started with standard output closed; no answer can be written\n");
        return k_exit_descriptor;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A failed check inside ggml ends in abort(), but first, unless this is set, ggml forks a
    // debugger to attach to the process for a backtrace, which can hang for minutes: a host
    // must see a crashed worker end at once. Any value turns it off, so a caller's stays.
    ::setenv("GGML_NO_BACKTRACE", "1", 0);

    // The protocol gets its own descriptor, close-on-exec and above the standard three; the
    // process's stdout goes to stderr so that anything a library prints never reaches the
    // protocol.
    const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (protocol_fd < 0) {
        return k_exit_descriptor;
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        return k_exit_descriptor;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    Session session;
    try {
        if (argc != 5 || std::strcmp(argv[1], "--model") != 0 || std::strcmp(argv[3], "--gpu") != 0 ||
            (std::strcmp(argv[4], "0") != 0 && std::strcmp(argv[4], "-1") != 0)) {
            emit(protocol_fd,
                 "{\"type\":\"error\",\"code\":\"usage\",\"message\":\"Expected --model /absolute/model.gguf --gpu 0|-1\"}");
            return k_exit_usage;
        }
        const char * path = argv[2];
        if (const char * fault = model_path_fault(path)) {
            // The protocol line stays as it is; the reason is for whoever reads the log.
            std::fprintf(stderr, "vocrit-worker: invalid model path %s: %s\n", printablePath(path).c_str(), fault);
            emit(protocol_fd, "{\"type\":\"error\",\"code\":\"invalid_model_path\"}");
            return k_exit_bad_model_path;
        }
        const bool gpu = std::strcmp(argv[4], "0") == 0;

        vocrit_model_load_params load_params;
        vocrit_model_load_params_init(&load_params);
        load_params.backend = gpu ? VOCRIT_BACKEND_METAL : VOCRIT_BACKEND_CPU;
        const auto t0 = Clock::now();
        vocrit_status st = vocrit_open(path, &load_params, nullptr, &session.handle);
        if (gpu && st == VOCRIT_ERR_BACKEND) {
            load_params.backend = VOCRIT_BACKEND_CPU;
            st = vocrit_open(path, &load_params, nullptr, &session.handle);
        }
        if (st != VOCRIT_OK || session.handle == nullptr) {
            emit(protocol_fd, "{\"type\":\"error\",\"code\":\"model_load_failed\",\"sdk_status\":" + std::to_string(st) +
                                  ",\"message\":" + jsonQuoted(boundedString(vocrit_status_string(st))) + "}");
            return k_exit_internal;
        }

        vocrit_run_params run_params;
        vocrit_run_params_init(&run_params);
        {
            const std::vector<float> silence(16000, 0.0f);
            (void)vocrit_run(session.handle, silence.data(), static_cast<int>(silence.size()), &run_params);
        }
        const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        emit(protocol_fd, std::string("{\"type\":\"ready\",\"protocol\":\"VXP1\",\"mode\":\"offline_retained\",") +
                              "\"sample_format\":\"mono_f32le\",\"max_seconds\":30,\"backend_requested\":" +
                              jsonQuoted(gpu ? "metal" : "cpu") + ",\"backend_verified\":false,\"sdk_version\":" +
                              jsonQuoted("vocrit " + boundedString(vocrit_version())) +
                              ",\"load_ms\":" + std::to_string(load_ms) + "}");

        Inbox inbox;
        std::thread reader;
        if (started_without.closed[STDIN_FILENO]) {
            // What the reader would meet at its first poll of a descriptor that is not there.
            inbox.close(k_exit_bad_input, "stdin_read_failed");
        } else {
            reader = std::thread(readerLoop, std::ref(inbox), STDIN_FILENO);
        }
        serve(inbox, protocol_fd, session.handle, run_params);
        if (reader.joinable()) {
            reader.join();
        }

        int code;
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(inbox.mutex);
            code = inbox.exit_code;
            reason = inbox.reason;
        }
        if (code != 0) {
            emit(protocol_fd, "{\"type\":\"error\",\"code\":" + jsonQuoted(reason) + "}");
        } else {
            emit(protocol_fd, "{\"type\":\"closed\",\"reason\":\"stdin_eof\"}");
        }
        session.reset();
        ::close(protocol_fd);
        return code;
    } catch (const std::exception & e) {
        try {
            emit(protocol_fd, "{\"type\":\"error\",\"code\":" + jsonQuoted(e.what()) + "}");
        } catch (...) {
        }
    } catch (...) {
        try {
            emit(protocol_fd, "{\"type\":\"error\",\"code\":\"worker_failed\"}");
        } catch (...) {
        }
    }
    session.reset();
    return k_exit_internal;
}

}  // namespace vocrit_worker
