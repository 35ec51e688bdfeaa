/*
 * Decodes a batch of sequences in lockstep, one position per graph evaluation, with the same
 * prompt for the whole batch. StepLoop owns the host copies of the inputs and the mask, and asks
 * the caller's builder for a graph at the start and again when the mask must widen. For each
 * position the driver makes room with fit(), sets the input tokens and calls step(), in that
 * order. The token chosen by the last prompt step is the first output, and each later choice is
 * fed back at the next position until the sequences finish, the token budget ends or the cache is
 * full.
 */
#include "core/exec/encdec_step_loop.h"

#include <algorithm>
#include <cstdint>

#include "core/base/log.h"
#include "core/exec/graph_compute.h"
#include "core/exec/repetition.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit {
namespace {

const char * const k_tag = "batched decode";
const ggml_fp16_t k_f16_zero = 0x0000;
// These are raw half-float bits, so the mask can be filled without converting from float.
const ggml_fp16_t k_f16_neg_inf = 0xFC00;

bool handle_ok(const ggml_tensor * t, ggml_type type, size_t min_bytes) {
    return t != nullptr && t->type == type && t->buffer != nullptr && ggml_nbytes(t) >= min_bytes;
}

// The uploads and the read-back below would abort the process on a missing or short tensor,
// so a builder that got its shapes wrong is caught here instead.
bool io_ok(const EncDecStepIO & io, int n_seq, int capacity) {
    const size_t n = (size_t) n_seq;
    // The sizes are lower bounds in bytes: 4 sequences at capacity 8 need 16 bytes of tokens, 32
    // of kv_rows and 64 of mask.
    return io.graph != nullptr && handle_ok(io.tokens, GGML_TYPE_I32, n * sizeof(int32_t)) &&
           handle_ok(io.positions, GGML_TYPE_I32, n * sizeof(int32_t)) &&
           handle_ok(io.kv_rows, GGML_TYPE_I64, n * sizeof(int64_t)) &&
           handle_ok(io.mask, GGML_TYPE_F16, n * (size_t) capacity * sizeof(ggml_fp16_t)) &&
           handle_ok(io.next_tokens, GGML_TYPE_I32, n * sizeof(int32_t));
}

// The builder is held by reference and must outlive this object. start() has to succeed before
// fit() or step(), because until then there is neither a graph nor a mask.
class StepLoop {
public:
    StepLoop(ggml_backend_sched * sched, CpuThreads * threads, const EncDecStepBuilder & build, int n_seq, int kv_capacity)
        : sched_(sched), threads_(threads), build_(build), n_seq_(n_seq), kv_capacity_(kv_capacity),
          in_tokens_((size_t) n_seq, 0), out_tokens_((size_t) n_seq, 0),
          positions_((size_t) n_seq, 0), kv_rows_((size_t) n_seq, 0) {}

    vocrit_status build(int capacity) {
        // Clearing the handles first keeps tensors of the previous graph from passing io_ok when
        // the builder leaves one unset.
        io_ = EncDecStepIO{};
        const vocrit_status st = build_(capacity, io_);
        if (st != VOCRIT_OK) {
            if (st == VOCRIT_ERR_OUT_OF_MEMORY) {
                log_msg(VOCRIT_LOG_ERROR,
                        "batched decode: step graph allocation failed \xE2\x80\x94 out of memory. "
                        "Lower vocrit_session_params.n_ctx or the batch size.");
            }
            return st;
        }
        if (!io_ok(io_, n_seq_, capacity)) {
            log_msg(VOCRIT_LOG_ERROR,
                    "batched decode: step graph for capacity %d lacks a handle or has mis-sized inputs",
                    capacity);
            return VOCRIT_ERR_BACKEND;
        }
        return VOCRIT_OK;
    }

    vocrit_status start(int initial_capacity) {
        const vocrit_status st = build(initial_capacity);
        if (st != VOCRIT_OK) {
            return st;
        }
        capacity_ = initial_capacity;
        // All positions start blocked; step() opens them one by one as their cache rows are
        // written.
        mask_.assign((size_t) n_seq_ * (size_t) capacity_, k_f16_neg_inf);
        return VOCRIT_OK;
    }

    // Widens the mask (by doubling, never past the cache) so that position p fits.
    vocrit_status fit(int p) {
        if (p < capacity_) {
            return VOCRIT_OK;
        }
        // The doubling runs in 64 bits so it cannot overflow. With capacity 8 and a cache of 20,
        // position 8 widens the mask to 16, and position 16 reaches 32, which is cut to 20.
        int64_t c = capacity_;
        for (;;) {
            if (c >= kv_capacity_) {
                break;
            }
            c *= 2;
            if (p < c) {
                break;
            }
        }
        const int new_capacity = (int) std::min<int64_t>(c, kv_capacity_);
        // A position below kv_capacity_ does not end here, since the mask would then still be
        // narrower than the cache.
        if (new_capacity == capacity_) {
            return VOCRIT_OK;
        }
        std::vector<ggml_fp16_t> mask((size_t) n_seq_ * (size_t) new_capacity, k_f16_neg_inf);
        for (int s = 0; s < n_seq_; ++s) {
            // Rows move when the width changes, so the mask is laid out anew instead of resized.
            // Opening the first p entries restores the old state only because positions are
            // stepped in order from 0, without gaps; step() opens p itself.
            std::fill_n(mask.begin() + (long) s * new_capacity, p, k_f16_zero);
        }
        mask_.swap(mask);
        capacity_ = new_capacity;
        // Earlier positions are not run again, so the cache rows written so far must survive the
        // builder's new graph.
        return build(new_capacity);
    }

