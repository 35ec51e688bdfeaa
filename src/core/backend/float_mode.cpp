/*
 * Sets, tests and puts back the two flush bits of the calling thread's SSE control register, with
 * do-nothing stubs on builds without SSE2. The value flush_subnormals returns belongs to the
 * thread that called it.
 */
#include "core/backend/float_mode.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define VOCRIT_FLUSH_SUBNORMALS 0x8040u  // FTZ | DAZ
#endif

namespace vocrit {

#if defined(VOCRIT_FLUSH_SUBNORMALS)
unsigned flush_subnormals() {
    const unsigned mode = _mm_getcsr();
    if ((mode & VOCRIT_FLUSH_SUBNORMALS) != VOCRIT_FLUSH_SUBNORMALS) {
        _mm_setcsr(mode | VOCRIT_FLUSH_SUBNORMALS);
    }
    return mode;
}

void restore_float_mode(unsigned mode) {
    // With both bits already in mode, flush_subnormals wrote nothing, so there is nothing to put
    // back.
    if ((mode & VOCRIT_FLUSH_SUBNORMALS) != VOCRIT_FLUSH_SUBNORMALS) {
        _mm_setcsr(mode);
    }
}

bool flushing_subnormals() { return (_mm_getcsr() & VOCRIT_FLUSH_SUBNORMALS) == VOCRIT_FLUSH_SUBNORMALS; }
#else
unsigned flush_subnormals() { return 0; }
void restore_float_mode(unsigned) {}
bool flushing_subnormals() { return false; }
#endif

}  // namespace vocrit
