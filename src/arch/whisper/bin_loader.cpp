/*
 * Reads a legacy whisper.cpp .bin model in two passes. The first walks the file in order, through
 * magic, hyperparameters, Mel filters, vocabulary and tensor headers, and records where each
 * tensor's payload lies without reading it. The second reopens the file and copies payloads into
 * tensors the caller has made, from slots giving destination, offset and size. Counts and lengths
 * from the file are bounded before they size memory or move the file position, and a violation
 * ends the parse with an error status.
 */
#include "arch/whisper/bin_loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "core/base/log.h"
#include "ggml-backend.h"

namespace vocrit::bin_loader {

namespace {

constexpr const char * k_tag = "whisper-bin";
constexpr uint32_t k_magic = 0x67676d6c;
// A real FFT of 400 points has 400 / 2 + 1 = 201 distinct bins.
constexpr int32_t k_filter_bins = 201;
// Bounds the memory one vocabulary length field can request.
constexpr uint32_t k_max_token_len = 1024;

// Lets the many early returns of the readers close the file without doing so themselves.
struct FileCloser {
    void operator()(std::FILE * f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Little-endian 32-bit reads; the count of bytes actually read is returned.
size_t read_u32(std::FILE * f, uint32_t & v) {
    // Built byte by byte, so the result does not depend on the host's byte order: 50 00 00 00 in
    // hex gives 80. On a short read v is left unchanged, and the count lets the tensor loop tell a
    // clean end of file (0) from a cut-off value (1 to 3).
    unsigned char b[4];
    const size_t n = std::fread(b, 1, 4, f);
    if (n == 4) {
        v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
            static_cast<uint32_t>(b[3]) << 24;
    }
    return n;
}

bool read_i32(std::FILE * f, int32_t & v) {
    uint32_t u = 0;
    if (read_u32(f, u) != 4) return false;
    // The bit pattern is kept, so ff ff ff ff becomes -1 and falls to the callers' lower bounds.
    v = static_cast<int32_t>(u);
    return true;
}

// Must pass before a number from the file is cast to ggml_type and used in ggml's size lookups.
// Gaps such as 4, 5 and 9 are refused.
bool known_type(int32_t t) {
    switch (t) {
        case 0: case 1: case 2: case 3: case 6: case 7: case 8:
        case 10: case 11: case 12: case 13: case 14: case 15: case 30:
            return true;
        default:
            return false;
    }
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

vocrit_status malformed() { return VOCRIT_ERR_GGUF_LOAD; }

}  // namespace

bool hparams_look_whisper(const WhisperBinHParams & hp) {
    // Thousands are stripped before the range test, so 2007 is judged as 7.
    const int32_t ftype = hp.ftype % 1000;
    return (hp.n_vocab == 51864 || hp.n_vocab == 51865 || hp.n_vocab == 51866) && in_range(hp.n_audio_ctx, 1, 4096) &&
           hp.n_audio_head >= 1 && hp.n_audio_state >= 1 && hp.n_audio_state % hp.n_audio_head == 0 &&
           in_range(hp.n_audio_layer, 1, 64) && in_range(hp.n_text_ctx, 1, 4096) && hp.n_text_head >= 1 &&
           hp.n_text_state >= 1 && hp.n_text_state % hp.n_text_head == 0 && in_range(hp.n_text_layer, 1, 64) &&
           (hp.n_mels == 80 || hp.n_mels == 128) && in_range(ftype, 0, 30);
}

// Returns 0 for anything that has no valid size, which callers treat as an error. For example,
// type 2 packs 32 elements into 18 bytes: extents 64 x 10 make 640 elements, 20 blocks and 360
// bytes, while a row of 48 gives 0.
uint64_t tensor_nbytes(int32_t type, const int64_t ne[4]) {
    if (!known_type(type)) return 0;
    const auto t = static_cast<ggml_type>(type);
    const int64_t B = ggml_blck_size(t);
    if (B <= 0) return 0;
    // A quantised row must hold whole blocks (ggml asserts it when the tensor is made).
    if (ne[0] % B != 0) return 0;
    int64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        // Unset extents of 0 count as 1, which also keeps the division in the next test valid.
        const int64_t d = ne[i] < 2 ? 1 : ne[i];
        // Dividing the limit instead of multiplying first detects overflow before it happens.
        if (n > std::numeric_limits<int64_t>::max() / d) return 0;
        n *= d;
    }
    // Catches a first extent of 0, which passes the row test but counts as 1: a lone block of 32
    // cannot be made from one element.
    if (n % B != 0) return 0;
    const uint64_t blocks = static_cast<uint64_t>(n / B);
    const uint64_t size = ggml_type_size(t);
    if (blocks > std::numeric_limits<uint64_t>::max() / size) return 0;
    return blocks * size;
}

// Fills out step by step, so after an error it may hold partial data and only a successful return
// makes it usable.
vocrit_status parse_whisper_bin(const char * path, WhisperBinModel & out) {
    out = WhisperBinModel{};
    if (path == nullptr) return VOCRIT_ERR_INVALID_ARG;
    struct stat sb;
    // Serves only to report a missing path with its own status; other stat errors fall through to
    // fopen, which decides whether the file can be read.
    if (::stat(path, &sb) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return VOCRIT_ERR_FILE_NOT_FOUND;
    }
    out.path = path;
    File file(std::fopen(path, "rb"));
    std::FILE * f = file.get();
    if (f == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to open %s", k_tag, path);
        return malformed();
    }
    // A seek past the end succeeds, so every length is checked against the file's size.
    if (std::fseek(f, 0, SEEK_END) != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to open %s", k_tag, path);
        return malformed();
    }
    const long end = std::ftell(f);
    std::rewind(f);
    if (end < 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to open %s", k_tag, path);
        return malformed();
    }
    const uint64_t file_size = static_cast<uint64_t>(end);

    uint32_t magic = 0;
    if (read_u32(f, magic) != 4) {
        log_msg(VOCRIT_LOG_ERROR, "%s: short read on magic", k_tag);
        return malformed();
    }
    if (magic != k_magic) {
        log_msg(VOCRIT_LOG_ERROR, "%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", k_tag, magic,
                k_magic);
        return malformed();
    }

    WhisperBinHParams & hp = out.hparams;
    // The order of this array is the order of the values in the file, so it must not be
    // rearranged.
    int32_t * fields[11] = {&hp.n_vocab,     &hp.n_audio_ctx,  &hp.n_audio_state, &hp.n_audio_head,
                            &hp.n_audio_layer, &hp.n_text_ctx, &hp.n_text_state,  &hp.n_text_head,
                            &hp.n_text_layer, &hp.n_mels,      &hp.ftype};
    for (int32_t * field : fields) {
        if (!read_i32(f, *field)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: short read on hparams", k_tag);
            return malformed();
        }
    }
    // Checked before any value is used: the vocabulary and filter limits below rely on n_vocab and
    // n_mels being among the few accepted numbers. The status differs from a malformed file's,
    // marking a readable header of another model.
    if (!hparams_look_whisper(hp)) {
        log_msg(VOCRIT_LOG_ERROR,
                "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                "n_vocab=%d) — refusing to load as Whisper",
                k_tag, hp.n_audio_layer, hp.n_text_layer, hp.n_mels, hp.n_vocab);
        return VOCRIT_ERR_UNSUPPORTED_ARCH;
    }
    hp.multilingual = hp.n_vocab > 51864;
    // A vocabulary of 51865 gives 51865 - 51765 - 1 = 99 languages and 51866 gives 100; 51864,
    // without the subtraction for multilingual models, also gives 99.
    hp.n_langs = hp.n_vocab - 51765 - (hp.multilingual ? 1 : 0);

