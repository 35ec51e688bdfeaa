// The batched run of the audio-language-model recognisers after each clip's prompt is known:
// the batched cache, the padded prefill over every accepted clip, and the tail that builds one
// step graph, runs the shared batched greedy loop and fills one result per clip.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/exec/vocrit_debug.h"
#include "nn/audio_lm/recogniser.h"
#include "nn/causal_lm/batched_greedy.h"
#include "nn/causal_lm/gated_prefill.h"
#include "nn/qwen_decoder/greedy.h"
#include "nn/qwen_decoder/qwen_decoder.h"
#include "vocrit.h"

namespace vocrit::audio_lm {

// The opening of a batched run: the session and its model, 1 when an argument is missing or
// the model has no backends or no front-end (`frontend`). Makes sure the dump setting is read.
template <class S, class M, class Frontend>
vocrit_status open_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                         Frontend M::*frontend, S *& s, const M *& m) {
    s = static_cast<S *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    m = static_cast<const M *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || m->*frontend == nullptr) return VOCRIT_ERR_INVALID_ARG;
    // The dump setting is read once per process: ask only after it has been read.
    debug::init();
    return VOCRIT_OK;
}

// Whether a batch runs clip by clip instead: for a single clip, without the decoder's flash
// attention, and with dumps on (each clip dumps on its own).
inline bool batch_runs_serially(bool dec_flash, int n) { return !dec_flash || n == 1 || debug::enabled(); }

// The session's batched cache for n sequences of n_kv positions (see
// causal_lm::reuse_or_make_batched_kv); false when it cannot be made, the caller says why.
bool make_batched_kv(LmSession & s, const DecoderHParams & hp, int n, int n_kv);

// The same, logging "<tag> run_batch: batched KV cache allocation failed (n_ctx=... x ...
// utterances) — out of memory. ..." and returning 7 when it cannot be made.
vocrit_status prepare_batched_kv(LmSession & s, const DecoderHParams & hp, int n, int n_kv, const char * tag);

// One padded prefill over every sequence with the prompts' audio rows spliced in: the graph
// from build(ctx) in a fresh 32 MiB context; first receives each sequence's greedy choice.
vocrit_status prefill_spliced(LmSession & s, const std::function<qwen_decoder::PrefillGraphBatched(ggml_context *)> & build,
                              int hidden, const std::vector<qwen_decoder::BatchedPrompt> & seqs,
                              std::vector<int32_t> & first);

using causal_lm::GatedPrompt;

// causal_lm::upload_gated_prefill into the Qwen decoder's batched prefill graph.
bool upload_gated_prefill(const qwen_decoder::PrefillGraphBatched & g, int T_max, int hidden,
                          const std::vector<GatedPrompt> & seqs);

// What the tail logs when its step graph cannot be made; null logs nothing.
struct StepGraphFailures {
    int ctx_mib = 16;
    const char * no_ctx = nullptr;
    const char * no_room = nullptr;
};

// The tail: the step graph for n_kv positions from build(ctx), allocated on the session's
// scheduler, the batched greedy loop from starts with `budget` new tokens each, then one result
// per clip: status_of(i) for a clip that was not started, finalize(i, tokens) for one that was.
// With times, mel and encoder time are shared out and the decode time is prefill_us plus the
// loop's.
struct BatchedTail {
    int n_kv = 0;
    int32_t eos_id = -1;
    int budget = 0;
    bool with_times = true;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t prefill_us = 0;
    StepGraphFailures failures;
};
vocrit_status run_batched_steps(LmSession & s, const std::function<qwen_decoder::StepGraphBatched(ggml_context *)> & build,
                                const BatchedTail & tail, const std::vector<causal_lm::BatchedStart> & starts,
                                const std::function<int32_t(int)> & status_of,
                                const std::function<vocrit_session::ResultSet(int, std::vector<int> &)> & finalize,
                                causal_lm::StepLoopStats * stats = nullptr);

// Where each sequence's loop starts: an accepted prompt at its end with the prefill's choice.
template <class Prompt>
std::vector<causal_lm::BatchedStart> starts_after_prefill(const std::vector<Prompt> & seqs,
                                                          const std::vector<int32_t> & first) {
    std::vector<causal_lm::BatchedStart> starts(seqs.size());
    for (size_t i = 0; i < seqs.size(); ++i) {
        const Prompt & p = seqs[i];
        starts[i] = {p.active, p.active ? first[i] : 0, p.active ? (int32_t) p.ids->size() : 0};
    }
    return starts;
}

// A whole batched run after the prompts are known: the batched cache of tail.n_kv positions
// (see prepare_batched_kv), one padded prefill of the spliced prompts from build_prefill, then
// the tail. prefill_wall_us, when given, receives the time from the cache to the prefill's end.
vocrit_status run_spliced_batch(LmSession & s, const DecoderHParams & hp, const char * tag,
                                const std::vector<qwen_decoder::BatchedPrompt> & seqs,
                                const std::function<qwen_decoder::PrefillGraphBatched(ggml_context *)> & build_prefill,
                                const std::function<qwen_decoder::StepGraphBatched(ggml_context *)> & build_step,
                                const BatchedTail & tail, const std::function<int32_t(int)> & status_of,
                                const std::function<vocrit_session::ResultSet(int, std::vector<int> &)> & finalize,
                                causal_lm::StepLoopStats * stats = nullptr, int64_t * prefill_wall_us = nullptr);

// A batch whose clips' prompts are settled (seqs[i].active for a clip that goes on): with none
// active, one status result per clip from status_of; otherwise the longest prompt T and audio A
// over the active clips, budget(A, T) new tokens each, a cache of pow2_capacity(T + budget,
// n_ctx) positions, and run_spliced_batch over the prefill for T prompt and max(A, 1) audio rows
// and the step graph for the cache.
struct PromptedBatch {
    int n_ctx = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    std::function<int(int A, int T)> budget;
    std::function<qwen_decoder::PrefillGraphBatched(ggml_context *, int T, int A)> prefill;
    std::function<qwen_decoder::StepGraphBatched(ggml_context *, int n_kv)> step;
};

// What such a run did: the active clips, the cache it used, the loop's figures and the wall time
// from the cache to the prefill's end (all zero when no clip was active).
struct PromptedBatchReport {
    int active = 0;
    int n_kv = 0;
    causal_lm::StepLoopStats stats;
    int64_t prefill_wall_us = 0;
};

vocrit_status run_prompted_batch(LmSession & s, const DecoderHParams & hp, const char * tag,
                                 const std::vector<qwen_decoder::BatchedPrompt> & seqs, const PromptedBatch & batch,
                                 const std::function<int32_t(int)> & status_of,
                                 const std::function<vocrit_session::ResultSet(int, std::vector<int> &)> & finalize,
                                 PromptedBatchReport * report = nullptr);

}  // namespace vocrit::audio_lm
