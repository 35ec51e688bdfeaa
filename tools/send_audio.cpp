// vocrit-send: starts a vocrit-worker, sends audio files to it as request frames and
// prints every JSON line the worker writes.
//
//   vocrit-send WORKER MODEL [--gpu 0|-1] FILE...
//
// FILE is a mono WAV file (16-bit PCM or 32-bit float), or raw little-endian f32 samples at
// 16 kHz in a file named *.f32 (with a note, since nothing in it can be checked). MODEL may
// be relative: the worker is given it absolute. The worker answers 16 kHz audio only: a file
// at another rate is still sent, with a note on standard error, and the worker refuses it and
// stops. Audio longer than 30 s is cut into equal pieces of at most 30 s, each one request
// (pieces of 30 s and a short rest would leave a tail too short for a model). A file that
// cannot be sent (unreadable, not WAV and not *.f32, not mono, another sample format, no
// samples) is skipped with a note and the next one is sent; the exit code is then 1 unless
// the worker itself failed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol.h"

namespace {

struct Audio {
    int sample_rate = 16000;
    std::vector<float> samples;
    bool raw = false;  // headerless f32 samples, taken to be at 16 kHz
};

// Raw samples carry no header that could show a file is not audio: only a name that says so
// is read as such.
bool named_f32(const std::string & path) {
    if (path.size() < 4) {
        return false;
    }
    std::string ext = path.substr(path.size() - 4);
    for (char & c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".f32";
}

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
    if (!named_f32(path)) {
        throw std::runtime_error(path + ": not a WAV file, and raw f32 samples are read only from a file named *.f32");
    }
    if (bytes.size() % 4 != 0) {
        throw std::runtime_error(path + ": " + std::to_string(bytes.size()) +
                                 " bytes, not a whole number of 4-byte f32 samples");
    }
    audio.raw = true;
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
    // Started without a standard descriptor, our pipes would take its number, and the worker
    // would be given the wrong end (or none) as its input or output.
    vocrit_worker::StandardDescriptors started_without;
    if (!vocrit_worker::reserveStandardDescriptors(started_without)) {
        return 74;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s WORKER MODEL [--gpu 0|-1] FILE...\n", argv[0]);
        return 64;
    }
    // The worker takes an absolute model path only.
    std::string model = argv[2];
    if (!model.empty() && model[0] != '/') {
        if (char * cwd = ::getcwd(nullptr, 0)) {
            model = std::string(cwd) + "/" + model;
            std::free(cwd);
        }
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
    ::signal(SIGPIPE, SIG_IGN);
    FILE * answers = ::fdopen(from_worker[0], "r");

    // Every line goes to our stdout; a request is done at its "result" or "error" line.
    std::string line;
    bool alive = read_line(answers, line);
    if (alive) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        alive = line.find("\"type\":\"ready\"") != std::string::npos;
        if (line.find("\"code\":\"invalid_model_path\"") != std::string::npos) {
            std::fprintf(stderr,
                         "vocrit-send: the worker refused the model path %s: it takes a readable regular file of at "
                         "least one byte\n",
                         model.c_str());
        }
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
            if (audio.raw) {
                std::fprintf(stderr, "vocrit-send: %s: read as raw mono f32 samples at %d Hz (%zu samples, %.1f s)\n",
                             path.c_str(), k_worker_rate, audio.samples.size(),
                             static_cast<double>(audio.samples.size()) / k_worker_rate);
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
            // Equal pieces of at most 30 s: piece i is samples [total * i / pieces, total * (i + 1) / pieces).
            const size_t total = audio.samples.size();
            const size_t max_piece = static_cast<size_t>(audio.sample_rate) * 30;
            const size_t pieces = (total + max_piece - 1) / max_piece;
            if (pieces > 1) {
                const size_t shortest = total / pieces;
                const size_t longest = (total + pieces - 1) / pieces;
                const std::string sizes = shortest == longest ? std::to_string(shortest)
                                                              : std::to_string(shortest) + " to " + std::to_string(longest);
                std::fprintf(stderr,
                             "vocrit-send: %s lasts %.1f s (%zu samples), more than the 30 s (%zu samples) one "
                             "request may carry: it is cut into %zu equal pieces of %.1f s (%s samples), sent as "
                             "requests %llu to %llu, each recognised on its own\n",
                             path.c_str(), static_cast<double>(total) / audio.sample_rate, total, max_piece, pieces,
                             static_cast<double>(total) / pieces / audio.sample_rate, sizes.c_str(),
                             static_cast<unsigned long long>(id + 1), static_cast<unsigned long long>(id + pieces));
            }
            for (size_t piece = 0; alive && piece < pieces; ++piece) {
                const size_t start = total * piece / pieces;
                const size_t n = total * (piece + 1) / pieces - start;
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
