// Test-only architecture records: programs linked with vocrit_engine_testing find them
// through vocrit::find_arch (after the built-in records), so a test can drive
// vocrit_model_load_file and everything behind it with an architecture of its own.
#pragma once

#include "core/model/arch.h"

namespace vocrit::testing {

// The most recent registration of a name wins until it is removed.
void register_arch(const Arch * record);
void unregister_arch(const Arch * record);
const Arch * find_registered_arch(const char * name);

// Registered for the lifetime of the object.
class ScopedArch {
public:
    explicit ScopedArch(const Arch & record) : record_(&record) { register_arch(record_); }
    ~ScopedArch() { unregister_arch(record_); }
    ScopedArch(const ScopedArch &) = delete;
    ScopedArch & operator=(const ScopedArch &) = delete;

private:
    const Arch * record_;
};

}  // namespace vocrit::testing