    if (!read_i32(f, out.filter_n_mel) || !read_i32(f, out.filter_n_fft)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: short read on mel filter dims", k_tag);
        return malformed();
    }
    if (out.filter_n_mel != hp.n_mels) {
        log_msg(VOCRIT_LOG_ERROR, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", k_tag, out.filter_n_mel,
                hp.n_mels);
        return malformed();
    }
    if (out.filter_n_mel <= 0 || out.filter_n_fft <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: invalid mel filter dims n_mel=%d n_fft=%d", k_tag, out.filter_n_mel,
                out.filter_n_fft);
        return malformed();
    }
    if (out.filter_n_fft != k_filter_bins) {
        log_msg(VOCRIT_LOG_ERROR,
                "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                k_tag, out.filter_n_fft);
        return malformed();
    }
    // Both factors are fixed by the checks above, so the table holds 80 x 201 = 16080 or 128 x 201
    // = 25728 floats.
    const size_t n_filter = static_cast<size_t>(out.filter_n_mel) * k_filter_bins;
    out.mel_filters.resize(n_filter);
    if (std::fread(out.mel_filters.data(), sizeof(float), n_filter, f) != n_filter) {
        log_msg(VOCRIT_LOG_ERROR, "%s: short read on mel filterbank (%zu floats)", k_tag, n_filter);
        return malformed();
    }

    int32_t n_tokens = 0;
    if (!read_i32(f, n_tokens)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: short read on vocab count", k_tag);
        return malformed();
    }
    // The list may be shorter than n_vocab or up to 64 entries longer: 51864 allows 51928. The
    // bound also limits the reserve below.
    if (n_tokens < 1 || n_tokens > hp.n_vocab + 64) {
        log_msg(VOCRIT_LOG_ERROR, "%s: implausible vocab count %d (hparams n_vocab=%d)", k_tag, n_tokens, hp.n_vocab);
        return malformed();
    }
    out.vocab.reserve(static_cast<size_t>(n_tokens));
    for (int32_t i = 0; i < n_tokens; ++i) {
        uint32_t len = 0;
        if (read_u32(f, len) != 4) {
            log_msg(VOCRIT_LOG_ERROR, "%s: short read on vocab token %d length", k_tag, i);
            return malformed();
        }
        if (len > k_max_token_len) {
            log_msg(VOCRIT_LOG_ERROR, "%s: vocab token %d claims absurd length %u", k_tag, i, len);
            return malformed();
        }
        std::string text(len, '\0');
        // An empty token skips the read but is still stored, so positions in vocab stay equal to
        // token ids.
        if (len > 0 && std::fread(&text[0], 1, len, f) != len) {
            log_msg(VOCRIT_LOG_ERROR, "%s: short read on vocab token %d body", k_tag, i);
            return malformed();
        }
        out.vocab.push_back(std::move(text));
    }

    // The file gives no tensor count, so headers are read until the data ends.
    for (;;) {
        uint32_t raw = 0;
        const size_t got = read_u32(f, raw);
        // Only an end exactly between tensors is normal; 1 to 3 stray bytes or a read error go on
        // to the truncation message.
        if (got == 0 && std::feof(f)) break;
        int32_t name_len = 0;
        int32_t type = 0;
        if (got != 4 || !read_i32(f, name_len) || !read_i32(f, type)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: truncated tensor header (after %zu tensors)", k_tag, out.tensors.size());
            return malformed();
        }
        BinTensorEntry e;
        // A value above the signed range turns negative here and fails the check for 1 to 4
        // dimensions.
        e.n_dims = static_cast<int32_t>(raw);
        e.type = type;
        if (!in_range(e.n_dims, 1, 4)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor n_dims=%d out of range", k_tag, e.n_dims);
            return malformed();
        }
        if (!in_range(name_len, 1, 256)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor name_len=%d out of range", k_tag, name_len);
            return malformed();
        }
        if (!known_type(type)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: unknown ttype %d", k_tag, type);
            return malformed();
        }
        for (int i = 0; i < e.n_dims; ++i) {
            int32_t d = 0;
            if (!read_i32(f, d)) {
                log_msg(VOCRIT_LOG_ERROR, "%s: truncated tensor dims", k_tag);
                return malformed();
            }
            if (d < 1) {
                log_msg(VOCRIT_LOG_ERROR, "%s: tensor dim ne[%d]=%d non-positive", k_tag, i, d);
                return malformed();
            }
            // Only the first n_dims extents are written; tensor_nbytes counts any remaining one
            // below 2 as 1.
            e.ne[i] = d;
        }
        e.name.assign(static_cast<size_t>(name_len), '\0');
        if (std::fread(&e.name[0], 1, static_cast<size_t>(name_len), f) != static_cast<size_t>(name_len)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: truncated tensor name", k_tag);
            return malformed();
        }
        e.nbytes = tensor_nbytes(type, e.ne);
        // Zero also stands for a size that overflowed, not only for a row that splits a block.
        if (e.nbytes == 0) {
            log_msg(VOCRIT_LOG_ERROR,
                    "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                    k_tag, e.name.c_str(), ggml_type_name(static_cast<ggml_type>(type)),
                    static_cast<long long>(e.ne[0]), static_cast<long long>(e.ne[1]),
                    static_cast<long long>(e.ne[2]), static_cast<long long>(e.ne[3]));
            return malformed();
        }
        // The payload starts right after the name. A failed ftell is mapped to one past the file
        // size so that the next check rejects it.
        const long pos = std::ftell(f);
        e.offset = pos < 0 ? file_size + 1 : static_cast<uint64_t>(pos);
        // Comparing against the bytes left avoids overflow in offset + nbytes, and the first test
        // keeps the subtraction from wrapping. In a file of 1000 bytes, a payload at 900 may have
        // 100 bytes but not 101. The sum then fits a long, as the file size came from one, and the
        // seek lands on the next header.
        if (e.offset > file_size || e.nbytes > file_size - e.offset ||
            std::fseek(f, static_cast<long>(e.offset + e.nbytes), SEEK_SET) != 0) {
            log_msg(VOCRIT_LOG_ERROR,
                    "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                    k_tag, e.name.c_str(), static_cast<unsigned long long>(e.offset),
                    static_cast<unsigned long long>(e.nbytes));
            return malformed();
        }
        out.tensors.push_back(std::move(e));
    }
    // A file that stops right after its vocabulary leaves the loop normally and is refused here.
    if (out.tensors.empty()) {
        log_msg(VOCRIT_LOG_ERROR, "%s: file declares no tensors", k_tag);
        return malformed();
    }
    return VOCRIT_OK;
}

// Slots may come in any order, since each one seeks from the start of the file. Every dst needs a
// backend buffer before the call. An error stops the copy at once, leaving earlier tensors already
// written.
vocrit_status stream_tensor_data_from_bin(const std::string & path, const std::vector<BinStreamSlot> & slots,
                                          const char * tag) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to reopen %s for tensor data", tag, path.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    std::vector<unsigned char> staging;
    for (const BinStreamSlot & s : slots) {
        if (s.dst == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: stream slot has null dst tensor", tag);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        const size_t want = ggml_nbytes(s.dst);
        // The recorded size must match what ggml computes for the destination; a differing type or
        // shape would otherwise fill the tensor with too few or too many bytes.
        if (want != s.nbytes) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", tag,
                    ggml_get_name(s.dst), static_cast<unsigned long long>(s.nbytes), want);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // Offsets have 64 bits but fseek takes a long, which has 32 on some platforms, so the
        // range is tested before the cast.
        if (s.offset > static_cast<uint64_t>(std::numeric_limits<long>::max()) ||
            std::fseek(file.get(), static_cast<long>(s.offset), SEEK_SET) != 0) {
            log_msg(VOCRIT_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, ggml_get_name(s.dst));
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // The buffer only grows, so one allocation the size of the largest tensor so far is
        // reused; bytes beyond want are leftovers and are not copied.
        if (staging.size() < want) staging.resize(want);
        if (std::fread(staging.data(), 1, want, file.get()) != want) {
            log_msg(VOCRIT_LOG_ERROR, "%s: short read for tensor \"%s\"", tag, ggml_get_name(s.dst));
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // Goes through the backend because the tensor may lie in device memory. The copy is
        // complete on return, so the next slot can overwrite staging.
        ggml_backend_tensor_set(s.dst, staging.data(), 0, want);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::bin_loader
