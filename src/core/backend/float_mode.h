// The floating-point mode graphs compute in: subnormal floats flushed to zero.
#pragma once

namespace vocrit {

// Some x86 cores take a microcode assist of a hundred cycles or more for every vector
// instruction that meets a subnormal float, and activations make them: a GELU's far left, the
// exponentials of scores far below a row's largest, or a weight file's own. A few such lanes in a
// product's input made whole feed-forward blocks and attention products several times slower;
// flushed, as results (FTZ) and as operands (DAZ), they count as the zeros they nearly are (under
// 1.2e-38). Every thread that computes a graph on a CPU backend sets the mode as it begins its
// part and restores its own as it ends (see cpu_threads.h). Elsewhere both are no-ops.

// Sets the calling thread's mode to flush subnormals; returns the mode it had.
unsigned flush_subnormals();

// Gives the calling thread back a mode flush_subnormals returned.
void restore_float_mode(unsigned mode);

// Whether the calling thread flushes subnormals now (false where the mode does not exist).
bool flushing_subnormals();

}  // namespace vocrit
