/*
 * Turns the bytes arriving on a descriptor into checked frames and hands them over through the
 * inbox. The loop reads a 20-byte header, checks it, reads the samples it announces, checks those,
 * then stores the frame under the mutex and signals `cv`. Bad input and failed reads travel as
 * exceptions to the loop's own handlers, which turn them into a close with an exit code and a
 * reason. A close made elsewhere ends the loop too, because reads look at `closed` before each
 * poll.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "protocol.h"

namespace vocrit_worker {

namespace {

constexpr size_t k_header_bytes = 20;
constexpr int k_poll_ms = 100;

uint32_t le_u32(const unsigned char * p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le_u64(const unsigned char * p) {
    return static_cast<uint64_t>(le_u32(p)) | static_cast<uint64_t>(le_u32(p + 4)) << 32;
}

}  // namespace

void Inbox::close(int code, const std::string & why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed.load()) {
            exit_code = code;
            reason = why;
            pending.reset();
            // Set last, so a thread that loads true here also sees the exit code and reason
            // written above.
            closed.store(true);
        }
    }
    cv.notify_all();
}

int readExact(Inbox & inbox, int fd, void * buffer, size_t n) {
    auto * out = static_cast<unsigned char *>(buffer);
    size_t got = 0;
    while (got < n) {
        if (inbox.closed.load()) {
            return 2;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int pr = ::poll(&pfd, 1, k_poll_ms);
        if (pr == 0) {
            continue;
        }
        if (pr < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("stdin_read_failed");
        }
        // A pipe whose writer has gone reports POLLHUP, often without POLLIN: the read
        // below then sees the end of input. Only error and invalid-descriptor fail.
        if (pfd.revents & (POLLERR | POLLNVAL)) {
            throw std::runtime_error("stdin_read_failed");
        }
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            // An end before the first byte is clean; an end after, say, 7 of the 20 header bytes
            // is a truncated frame.
            if (got == 0) {
                return 1;
            }
            throw std::runtime_error("truncated_frame");
        } else if (errno == EINTR || errno == EAGAIN) {
            continue;
        } else {
            throw std::runtime_error("stdin_read_failed");
        }
    }
    return 0;
}

void readerLoop(Inbox & inbox, int fd) {
    uint64_t last_id = 0;
    try {
        while (!inbox.closed.load()) {
            unsigned char header[k_header_bytes];
            const int hr = readExact(inbox, fd, header, sizeof header);
            if (hr == 1) {
                inbox.close(k_exit_ok, "stdin_eof");
                return;
            }
            if (hr == 2) {
                return;
            }
            if (std::memcmp(header, "VXP1", 4) != 0) {
                throw std::runtime_error("invalid_magic");
            }
            Frame frame;
            frame.request_id = le_u64(header + 4);
            frame.sample_rate = static_cast<int32_t>(le_u32(header + 12));
            const uint32_t count = le_u32(header + 16);
            // Ids may skip numbers but not repeat or go back, and 0 is refused.
            if (frame.request_id == 0 || frame.request_id <= last_id) {
                throw std::runtime_error("request_id_not_increasing");
            }
            // At 16000 Hz the count may be 1 to 480000. The check comes before the resize, so a
            // header cannot ask for more than 30 * 96000 = 2880000 samples.
            if (frame.sample_rate < 8000 || frame.sample_rate > 96000 || count == 0 ||
                static_cast<uint64_t>(count) > 30ull * static_cast<uint64_t>(frame.sample_rate)) {
                throw std::runtime_error("invalid_audio_bounds");
            }
            frame.samples.resize(count);
            const int sr = readExact(inbox, fd, frame.samples.data(), static_cast<size_t>(count) * sizeof(float));
            // The header has already arrived, so an end of input that readExact calls clean still
            // cuts this frame short.
            if (sr == 1) {
                throw std::runtime_error("truncated_audio");
            }
            if (sr == 2) {
                return;
            }
            for (const float s : frame.samples) {
                if (!std::isfinite(s)) {
                    throw std::runtime_error("nonfinite_audio");
                }
            }
            {
                std::unique_lock<std::mutex> lock(inbox.mutex);
                // Looked at again under the lock: close() empties `pending` under the same mutex,
                // so no frame can be stored after a close.
                if (inbox.closed.load()) {
                    return;
                }
                // There is one slot and no waiting for it: a frame that arrives before the last
                // one was taken ends the input.
                if (inbox.pending.has_value()) {
                    throw std::runtime_error("request_queue_full");
                }
                last_id = frame.request_id;
                inbox.pending = std::move(frame);
            }
            inbox.cv.notify_one();
        }
    } catch (const std::exception & e) {
        inbox.close(k_exit_bad_input, e.what());
    } catch (...) {
        inbox.close(k_exit_internal, "stdin_reader_failed");
    }
}

}  // namespace vocrit_worker
