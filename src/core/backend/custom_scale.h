// A float scale carried to a custom CPU node through its userdata pointer, by its bits (the
// pointer is never dereferenced).
#pragma once

#include <cstdint>
#include <cstring>

namespace vocrit::custom_scale {

inline void * to_userdata(float scale) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(bits));
}

inline float from_userdata(void * userdata) {
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace vocrit::custom_scale
