// Offline recognition: one padded clip → Mel → encoder and projector in one graph → greedy
// decoding one position per audio token, one token per graph run or k drafted tokens
// verified per run.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/compute_scratch.h"

namespace vocrit::voxtral_realtime {
namespace {

// Drafts fall back to this id (the usual streaming-pad id) when it names a token.
constexpr int k_draft_fallback = 32;
// The teacher-forced dump pads its sequence with this id when it names a token.
constexpr int k_dump_pad = 11;

// Logs and returns the status in one expression, so allocation failures can be reported from a
// single return statement.
vocrit_status oom(const char * msg) {
    log_msg(VOCRIT_LOG_ERROR, "%s", msg);
    return VOCRIT_ERR_OUT_OF_MEMORY;
}

// Called before each graph is built. Tensors of the previous graph must not be used afterwards, so
// results needed later are first copied to host memory.
vocrit_status new_ctx(Session & s, int mib) {
    if (nn::reset_compute_ctx(s, mib) != VOCRIT_OK) {
        return oom("voxtral_realtime: compute context allocation failed — out of memory.");
    }
    return VOCRIT_OK;
}

// The scheduler must be reset before it takes another graph, which also drops the earlier graph's
// allocation. Inputs can be written only after this succeeds, since their tensors have no memory
// before.
bool alloc(Session & s, ggml_cgraph * gf) {
    ggml_backend_sched_reset(s.sched);
    return vocrit::alloc_graph(s.sched, gf);
}

bool compute(Session & s, ggml_cgraph * gf) {
    return compute_graph(s.sched, gf, &s.cpu_threads) == GGML_STATUS_SUCCESS;
}

std::vector<int32_t> iota(int from, int n) {
    // A negative n gives an empty vector; cast directly to size_t it would ask for a huge one.
    std::vector<int32_t> v((size_t) std::max(n, 0));
    for (int i = 0; i < n; ++i) v[(size_t) i] = from + i;
    return v;
}

// The strict comparison lets the lowest index win a tie. An empty vector yields 0, and a NaN after
// the first entry is never chosen because comparing with it is false.
int argmax_first(const std::vector<float> & v) {
    int best = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        if (v[i] > v[(size_t) best]) best = (int) i;
    }
    return best;
}

// Mel-major front-end output → frame-major rows (all bins of frame 0, then frame 1, ...).
std::vector<float> frame_major(const std::vector<float> & mel, int n_mels, int n_frames) {
    std::vector<float> out((size_t) n_mels * n_frames);
    for (int m = 0; m < n_mels; ++m) {
        // With 128 bins and 100 frames, bin 2 of frame 5 is read from 2 * 100 + 5 = 205 and
        // written to 5 * 128 + 2 = 642.
        for (int t = 0; t < n_frames; ++t) out[(size_t) t * n_mels + m] = mel[(size_t) m * n_frames + t];
    }
    return out;
}

// Makes the cache ready for a new clip, reusing the existing buffer when it has more than `rows`
// rows. Otherwise the capacity is doubled from its initial size until it exceeds `rows`; a
// capacity equal to `rows` is doubled once more.
vocrit_status prepare_cache(Session & s, const Model & m, int rows) {
    const HParams & hp = m.hparams;
    if (s.kv.k == nullptr || rows >= s.kv.n_ctx) {
        int64_t cap = k_initial_kv_ctx;
        while (cap <= rows) cap *= 2;
        // The old buffer is released before the new one is requested, so that both need not fit in
        // memory together.
        s.kv.free();
        // The capacity is counted in 64 bits and tested before the narrowing cast, so doubling
        // cannot wrap around.
        if (cap > INT32_MAX ||
            !causal_lm::kv_init(s.kv, m.plan.primary, (int) cap, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                kv_type(s))) {
            return oom("voxtral_realtime run: KV cache allocation failed — out of memory.");
        }
    }
    // A reused cache still holds the keys and values of the previous clip, so they are wiped and
    // the counters start from zero.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_filled = 0;
    return VOCRIT_OK;
}

void set_used(Session & s, int n) { s.kv.n_past = s.kv.n_filled = n; }

// Decodes one token per graph run. The graph is built and allocated once with a mask as wide as
// the whole clip, so only the input values change between steps. `first` is already in `generated`
// when this is called.
vocrit_status step_loop(Session & s, const Model & m, int T, int n_audio, int first, std::vector<int> & generated) {
    const HParams & hp = m.hparams;
    const StepBuild g = build_step_graph(s.ctx, m.weights, hp, s.kv, s.ada, n_audio, s.dec_flash);
    if (g.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc(s, g.graph)) return oom("voxtral_realtime run: step graph allocation failed — out of memory.");
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Columns start shut and are opened as their cache rows are written, which keeps attention
    // away from rows that hold nothing yet.
    std::vector<ggml_fp16_t> mask((size_t) n_audio, ggml_fp32_to_fp16(-INFINITY));
    const size_t h = (size_t) hp.dec_hidden_size;
    int cur = first;
    int p = T;
    // A pass feeds the token at position p with audio row p and yields the token for p + 1, so the
    // audio length bounds the output. With T = 38 and n_audio = 100 there are at most 62 passes.
    // The test on cur matters for `first`; a later end token leaves through the break below.
    while (cur != m.eos_id && p < n_audio) {
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        const int32_t id = cur;
        const int32_t pos = p;
        const int64_t row = p;
        if (p == T) {
            // The first pass opens the T prompt rows and the row it is about to write: for T = 38,
            // columns 0 to 38. Later passes add just their own column.
            std::fill(mask.begin(), mask.begin() + T + 1, open);
        } else {
            mask[(size_t) p] = open;
        }
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.audio_in, s.audio.data() + (size_t) p * h, 0, h * sizeof(float));
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute(s, g.graph)) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run: step compute failed");
            return VOCRIT_ERR_BACKEND;
        }
        int32_t t = 0;
        ggml_backend_tensor_get(g.argmax, &t, 0, sizeof t);
        set_used(s, p + 2);
        if (t == m.eos_id) break;
        generated.push_back(t);
        cur = t;
        ++p;
    }
    return VOCRIT_OK;
}

