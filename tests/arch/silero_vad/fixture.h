// Silero voice-activity models written at test time: GGUF files of any geometry (seeded
// weights scaled so that every layer stays in a useful range) and the legacy .bin file of the
// fixed network, built record by record so that tests can break it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct SileroGeometry {
    uint32_t sample_rate = 16000;
    uint32_t n_fft = 16;
    uint32_t hop = 8;
    uint32_t frame = 32;
    uint32_t context = 4;
    uint32_t reflect = 4;
    std::vector<int32_t> channels = {9, 8, 8, 8, 8};
    std::vector<int32_t> strides = {1, 2, 2, 1};
    uint32_t hidden = 8;

    // n_steps 4, 4, 2, 1, 1.
    static SileroGeometry tiny() { return SileroGeometry(); }
    // The shipped network (the legacy file's).
    static SileroGeometry shipped();
};

struct SileroTensor {
    std::string name;         // GGUF name
    std::vector<int64_t> ne;  // ggml order
};

// The fifteen tensors in catalogue order.
std::vector<SileroTensor> silero_tensors(const SileroGeometry & g);

// Seeded weights for every tensor of the geometry, in catalogue order.
std::vector<std::vector<float>> silero_weights(const SileroGeometry & g, uint32_t seed = 11);

// A GGUF fixture with every key and every tensor (F32) but those left out; tests override a
// key by setting it again and a tensor by leaving it out and adding their own.
GgufFixture silero_gguf(const SileroGeometry & g, const std::vector<std::vector<float>> & weights,
                        const std::vector<std::string> & left_out = {});

// One tensor record of the legacy file.
struct BinRecord {
    std::string name;
    uint32_t type = 0;  // 0 F32, 1 F16
    std::vector<int32_t> dims;
    std::vector<float> values;
    uint32_t n_dims() const { return static_cast<uint32_t>(dims.size()); }
};

// The legacy file, built from its parts.
struct SileroBin {
    uint32_t version[3] = {6, 2, 0};
    std::vector<uint32_t> hparams = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
    std::vector<BinRecord> records;
    std::string trailing;

    // The records of the shipped network in table order, values from `weights` (catalogue
    // order of the shipped geometry), all of one type.
    static SileroBin from(const std::vector<std::vector<float>> & weights, uint32_t type);

    std::string bytes() const;
    std::string write(const std::string & path) const;
};

// Values rounded through half precision.
std::vector<float> half_rounded(const std::vector<float> & v);

}  // namespace vocrit::testing
