// Compute buffers that the process cannot have are refused before they are touched. An encoder's
// activations and attention scores grow with the audio (some with its square), and the allocator
// hands out what the host cannot back: the kernel then ends the whole host application when the
// graph first writes the buffer. Every graph the engine schedules is allocated through here.
#pragma once

#include <cstdint>

#include "ggml-backend.h"

namespace vocrit {

// A compute buffer smaller than this is never checked: it cannot be what a long input makes it,
// and the check reads the host's figures.
constexpr int64_t k_memory_checked_bytes = int64_t{64} << 20;

// Whether `bytes` of compute buffers just allocated, with what a run needs beside them (the CPU
// backend's work buffer, the decoder's), fit in what the process can still have; when they do
// not, one error line says how much is needed, how much there is and what would fit. A test
// can set what the host is said to have with VOCRIT_TEST_MEMORY_AVAILABLE (bytes).
bool memory_allows(int64_t bytes);

// ggml_backend_sched_alloc_graph and ggml_backend_sched_reserve, with the scheduler's compute
// buffers checked whenever the call made them grow (a new buffer is untouched until the graph
// runs). False when the allocation failed or the new buffers cannot fit; the scheduler then
// keeps buffers it must not compute in, and is reset or released before its next graph.
bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph * graph);
bool reserve_graph(ggml_backend_sched_t sched, ggml_cgraph * graph);

}  // namespace vocrit