    // One graph evaluation at position p; the caller has set in_tokens_ and made p fit.
    vocrit_status step(int p) {
        if (p < 0 || p >= capacity_) {  // fit() guarantees this; never write past the mask
            log_msg(VOCRIT_LOG_ERROR, "batched decode: position %d outside the mask of %d rows", p, capacity_);
            return VOCRIT_ERR_BACKEND;
        }
        // The sequences share one position, finished ones included. The mask is cumulative: with 2
        // sequences, capacity 8 and p = 3, entries 3 and 11 open and the earlier ones stay open.
        for (int s = 0; s < n_seq_; ++s) {
            positions_[(size_t) s] = p;
            kv_rows_[(size_t) s] = p;
            mask_[(size_t) s * (size_t) capacity_ + (size_t) p] = k_f16_zero;
        }
        ggml_backend_tensor_set(io_.tokens, in_tokens_.data(), 0, in_tokens_.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io_.positions, positions_.data(), 0, positions_.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io_.kv_rows, kv_rows_.data(), 0, kv_rows_.size() * sizeof(int64_t));
        // The full mask is sent at each step, not just the new column, so a graph that fit() has
        // just rebuilt needs no special handling.
        ggml_backend_tensor_set(io_.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
        const ggml_status gs = compute_graph(sched_, io_.graph, threads_);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "batched decode: step compute failed (%d)", (int) gs);
            return VOCRIT_ERR_BACKEND;
        }
        ggml_backend_tensor_get(io_.next_tokens, out_tokens_.data(), 0, out_tokens_.size() * sizeof(int32_t));
        // Counts successful evaluations only, prompt steps included.
        ++steps_;
        return VOCRIT_OK;
    }

    std::vector<int32_t> & in_tokens() { return in_tokens_; }
    const std::vector<int32_t> & out_tokens() const { return out_tokens_; }
    int steps() const { return steps_; }

private:
    ggml_backend_sched * sched_;
    CpuThreads * threads_;
    const EncDecStepBuilder & build_;
    const int n_seq_;
    const int kv_capacity_;
    EncDecStepIO io_;
    int capacity_ = 0;
    int steps_ = 0;
    std::vector<ggml_fp16_t> mask_;
    std::vector<int32_t> in_tokens_;
    std::vector<int32_t> out_tokens_;
    std::vector<int32_t> positions_;
    std::vector<int64_t> kv_rows_;
};

bool abort_requested(const AbortHook & abort) {
    // An unset hook means the run cannot be aborted. The caller's flag is written only on an abort
    // and is not cleared otherwise.
    if (abort.requested && abort.requested()) {
        if (abort.aborted != nullptr) {
            *abort.aborted = true;
        }
        return true;
    }
    return false;
}

vocrit_status bad_argument(const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "batched decode: %s", what);
    return VOCRIT_ERR_INVALID_ARG;
}

}  // namespace

