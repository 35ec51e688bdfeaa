// Runs a worker as a real child process: bytes to its stdin, lines from its protocol
// stdout, its exit code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vocrit::testing {

class WorkerProcess {
public:
    // The worker's standard error goes to `stderr_path`, or nowhere when it is empty. The
    // standard descriptors listed in `closed` (0, 1, 2) are closed when the worker starts:
    // with 0 closed `send` reaches nothing, with 1 closed no line comes.
    WorkerProcess(const std::string & binary, const std::vector<std::string> & args,
                  const std::string & stderr_path = "", const std::vector<int> & closed = {});
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess & operator=(const WorkerProcess &) = delete;

    // Writes all bytes to the worker's stdin; false when the worker stopped reading.
    bool send(const std::string & bytes);
    void close_stdin();
    // Closes our end of the worker's protocol output (the host going away).
    void close_stdout();
    // The next protocol line (without its newline); "" at the end of output or after
    // `timeout_ms`.
    std::string read_line(int timeout_ms = 20000);
    // Every remaining protocol line until the end of output.
    std::vector<std::string> read_all(int timeout_ms = 20000);
    // Waits for the exit (killing the worker after `timeout_ms`); the exit code, or
    // 128 + signal.
    int wait(int timeout_ms = 20000);

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    int exit_code_ = -1;
};

// One request frame: the 20-byte header and the samples.
std::string frame(uint64_t id, int32_t rate, const std::vector<float> & samples);
std::string frame_header(uint64_t id, int32_t rate, uint32_t count, const char * magic = "VXP1");

// Runs the worker to completion on `input` and returns its lines and exit code. Standard
// input is closed once `answers` lines have followed the first one: the end of input
// discards a frame that still waits, so a host waits for its answers before closing.
struct WorkerOutcome {
    std::vector<std::string> lines;
    int exit_code = -1;
};
WorkerOutcome run_worker(const std::string & binary, const std::vector<std::string> & args, const std::string & input,
                         size_t answers = 0);

}  // namespace vocrit::testing
