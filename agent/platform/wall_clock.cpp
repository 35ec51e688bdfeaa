/*
 * Joins the realtime clock's whole seconds and nanoseconds into one double.
 */
#include "agent/platform/wall_clock.h"

#include <ctime>

namespace vocrit::agent::platform {

double wall_clock_now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace vocrit::agent::platform
