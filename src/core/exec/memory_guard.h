// Compute buffers that the process cannot have are refused before they are touched. An encoder's
// activations and attention scores grow with the audio (some with its square), and the allocator
// hands out what the host cannot back: the kernel then ends the whole host application when the
// graph first writes the buffer. Every graph the engine schedules is allocated through here.
//
// A large buffer is granted under a lock that every engine process on the host takes (see
// grant_lock.h): the room is read, and the buffer, when it fits, is touched before the lock is
// let go. So what one request was granted counts against the next one's check, in this process
// or another, even when both start at the same moment.
#pragma once

#include <cstdint>

#include "ggml-backend.h"

namespace vocrit {

// A compute buffer smaller than this is never checked: it cannot be what a long input makes it,
// and the check reads the host's figures.
constexpr int64_t k_memory_checked_bytes = int64_t{64} << 20;

// Whether a buffer the engine keeps beside its graphs (a decoder's cache) fits in what the
// process can still have, with an eighth more for what runs beside it; when it does, it is
// touched and counted as granted until it is freed (safe_buffer_free). When it does not, one
// error line says how much is needed, how much there is and what would fit. A test can set
// what the host is said to have with VOCRIT_TEST_MEMORY_AVAILABLE (bytes); what the engine
// was granted and still holds comes off it, as it would off the host's figures.
bool buffer_fits(ggml_backend_buffer_t buffer);

// ggml_backend_sched_alloc_graph and ggml_backend_sched_reserve, with the scheduler's compute
// buffers granted as above whenever they grow past the size checked (a new buffer is untouched
// until the graph runs; a reserve's growth is granted by the first graph allocated in it).
// False when the allocation failed or the new buffers cannot fit; such a scheduler computes no
// graph in them: every later allocation on it asks again, until one fits or it is freed.
bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph * graph);
bool reserve_graph(ggml_backend_sched_t sched, ggml_cgraph * graph);

// What a scheduler or a buffer was granted no longer counts: it is being freed.
void forget_grant(const void * owner) noexcept;

}  // namespace vocrit
