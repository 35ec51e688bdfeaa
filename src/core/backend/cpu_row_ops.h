// Element-wise row operations of the CPU backend's nodes, as the engine's own nodes need them
// when they take those nodes' work into their own pass: the GELU (erf form) and a layer norm's
// row, each computed by the same steps and in the same order as ggml's CPU backend computes the
// node, so that a fused node gives the separate nodes' bits. The forms are those of ggml's CPU
// backend built for x86-64 with AVX-512 (F and DQ) and with AVX2 and FMA, taken at the kernels'
// width (cpu_isa.h), so they give ggml's bits when ggml was built for that same width; below
// AVX2, and off x86-64, row_ops_available() is false and the callers leave the nodes to ggml.
#pragma once

#include <cstdint>

namespace vocrit::cpu_rows {

// Whether this CPU runs the forms below (checked once).
bool row_ops_available();

// y[i] = x[i] * Phi(x[i]) for i < n, as ggml's GELU (erf) node computes it: sixteen (AVX-512) or
// eight (AVX2) values at a time, the last ones under a mask, so a value's result does not depend
// on where it lies in a row. y may be x. Only call when row_ops_available().
void gelu_erf(int64_t n, float * y, const float * x);

// SiLU, x / (1 + exp(-x)), of the values at .. at + n of a row of `row` values (x and y point
// at value `at`), as ggml's SILU node computes that row: its whole groups of sixteen (AVX-512) or
// eight (AVX2) values from the row's start by the vector form, the last row % 16 (or 8) by the
// C library's expf. y may be x. Only call when row_ops_available().
void silu(int64_t n, float * y, const float * x, int64_t at, int64_t row);

// One row of a layer norm: y = (x - mean) / sqrt(variance + eps) * w (+ b when b is not null),
// by the steps of ggml's NORM, MUL and ADD nodes (the sum in double precision, the centred
// variance in pieces of sixteen or eight lanes, then the scale, the product and the sum). y must
// not be x.
// Only call when row_ops_available().
void norm_affine_row(int64_t n, float * y, const float * x, float eps, const float * w, const float * b);

}  // namespace vocrit::cpu_rows