// Tokens are appended to tokens_out, which is not cleared here. On an error or abort, tokens
// already appended stay there, while steps_out and status_out are left untouched.
vocrit_status run_batched_encdec_step_loop(const AbortHook & abort, ggml_backend_sched * sched, CpuThreads * threads,
                                           const EncDecStepBuilder & build_step,
                                           const std::vector<int> & prompt, int n_prompt,
                                           int initial_capacity, int max_new_tokens, int kv_capacity,
                                           int eot_id, int n_seq, const std::vector<char> & active,
                                           std::vector<std::vector<int>> & tokens_out,
                                           int * steps_out, std::vector<char> * status_out) {
    if (sched == nullptr || !build_step) {
        return bad_argument("no scheduler or step builder");
    }
    if (n_seq < 1 || active.size() < (size_t) n_seq || tokens_out.size() < (size_t) n_seq) {
        return bad_argument("sequence count does not match the active flags or output lists");
    }
    // Without a prompt step the first token would be read from a graph that never ran.
    if (n_prompt < 1 || (size_t) n_prompt > prompt.size()) {
        return bad_argument("the prompt must hold at least one token");
    }
    // A capacity of 0 would keep the doubling in fit() at 0 forever.
    if (initial_capacity < 1 || kv_capacity < 1) {
        return bad_argument("mask and cache capacities must be positive");
    }
    // Every prompt position is written into the cache; a longer prompt would write past it.
    if (n_prompt > kv_capacity) {
        log_msg(VOCRIT_LOG_ERROR, "batched decode: prompt of %d tokens does not fit the KV cache of %d rows",
                n_prompt, kv_capacity);
        return VOCRIT_ERR_INVALID_ARG;
    }

    StepLoop loop(sched, threads, build_step, n_seq, kv_capacity);
    vocrit_status st = loop.start(initial_capacity);
    if (st != VOCRIT_OK) {
        return st;
    }

    std::vector<int> last((size_t) n_seq, 0);
    std::vector<char> done((size_t) n_seq, 0);
    std::vector<char> stopped((size_t) n_seq, 0);
    for (int s = 0; s < n_seq; ++s) {
        // An inactive sequence counts as finished from the start: it still fills its slot in the
        // graph, but its choices are ignored.
        done[(size_t) s] = active[(size_t) s] ? 0 : 1;
    }

    for (int j = 0; j < n_prompt; ++j) {
        // The hook is asked before each evaluation, so a stop takes effect between steps and not
        // inside one.
        if (abort_requested(abort)) {
            return VOCRIT_ERR_ABORTED;
        }
        if ((st = loop.fit(j)) != VOCRIT_OK) {
            return st;
        }
        std::fill(loop.in_tokens().begin(), loop.in_tokens().end(), (int32_t) prompt[(size_t) j]);
        if ((st = loop.step(j)) != VOCRIT_OK) {
            return st;
        }
    }

    // Each unfinished sequence's choice from the last step: the end token finishes it, any other
    // is kept and, when guarded, looked at by the repetition guard.
    const auto take_choices = [&](bool guarded) {
        for (int s = 0; s < n_seq; ++s) {
            if (done[(size_t) s]) {
                continue;
            }
            // Kept for the next step, where it becomes this sequence's input.
            last[(size_t) s] = loop.out_tokens()[(size_t) s];
            // The end token is tested before the push, so it does not appear in the output.
            if (last[(size_t) s] == eot_id) {
                done[(size_t) s] = 1;
                continue;
            }
            tokens_out[(size_t) s].push_back(last[(size_t) s]);
            if (guarded && stop_on_repetition(tokens_out[(size_t) s], k_tag, VOCRIT_LOG_WARN)) {
                // Finishing the sequence here also keeps it out of the trimming for budget stops
                // below.
                done[(size_t) s] = 1;
                stopped[(size_t) s] = 1;
            }
        }
    };
    // The first token comes from the last prompt step; the guard does not look at it.
    take_choices(false);

    // The prompt already yields one token, so only max_new_tokens - 1 further steps are needed. A
    // prompt of 4 with a budget of 3 steps at positions 4 and 5; a budget of 1 or less skips the
    // loop but still keeps the first token. The 64-bit sum cannot overflow.
    const int64_t last_pos = (int64_t) n_prompt + (int64_t) max_new_tokens - 2;
    for (int64_t p = n_prompt; p <= last_pos; ++p) {
        if (abort_requested(abort)) {
            return VOCRIT_ERR_ABORTED;
        }
        // Checked before the step, so no graph is evaluated once nobody needs its result.
        if (std::all_of(done.begin(), done.end(), [](char d) { return d != 0; })) {
            break;
        }
        // A full cache ends the run like a spent budget: it is no error, and sequences still open
        // get status 1.
        if (p >= kv_capacity) {
            break;
        }
        const int pos = (int) p;
        if ((st = loop.fit(pos)) != VOCRIT_OK) {
            return st;
        }
        for (int s = 0; s < n_seq; ++s) {
            // The batch width is fixed, so a finished sequence keeps receiving the end token as
            // filler.
            loop.in_tokens()[(size_t) s] = done[(size_t) s] ? eot_id : last[(size_t) s];
        }
        if ((st = loop.step(pos)) != VOCRIT_OK) {
            return st;
        }
        take_choices(true);
    }

    if (steps_out != nullptr) {
        *steps_out = loop.steps();
    }
    // Status 0 means the sequence ended by its end token or was inactive, 1 that it ran out of
    // budget or cache, and 2 that the repetition guard stopped it.
    std::vector<char> statuses((size_t) n_seq, 0);
    for (int s = 0; s < n_seq; ++s) {
        if (!active[(size_t) s]) {
            continue;
        }
        if (stopped[(size_t) s]) {
            statuses[(size_t) s] = 2;
        } else if (!done[(size_t) s]) {
            // Only sequences cut off in mid-output get this pass, and their status is 1 whatever
            // it does to the tokens.
            trim_repetition_at_budget_stop(tokens_out[(size_t) s], k_tag, VOCRIT_LOG_WARN);
            statuses[(size_t) s] = 1;
        }
    }
    if (status_out != nullptr) {
        *status_out = statuses;
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
