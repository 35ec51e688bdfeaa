// The worker's protocol pieces: JSON text helpers, the protocol channel, the inbox
// between the stdin reader and the main loop, the frame reader and the result line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vocrit.h"

namespace vocrit_worker {

// Exit codes.
constexpr int k_exit_ok = 0;
constexpr int k_exit_usage = 64;
constexpr int k_exit_bad_input = 65;
constexpr int k_exit_bad_model_path = 66;
constexpr int k_exit_internal = 70;
constexpr int k_exit_descriptor = 74;

// Largest engine text passed on (1 MiB) and largest result line (4 MiB).
constexpr size_t k_max_engine_text = 1048576;
constexpr size_t k_max_result_bytes = 4194304;
constexpr int k_max_words = 20000;

// Validates `text` as strict UTF-8 ("sdk_invalid_utf8" otherwise) and returns it quoted
// and escaped for JSON.
std::string jsonQuoted(const std::string & text);

// Copies an engine text; null gives ""; more than 1 MiB throws "sdk_text_too_large".
std::string boundedString(const char * text);

// Writes `line` and a newline to `fd`, whole; throws "protocol_output_failed".
void emit(int fd, const std::string & line);

struct Frame {
    uint64_t request_id = 0;
    int32_t sample_rate = 0;
    std::vector<float> samples;
};

struct Inbox {
    std::atomic<bool> closed{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Frame> pending;
    int exit_code = 0;
    std::string reason;

    // The first close wins; a waiting frame is discarded.
    void close(int code, const std::string & why);
};

// Reads exactly n bytes from `fd`: 0 done, 1 clean end of input (nothing read yet),
// 2 inbox closed. Polls with a 100 ms timeout so a close is noticed quickly.
int readExact(Inbox & inbox, int fd, void * buffer, size_t n);

// The stdin reader thread's body: frames from `fd` into the inbox until a close.
void readerLoop(Inbox & inbox, int fd);

// The JSON result line for one finished request.
std::string resultJSON(const Frame & frame, vocrit_session * session, double recognition_ms);

// Which of the standard descriptors (0, 1, 2) the process was started without.
struct StandardDescriptors {
    bool closed[3] = {false, false, false};
};

// Puts /dev/null in the place of each standard descriptor the process was started without,
// so that no descriptor opened later (the protocol channel, a pipe or file of the engine's)
// takes its number; notes which were closed. False when a place could not be filled.
bool reserveStandardDescriptors(StandardDescriptors & started_without);

// The whole worker (start-up, main loop, shut-down); returns the exit code.
int workerMain(int argc, char ** argv);

}  // namespace vocrit_worker
