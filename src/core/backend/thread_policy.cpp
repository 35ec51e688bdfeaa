#include "core/backend/thread_policy.h"

#include <algorithm>

namespace vocrit {

bool ThreadPolicy::contended(int64_t waited_us, int64_t duration_us) {
    return waited_us > 0 && waited_us * 8 >= duration_us;
}

int threads_to_leave_out(int n_lost, int n_used) {
    return std::max(1, std::min(n_lost, (n_used + 1) / 2));
}

int weighted_probe_wait(int after, int64_t slow_us, int64_t quiet_us) {
    if (quiet_us <= 0 || slow_us <= 0) {
        return after;
    }
    const int64_t scaled = std::min<int64_t>(int64_t{after} * slow_us / quiet_us, int64_t{1} << 24);
    return std::max(after, static_cast<int>(scaled));
}

int threads_held_for_host(int n_asked, int n_cores, int n_running) {
    if (n_running < 0 || n_asked <= 1) {
        return 0;
    }
    const int n_free = std::max(1, n_cores - n_running);
    return std::max(0, n_asked - n_free);
}

int ThreadPolicy::probe_wait() const {
    return weighted_probe_wait(probe_after_, slow_us_, quiet_us_);
}

bool ThreadPolicy::repeats(int shape) const {
    return std::find(recent_shapes_, recent_shapes_ + n_shapes_, shape) != recent_shapes_ + n_shapes_;
}

int ThreadPolicy::threads_for(int n_asked, bool few_row, int64_t now_us, int shape) const {
    if (n_asked <= 1) {
        return 1;
    }
    if (held_back_ <= 0) {
        return n_asked;
    }
    // The hold was decided and is judged on the few-row graphs that repeat; any other graph
    // follows it only while the host shows contention.
    const bool host_busy = contended_us_ >= 0 && now_us - contended_us_ <= recent_us_;
    if (!(few_row && repeats(shape)) && !host_busy) {
        return n_asked;
    }
    return std::max(1, n_asked - held_back_);
}

void ThreadPolicy::hold_at_least(int held, int64_t now_us) {
    if (held <= held_back_) {
        return;
    }
    held_back_ = held;
    probing_ = false;
    just_shrunk_ = true;
    seen_contended_ = false;
    n_quiet_ = 0;
    judge_left_ = 0;
    contended_us_ = now_us;
}

bool ThreadPolicy::judge(const GraphRun & run, bool right_after_change) {
    if (right_after_change) {
        return false;  // it may have run with the old placement
    }
    --judge_left_;
    if (run.shape == judge_shape_ && run.n_used == run.n_asked - held_back_) {
        judge_us_ += run.duration_us;
        ++judge_n_;
    }
    if (judge_n_ < k_judged) {
        if (judge_left_ == 0) {
            cap_len_ = k_cap_min;  // nothing to judge it on: the hold stands
        }
        return false;
    }
    judge_left_ = 0;
    if (judge_us_ <= before_us_ * judge_n_) {
        cap_len_ = k_cap_min;
        return false;
    }
    // Fewer threads made the graphs slower: the thread comes back, and stays for a while.
    held_back_ = judge_from_;
    held_cap_ = judge_from_;
    cap_left_ = cap_len_;
    cap_len_ = std::min(2 * cap_len_, k_cap_max);
    just_shrunk_ = true;
    seen_contended_ = false;
    n_quiet_ = 0;
    return true;
}

void ThreadPolicy::observe(const GraphRun & run) {
    if (run.n_asked <= 1) {
        return;
    }
    const bool busy = contended(run.waited_us, run.duration_us);
    if (busy) {
        contended_us_ = run.end_us;
    }
    if (run.few_row) {
        recent_shapes_[next_shape_] = run.shape;
        next_shape_ = (next_shape_ + 1) % k_judge_within;
        n_shapes_ = std::min(n_shapes_ + 1, k_judge_within);
    }
    if (held_back_ > 0 && run.n_used > std::max(1, run.n_asked - held_back_)) {
        // A graph that does not repeat ran on every thread asked, the host having shown no
        // contention lately: a try of all the threads held back. Quiet, they come back; met
        // contention, the hold stands and such graphs follow it for twice as long.
        seen_contended_ = busy;
        if (busy) {
            recent_us_ = std::min(2 * recent_us_, k_recent_max_us);
            return;
        }
        held_back_ = 0;
        recent_us_ = k_recent_us;
        probe_after_ = k_probe_min;
        slow_us_ = 0;
        probing_ = false;
        n_quiet_ = 0;
        judge_left_ = 0;
        return;
    }
    if (!run.few_row) {
        // A long graph that met contention tells the few-row graphs after it.
        seen_contended_ = busy;
        return;
    }
    const bool was_probing = probing_;
    const bool was_shrunk = just_shrunk_;
    const bool seen_before = seen_contended_;
    // The time of this shape's graphs at this count before a hold: their quiet ones' when there
    // are any (one wait of a slice among quiet graphs says nothing of how fast fewer threads are),
    // else all of theirs, this one included. Running means since the shape or the count changed.
    if (run.shape != last_shape_ || run.n_used != last_n_) {
        last_shape_ = run.shape;
        last_n_ = run.n_used;
        ref_quiet_us_ = 0;
        ref_all_us_ = 0;
    }
    auto mean = [](int64_t m, int64_t v) { return m > 0 ? (3 * m + v) / 4 : v; };
    ref_all_us_ = mean(ref_all_us_, run.duration_us);
    if (!busy) {
        ref_quiet_us_ = mean(ref_quiet_us_, run.duration_us);
    }
    const int64_t before_us = ref_quiet_us_ > 0 ? ref_quiet_us_ : ref_all_us_;
    probing_ = false;
    just_shrunk_ = false;
    seen_contended_ = busy;
    if (cap_left_ > 0) {
        --cap_left_;
    }
    if (judge_left_ > 0 && judge(run, was_shrunk)) {
        return;
    }
    if (busy) {
        n_quiet_ = 0;
        if (was_probing) {
            probe_after_ = std::min(2 * probe_after_, k_probe_max);
            slow_us_ = run.duration_us;
        }
        // The graph right after a change may still have run with the old placement; a hold is not
        // added to one still being judged, nor beyond the limit a slower hold set.
        // As many as lost their core for long in it (a host whose programs hold several cores);
        // a failed try gives back its one.
        const int lost = was_probing ? 1 : threads_to_leave_out(run.n_stalled, run.n_used);
        const int held = run.n_asked - (run.n_used - lost);
        const bool capped = cap_left_ > 0 && held > held_cap_;
        if (run.n_used > 1 && !was_shrunk && judge_left_ == 0 && !capped &&
            (was_probing || seen_before || run.waited_us >= k_slice_us)) {
            if (!was_probing) {
                // Below the count the graphs ran on before a try: judged by their time.
                judge_left_ = k_judge_within;
                judge_shape_ = run.shape;
                judge_from_ = held_back_;
                judge_n_ = 0;
                judge_us_ = 0;
                before_us_ = before_us;
            }
            held_back_ = held;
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
            recent_us_ = k_recent_us;
        }
    }
    held_back_ = std::min(held_back_, run.n_asked - 1);
    if (held_back_ > 0 && ++n_quiet_ >= probe_wait() && judge_left_ == 0) {
        n_quiet_ = 0;
        held_back_--;
        probing_ = true;
    }
}

}  // namespace vocrit
