// Microseconds on the steady clock: the stamps the run timings are made of.
#pragma once

#include <chrono>
#include <cstdint>

namespace vocrit {

inline int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace vocrit
