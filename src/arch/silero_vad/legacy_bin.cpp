// Loads the legacy Silero .bin file into the same model the GGUF hook builds. The file is
// checked completely before anything is built: every read is bounded by the file's size.
#include "arch/silero_vad/legacy_bin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "core/base/log.h"
#include "core/model/legacy_loaders.h"

namespace vocrit::silero_vad {

// The tensors a file must hold, each exactly once: name in the file, name in the weight context,
// number of dimensions, and extents with the fastest-varying first. Records may come in any order,
// since scan_records matches them by name. The row index is shared with the seen array and the
// upload loop, so all three must keep the same order and length. Unused extents are 0, and the
// head bias is a scalar with no dimensions.
const BinTensor k_bin_tensors[15] = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 0, 0}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 0, 0}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512, 0}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512, 0}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512, 0, 0}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512, 0, 0}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128, 0, 0}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {0, 0, 0}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
};

namespace {

constexpr uint32_t k_magic = 0x67676D6Cu;
// read_header demands these words one for one, which is what lets set_fixed_hparams write
// constants instead of values from the file.
constexpr uint32_t k_hparams[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
constexpr size_t k_stft_row = 14;  // bound as {256, 258, 1}: the file's middle extent of 1 moves last
constexpr uint32_t k_max_name = 128;

// Reads from the file, never past the size it had when opened.
class BinReader {
public:
    std::ifstream in;
    int64_t remaining = 0;

    // The budget is tested before the stream is touched and reduced only after a complete read. A
    // negative n is refused as well.
    bool bytes(void * dst, int64_t n) {
        if (remaining < 0 || remaining < n || n < 0) {
            return false;
        }
        if (!in.read(static_cast<char *>(dst), static_cast<std::streamsize>(n))) {
            return false;
        }
        remaining -= n;
        return true;
    }
    // Put together from single bytes, lowest first, so the result does not depend on the host's
    // byte order: 05 00 00 00 reads as 5.
    bool u32(uint32_t & v) {
        unsigned char b[4];
        if (!bytes(b, 4)) {
            return false;
        }
        v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
            (static_cast<uint32_t>(b[3]) << 24);
        return true;
    }
};

// What the first pass learns about a table row, so the second can go straight to the data without
// parsing headers again.
struct SeenRow {
    bool seen = false;
    uint32_t type = 0;           // 0 F32, 1 F16
    std::streamoff data_at = 0;  // position of the data in the file
    int64_t n_elements = 0;
};

vocrit_status format_error() {
    log_msg(VOCRIT_LOG_ERROR, "%s: invalid or unsupported Silero .bin", k_tag);
    return VOCRIT_ERR_GGUF_LOAD;
}

// The header up to the tensor records; the version string ("5.1.2" or "6.2.0") on success.
bool read_header(BinReader & r, std::string & version) {
    uint32_t v = 0;
    char name[10];
    // The short-circuit chain reads the fields in file order. The name has a length prefix and no
    // terminator, so the length must be exactly 10 before memcmp looks at the array.
    if (!r.u32(v) || v != k_magic || !r.u32(v) || v != 10 || !r.bytes(name, sizeof name) ||
        std::memcmp(name, "silero-16k", sizeof name) != 0) {
        return false;
    }
    uint32_t major = 0, minor = 0, patch = 0;
    if (!r.u32(major) || !r.u32(minor) || !r.u32(patch)) {
        return false;
    }
    if (major == 5 && minor == 1 && patch == 2) {
        version = "5.1.2";
    } else if (major == 6 && minor == 2 && patch == 0) {
        version = "6.2.0";
    } else {
        return false;
    }
    // Consumes all 19 words, which leaves the reader at the first tensor record.
    for (uint32_t expected : k_hparams) {
        if (!r.u32(v) || v != expected) {
            return false;
        }
    }
    return true;
}

// First pass: every record's header checked against the table, its data skipped.
bool scan_records(BinReader & r, SeenRow (&seen)[15]) {
    // The format is read without a record count: the loop ends when the budget is used up exactly.
    // Bytes left after the fifteenth tensor are parsed as one more record and refused, since its
    // name is either unknown or already seen.
    while (r.remaining > 0) {
        uint32_t n_dims = 0, name_len = 0, type = 0;
        if (!r.u32(n_dims) || !r.u32(name_len) || !r.u32(type)) {
            return false;
        }
        // Must come before the reads below: n_dims bounds the writes into dims, and name_len those
        // into the fixed name buffer.
        if (n_dims > 3 || name_len < 1 || name_len > k_max_name || type > 1) {
            return false;
        }
        int32_t dims[3] = {0, 0, 0};
        for (uint32_t d = 0; d < n_dims; ++d) {
            uint32_t x = 0;
            if (!r.u32(x)) {
                return false;
            }
            // An extent of 2^31 or more turns negative here and then matches no row of the table.
            dims[d] = static_cast<int32_t>(x);
        }
        char name[k_max_name];
        if (!r.bytes(name, name_len)) {
            return false;
        }
        int row = -1;
        for (int i = 0; i < 15; ++i) {
            const char * want = k_bin_tensors[i].bin_name;
            // Neither length nor terminator can be assumed for the name read, so equal lengths are
            // required first; a mere prefix of a table name does not match.
            if (std::strlen(want) == name_len && std::memcmp(want, name, name_len) == 0) {
                row = i;
                break;
            }
        }
        if (row < 0 || seen[row].seen || n_dims != k_bin_tensors[row].n_dims) {
            return false;
        }
        // Starting from 1 gives the scalar head bias its single element. Each extent equals the
        // table's before it is multiplied in, so the product stays at or below 256 * 258 = 66048.
        int64_t n_elements = 1;
        for (uint32_t d = 0; d < n_dims; ++d) {
            if (dims[d] != k_bin_tensors[row].dims[d]) {
                return false;
            }
            n_elements *= dims[d];
        }
        const int64_t n_bytes = n_elements * (type == 0 ? 4 : 2);
        // A seek beyond the end of a file can succeed, so it is this comparison, not the seekg
        // below, that catches a truncated record.
        if (n_bytes > r.remaining) {
            return false;
        }
        seen[row].seen = true;
        seen[row].type = type;
        seen[row].data_at = r.in.tellg();
        seen[row].n_elements = n_elements;
        if (seen[row].data_at < 0 || !r.in.seekg(n_bytes, std::ios::cur)) {
            return false;
        }
        // The skipped data did not pass through bytes(), so the budget is reduced by hand;
        // otherwise the loop would not end with the file.
        r.remaining -= n_bytes;
    }
    // Unknown and repeated names have failed already, so a missing tensor is the remaining case.
    for (const SeenRow & s : seen) {
        if (!s.seen) {
            return false;
        }
    }
    return true;
}

// Writes out what read_hparams would derive for this one geometry: 64 + 512 = 576 window samples,
// 576 + 64 = 640 padded. The derived fields are not recomputed, so a change to one input means
// changing them and the extents in k_bin_tensors too.
void set_fixed_hparams(HParams & hp) {
    hp.sample_rate = 16000;
    hp.n_fft = 256;
    hp.hop_length = 128;
    hp.frame_samples = 512;
    hp.context_samples = 64;
    hp.reflect_pad = 64;
    hp.lstm_hidden = 128;
    const int32_t channels[5] = {129, 128, 64, 64, 128};
    const int32_t strides[4] = {1, 2, 2, 1};
    const int32_t steps[5] = {4, 4, 2, 1, 1};
    std::copy(channels, channels + 5, hp.encoder_channels);
    std::copy(strides, strides + 4, hp.encoder_strides);
    std::copy(steps, steps + 5, hp.n_steps);
    hp.n_freq = 129;
    hp.n_freq_pad = 136;
    hp.window_samples = 576;
    hp.padded_samples = 640;
}

// Second pass: each tensor's values, as F32, checked finite and uploaded.
bool upload_tensors(BinReader & r, const SeenRow (&seen)[15], Model & m) {
    // Both buffers are reused from tensor to tensor. The destination tensors need their storage
    // before this runs, because values are written to the backend at once.
    std::vector<unsigned char> raw;
    std::vector<float> values;
    for (size_t i = 0; i < 15; ++i) {
        const SeenRow & s = seen[i];
        const int64_t n_bytes = s.n_elements * (s.type == 0 ? 4 : 2);
        // seekg fails while a stream's failbit is set, so leftover state flags are cleared before
        // each jump.
        r.in.clear();
        if (!r.in.seekg(s.data_at)) {
            return false;
        }
        // The element count was matched against the table, so this is at most 66048 * 4 = 264192
        // bytes whatever the file says.
        raw.resize(static_cast<size_t>(n_bytes));
        if (!r.in.read(reinterpret_cast<char *>(raw.data()), static_cast<std::streamsize>(n_bytes))) {
            return false;
        }
        values.resize(static_cast<size_t>(s.n_elements));
        for (size_t e = 0; e < values.size(); ++e) {
            if (s.type == 0) {
                const uint32_t b = static_cast<uint32_t>(raw[4 * e]) | (static_cast<uint32_t>(raw[4 * e + 1]) << 8) |
                                   (static_cast<uint32_t>(raw[4 * e + 2]) << 16) |
                                   (static_cast<uint32_t>(raw[4 * e + 3]) << 24);
                std::memcpy(&values[e], &b, sizeof(float));
            } else {
                // Half floats are stored low byte first and widened: bytes 00 3C form 0x3C00,
                // which becomes 1.0.
                const uint16_t b = static_cast<uint16_t>(raw[2 * e] | (raw[2 * e + 1] << 8));
                ggml_fp16_t half;
                std::memcpy(&half, &b, sizeof half);
                values[e] = ggml_fp16_to_fp32(half);
            }
            // One NaN or infinity refuses the whole file; in the recurrent weights it could
            // otherwise carry over from frame to frame through h and c.
            if (!std::isfinite(values[e])) {
                return false;
            }
        }
        ggml_tensor * t = ggml_get_tensor(m.weight_ctx, k_bin_tensors[i].gguf_name);
        // Compares the widened size, not the size in the file, as the tensors are F32 even when
        // the record is F16.
        if (t == nullptr || ggml_nbytes(t) != values.size() * sizeof(float)) {
            return false;
        }
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    return true;
}

}  // namespace

vocrit_status load_from_bin(const char * path, const vocrit_model_load_params * params, vocrit_model ** out) {
    // Cleared before the argument check, so a caller that passed a valid out sees null after any
    // failure.
    if (out != nullptr) {
        *out = nullptr;
    }
    if (path == nullptr || params == nullptr || out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t t0 = ggml_time_us();

    BinReader r;
    // Opened at its end so that tellg() gives the file size, which becomes the read budget after
    // the rewind.
    r.in.open(path, std::ios::binary | std::ios::ate);
    if (!r.in) {
        return format_error();
    }
    const std::streamoff size = r.in.tellg();
    if (size < 0 || !r.in.seekg(0, std::ios::beg)) {
        return format_error();
    }
    r.remaining = static_cast<int64_t>(size);

    std::string version;
    SeenRow seen[15];
    if (!read_header(r, version) || !scan_records(r, seen)) {
        return format_error();
    }

    // The unique_ptr owns the model until release() at the end, so each early return destroys the
    // half-built one.
    auto model = std::make_unique<Model>();
    Model & m = *model;
    m.arch = &arch;
    m.variant = "silero-vad-v" + version;
    m.meta["general.architecture"] = "silero_vad";
    m.meta["general.version"] = version;
    m.meta["stt.variant"] = m.variant;
    set_fixed_hparams(m.hparams);

    ggml_init_params ip = {};
    // Exactly 15 tensor headers and no data, as no_alloc is set; a new row in the table needs more
    // room here.
    ip.mem_size = 15 * ggml_tensor_overhead();
    ip.no_alloc = true;
    m.weight_ctx = ggml_init(ip);
    if (m.weight_ctx == nullptr) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < 15; ++i) {
        const BinTensor & row = k_bin_tensors[i];
        // Unused extents must be 1, since ggml multiplies all of them and the table's zeros would
        // give an empty tensor. The head bias becomes {1, 1, 1}.
        int64_t ne[3] = {1, 1, 1};
        for (uint32_t d = 0; d < row.n_dims; ++d) {
            ne[d] = row.dims[d];
        }
        // {256, 1, 258} becomes {256, 258, 1}. Moving an extent of 1 leaves the order of the
        // values unchanged, so the file's data is uploaded as it stands.
        if (i == k_stft_row) {
            ne[1] = row.dims[2];
            ne[2] = 1;
        }
        ggml_tensor * t = ggml_new_tensor(m.weight_ctx, GGML_TYPE_F32, 3, ne);
        ggml_set_name(t, row.gguf_name);
    }
    // The order of the next four calls matters: handles are bound from names and shapes alone,
    // storage must exist before values are uploaded, and the derived weights come last, once the
    // values are in place.
    vocrit_status st = bind_weights(m.weight_ctx, m.hparams, m.weights);
    if (st != VOCRIT_OK) {
        return st;
    }
    st = init_storage(m, params);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (!upload_tensors(r, seen, m)) {
        return format_error();
    }
    st = build_derived_weights(m);
    if (st != VOCRIT_OK) {
        return st;
    }
    m.roles = VOCRIT_ROLE_VAD;
    m.features |= uint64_t{1} << 3;
    m.load_us = ggml_time_us() - t0;
    *out = model.release();
    return VOCRIT_OK;
}

}  // namespace vocrit::silero_vad
