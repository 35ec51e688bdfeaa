// Tiny GGUF model files written at test time with ggml's own gguf writer:
//
//   GgufFixture()
//       .str("general.architecture", "parakeet")
//       .u32("stt.parakeet.n_layers", 2)
//       .tensor("enc.w", GGML_TYPE_F16, {8, 4})           // seeded random values
//       .tensor("enc.b", GGML_TYPE_F32, {4}, {1, 2, 3, 4})  // given values
//       .write(dir.file("model.gguf"));
//
// A key set twice keeps the last value (and type), so a test writes a mistyped key simply by
// setting it with the wrong type. Broken files: see support/files.h (resize_file, write_bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace vocrit::testing {

class GgufFixture {
public:
    GgufFixture & u32(const std::string & key, uint32_t v);
    GgufFixture & i32(const std::string & key, int32_t v);
    GgufFixture & u64(const std::string & key, uint64_t v);
    GgufFixture & f32(const std::string & key, float v);
    GgufFixture & boolean(const std::string & key, bool v);
    GgufFixture & str(const std::string & key, const std::string & v);
    GgufFixture & strs(const std::string & key, const std::vector<std::string> & v);
    GgufFixture & i32s(const std::string & key, const std::vector<int32_t> & v);
    GgufFixture & u32s(const std::string & key, const std::vector<uint32_t> & v);
    GgufFixture & f32s(const std::string & key, const std::vector<float> & v);

    // Extents fastest first, as ggml orders them (1 to 4). Types: F32, F16, BF16, I32 (values
    // rounded) and the quantized types that need no importance matrix (Q8_0, Q4_0, ...; ne[0]
    // a multiple of the block size).
    // Seeded uniform values in [-1, 1); the same seed gives the same values.
    GgufFixture & tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                         uint32_t seed = 1);
    // Given values, one per element.
    GgufFixture & tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                         const std::vector<float> & values);

    // Stores every tensor `pick` chooses as `to` (the float values stay): a fixture that writes
    // its matrices in F32 only gives an F16 model this way.
    GgufFixture & retype(const std::function<bool(const std::string & name, const std::vector<int64_t> & ne)> & pick,
                         ggml_type to);

    // The float values a tensor was made from, before conversion to its type.
    const std::vector<float> & values(const std::string & name) const;

    // Writes the file (keys in the order set, tensors in the order added); throws
    // std::runtime_error on failure. Returns the path.
    std::string write(const std::string & path) const;

private:
    struct Tensor {
        std::string name;
        ggml_type type;
        std::vector<int64_t> ne;
        std::vector<float> values;
    };
    std::vector<std::function<void(gguf_context *)>> keys_;
    std::vector<Tensor> tensors_;
};

}  // namespace vocrit::testing