// Decodes with k guessed tokens per graph run. Each run feeds cur and its k drafts at positions p
// to p + k, then compares the model's answer at each position with the draft that followed it.
// Answers are kept up to and including the first mismatch, so a wrong draft costs speed but does
// not enter the text. Between runs history[p] == cur and history holds p + 1 tokens.
vocrit_status speculative_loop(Session & s, const Model & m, const std::vector<int> & prompt, int n_audio, int k,
                               int first, std::vector<int> & generated) {
    const HParams & hp = m.hparams;
    const int T = (int) prompt.size();
    const size_t h = (size_t) hp.dec_hidden_size;
    // The graph takes k + 1 audio rows at a time. A run at the last position, n_audio - 1, reads
    // up to row n_audio + k - 1, so k zero rows are appended to keep that copy inside the buffer.
    s.audio.resize((size_t) (n_audio + k) * h, 0.0f);
    const VerifyBuild g = build_verify_graph(s.ctx, m.weights, hp, s.kv, s.ada, k + 1, n_audio, s.dec_flash);
    if (g.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc(s, g.graph)) return oom("voxtral_realtime run: verify graph allocation failed — out of memory.");
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    // A draft id must name a token: the fixed fallback only when the vocabulary has it.
    const int fallback = k_draft_fallback < hp.dec_vocab_size ? k_draft_fallback : m.pad_id;
    std::vector<int> history(prompt);
    history.push_back(first);
    std::unordered_map<int, int> where;
    where.max_load_factor(1.0f);
    where.reserve((size_t) n_audio);
    for (int i = 0; i < T; ++i) where[prompt[(size_t) i]] = i;
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t shut = ggml_fp32_to_fp16(-INFINITY);
    std::vector<int32_t> ids((size_t) k + 1), pos((size_t) k + 1);
    std::vector<int64_t> rows((size_t) k + 1);
    std::vector<int32_t> y((size_t) k + 1);
    std::vector<ggml_fp16_t> mask((size_t) (k + 1) * n_audio);
    int cur = first;
    int p = T;
    bool stop = false;
    while (!stop && cur != m.eos_id && p < n_audio) {
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        // Slots start with the fallback, so a token with no entry in `where` still gets k valid
        // ids to feed the fixed-size graph.
        std::vector<int> d((size_t) k, fallback);
        const auto it = where.find(cur);
        if (it != where.end()) {
            for (int j = 0; j < k; ++j) {
                const size_t at = (size_t) it->second + 1 + j;
                // Source indexes beyond the history use the fallback. With 50 tokens in history, a
                // recorded position of 47 and k = 4, the draft is history[48], history[49] and two
                // fallbacks.
                d[(size_t) j] = at < history.size() ? history[at] : fallback;
            }
        }
        ids[0] = cur;
        for (int j = 0; j < k; ++j) ids[(size_t) j + 1] = d[(size_t) j];
        // Row j may see columns 0 to p + j, so an answer does not depend on the drafts after it.
        // Cache rows left by rejected drafts stay hidden in the same way until a later run
        // overwrites them. The clamp handles the clip's end: with p = 40, n_audio = 42 and k = 4,
        // rows j = 1 to 4 all stop at column 41.
        for (int j = 0; j <= k; ++j) {
            pos[(size_t) j] = p + j;
            rows[(size_t) j] = p + j;
            const int last = std::min(p + j, n_audio - 1);
            ggml_fp16_t * r = mask.data() + (size_t) j * n_audio;
            for (int c = 0; c < n_audio; ++c) r[c] = c <= last ? open : shut;
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.audio, s.audio.data() + (size_t) p * h, 0, (size_t) (k + 1) * h * sizeof(float));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute(s, g.graph)) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run: verify compute failed");
            return VOCRIT_ERR_BACKEND;
        }
        ggml_backend_tensor_get(g.argmax, y.data(), 0, y.size() * sizeof(int32_t));
        // `a` becomes the number of drafts accepted. y[j] answers the token in slot j, and slot j
        // + 1 was fed d[j], so y[j + 1] is meaningful only if y[j] == d[j].
        int a = 0;
        for (int j = 0;; ++j) {
            if (j == k) {
                a = k;
                break;
            }
            // The second test stops at the end of the audio: accepting draft j would commit y[j +
            // 1] at position p + j + 2, which may be at most n_audio.
            if (y[(size_t) j] != d[(size_t) j] || p + j + 2 > n_audio) {
                a = j;
                break;
            }
        }
        int committed = 0;
        // Commits the accepted drafts plus the model's own answer after them, a + 1 tokens at
        // most. If y matches d in slots 0 and 1 but not in slot 2, then a = 2 and three tokens
        // come from one run. y[0] needs no draft to be right, so each run advances unless it meets
        // the end token.
        for (int j = 0; j <= a; ++j) {
            if (p + 1 + j > n_audio) break;
            const int t = y[(size_t) j];
            if (t == m.eos_id) {
                stop = true;
                break;
            }
            history.push_back(t);
            generated.push_back(t);
            where[t] = p + 1 + j;
            ++committed;
        }
        where[cur] = p;
        // Happens when y[0] is the end token, which has set `stop`; there is then no new token to
        // continue from.
        if (committed == 0) break;
        // The newest token has been chosen but not yet fed, so the next run starts with it at its
        // own index in history.
        cur = history.back();
        p = (int) history.size() - 1;
        set_used(s, (int) history.size());
    }
    return VOCRIT_OK;
}

