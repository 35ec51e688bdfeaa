#pragma once
// The current time.

namespace vocrit::agent::platform {

// Seconds since 1970-01-01 00:00:00 UTC, with the fraction.
double wall_clock_now();

}  // namespace vocrit::agent::platform
