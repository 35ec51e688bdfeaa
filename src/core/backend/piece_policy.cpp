#include "core/backend/piece_policy.h"

#include <algorithm>

#include "core/backend/thread_policy.h"

namespace vocrit {

bool PiecePolicy::stalled(int64_t waited_us, int64_t duration_us) {
    return waited_us > 0 && waited_us * 3 >= duration_us;
}

int PiecePolicy::lost_threads(const PieceRun & run) {
    if (run.n_stalled > 0) {
        return run.n_stalled;
    }
    return run.waited_us > 0 && run.waited_us * 8 >= run.duration_us ? 1 : 0;
}

int PiecePolicy::probe_wait() const {
    return weighted_probe_wait(probe_after_, slow_us_, quiet_us_);
}

int PiecePolicy::threads_for(int n_asked) const {
    return n_asked <= 1 ? 1 : std::max(1, n_asked - held_back_);
}

void PiecePolicy::hold_at_least(int held) {
    if (held > held_back_) {
        held_back_ = held;
        probing_ = false;
        n_quiet_ = 0;
    }
}

void PiecePolicy::observe(const PieceRun & run) {
    if (run.n_asked <= 1 || run.n_used < 1) {
        return;
    }
    observed_ = true;
    const bool was_probing = probing_;
    const bool was_shrunk = just_shrunk_;
    const bool seen_lost = seen_lost_;
    probing_ = false;
    just_shrunk_ = false;
    seen_lost_ = false;
    // Held back, as the piece ran: the ask may have changed since the count was decided.
    const int held = std::max(0, run.n_asked - run.n_used);
    const int lost = lost_threads(run);
    if (lost > 0 && run.n_used > 1) {
        n_quiet_ = 0;
        if (was_probing) {
            probe_after_ = std::min(2 * probe_after_, k_probe_max);
            slow_us_ = run.duration_us;
            held_back_ = held + 1;
            just_shrunk_ = true;
        } else if (!run.host_has_room || seen_lost) {
            if (!was_shrunk) {
                held_back_ = std::min(run.n_asked - 1, held + threads_to_leave_out(lost, run.n_used));
                just_shrunk_ = true;
            }
        } else {
            seen_lost_ = true;
        }
        return;
    }
    held_back_ = std::min(held, run.n_asked - 1);
    if (lost > 0) {
        return;  // one thread: nothing to leave out
    }
    // Pieces hold about the same work for each of their threads: their times compare across counts.
    quiet_us_ = quiet_us_ > 0 ? (3 * quiet_us_ + run.duration_us) / 4 : run.duration_us;
    if (was_probing) {
        probe_after_ = k_probe_min;  // the thread tried found a free core
        slow_us_ = 0;
    }
    if (held_back_ > 0 && ++n_quiet_ >= probe_wait()) {
        n_quiet_ = 0;
        held_back_--;
        probing_ = true;
    }
}

}  // namespace vocrit
