// vocrit-fuzz-worker: a seeded mutation loop over the worker's input handling. Random byte
// streams (often starting with a well-formed frame header, then damaged) go through a pipe
// into the stdin reader, which must close the inbox with some reason and return; random byte
// strings go through jsonQuoted, which must either refuse them as invalid UTF-8 or quote them
// so that unescaping gives the same bytes back.
//
//   vocrit-fuzz-worker [CASES [SEED]]
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol.h"

namespace {

using Rng = std::mt19937_64;

uint64_t pick(Rng & rng, uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

[[noreturn]] void fail(long i, const std::string & why) {
    std::fprintf(stderr, "vocrit-fuzz-worker: case %ld: %s\n", i, why.c_str());
    std::abort();
}

void put_u32(std::vector<unsigned char> & b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

// A stream of frames, some well formed, then damaged in place or cut.
std::vector<unsigned char> stream(Rng & rng) {
    std::vector<unsigned char> b;
    if (pick(rng, 4) == 0) {
        const size_t n = pick(rng, 200);
        for (size_t k = 0; k < n; ++k) b.push_back(static_cast<unsigned char>(pick(rng, 256)));
        return b;
    }
    const int frames = 1 + static_cast<int>(pick(rng, 3));
    uint64_t id = pick(rng, 3);
    for (int f = 0; f < frames; ++f) {
        id += pick(rng, 3);
        b.insert(b.end(), {'V', 'X', 'P', '1'});
        put_u32(b, static_cast<uint32_t>(id));
        put_u32(b, static_cast<uint32_t>(id >> 32));
        static const uint32_t rates[] = {16000, 8000, 7999, 96000, 96001, 0, 0xFFFFFFFFu, 44100};
        const uint32_t rate = rates[pick(rng, 8)];
        put_u32(b, rate);
        static const uint32_t counts[] = {0, 1, 2, 100, 1000, 0xFFFFFFFFu, 0x40000000u, 480001};
        const uint32_t count = counts[pick(rng, 8)];
        put_u32(b, count);
        const uint32_t body = count < 2000 ? count : static_cast<uint32_t>(pick(rng, 64));
        for (uint32_t k = 0; k < body; ++k) {
            float s = static_cast<float>(pick(rng, 2000)) / 1000.0f - 1.0f;
            if (pick(rng, 200) == 0) s = pick(rng, 2) ? NAN : INFINITY;
            unsigned char raw[4];
            std::memcpy(raw, &s, 4);
            b.insert(b.end(), raw, raw + 4);
        }
    }
    const int damage = static_cast<int>(pick(rng, 4));
    for (int k = 0; k < damage && !b.empty(); ++k) {
        b[pick(rng, b.size())] = static_cast<unsigned char>(pick(rng, 256));
    }
    if (pick(rng, 3) == 0 && !b.empty()) b.resize(pick(rng, b.size()));
    return b;
}

void reader_case(long i, Rng & rng) {
    std::vector<unsigned char> bytes = stream(rng);
    if (bytes.size() > 60000) bytes.resize(60000);  // stays within one pipe buffer
    int fds[2];
    if (pipe(fds) != 0) fail(i, "no pipe");
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t w = write(fds[1], bytes.data() + off, bytes.size() - off);
        if (w <= 0) fail(i, "pipe write failed");
        off += static_cast<size_t>(w);
    }
    close(fds[1]);
    vocrit_worker::Inbox inbox;
    vocrit_worker::readerLoop(inbox, fds[0]);
    close(fds[0]);
    // A reader that returns leaves the inbox closed, or holds one frame when the stream ended
    // while the main loop had not yet taken it... which the end of input closes too.
    if (!inbox.closed.load()) fail(i, "the reader returned with the inbox open");
    if (inbox.reason.empty()) fail(i, "the inbox closed without a reason");
}

std::string unescape(long i, const std::string & q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') fail(i, "not quoted");
    std::string out;
    for (size_t k = 1; k + 1 < q.size(); ++k) {
        const auto c = static_cast<unsigned char>(q[k]);
        if (c < 0x20) fail(i, "a raw control character");
        if (c == '"') fail(i, "a raw quote");
        if (c != '\\') {
            out.push_back(q[k]);
            continue;
        }
        if (k + 2 >= q.size()) fail(i, "a dangling escape");
        const char e = q[++k];
        if (e == '"' || e == '\\') {
            out.push_back(e);
        } else if (e == 'u') {
            if (k + 4 >= q.size()) fail(i, "a short \\u escape");
            out.push_back(static_cast<char>(std::stoi(q.substr(k + 1, 4), nullptr, 16)));
            k += 4;
        } else {
            fail(i, std::string("an unknown escape \\") + e);
        }
    }
    return out;
}

void json_case(long i, Rng & rng) {
    std::string s;
    const size_t n = pick(rng, 64);
    for (size_t k = 0; k < n; ++k) {
        // Mostly bytes near the UTF-8 boundaries.
        static const unsigned char edges[] = {0x00, 0x1F, 0x22, 0x5C, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2,
                                              0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F};
        s.push_back(static_cast<char>(pick(rng, 2) ? edges[pick(rng, sizeof edges)] : pick(rng, 256)));
    }
    std::string q;
    try {
        q = vocrit_worker::jsonQuoted(s);
    } catch (const std::runtime_error & e) {
        if (std::string(e.what()) != "sdk_invalid_utf8") fail(i, std::string("unexpected refusal ") + e.what());
        return;
    }
    if (unescape(i, q) != s) fail(i, "quoting does not give the same bytes back");
}

}  // namespace

int main(int argc, char ** argv) {
    const long cases = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    for (long i = 0; i < cases; ++i) {
        Rng rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(i));
        if (i % 4 == 0) {
            reader_case(i, rng);
        } else {
            json_case(i, rng);
        }
    }
    std::printf("vocrit-fuzz-worker: %ld cases from seed %llu, no fault\n", cases,
                static_cast<unsigned long long>(seed));
    return 0;
}
