/*
 * Loads an audio file whole into memory and turns it into mono float samples, throwing NotAudio
 * with a message that starts with the path when it can't. The content decides first: a RIFF/WAVE
 * start goes to the WAV reader, and anything else is taken as raw floats only if its name ends in
 * .f32. The WAV reader first walks the chunks to find format and data, then checks the format, and
 * only then converts. Data cut short by the end of the file is still read, with the loss recorded
 * in the result.
 */
#include "audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vocrit_send {

namespace {

constexpr uint16_t k_format_pcm = 1;
constexpr uint16_t k_format_float = 3;
constexpr uint16_t k_format_extensible = 0xFFFE;

// The sub-format of an extensible WAV file is a GUID whose first two bytes are the plain
// format tag; the other fourteen are the same for every tag.
constexpr unsigned char k_subformat_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Little-endian whatever the host. Each byte is widened before its shift, since a top byte of 0x80
// or more shifted by 24 would not fit an int.
uint32_t u32(const unsigned char * p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t u16(const unsigned char * p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Raw samples carry no header that could show a file is not audio: only a name that says so
// is read as such.
bool named_f32(const std::string & path) {
    // Without this check size() - 4 would wrap around and substr would throw.
    if (path.size() < 4) {
        return false;
    }
    std::string ext = path.substr(path.size() - 4);
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    for (char & c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".f32";
}

std::vector<unsigned char> read_bytes(const std::string & path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw NotAudio(path + ": cannot open: " + std::strerror(errno));
    }
    struct stat st;
    // Opening a directory for reading succeeds, so it is caught here with a clearer message than a
    // failed read would give.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw NotAudio(path + ": a directory, not an audio file");
    }
    std::vector<unsigned char> bytes;
    unsigned char block[65536];
    // Reads until the end rather than trusting a size from fstat; a read interrupted by a signal
    // is simply repeated.
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n > 0) {
            bytes.insert(bytes.end(), block, block + n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw NotAudio(path + ": cannot read: " + std::strerror(err));
        }
    }
    ::close(fd);
    return bytes;
}

// Quotes a chunk id for messages, with unprintable bytes as hex: 'fmt ' stays readable, a zero
// byte becomes \x00. read_wav also compares the quoted result, so the quotes matter there.
std::string chunk_name(const unsigned char * id) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        char c[8];
        std::snprintf(c, sizeof c, std::isprint(id[i]) ? "%c" : "\\x%02x", id[i]);
        name += c;
    }
    return "'" + name + "'";
}

