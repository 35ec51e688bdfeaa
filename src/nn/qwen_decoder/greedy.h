// Host-side pieces of single-sequence greedy decoding with the Qwen-style decoder, shared by
// the audio-language recognisers whose prompt carries one contiguous run of audio rows: the
// splice of those rows into the prompt's embeddings, the generation budget, and the step loop
// after the prefill.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "nn/causal_lm/causal_lm.h"
#include "nn/qwen_decoder/qwen_decoder.h"
#include "vocrit.h"

namespace vocrit {
class CpuThreads;
}  // namespace vocrit

namespace vocrit::qwen_decoder {

// The prompt's embeddings emb [hidden, prefix + T_audio + suffix] with the audio rows
// [hidden, T_audio] in place of the placeholders between prefix and suffix (a new tensor).
ggml_tensor * splice_audio(ggml_context * ctx, ggml_tensor * emb, ggml_tensor * audio, int prefix_len,
                           int suffix_len);

// Tokens the decoder may write for T_audio audio rows: twelve per second of audio (rows of
// ms_per_row milliseconds; T_audio itself without a rate), at least `floor`, at most what the
// n_ctx context leaves after the prompt, never negative.
int generation_budget(int T_audio, int T_prompt, int n_ctx, double ms_per_row, int floor);

// One sequence of a batched prefill: its prompt ids, and its audio rows [hidden, T_audio] that
// replace the placeholders from audio_offset on. Inactive sequences get zero ids.
struct BatchedPrompt {
    bool active = false;
    const std::vector<int32_t> * ids = nullptr;
    const std::vector<float> * audio = nullptr;
    int T_audio = 0;
    int audio_offset = 0;
};

// Uploads every input of a batched prefill graph (built for seqs.size() sequences padded to
// g.T_max): ids and audio rows per sequence, the text selector (0 at audio rows), each
// sequence's rows 0..T_max-1 of its cache, the index of its last prompt row, and the shared
// positions and causal mask.
void upload_prefill_batched(const PrefillGraphBatched & g, int hidden, const std::vector<BatchedPrompt> & seqs);

// Per-step timings of the loop, when wanted.
struct GreedyStepTimes {
    int64_t input_set_us = 0;
    int64_t compute_us = 0;
    int64_t argmax_get_us = 0;
    std::vector<int64_t> step_compute_us;  // one entry per step
};

struct GreedyOutcome {
    bool budget_stop = false;  // the budget or the window ended the text (repeating tail trimmed)
    bool repetition = false;   // the repetition guard ended it
};

// What the step loop logs and asks.
struct GreedyOptions {
    const char * tag = "";             // the repetition guard's and the truncation warning's prefix
    const char * compute_failed = "";  // printf format with the ggml status (%d)
    bool dump_gen8 = true;             // dump the eighth step's logits as "dec.logits_raw.gen8" when dumping
    std::function<bool()> abort;       // asked before every step when set; true stops with 13
};

// Greedy steps on an allocated step graph after a prefill of T_prompt rows: feeds the last token
// of `tokens` at positions T_prompt, T_prompt + 1, ... and appends each choice, until the end
// token, the repetition guard, `budget` tokens in the list or a full window (g.n_kv rows). A
// budget stop logs "<tag>: output truncated at N tokens — ..." and trims a repeating tail.
// Returns 0; 13 when the abort hook asks to stop; 8 after the compute_failed line when a step
// fails (the list keeps what it has).
vocrit_status run_greedy_steps(ggml_backend_sched_t sched, CpuThreads * threads, const StepGraph & g, causal_lm::KvCache & kv,
                               int T_prompt, int budget, int eos_id, std::vector<int> & tokens,
                               const GreedyOptions & opts, GreedyOutcome & outcome, GreedyStepTimes * times);

}  // namespace vocrit::qwen_decoder