// The teacher-forced pass over prompt + generated tokens, for dumps only.
vocrit_status teacher_forced_dump(Session & s, const Model & m, const std::vector<int> & prompt,
                                  const std::vector<int> & generated, int n_audio) {
    const HParams & hp = m.hparams;
    const int T = (int) prompt.size();
    const int pad = k_dump_pad < hp.dec_vocab_size ? k_dump_pad : m.pad_id;
    std::vector<int32_t> tokens(prompt.begin(), prompt.end());
    tokens.insert(tokens.end(), generated.begin(), generated.end());
    // Cuts as well as pads. Decoding can produce a token at position n_audio, one more than the
    // audio rows, and that last token is dropped here.
    tokens.resize((size_t) n_audio, pad);
    // Overwrites the decoding state, so this pass must run after the decoding loop has finished.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    set_used(s, 0);
    vocrit_status st = new_ctx(s, 256);
    if (st != VOCRIT_OK) return st;
    const PrefillBuild g = build_prefill_graph(s.ctx, m.weights, hp, s.kv, s.ada, n_audio, s.dec_flash, true);
    if (g.graph == nullptr || g.logits == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc(s, g.graph)) return oom("voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
    ggml_backend_tensor_set(g.input_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_in, s.audio.data(), 0, (size_t) n_audio * hp.dec_hidden_size * sizeof(float));
    const std::vector<int32_t> positions = iota(0, n_audio);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    // A window as long as the sequence hides nothing but the future, which makes this a plain
    // causal mask.
    const std::vector<ggml_fp16_t> mask = sliding_causal_mask(n_audio, n_audio);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    if (!compute(s, g.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run: teacher-forced dump compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    const int L = hp.dec_n_layers;
    char name[64];
    debug::dump_tensor("dec.token_emb", g.token_emb, "dec");
    debug::dump_tensor("dec.audio_injected", g.audio_injected, "dec");
    debug::dump_tensor("dec.block.0.out", g.block0, "dec");
    std::snprintf(name, sizeof name, "dec.block.%d.out", L / 2);
    debug::dump_tensor(name, g.block_mid, "dec");
    std::snprintf(name, sizeof name, "dec.block.%d.out", L - 1);
    debug::dump_tensor(name, g.block_last, "dec");
    debug::dump_tensor("dec.out_before_head", g.out_before_head, "dec");
    const int64_t V = hp.dec_vocab_size;
    std::vector<float> row((size_t) V);
    const int64_t shape[1] = {V};
    // Row T - 1 is the prediction made at the last prompt position, the one that chooses the first
    // generated token. Row T + 7 below lies eight positions later and is dumped only when the clip
    // reaches that far.
    ggml_backend_tensor_get(g.logits_all, row.data(), (size_t) (T - 1) * V * sizeof(float), row.size() * sizeof(float));
    debug::dump_host_f32("dec.logits_raw", row.data(), V, shape, 1, "dec");
    if (T + 7 < n_audio) {
        ggml_backend_tensor_get(g.logits_all, row.data(), (size_t) (T + 7) * V * sizeof(float),
                                row.size() * sizeof(float));
        debug::dump_host_f32("dec.logits_raw.gen8", row.data(), V, shape, 1, "dec");
    }
    return VOCRIT_OK;
}

}  // namespace

// Builds the visible transcript: control tokens are removed before decoding, then white space is
// trimmed at both ends. Text made only of white space becomes an empty string.
std::string detok_generated(const Model & m, const std::vector<int> & tokens) {
    std::vector<int> kept;
    kept.reserve(tokens.size());
    for (int t : tokens) {
        if (!m.tok.is_control(t)) kept.push_back(t);
    }
    std::string text = m.tok.decode(kept.data(), (int) kept.size());
    const char * ws = " \t\n\v\f\r";
    const size_t b = text.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    const size_t e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

int speculation_width(const vocrit_run_params * params) {
    // The field is read only if the caller's struct_size reaches past byte 67; a shorter or null
    // record gets the default width of 1.
    if (params == nullptr || params->struct_size <= 67) return 1;
    const int v = params->speculative_tokens;
    // Zero turns drafting off and selects the one-token loop. Negative values and 1 give 1, 2 to 8
    // are kept, and anything larger is cut to 8.
    if (v == 0) return 0;
    if (v < 2) return 1;
    return v > 8 ? 8 : v;
}

// Takes one clip from samples to text: pad, Mel, encoder and projector, prompt prefill, decoding
// loop, detokenising. Each stage builds its graph in a fresh context and hands its result on
// through host memory or the session's cache. `text` is written only on success, but the session's
// timings, Mel and audio buffers may already have changed when a later stage fails.
vocrit_status forward_buffer(Session & s, const Model & m, const float * samples, int n, int delay, bool dump, int k,
                             std::string & text) {
    const HParams & hp = m.hparams;
    if (m.mel == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t t0 = now_us();
    const int64_t spt = samples_per_token(hp);
    // The clip is rounded up to whole tokens, then padding is added on both sides. With 1280
    // samples per token, 16000 samples give (16000 + 1279) / 1280 = 13 tokens before padding.
    const int64_t n_tok = ((int64_t) n + spt - 1) / spt + m.n_left_pad_tokens + delay + k_right_pad_extra;
    const int64_t total = spt * n_tok;
    std::vector<float> padded;
    try {
        padded.assign((size_t) total, 0.0f);
    } catch (const std::bad_alloc &) {
        return oom("voxtral_realtime run: padded audio allocation failed — out of memory.");
    }
    // The buffer was filled with zeros, so everything before and after the copied clip is silence.
    std::memcpy(padded.data() + (size_t) (m.n_left_pad_tokens * spt), samples, (size_t) n * sizeof(float));

    int n_mels = 0, n_frames = 0;
    vocrit_status st = m.mel->compute(padded.data(), padded.size(), s.mel, n_mels, n_frames, s.n_threads, 0);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", vocrit_status_string(st));
        return st;
    }
    if (n_mels != hp.enc_num_mel_bins) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int64_t t_mel = now_us();
    s.mel_us = t_mel - t0;
    if (dump) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), (int64_t) s.mel.size(), shape, 2, "frontend.mel");
    }
    if ((st = ensure_sched(s, m)) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;

    // Encoder and projector over the whole clip.
    if ((st = new_ctx(s, 64)) != VOCRIT_OK) return st;
    const EncoderBuild eg = build_encoder_graph(s.ctx, m.weights, hp, n_frames, s.enc_flash);
    if (eg.graph == nullptr || eg.mel_in == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc(s, eg.graph)) return oom("voxtral_realtime run: encoder graph allocation failed — out of memory.");
    const std::vector<float> frames = frame_major(s.mel, n_mels, n_frames);
    ggml_backend_tensor_set(eg.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    const std::vector<int32_t> enc_pos = iota(0, eg.T_enc);
    ggml_backend_tensor_set(eg.positions, enc_pos.data(), 0, enc_pos.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> enc_mask = sliding_causal_mask(eg.T_enc, hp.enc_sliding_window);
    ggml_backend_tensor_set(eg.mask, enc_mask.data(), 0, enc_mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    if (!compute(s, eg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run: encoder compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    if (dump) {
        char name[64];
        for (size_t i = 0; i < eg.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            debug::dump_tensor(name, eg.block_outs[i], "enc.block");
        }
        debug::dump_tensor("enc.embedder.out", eg.embedder_out, "enc");
        debug::dump_tensor("enc.out", eg.enc_out, "enc");
        debug::dump_tensor("proj.out", eg.proj_out, "proj");
    }
    const int n_audio = eg.n_audio;
    const size_t h = (size_t) hp.dec_hidden_size;
    // The projector output is copied out because the following graphs reuse the scheduler and the
    // context. The decoder stages then read it row by row, one row per position.
    s.audio.resize((size_t) n_audio * h);
    ggml_backend_tensor_get(eg.proj_out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    s.encode_us = now_us() - t_mel;

    // Must precede the decoder graphs, which are built with s.ada.
    if ((st = compute_ada_scales(s, m, delay)) != VOCRIT_OK) return st;
    const int T = k_prompt_base + delay;
    std::vector<int> prompt((size_t) T, m.pad_id);
    prompt[0] = m.bos_id;
    // The prompt uses one audio row per token, so at least one row must remain beyond it for
    // decoding to start.
    if (T >= n_audio) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", T, n_audio);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // A cap of 0 is read as no cap, as batches read it.
    if (hp.dec_max_position_embeddings > 0 && n_audio >= hp.dec_max_position_embeddings) {
        log_msg(VOCRIT_LOG_ERROR,
                "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                "vocrit_capabilities.max_audio_ms.",
                n_audio + 1, hp.dec_max_position_embeddings);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    // Drafting writes k rows beyond the current position even at the end of the clip, so the cache
    // needs k more rows than the audio has.
    if ((st = prepare_cache(s, m, k >= 1 ? n_audio + k : n_audio)) != VOCRIT_OK) return st;

    const int64_t t_dec = now_us();
    if ((st = new_ctx(s, 64)) != VOCRIT_OK) return st;
    const PrefillBuild pg = build_prefill_graph(s.ctx, m.weights, hp, s.kv, s.ada, T, s.dec_flash, false);
    if (pg.graph == nullptr || pg.logits == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc(s, pg.graph)) return oom("voxtral_realtime run: prefill graph allocation failed — out of memory.");
    {
        const std::vector<int32_t> ids(prompt.begin(), prompt.end());
        ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio_in, s.audio.data(), 0, (size_t) T * h * sizeof(float));
        const std::vector<int32_t> pos = iota(0, T);
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        const std::vector<ggml_fp16_t> mask = sliding_causal_mask(T, T);
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    if (!compute(s, pg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run: prefill compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    set_used(s, T);
    std::vector<float> logits((size_t) hp.dec_vocab_size);
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The first token is picked on the host from the full logits; the loops that follow read back
    // only the argmax ids.
    const int first = argmax_first(logits);
    // Stored even if it is the end token, in which case neither loop runs a step.
    std::vector<int> generated = {first};

    if ((st = new_ctx(s, 128)) != VOCRIT_OK) return st;
    st = k >= 1 ? speculative_loop(s, m, prompt, n_audio, k, first, generated)
                : step_loop(s, m, T, n_audio, first, generated);
    if (st != VOCRIT_OK) return st;
    s.decode_us = now_us() - t_dec;
    // Placed after the decode time is taken, so the extra pass is not counted in it.
    if (dump && (st = teacher_forced_dump(s, m, prompt, generated, n_audio)) != VOCRIT_OK) return st;
    text = detok_generated(m, generated);
    // Unlike `text`, this keeps control tokens and outer white space.
    s.raw_text = m.tok.decode(generated.data(), (int) generated.size());
    return VOCRIT_OK;
}

// Checks the arguments, decodes the clip, and publishes the result as a single segment covering
// it. The text, segments and result flag are set only after decoding succeeds, so a failure leaves
// those fields untouched here.
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<Session *>(session);
    if (s == nullptr || samples == nullptr || n_samples <= 0) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const Model *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return VOCRIT_ERR_INVALID_ARG;
    if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
    debug::init();
    const bool dump = debug::enabled();
    std::string text;
    const vocrit_status st = forward_buffer(*s, *m, samples, n_samples, k_offline_delay, dump,
                                            speculation_width(params), text);
    if (st != VOCRIT_OK) return st;
    s->full_text = text;
    s->timestamp_kind = 0;
    s->has_result = true;
    vocrit_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // Uses the caller's sample count, not the padded one: 48000 samples at 16000 Hz end at 3000
    // ms. The cast keeps the product with 1000 from overflowing 32 bits on clips of more than
    // about two million samples.
    seg.t1_ms = m->hparams.fe_sample_rate > 0 ? (int64_t) n_samples * 1000 / m->hparams.fe_sample_rate : 0;
    s->segments.assign(1, seg);
    return VOCRIT_OK;
}

}  // namespace vocrit::voxtral_realtime
