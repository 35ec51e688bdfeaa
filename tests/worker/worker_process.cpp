/*
 * Starts a program with pipes on its standard input and output, feeds it bytes and cuts its output
 * into lines. Output arrives in chunks in one buffer kept between reads, so a chunk with several
 * lines serves several calls. A descriptor of -1 marks a closed end and a negative exit code a
 * child not yet reaped, so closing and waiting can be repeated. run_worker puts the pieces
 * together for one whole exchange.
 */
#include "worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vocrit::testing {

WorkerProcess::WorkerProcess(const std::string & binary, const std::vector<std::string> & args,
                             const std::string & stderr_path, const std::vector<int> & closed) {
    ::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec drops the child's copies of the original ends at execv; the dup2 copies don't
    // carry the flag. A leftover write end of its own input would keep the child from seeing end
    // of input.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_store;
    argv_store.push_back(binary);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto & a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const int err = stderr_path.empty() ? ::open("/dev/null", O_WRONLY)
                                            : ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        // If open itself returned 2, the dup2 changed nothing and closing it would take standard
        // error away.
        if (err > STDERR_FILENO) ::close(err);
        for (const int fd : closed) ::close(fd);
        ::execv(binary.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent by fork.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent's copy of out[1] is closed by now: while it stayed open, read_line could not see
    // the end of the output.
    in_ = in[1];
    out_ = out[0];
}

WorkerProcess::~WorkerProcess() {
    close_stdin();
    close_stdout();
    // Once wait has stored a code the child is reaped, and its pid must not be signalled again.
    if (exit_code_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

bool WorkerProcess::send(const std::string & bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(in_, bytes.data() + done, bytes.size() - done);
        // With SIGPIPE ignored, writing to a pipe nobody reads fails here instead of killing the
        // test process.
        if (w <= 0) {
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

void WorkerProcess::close_stdin() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

void WorkerProcess::close_stdout() {
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

std::string WorkerProcess::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) {
            return "";
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return "";
        }
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            // A timeout or an interrupted poll goes back to the top, where the fixed deadline
            // decides whether to go on.
            continue;
        }
        char chunk[65536];
        const ssize_t r = ::read(out_, chunk, sizeof chunk);
        if (r <= 0) {
            close_stdout();
            // An unterminated tail is handed out as the last line; the emptied buffer makes the
            // next call return "".
            std::string rest;
            rest.swap(buffer_);
            return rest;
        }
        buffer_.append(chunk, static_cast<size_t>(r));
    }
}

std::vector<std::string> WorkerProcess::read_all(int timeout_ms) {
    std::vector<std::string> lines;
    for (;;) {
        std::string line = read_line(timeout_ms);
        // A blank line or a timeout also ends the loop, and the timeout starts anew for each line.
        if (line.empty()) {
            return lines;
        }
        lines.push_back(std::move(line));
    }
}

int WorkerProcess::wait(int timeout_ms) {
    if (exit_code_ >= 0) {
        return exit_code_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child killed at the deadline gives 128 + 9 = 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
}

namespace {
void put(std::string & out, uint64_t v, int bytes) {
    // Lowest byte first on any host: 16000 (0x3E80) in 4 bytes becomes 80 3E 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string frame_header(uint64_t id, int32_t rate, uint32_t count, const char * magic) {
    std::string out(magic, 4);
    put(out, id, 8);
    put(out, static_cast<uint32_t>(rate), 4);
    put(out, count, 4);
    return out;
}

std::string frame(uint64_t id, int32_t rate, const std::vector<float> & samples) {
    std::string out = frame_header(id, rate, static_cast<uint32_t>(samples.size()));
    out.append(reinterpret_cast<const char *>(samples.data()), samples.size() * sizeof(float));
    return out;
}

WorkerOutcome run_worker(const std::string & binary, const std::vector<std::string> & args, const std::string & input,
                         size_t answers) {
    WorkerProcess p(binary, args);
    WorkerOutcome o;
    // Writing on its own thread lets the answers be read meanwhile; otherwise both sides could
    // block on full pipes.
    std::thread writer([&] { p.send(input); });
    for (size_t i = 0; i < answers + 1; ++i) {
        std::string line = p.read_line();
        if (line.empty()) {
            break;
        }
        o.lines.push_back(std::move(line));
    }
    // The join must precede close_stdin, which changes the descriptor that send is using.
    writer.join();
    p.close_stdin();
    for (auto & line : p.read_all()) {
        o.lines.push_back(std::move(line));
    }
    o.exit_code = p.wait();
    return o;
}

}  // namespace vocrit::testing