Audio read_wav(const std::string & path, const std::vector<unsigned char> & bytes) {
    // The chunks in any order: some writers put the data before the format.
    const unsigned char * fmt = nullptr;
    uint32_t fmt_size = 0;
    size_t data = 0;
    bool have_data = false;
    uint64_t data_claimed = 0;
    uint64_t data_present = 0;
    std::string cut_chunk;  // a chunk other than the data that runs past the end of the file
    // Skips "RIFF", the 4-byte size and "WAVE", which read_audio has checked; the size field
    // itself is not consulted.
    size_t pos = 12;
    // Each chunk is a 4-byte id, a 4-byte size and the body. Fewer than 8 bytes at the end can't
    // hold a header and are ignored.
    while (pos + 8 <= bytes.size()) {
        const uint32_t size = u32(&bytes[pos + 4]);
        const size_t body = pos + 8;
        const size_t left = bytes.size() - body;
        const bool runs_past = size > left;
        if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            // Only the first data chunk counts, and it may run past the end: the claimed size is
            // kept beside the bytes really there.
            if (!have_data) {
                have_data = true;
                data = body;
                data_claimed = size;
                data_present = std::min<uint64_t>(size, left);
            }
        } else if (runs_past) {
            cut_chunk = chunk_name(&bytes[pos]);
        } else if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && fmt == nullptr) {
            // Points into `bytes`, so it is valid only as long as the caller's vector. The branch
            // above ensures the whole body is present.
            fmt = &bytes[body];
            fmt_size = size;
        }
        if (runs_past) {
            break;
        }
        // Bodies are padded to an even length that the size leaves out: a size of 5 moves on by 6.
        pos = body + size + (size & 1);
    }
    if (!have_data) {
        if (!cut_chunk.empty()) {
            throw NotAudio(path + ": the " + cut_chunk + " chunk runs past the end of the file, and no audio data " +
                           "comes before it");
        }
        throw NotAudio(path + ": no audio data (the WAV file has no 'data' chunk)");
    }
    if (fmt == nullptr) {
        if (cut_chunk == "'fmt '") {
            throw NotAudio(path + ": the WAV format ('fmt ') chunk runs past the end of the file");
        }
        throw NotAudio(path + ": the WAV file has no format ('fmt ') chunk" +
                       (data_claimed > data_present ? std::string(" before the end of the file (its data chunk runs "
                                                                  "to the end, past any chunk after it)")
                                                    : std::string()) +
                       ", so its samples cannot be read");
    }
    // The last field read below, bits per sample, ends at byte 16.
    if (fmt_size < 16) {
        throw NotAudio(path + ": the WAV format chunk is " + std::to_string(fmt_size) + " bytes, less than 16");
    }
    uint16_t format = u16(fmt);
    const int channels = u16(fmt + 2);
    const uint32_t rate = u32(fmt + 4);
    const int bits = u16(fmt + 14);
    if (format == k_format_extensible) {
        // cbSize (2 bytes), valid bits (2), channel mask (4), then the 16-byte sub-format.
        if (fmt_size < 40) {
            throw NotAudio(path + ": extensible WAV format whose format chunk is " + std::to_string(fmt_size) +
                           " bytes, too short for its sub-format (40)");
        }
        // The sub-format starts at offset 24; its two tag bytes are skipped here and replace
        // `format` below, so later checks treat plain and extensible files alike.
        if (std::memcmp(fmt + 26, k_subformat_tail, sizeof k_subformat_tail) != 0) {
            throw NotAudio(path + ": extensible WAV format with a sub-format that is neither PCM nor IEEE float; " +
                           "16-bit PCM and 32-bit float samples are read");
        }
        format = u16(fmt + 24);
    }
    if (channels != 1) {
        if (channels == 0) {
            throw NotAudio(path + ": the WAV format chunk gives 0 channels");
        }
        throw NotAudio(path + ": " + std::to_string(channels) +
                       " channels; the worker takes mono audio only (mix it down first, for example with: sox " + path +
                       " -c 1 out.wav)");
    }
    // The upper bound keeps the rate within the int it is stored in.
    if (rate == 0 || rate > 0x7FFFFFFF) {
        throw NotAudio(path + ": the WAV header gives no usable sample rate (" + std::to_string(rate) + ")");
    }
    // Tag and width must both match: 32-bit PCM is refused although 32-bit float is read.
    const bool pcm16 = format == k_format_pcm && bits == 16;
    const bool float32 = format == k_format_float && bits == 32;
    if (!pcm16 && !float32) {
        const std::string what = format == k_format_pcm     ? std::to_string(bits) + "-bit PCM samples"
                                 : format == k_format_float ? std::to_string(bits) + "-bit float samples"
                                                            : "WAV format tag " + std::to_string(format) +
                                                                  " (neither PCM nor IEEE float)";
        throw NotAudio(path + ": " + what + "; 16-bit PCM and 32-bit float samples are read (convert it first, " +
                       "for example with: sox " + path + " -b 16 out.wav)");
    }
    Audio audio;
    audio.sample_rate = static_cast<int>(rate);
    // A cut file is not refused. With 32000 bytes claimed and 10001 present, 16-bit data gives
    // 5000 samples; the division below drops the odd byte.
    if (data_claimed > data_present) {
        audio.cut = true;
        audio.claimed_bytes = data_claimed;
        audio.present_bytes = data_present;
    }
    const unsigned char * p = bytes.data() + data;
    if (pcm16) {
        audio.samples.resize(static_cast<size_t>(data_present / 2));
        for (size_t i = 0; i < audio.samples.size(); ++i) {
            // The cast restores the sign: 0x8000 becomes -32768 and so -1.0, while 0x7FFF stays
            // just under 1.0.
            audio.samples[i] = static_cast<int16_t>(u16(p + 2 * i)) / 32768.0f;
        }
    } else {
        audio.samples.resize(static_cast<size_t>(data_present / 4));
        for (size_t i = 0; i < audio.samples.size(); ++i) {
            const uint32_t b = u32(p + 4 * i);
            // Copies the bit pattern unchanged, so values outside -1 to 1 and NaN pass through as
            // they are.
            std::memcpy(&audio.samples[i], &b, 4);
        }
    }
    return audio;
}

}  // namespace

Audio read_audio(const std::string & path) {
    const std::vector<unsigned char> bytes = read_bytes(path);
    // The length test comes first so that neither memcmp reads past a short file.
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
        std::memcmp(bytes.data() + 8, "WAVE", 4) == 0) {
        return read_wav(path, bytes);
    }
    if (!named_f32(path)) {
        throw NotAudio(path + ": not a WAV file, and raw f32 samples are read only from a file named *.f32");
    }
    if (bytes.size() % 4 != 0) {
        throw NotAudio(path + ": " + std::to_string(bytes.size()) + " bytes, not a whole number of 4-byte f32 samples");
    }
    Audio audio;
    // Raw samples bring no rate of their own, so sample_rate is not set here.
    audio.raw = true;
    audio.samples.resize(bytes.size() / 4);
    // An empty file gives an empty result; the check avoids handing memcpy null pointers from
    // empty vectors.
    if (!audio.samples.empty()) std::memcpy(audio.samples.data(), bytes.data(), audio.samples.size() * 4);
    return audio;
}

}  // namespace vocrit_send
