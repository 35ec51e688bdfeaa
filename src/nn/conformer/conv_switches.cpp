/*
 * Turns environment flags and the backend's name into yes/no choices of convolution path. The flag
 * that forces a path on is tested before the one that turns it off, so with both set it is on.
 */
#include "nn/conformer/conv_switches.h"

#include <cstring>

#include "core/backend/backend.h"
#include "core/exec/env.h"

namespace vocrit::conformer {

bool resolve_conv_direct(const char * on_flag, const char * off_flag, bool def) {
    if (env::flag(on_flag)) {
        return true;
    }
    return def && !env::flag(off_flag);
}

bool detect_direct_pw(const char * backend_name) {
    if (env::flag("VOCRIT_CONV_DIRECT_PW")) {
        return true;
    }
    if (env::flag("VOCRIT_CONV_NO_DIRECT_PW")) {
        return false;
    }
    return backend_name == nullptr || std::strstr(backend_name, "Vulkan") == nullptr;
}

bool detect_channels_inner(const char * backend_name) { return backend_name_is_cpu(backend_name); }

}  // namespace vocrit::conformer
