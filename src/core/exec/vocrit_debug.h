// Tensor dumps for comparing runs stage by stage. When VOCRIT_DUMP_DIR names a directory,
// chosen graph tensors (after compute) and host float buffers are written there as raw f32
// files with a JSON sidecar; when it is unset or empty every function here does nothing.
#pragma once

#include <cstdint>

struct ggml_tensor;

namespace vocrit::debug {

// Reads VOCRIT_DUMP_DIR on the first call (thread-safe); later calls return the same answer.
bool init();

// Initialised and dumping.
bool enabled();

// The dump directory while dumping, else null.
const char * dump_dir();

// Dumps made on this thread are named <top prefix><name> until the matching pop. Prefixes
// do not nest: only the top entry is used. Each thread has its own stack, so sessions that
// dump from different threads do not rename each other's files.
void push_name_prefix(const char * prefix);
void pop_name_prefix();

// Marks the tensor as a graph output while dumping, so the scheduler keeps its data for a
// later dump_tensor. Returns the tensor.
ggml_tensor * mark_tensor_for_dump(ggml_tensor * t);

// Names a graph tensor (when not null) and marks it for dumping. Returns the tensor.
ggml_tensor * named_for_dump(ggml_tensor * t, const char * name);

// Writes a computed f32 graph tensor. `stage` is a free label and may be null or empty.
void dump_tensor(const char * name, const ggml_tensor * t, const char * stage);

// Writes n host floats with an explicit shape, outermost dimension first.
void dump_host_f32(const char * name, const float * data, int64_t n, const int64_t * shape,
                   int n_dims, const char * stage);

// Switches of finer-grained dumping that this engine does not offer: always off.
bool dump_all_blocks_requested();
bool validation_hooks_enabled();
const char * dump_sub_blocks_spec();

}  // namespace vocrit::debug
