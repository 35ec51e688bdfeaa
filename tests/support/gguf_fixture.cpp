/*
 * Collects keys and tensors in memory and turns them into a GGUF file when write is called. Keys
 * are kept as closures that are replayed in call order, tensors as plain floats with a target
 * type. Both tensor overloads and retype go through element_count, so write can rely on valid
 * names, extents and types. write fills a gguf context for the header and a ggml context for the
 * converted data, joins the two in one buffer and saves it. It changes nothing in the fixture, so
 * it can be repeated.
 */
#include "support/gguf_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/random_floats.h"

namespace vocrit::testing {
namespace {

int64_t element_count(const std::string & name, ggml_type type, const std::vector<int64_t> & ne) {
    if (ne.empty() || ne.size() > 4) {
        throw std::invalid_argument("tensor " + name + ": 1 to 4 extents");
    }
    // GGML_MAX_NAME includes the terminating null, so a name of exactly that length is already too
    // long and ggml would cut it short.
    if (name.empty() || name.size() >= GGML_MAX_NAME) {
        throw std::invalid_argument("tensor name '" + name + "' is empty or too long");
    }
    int64_t n = 1;
    for (int64_t e : ne) {
        if (e < 0) {
            throw std::invalid_argument("tensor " + name + ": negative extent");
        }
        n *= e;
    }
    const bool plain = type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || type == GGML_TYPE_I32;
    // Types that require an importance matrix are refused because fill passes none when it
    // quantizes.
    const bool quantizable = ggml_is_quantized(type) && !ggml_quantize_requires_imatrix(type);
    if (!plain && !quantizable) {
        throw std::invalid_argument("tensor " + name + ": type " + ggml_type_name(type) + " is not supported");
    }
    // Quantized rows are stored in whole blocks: with a block size of 32, ne[0] = 64 passes and 48
    // is refused. Plain types have a block size of 1 and always pass.
    if (ne[0] % ggml_blck_size(type) != 0) {
        throw std::invalid_argument("tensor " + name + ": ne[0] is not a multiple of the block size");
    }
    return n;
}

// Converts the float values into the tensor's own type.
void fill(ggml_tensor * t, const std::vector<float> & v) {
    const int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_I32) {
        auto * d = static_cast<int32_t *>(t->data);
        for (int64_t i = 0; i < n; ++i) {
            // Rounds to the nearest integer, halves away from zero: 2.5 becomes 3 and -2.5 becomes
            // -3. Integers above 2^24 may already have lost precision as floats.
            d[i] = static_cast<int32_t>(std::lround(v[static_cast<size_t>(i)]));
        }
        return;
    }
    // Leaving early for an empty tensor also avoids dividing by a row length of zero below.
    if (n == 0) {
        return;
    }
    // Everything beyond the first extent counts as rows: extents {64, 3, 2} hold 384 values, so
    // 384 / 64 = 6 rows are converted.
    const int64_t per_row = t->ne[0];
    ggml_quantize_chunk(t->type, v.data(), t->data, 0, n / per_row, per_row, nullptr);
}

}  // namespace

GgufFixture & GgufFixture::u32(const std::string & key, uint32_t v) {
    // The closure copies key and value, because it runs only in write, when the caller's arguments
    // may be gone. Setting a key again replaces the earlier value, so a test can override a
    // default.
    keys_.emplace_back([=](gguf_context * g) { gguf_set_val_u32(g, key.c_str(), v); });
    return *this;
}
GgufFixture & GgufFixture::i32(const std::string & key, int32_t v) {
    keys_.emplace_back([=](gguf_context * g) { gguf_set_val_i32(g, key.c_str(), v); });
    return *this;
}
GgufFixture & GgufFixture::u64(const std::string & key, uint64_t v) {
    keys_.emplace_back([=](gguf_context * g) { gguf_set_val_u64(g, key.c_str(), v); });
    return *this;
}
GgufFixture & GgufFixture::f32(const std::string & key, float v) {
    keys_.emplace_back([=](gguf_context * g) { gguf_set_val_f32(g, key.c_str(), v); });
    return *this;
}
GgufFixture & GgufFixture::boolean(const std::string & key, bool v) {
    keys_.emplace_back([=](gguf_context * g) { gguf_set_val_bool(g, key.c_str(), v); });
    return *this;
}
GgufFixture & GgufFixture::str(const std::string & key, const std::string & v) {
    keys_.emplace_back([=](gguf_context * g) { gguf_set_val_str(g, key.c_str(), v.c_str()); });
    return *this;
}
GgufFixture & GgufFixture::strs(const std::string & key, const std::vector<std::string> & v) {
    keys_.emplace_back([=](gguf_context * g) {
        // These pointers refer to the strings captured by the closure, which stay alive throughout
        // the call below.
        std::vector<const char *> p;
        for (const std::string & s : v) {
            p.push_back(s.c_str());
        }
        gguf_set_arr_str(g, key.c_str(), p.data(), p.size());
    });
    return *this;
}
GgufFixture & GgufFixture::i32s(const std::string & key, const std::vector<int32_t> & v) {
    keys_.emplace_back([=](gguf_context * g) { gguf_set_arr_data(g, key.c_str(), GGUF_TYPE_INT32, v.data(), v.size()); });
    return *this;
}
GgufFixture & GgufFixture::u32s(const std::string & key, const std::vector<uint32_t> & v) {
    keys_.emplace_back(
        [=](gguf_context * g) { gguf_set_arr_data(g, key.c_str(), GGUF_TYPE_UINT32, v.data(), v.size()); });
    return *this;
}
GgufFixture & GgufFixture::f32s(const std::string & key, const std::vector<float> & v) {
    keys_.emplace_back(
        [=](gguf_context * g) { gguf_set_arr_data(g, key.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size()); });
    return *this;
}

