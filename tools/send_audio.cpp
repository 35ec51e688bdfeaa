// vocrit-send: starts a vocrit-worker, sends audio files to it as request frames and
// prints every JSON line the worker writes.
//
//   vocrit-send WORKER MODEL [--gpu 0|-1] FILE...
//
// FILE is a mono WAV file (16-bit PCM or 32-bit float) or raw little-endian f32 samples at
// 16 kHz (any other extension). The worker answers 16 kHz audio only: a file at another rate
// is still sent, with a note on standard error, and the worker refuses it and stops. Audio
// longer than 30 s goes out as several requests of at most 30 s each. A file that cannot be
// sent (unreadable, not mono, another sample format, no samples) is skipped with a note and
// the next one is sent; the exit code is then 1 unless the worker itself failed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Audio {
    int sample_rate = 16000;
    std::vector<float> samples;
};

uint32_t u32(const unsigned char * p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t u16(const unsigned char * p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

Audio read_audio(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Audio audio;
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WAVE", 4) == 0) {
        int format = 0, channels = 0, bits = 0;
        size_t pos = 12;
        while (pos + 8 <= bytes.size()) {
            const uint32_t size = u32(&bytes[pos + 4]);
            const size_t body = pos + 8;
            if (size > bytes.size() - body) {
                throw std::runtime_error(path + ": truncated WAV chunk");
            }
            if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && size >= 16) {
                format = u16(&bytes[body]);
                channels = u16(&bytes[body + 2]);
                audio.sample_rate = static_cast<int>(u32(&bytes[body + 4]));
                bits = u16(&bytes[body + 14]);
            } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
                if (channels != 1) {
                    throw std::runtime_error(path + ": " + std::to_string(channels) +
                                             " channels; the worker takes mono audio only (mix it down first, "
                                             "for example with: sox " + path + " -c 1 out.wav)");
                }
                if (audio.sample_rate <= 0) {
                    throw std::runtime_error(path + ": the WAV header gives no sample rate");
                }
                if (format == 1 && bits == 16) {
                    for (size_t i = 0; i + 1 < size; i += 2) {
                        audio.samples.push_back(static_cast<int16_t>(u16(&bytes[body + i])) / 32768.0f);
                    }
                } else if (format == 3 && bits == 32) {
                    audio.samples.resize(size / 4);
                    std::memcpy(audio.samples.data(), &bytes[body], audio.samples.size() * 4);
                } else {
                    throw std::runtime_error(path + ": WAV format " + std::to_string(format) + " with " +
                                             std::to_string(bits) +
                                             "-bit samples; only 16-bit PCM or 32-bit float WAV files are read");
                }
                return audio;
            }
            pos = body + size + (size & 1);
        }
        throw std::runtime_error(path + ": no audio data");
    }
    audio.samples.resize(bytes.size() / 4);
    if (!audio.samples.empty()) std::memcpy(audio.samples.data(), bytes.data(), audio.samples.size() * 4);
    return audio;
}

