// The legacy Silero .bin file: the fixed "silero-16k" network of versions 5.1.2 and 6.2.0.
#pragma once

#include <cstdint>

namespace vocrit::silero_vad {

// One tensor of the file: its name there, the name it is bound under, and its shape.
struct BinTensor {
    const char * bin_name;
    const char * gguf_name;
    uint32_t n_dims;
    int32_t dims[3];
};

// The fifteen tensors; their order is the order in which the data is uploaded.
extern const BinTensor k_bin_tensors[15];

// (load_from_bin itself is declared with the engine's other legacy loaders.)

}  // namespace vocrit::silero_vad
