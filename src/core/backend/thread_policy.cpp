#include "core/backend/thread_policy.h"

#include <algorithm>

namespace vocrit {

bool ThreadPolicy::contended(int64_t waited_us, int64_t duration_us) {
    return waited_us > 0 && waited_us * 8 >= duration_us;
}

int ThreadPolicy::probe_wait() const {
    if (quiet_us_ <= 0 || slow_us_ <= 0) {
        return probe_after_;
    }
    // probe_after_ quiet graphs' worth of failed tries: at most 1/probe_after_ of the time.
    const int64_t scaled = std::min<int64_t>(int64_t{probe_after_} * slow_us_ / quiet_us_, int64_t{1} << 24);
    return std::max(probe_after_, static_cast<int>(scaled));
}

int ThreadPolicy::threads_for(int n_asked, bool few_row, int64_t now_us) const {
    if (n_asked <= 1) {
        return 1;
    }
    if (held_back_ <= 0) {
        return n_asked;
    }
    if (!few_row && (judged_us_ < 0 || now_us - judged_us_ > k_recent_us)) {
        return n_asked;
    }
    return std::max(1, n_asked - held_back_);
}

void ThreadPolicy::observe(const GraphRun & run) {
    if (run.n_asked <= 1) {
        return;
    }
    const bool busy = contended(run.waited_us, run.duration_us);
    if (!run.few_row) {
        // A long graph that met contention tells the few-row graphs after it.
        seen_contended_ = busy;
        return;
    }
    judged_us_ = run.end_us;
    const bool was_probing = probing_;
    const bool was_shrunk = just_shrunk_;
    const bool seen_before = seen_contended_;
    probing_ = false;
    just_shrunk_ = false;
    seen_contended_ = busy;
    if (busy) {
        n_quiet_ = 0;
        if (was_probing) {
            probe_after_ = std::min(2 * probe_after_, k_probe_max);
            slow_us_ = run.duration_us;
        }
        // The graph right after a change may still have run with the old placement.
        if (run.n_used > 1 && !was_shrunk && (was_probing || seen_before || run.waited_us >= k_slice_us)) {
            held_back_ = run.n_asked - (run.n_used - 1);
            just_shrunk_ = true;
            seen_contended_ = false;
        }
        return;
    }
    quiet_us_ = quiet_us_ > 0 ? (3 * quiet_us_ + run.duration_us) / 4 : run.duration_us;
    if (was_probing) {
        // The thread tried runs on a free core: trying the next one costs no more.
        slow_us_ = 0;
        if (held_back_ == 0) {
            probe_after_ = k_probe_min;
        }
    }
    held_back_ = std::min(held_back_, run.n_asked - 1);
    if (held_back_ > 0 && ++n_quiet_ >= probe_wait()) {
        n_quiet_ = 0;
        held_back_--;
        probing_ = true;
    }
}

}  // namespace vocrit