void put_u32(std::vector<unsigned char> & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void write_all(int fd, const void * data, size_t n) {
    const auto * p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) {
            throw std::runtime_error("the worker stopped reading");
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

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

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s WORKER MODEL [--gpu 0|-1] FILE...\n", argv[0]);
        return 64;
    }
    std::string gpu = "-1";
    int first_file = 3;
    if (argc > 4 && std::strcmp(argv[3], "--gpu") == 0) {
        gpu = argv[4];
        first_file = 5;
    }
    int to_worker[2], from_worker[2];
    if (::pipe(to_worker) != 0 || ::pipe(from_worker) != 0) {
        std::perror("pipe");
        return 70;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_worker[0], STDIN_FILENO);
        ::dup2(from_worker[1], STDOUT_FILENO);
        for (int fd : {to_worker[0], to_worker[1], from_worker[0], from_worker[1]}) ::close(fd);
        ::execl(argv[1], argv[1], "--model", argv[2], "--gpu", gpu.c_str(), static_cast<char *>(nullptr));
        std::perror("exec");
        _exit(127);
    }
    ::close(to_worker[0]);
    ::close(from_worker[1]);
    ::signal(SIGPIPE, SIG_IGN);
    FILE * answers = ::fdopen(from_worker[0], "r");

    // Every line goes to our stdout; a request is done at its "result" or "error" line.
    std::string line;
    bool alive = read_line(answers, line);
    if (alive) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        alive = line.find("\"type\":\"ready\"") != std::string::npos;
    }
    int rc = 0;
    const int k_worker_rate = 16000;
    uint64_t id = 0;
    int i = first_file;
    try {
        for (; alive && i < argc; ++i) {
            const std::string path = argv[i];
            Audio audio;
            try {
                audio = read_audio(path);
            } catch (const std::runtime_error & e) {
                std::fprintf(stderr, "vocrit-send: %s; skipped\n", e.what());
                rc = 1;
                continue;
            }
            if (audio.samples.empty()) {
                std::fprintf(stderr, "vocrit-send: %s: no samples (a request carries 1 sample to 30 s); skipped\n",
                             path.c_str());
                rc = 1;
                continue;
            }
            if (audio.sample_rate != k_worker_rate) {
                const bool in_bounds = audio.sample_rate >= 8000 && audio.sample_rate <= 96000;
                std::fprintf(stderr,
                             "vocrit-send: %s is %d Hz; the worker answers %d Hz audio only, so it refuses this "
                             "request (%s) and stops. Convert the file first, for example with: "
                             "sox %s -r %d out.wav\n",
                             path.c_str(), audio.sample_rate, k_worker_rate,
                             in_bounds ? "unsupported_sample_rate" : "invalid_audio_bounds: 8000 to 96000 Hz",
                             path.c_str(), k_worker_rate);
            }
            const size_t max_frame = static_cast<size_t>(audio.sample_rate) * 30;
            const size_t n_frames = (audio.samples.size() + max_frame - 1) / max_frame;
            if (n_frames > 1) {
                std::fprintf(stderr,
                             "vocrit-send: %s lasts %.1f s, longer than the 30 s one request may carry: it goes "
                             "out as %zu requests (ids %llu to %llu) of at most 30 s, each recognised on its own\n",
                             path.c_str(), static_cast<double>(audio.samples.size()) / audio.sample_rate, n_frames,
                             static_cast<unsigned long long>(id + 1), static_cast<unsigned long long>(id + n_frames));
            }
            for (size_t start = 0; alive && start < audio.samples.size(); start += max_frame) {
                const size_t n = std::min(max_frame, audio.samples.size() - start);
                std::vector<unsigned char> header = {'V', 'X', 'P', '1'};
                ++id;
                put_u32(header, static_cast<uint32_t>(id));
                put_u32(header, static_cast<uint32_t>(id >> 32));
                put_u32(header, static_cast<uint32_t>(audio.sample_rate));
                put_u32(header, static_cast<uint32_t>(n));
                write_all(to_worker[1], header.data(), header.size());
                write_all(to_worker[1], audio.samples.data() + start, n * sizeof(float));
                alive = read_line(answers, line);
                if (alive) {
                    std::printf("%s\n", line.c_str());
                    std::fflush(stdout);
                    alive = line.find("\"type\":\"result\"") != std::string::npos;
                }
                if (!alive && start + n < audio.samples.size()) {
                    std::fprintf(stderr, "vocrit-send: the worker stopped; the rest of %s after %.1f s was not sent\n",
                                 path.c_str(), static_cast<double>(start + n) / audio.sample_rate);
                }
            }
        }
    } catch (const std::exception & e) {
        std::fprintf(stderr, "vocrit-send: %s\n", e.what());
        rc = 1;
    }
    if (i < argc) {
        std::string rest;
        for (; i < argc; ++i) {
            rest += std::string(" ") + argv[i];
        }
        std::fprintf(stderr, "vocrit-send: the worker stopped; not sent:%s\n", rest.c_str());
    }
    ::close(to_worker[1]);
    while (read_line(answers, line)) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    std::fclose(answers);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int worker_rc = WIFEXITED(status) ? WEXITSTATUS(status) : 70;
    std::fprintf(stderr, "vocrit-send: worker exited with %d\n", worker_rc);
    // The worker's own failure says more than a skipped file.
    return worker_rc != 0 ? worker_rc : rc;
}