GgufFixture & GgufFixture::tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                  uint32_t seed) {
    // The extents are checked before any values are generated, so a negative count never reaches
    // the size cast.
    const int64_t n = element_count(name, type, ne);
    return tensor(name, type, ne, random_floats(static_cast<size_t>(n), seed));
}

GgufFixture & GgufFixture::tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                  const std::vector<float> & values) {
    const int64_t n = element_count(name, type, ne);
    if (static_cast<int64_t>(values.size()) != n) {
        throw std::invalid_argument("tensor " + name + ": value count does not match its extents");
    }
    for (const Tensor & t : tensors_) {
        if (t.name == name) {
            throw std::invalid_argument("tensor " + name + " added twice");
        }
    }
    tensors_.push_back(Tensor{name, type, ne, values});
    return *this;
}

GgufFixture & GgufFixture::retype(
    const std::function<bool(const std::string & name, const std::vector<int64_t> & ne)> & pick, ggml_type to) {
    // Values stay floats until write, so changing the type loses nothing here. If a picked tensor
    // is refused, those before it keep their new type.
    for (Tensor & t : tensors_) {
        if (pick(t.name, t.ne)) {
            element_count(t.name, to, t.ne);  // refuses extents the type cannot hold
            t.type = to;
        }
    }
    return *this;
}

// Returns the floats as given, not what a smaller type would preserve. The reference is good only
// until another tensor is added, which may move the stored ones.
const std::vector<float> & GgufFixture::values(const std::string & name) const {
    for (const Tensor & t : tensors_) {
        if (t.name == name) {
            return t.values;
        }
    }
    throw std::out_of_range("no tensor " + name);
}

std::string GgufFixture::write(const std::string & path) const {
    std::unique_ptr<gguf_context, void (*)(gguf_context *)> g(gguf_init_empty(), gguf_free);
    for (const auto & k : keys_) {
        k(g.get());
    }
    size_t mem = 256;
    for (const Tensor & t : tensors_) {
        // The first extent may be zero, hence the guard. For F32 extents {4, 3}, 12 values make 3
        // rows of 16 bytes, so 48 bytes of data are reserved besides the overhead and alignment
        // slack. The ggml context cannot grow, so this sum must cover every tensor.
        const size_t rows = t.ne[0] > 0 ? t.values.size() / static_cast<size_t>(t.ne[0]) : 0;
        mem += ggml_tensor_overhead() + ggml_row_size(t.type, t.ne[0]) * rows + GGML_MEM_ALIGN;
    }
    ggml_init_params ip{};
    ip.mem_size = mem;
    ip.no_alloc = false;
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx(ggml_init(ip), ggml_free);
    if (!ctx) {
        throw std::runtime_error("ggml_init failed");
    }
    std::vector<const ggml_tensor *> added;
    for (const Tensor & t : tensors_) {
        ggml_tensor * x = ggml_new_tensor(ctx.get(), t.type, static_cast<int>(t.ne.size()), t.ne.data());
        ggml_set_name(x, t.name.c_str());
        fill(x, t.values);
        gguf_add_tensor(g.get(), x);
        // Kept in the order of gguf_add_tensor, so that index i below means the same tensor in
        // both contexts.
        added.push_back(x);
    }
    // The header (keys, tensor records, padding) from ggml's writer, the data section here:
    // ggml's file writer hands a null pointer to fwrite and memcpy for an empty array or an
    // empty tensor, which a sanitized build stops at. The bytes are the same: each tensor at
    // its offset, each padded to the alignment.
    std::vector<char> bytes(gguf_get_meta_size(g.get()));
    gguf_get_meta_data(g.get(), bytes.data());
    const size_t data_start = bytes.size();
    const size_t alignment = gguf_get_alignment(g.get());
    for (size_t i = 0; i < added.size(); ++i) {
        const size_t at = data_start + gguf_get_tensor_offset(g.get(), static_cast<int64_t>(i));
        const size_t n = ggml_nbytes(added[i]);
        bytes.resize(at, 0);
        if (n > 0) bytes.insert(bytes.end(), static_cast<const char *>(added[i]->data),
                                static_cast<const char *>(added[i]->data) + n);
        // Rounds the data section, not the whole buffer, up to the alignment: with 32, 48 bytes of
        // data become (48 + 31) / 32 * 32 = 64. The next tensor's offset relies on this padding.
        bytes.resize((bytes.size() - data_start + alignment - 1) / alignment * alignment + data_start, 0);
    }
    std::unique_ptr<FILE, int (*)(FILE *)> out(std::fopen(path.c_str(), "wb"), std::fclose);
    // The file is closed explicitly because buffered data may fail to reach the disk only then.
    // release gives up ownership first, so it is not closed twice; after a failed fwrite the
    // pointer still closes it.
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size() || std::fclose(out.release()) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

}  // namespace vocrit::testing
