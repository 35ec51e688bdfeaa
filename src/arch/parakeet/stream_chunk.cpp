// Cache-aware streaming, one chunk at a time: the per-block encoder caches, the chunk graph
// (remembered between chunks with the position projections it reads) and the decoding of
// the chunk's frames.
#include "arch/parakeet/stream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "arch/parakeet/decode.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "nn/fastconformer/graphs.h"
#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/recognize.h"
#include "arch/parakeet/result.h"
#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_room.h"
#include "nn/kv_type.h"

namespace vocrit::parakeet {
namespace {

// Both context sizes cover metadata only, as the contexts are opened with no_alloc. The first
// serves the chunk graph in s->ctx, the second the short-lived projection graph.
constexpr size_t k_stream_ctx_bytes = size_t{16} << 20;
constexpr size_t k_proj_ctx_bytes = size_t{4} << 20;
// remember_pos_proj asks for 8 * n + 8 nodes to fit in this, which allows up to 63 blocks.
constexpr int k_proj_graph_nodes = 512;

// Values other than 1 and 2 give the automatic marker, which is not a real tensor type and is left
// for the graph builder to resolve. The result is also part of the test for reusing a graph.
ggml_type kv_type_for(int32_t kv_precision) {
    if (kv_precision == 2) return GGML_TYPE_F16;
    if (kv_precision == 1) return GGML_TYPE_F32;
    return static_cast<ggml_type>(nn::kKvTypeAuto);
}

// The convolution cache holds the frames the block's depthwise convolution pads on its left:
// the model's left context, or (kernel - 1) / 2 when either context is unset (symmetric).
int32_t conv_cache_frames(const ParakeetHParams & hp) {
    // For a kernel of 9 without explicit contexts this gives 4 frames.
    if (hp.conv_context_left < 0 || hp.conv_context_right < 0) return (hp.conv_kernel - 1) / 2;
    return hp.conv_context_left;
}

// Names a cache set for the graph built over it; never 0.
uint64_t next_cache_set_id() {
    // One counter serves the whole process, and being atomic it hands out distinct numbers to
    // sessions on different threads. The increment comes first, so numbering starts at 1 and 0 can
    // stand for no cache set.
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

// Copies the shorter of tensor and vector, so a vector that is too short leaves the tensor's tail
// as it was.
void upload(ggml_tensor * t, const std::vector<float> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

// Dumps the first, middle and last block. Small models would repeat an index, so one not above the
// last is skipped: n = 2 gives 0, 1, 1 and dumps two blocks, n = 1 dumps one and n = 0 none.
void dump_caches(const ParakeetSession & s, const char * dir, int n) {
    const int layers[3] = {0, n / 2, n - 1};
    int last = -1;
    char name[96];
    for (int l : layers) {
        if (l <= last || l < 0 || l >= n) continue;
        last = l;
        std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lc_%s_%d", s.caches.chunk_index, dir, l);
        debug::dump_tensor(name, s.caches.last_channel[static_cast<size_t>(l)],
                           std::strcmp(dir, "in") == 0 ? "streaming.cache_in" : "streaming.cache_out");
        std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lt_%s_%d", s.caches.chunk_index, dir, l);
        debug::dump_tensor(name, s.caches.last_time[static_cast<size_t>(l)],
                           std::strcmp(dir, "in") == 0 ? "streaming.cache_in" : "streaming.cache_out");
    }
}

// Every block's position projection of the session's position table (P rows), kept on the
// primary device so later chunks skip it and can reuse their graph.
vocrit_status remember_pos_proj(ParakeetSession * s, ParakeetModel * m, int P) {
    ParakeetStreamingCaches & c = s->caches;
    // Frees the projections of the previous table length first, since the pointers below are
    // overwritten.
    c.release_proj();
    const ParakeetHParams & hp = m->hparams;
    const int n = static_cast<int>(m->weights.blocks.size());
    const int D = hp.d_model;
    const int H = hp.n_heads;
    // The width must divide evenly among the heads for the reshape below, and the node bound is
    // checked before anything is allocated.
    if (n < 1 || H < 1 || D % H != 0 || 8 * n + 8 > k_proj_graph_nodes) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_init_params ip = {};
    ip.mem_size = (static_cast<size_t>(n) + 2) * ggml_tensor_overhead();
    ip.no_alloc = true;
    c.proj_ctx = ggml_init(ip);
    if (c.proj_ctx == nullptr) return VOCRIT_ERR_OUT_OF_MEMORY;
    char name[GGML_MAX_NAME];
    for (int i = 0; i < n; ++i) {
        // Laid out as [D / H, P, H], the shape the graph below produces for its copy. These
        // tensors belong to proj_ctx and so outlive the temporary graph.
        ggml_tensor * t = ggml_new_tensor_3d(c.proj_ctx, GGML_TYPE_F32, D / H, P, H);
        std::snprintf(name, sizeof name, "stream.pos_proj.%d", i);
        ggml_set_name(t, name);
        c.pos_proj.push_back(t);
    }
    c.proj_buffer =
        ggml_backend_alloc_ctx_tensors_from_buft(c.proj_ctx, ggml_backend_get_default_buffer_type(m->plan.primary));
    if (c.proj_buffer == nullptr) return VOCRIT_ERR_OUT_OF_MEMORY;

    ggml_init_params gp = {};
    gp.mem_size = k_proj_ctx_bytes;
    gp.no_alloc = true;
    ggml_context * ctx = ggml_init(gp);
    if (ctx == nullptr) return VOCRIT_ERR_OUT_OF_MEMORY;
    // Frees the temporary context on every return below, including those in the middle of building
    // the graph.
    struct Free {
        ggml_context * ctx;
        ~Free() { ggml_free(ctx); }
    } free_ctx{ctx};
    // Each block adds five tensors (product, reshape, permute, cont and copy), so six per block
    // plus four covers them and the input. Checking first matters because ggml aborts when a
    // context runs full.
    if (!nn::ctx_has_room(ctx, 6 * static_cast<size_t>(n) + 4, ggml_graph_overhead_custom(k_proj_graph_nodes, false))) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_tensor * in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, P);
    ggml_set_name(in, "pos_proj.pos_emb.in");
    ggml_set_input(in);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, k_proj_graph_nodes, false);
    for (int i = 0; i < n; ++i) {
        ggml_tensor * w = m->weights.blocks[static_cast<size_t>(i)].attn_pos_w;
        // A missing or non-square weight would trip an assertion inside ggml, so it is turned into
        // an error code here.
        if (w == nullptr || w->ne[0] != D || w->ne[1] != D) return VOCRIT_ERR_GGUF_LOAD;
        ggml_tensor * p = ggml_mul_mat(ctx, w, in);  // [D, P]
        // With D = 1024, H = 8 and P = 71, [1024, 71] becomes [128, 8, 71] and then [128, 71, 8].
        // A permute only changes strides, so ggml_cont writes the values out in the new order.
        p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, D / H, H, P), 0, 2, 1, 3));  // [d, P, H]
        ggml_build_forward_expand(graph, ggml_cpy(ctx, p, c.pos_proj[static_cast<size_t>(i)]));
    }
    // The scheduler is shared with the chunk graph, and this reset drops whatever allocation it
    // held. A chunk graph has to be allocated again afterwards, which emit_streaming_chunk does on
    // each call.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
    // Reads D * P floats from the session's table, so the table must already be at least that
    // long.
    ggml_backend_tensor_set(in, s->pos_table.data(), 0, ggml_nbytes(in));
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    if (compute_graph(s->sched, graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
    ggml_backend_sched_reset(s->sched);
    // Marks the projections as usable. The reuse test in stream_chunk_graph compares this length
    // with the one its graph was built on.
    c.pos_proj_len = P;
    return VOCRIT_OK;
}

}  // namespace

// Takes over the contexts, buffers and tensor lists and leaves the source without ownership, so
// nothing is freed twice. The fields are listed by hand: one added to the type must be added here
// too, or it is lost on a move.
ParakeetStreamingCaches & ParakeetStreamingCaches::operator=(ParakeetStreamingCaches && o) noexcept {
    if (this == &o) return *this;
    release();
    cache_ctx = std::exchange(o.cache_ctx, nullptr);
    cache_buffer = std::exchange(o.cache_buffer, nullptr);
    last_channel = std::move(o.last_channel);
    last_time = std::move(o.last_time);
    last_k = std::move(o.last_k);
    last_v = std::move(o.last_v);
    proj_ctx = std::exchange(o.proj_ctx, nullptr);
    proj_buffer = std::exchange(o.proj_buffer, nullptr);
    pos_proj = std::move(o.pos_proj);
    pos_proj_len = std::exchange(o.pos_proj_len, -1);
    cache_fill = o.cache_fill;
    consumed_frames = o.consumed_frames;
    dropped_samples = o.dropped_samples;
    att_right = o.att_right;
    att_left = o.att_left;
    first_new = o.first_new;
    next_new = o.next_new;
    first_window = o.first_window;
    next_window = o.next_window;
    first_drop = o.first_drop;
    next_drop = o.next_drop;
    first_chunk = o.first_chunk;
    chunk_index = o.chunk_index;
    ready = std::exchange(o.ready, false);
    // The number travels with the tensors, so a graph built over them still matches after the
    // move, while the source falls back to 0 and matches nothing.
    id = std::exchange(o.id, 0);
    return *this;
}

// Drops the projections alone and leaves the encoder caches in place. The list is cleared because
// its pointers lead into the freed context, and -1 means that no table length is kept.
void ParakeetStreamingCaches::release_proj() {
    safe_buffer_free(proj_buffer);
    proj_buffer = nullptr;
    if (proj_ctx != nullptr) ggml_free(proj_ctx);
    proj_ctx = nullptr;
    pos_proj.clear();
    pos_proj_len = -1;
}

// Frees both tensor sets and clears ready, so init_streaming_caches can build a new set. Setting
// id to 0 keeps a remembered graph from matching the freed tensors. The fill and frame counters
// are not touched here; the init and zero functions reset them.
void ParakeetStreamingCaches::release() {
    release_proj();
    safe_buffer_free(cache_buffer);
    cache_buffer = nullptr;
    if (cache_ctx != nullptr) ggml_free(cache_ctx);
    cache_ctx = nullptr;
    last_channel.clear();
    last_time.clear();
    last_k.clear();
    last_v.clear();
    ready = false;
    id = 0;
}

// Starts from the model's default pair and lets the extension choose another by its right context.
// The out pointers may be null and are written only on success.
vocrit_status resolve_cache_aware_stream_geom(const ParakeetModel * m, const vocrit_stream_params * stream,
                                              int32_t * out_left, int32_t * out_right) {
    const ParakeetHParams & hp = m->hparams;
    int32_t left = hp.att_context_left;
    int32_t right = hp.att_context_right;
    const void * ext = stream != nullptr ? stream->ext : nullptr;
    if (ext != nullptr) {
        const vocrit_status st =
            vocrit_ext_check(static_cast<const vocrit_ext_header *>(ext), VOCRIT_EXT_KIND('P', 'K', 'S', 'T'), 24);
        if (st != VOCRIT_OK) return st;
        const int32_t want = static_cast<const vocrit_parakeet_stream_ext *>(ext)->att_context_right;
        // -1 keeps the default pair, and 0 is a real choice meaning no look-ahead, so refusal
        // starts below -1.
        if (want < -1) {
            log_msg(VOCRIT_LOG_ERROR,
                    "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an "
                    "entry from the model's training menu",
                    want);
            return VOCRIT_ERR_INVALID_ARG;
        }
        if (want >= 0) {
            bool found = false;
            for (const auto & [l, r] : hp.att_context_size_choices) {
                // A pair whose left window is below one chunk would hide every key.
                if (r == want && l / (r + 1) >= 0) {
                    // Left is taken from the same menu entry as right, so the result is a pair the
                    // menu lists and not a mix of two.
                    left = l;
                    right = want;
                    found = true;
                    break;
                }
            }
            if (!found) {
                std::string menu;
                for (const auto & pair : hp.att_context_size_choices) {
                    menu += std::to_string(pair.second) + " ";
                }
                log_msg(VOCRIT_LOG_ERROR,
                        "parakeet: requested att_context_right=%d not in model's training menu; available: %s", want,
                        menu.c_str());
                return VOCRIT_ERR_INVALID_ARG;
            }
        }
    }
    // Reached with the default pair as well: a negative context gives no finite window to cache,
    // so such a model is refused even without an extension.
    if (left < 0 || right < 0) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet: the model's attention context (%d, %d) cannot stream", left, right);
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (out_left != nullptr) *out_left = left;
    if (out_right != nullptr) *out_right = right;
    return VOCRIT_OK;
}

// Creates four cache tensors per block on the primary device. With a set already in place it
// returns at once and keeps its contents, so a new stream needs zero_streaming_caches to start
// clean.
vocrit_status init_streaming_caches(ParakeetSession * s, ParakeetModel * m) {
    ParakeetStreamingCaches & c = s->caches;
    if (c.ready) return VOCRIT_OK;
    const ParakeetHParams & hp = m->hparams;
    const int n = static_cast<int>(m->weights.blocks.size());
    const int D = hp.d_model;
    // The attention caches get the model's default left context as their length, whichever pair
    // the stream chose. The chosen window is applied later through the mask in
    // emit_streaming_chunk.
    const int C_att = hp.att_context_left;
    const int C_conv = conv_cache_frames(hp);
    if (n <= 0 || D <= 0 || C_att <= 0 || C_conv < 1) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, "
                                  "k-1=%d)", n, D, C_att, C_conv);
        return VOCRIT_ERR_INVALID_ARG;
    }
    ggml_init_params ip = {};
    // Four tensors per block, with eight to spare.
    ip.mem_size = (4 * static_cast<size_t>(n) + 8) * ggml_tensor_overhead();
    ip.no_alloc = true;
    c.cache_ctx = ggml_init(ip);
    if (c.cache_ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    char name[GGML_MAX_NAME];
    auto make = [&](std::vector<ggml_tensor *> & v, int64_t n0, int64_t n1, const char * fmt, int i) {
        ggml_tensor * t = ggml_new_tensor_2d(c.cache_ctx, GGML_TYPE_F32, n0, n1);
        std::snprintf(name, sizeof name, fmt, i);
        ggml_set_name(t, name);
        v.push_back(t);
    };
    for (int i = 0; i < n; ++i) {
        // The attention caches hold one frame of D values per row, while last_time has time as its
        // first dimension, C_conv by D. Anything that writes them back must keep these layouts.
        make(c.last_channel, D, C_att, "stream.cache.last_channel.%d", i);
        make(c.last_time, C_conv, D, "stream.cache.last_time.%d", i);
        make(c.last_k, D, C_att, "stream.cache.last_k.%d", i);
        make(c.last_v, D, C_att, "stream.cache.last_v.%d", i);
    }
    // The buffer type is the primary device's; the model's backend instance computes nothing here.
    c.cache_buffer = ggml_backend_alloc_ctx_tensors_from_buft(c.cache_ctx,
                                                              ggml_backend_get_default_buffer_type(m->plan.primary));
    // Undoes the partial set, so the lists hold no pointers into a freed context and a later call
    // can start over with ready still false.
    if (c.cache_buffer == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        ggml_free(c.cache_ctx);
        c.cache_ctx = nullptr;
        c.last_channel.clear();
        c.last_time.clear();
        c.last_k.clear();
        c.last_v.clear();
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    c.cache_fill = 0;
    c.consumed_frames = 0;
    // A new number makes any graph remembered over an earlier set fail the reuse test, even if the
    // allocator returns the same addresses.
    c.id = next_cache_set_id();
    c.ready = true;
    return VOCRIT_OK;
}

// Starts a new stream on the existing tensors. Since id stays the same, a remembered graph remains
// usable. Zeros give the convolutions silent left padding, and a fill of 0 makes the mask hide the
// attention slots.
void zero_streaming_caches(ParakeetSession * s) {
    ParakeetStreamingCaches & c = s->caches;
    if (c.cache_buffer != nullptr) ggml_backend_buffer_clear(c.cache_buffer, 0);
    c.cache_fill = 0;
    c.consumed_frames = 0;
    c.dropped_samples = 0;
}

// Puts the predictor back at the start of an utterance: empty layer states, -1 for no previous
// token, no stored prediction, and frame counting from 0. Without this, a new stream would
// continue the text and times of the last one.
void reset_streaming_decoder_state(ParakeetSession * s, const ParakeetModel * m) {
    const HostPredictor & p = m->host->predictor;
    s->decoder.state.reset(static_cast<int>(p.layers.size()), p.hidden);
    s->decoder.last_token = -1;
    s->decoder.predicted = LstmState{};
    s->decoder.frame_offset = 0;
}

// Rebuilds the whole result from stream_tokens instead of appending to it, so it can be called
// after any chunk. The cost grows with the length of the stream. Words and segments are cleared
// and stay empty here.
void rebuild_streaming_result_text(ParakeetSession * s, const ParakeetModel * m) {
    s->tokens.clear();
    s->words.clear();
    s->segments.clear();
    s->full_text.clear();
    s->raw_text.clear();
    // Without tokens the session reports no result at all, not an empty transcript.
    if (s->stream_tokens.empty()) {
        s->has_result = false;
        s->timestamp_kind = 0;
        return;
    }
    const ParakeetHParams & hp = m->hparams;
    const Tokenizer & tok = m->tok;
    // Milliseconds per encoder frame, kept as a double so the rounding happens once per time and
    // does not add up: 8 * 1000 * 160 / 16000 = 80.
    const double ms = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
    const int64_t received_ms = s->received_us / 1000;
    std::vector<int32_t> kept;
    std::vector<int32_t> all;
    for (const TdtToken & t : s->stream_tokens) {
        all.push_back(t.id);
        // Special tokens the caller did not ask to keep are left out of the entries and full_text,
        // but they were already added to the list behind raw_text.
        if (!s->stream_keep_special && is_strippable_special(tok, t.id)) continue;
        vocrit_session::TokenEntry e;
        e.id = t.id;
        e.p = t.confidence;
        e.t0_ms = std::llround(ms * t.frame);
        e.t1_ms = std::llround(ms * (static_cast<double>(t.frame) + t.duration));
        if (s->buffered) {
            // A window may be padded past the audio received, so times are capped. The end is
            // capped first and the start then held to it, which keeps start <= end. With 1000 ms
            // received, frame 12 of length 1 at 80 ms runs from 960 to 1000 instead of 1040.
            e.t1_ms = std::min(e.t1_ms, received_ms);
            e.t0_ms = std::min(e.t0_ms, e.t1_ms);
        }
        e.text = tok.decode(&t.id, 1);
        e.segment = 0;
        // No word list is built here, so -1 marks the token as belonging to no word.
        e.word = -1;
        s->tokens.push_back(std::move(e));
        kept.push_back(t.id);
    }
    // The kept ids are decoded together, not joined from the single token texts, since a piece can
    // decode differently on its own. Whitespace is then normalized here but not in raw_text.
    s->full_text = tok.decode(kept.data(), static_cast<int>(kept.size()));
    normalize_transcript_whitespace(s->full_text);
    s->raw_text = tok.decode(all.data(), static_cast<int>(all.size()));
    s->has_result = true;
    s->timestamp_kind = VOCRIT_TIMESTAMPS_TOKEN;
}

// Turns the stream's language into a one-hot prompt and uploads it. Both streaming modes call
// this, with tag naming the caller in messages. The graph must already be allocated, because the
// upload writes into its input tensor.
vocrit_status fill_stream_prompt(ParakeetSession * s, const ParakeetModel * m, ggml_tensor * prompt_in,
                                 const char * tag) {
    const ParakeetHParams & hp = m->hparams;
    const char * lang = s->stream_has_language ? s->stream_language_copy.c_str() : nullptr;
    // A stream without a language passes null, so the choice of a default is left to the lookup. A
    // negative id means the language was not found.
    const int id = resolve_prompt_id(hp, lang);
    if (id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", tag, lang ? "\"" : "",
                lang ? lang : "<null>", lang ? "\"" : "");
        return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    if (!fill_prompt_one_hot(one_hot, hp.num_prompts, static_cast<int>(prompt_in->ne[1]), 1, {id})) {
        log_msg(VOCRIT_LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", tag, id, hp.num_prompts);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    upload(prompt_in, one_hot);
    return VOCRIT_OK;
}

namespace {

// The chunk graph of a window: the session's kept one when it fits, else built, with the position
// projections made first when none that fit are kept, and kept when it reads them.
vocrit_status stream_chunk_graph(ParakeetSession * s, ParakeetModel * m, int window, int drop, bool masks,
                                 EncoderBuild & b) {
    ParakeetStreamingCaches & c = s->caches;
    RememberedStreamGraph & g = s->stream_graph;
    const ParakeetHParams & hp = m->hparams;
    const int D = hp.d_model;
    const bool dumping = debug::enabled();
    const ggml_type kv = kv_type_for(s->kv_precision);
    // A graph fits only the shapes, cache type and cache tensors it was built on, so every one of
    // these must match. Zero is excluded because released caches also carry id 0. While dumping, a
    // graph is neither reused nor kept.
    const bool reuse = !dumping && g.valid && s->ctx != nullptr && s->sched != nullptr && g.window == window &&
                       g.drop == drop && g.pos_len == c.pos_proj_len && g.kv_type == static_cast<int32_t>(kv) &&
                       g.speaker_masks == masks && g.caches != 0 && g.caches == c.id;
    if (reuse) {
        // Copies pointers only. They lead into s->ctx, which therefore has to live as long as the
        // remembered graph.
        b.graph = g.graph;
        b.mel_in = g.mel_in;
        b.pos_in = g.pos_in;
        b.att_mask_in = g.att_mask_in;
        b.prompt_in = g.prompt_in;
        b.spk_mask_in = g.spk_mask_in;
        b.bg_mask_in = g.bg_mask_in;
        b.output = g.output;
    } else {
        // Must come before build, which frees the context the remembered pointers lead into.
        g.forget();
        StreamingEncoderCacheIO io;
        // May run twice in one call. Each run discards the previous context and reads the
        // projections as they stand then, which is how the second build picks up the newly made
        // ones.
        auto build = [&]() {
            if (s->ctx != nullptr) {
                ggml_free(s->ctx);
                s->ctx = nullptr;
            }
            s->enc_out = nullptr;
            ggml_init_params ip = {};
            ip.mem_size = k_stream_ctx_bytes;
            ip.no_alloc = true;
            s->ctx = ggml_init(ip);
            if (s->ctx == nullptr) {
                log_msg(VOCRIT_LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
                return VOCRIT_ERR_OUT_OF_MEMORY;
            }
            // Clears the output pointers of a previous build, whose context has just been freed.
            io = StreamingEncoderCacheIO{};
            io.att_in = c.last_channel;
            io.conv_in = c.last_time;
            io.k_in = c.last_k;
            io.v_in = c.last_v;
            io.pos_proj = c.pos_proj;
            io.pos_proj_len = c.pos_proj_len;
            b = build_encoder_graph_streaming(s->ctx, m->weights, hp, window, drop, io, kv, m->backend_name.c_str(),
                                              masks);
            return b.ok() ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
        };
        vocrit_status bst = build();
        if (bst != VOCRIT_OK) {
            return bst;
        }
        // A graph that would project the position table itself (the stream's first chunk, or a
        // new table length) gets the projections made once, for it and every later chunk, and is
        // built again on them: otherwise the first chunk computes them twice, in its graph and
        // for the chunks after it.
        if (!dumping && b.pos_in != nullptr && ensure_session_sched(s, m, false) == VOCRIT_OK) {
            const int64_t P = b.pos_in->ne[1];
            // The mask's first dimension is the number of keys K, and row 0 of the table stands
            // for the largest distance, K - 1.
            fill_position_table(s->pos_table, s->inv_freq, D, P, b.att_mask_in->ne[0] - 1);
            if (remember_pos_proj(s, m, static_cast<int>(P)) == VOCRIT_OK) {
                bst = build();
                if (bst != VOCRIT_OK) {
                    return bst;
                }
            } else {
                log_msg(VOCRIT_LOG_WARN, "parakeet stream: pos_proj cache fill failed — continuing without memoization");
                // Removes what a failed attempt left behind. The graph built first is still
                // intact, because the projections were made in a context of their own, so the
                // chunk goes on with it.
                c.release_proj();
            }
        }
        // Stored even for a graph that is not kept, because emit_streaming_chunk reads the cache
        // outputs from here for its write-back.
        g.att_out = io.att_out;
        g.conv_out = io.conv_out;
        g.k_out = io.k_out;
        g.v_out = io.v_out;
        // A graph that still needs pos_in is not remembered, so the next chunk gets another chance
        // to build on kept projections. valid is set last, once every other field is filled.
        if (!dumping && b.pos_in == nullptr) {
            g.graph = b.graph;
            g.mel_in = b.mel_in;
            g.pos_in = b.pos_in;
            g.att_mask_in = b.att_mask_in;
            g.prompt_in = b.prompt_in;
            g.spk_mask_in = b.spk_mask_in;
            g.bg_mask_in = b.bg_mask_in;
            g.output = b.output;
            g.window = window;
            g.drop = drop;
            g.pos_len = c.pos_proj_len;
            g.kv_type = static_cast<int32_t>(kv);
            g.speaker_masks = masks;
            g.caches = c.id;
            g.valid = true;
        }
    }
    return VOCRIT_OK;
}

}  // namespace

// Builds the first chunk's graph and position projections ahead of the audio, so that chunk can
// take the reuse path. It assumes no speaker masks: a first chunk that has them fails the reuse
// test and builds its own graph. Dump runs return at once, as their graphs are not kept.
void prepare_first_streaming_chunk(ParakeetSession * s, ParakeetModel * m) {
    if (debug::enabled()) {
        return;
    }
    EncoderBuild b;
    const vocrit_status st = stream_chunk_graph(s, m, s->caches.first_window, s->caches.first_drop, false, b);
    if (st != VOCRIT_OK) {
        // The first chunk builds its graph again and reports what stops it.
        s->stream_graph.forget();
        log_msg(VOCRIT_LOG_DEBUG, "parakeet stream: first chunk not prepared (%s)", vocrit_status_string(st));
    }
}

// Runs one chunk from features to tokens: get the graph, allocate it, fill the inputs, compute,
// read the frames to the host, write the caches back and decode. mel must hold num_mels * window
// floats. Most errors forget the remembered graph, so the next chunk builds a new one. The caches
// must have been created first.
vocrit_status emit_streaming_chunk(ParakeetSession * s, ParakeetModel * m, const float * mel, int window, int drop,
                                   int new_frames, const float * speaker_mask, const float * background_mask,
                                   int n_mask) {
    ParakeetStreamingCaches & c = s->caches;
    RememberedStreamGraph & g = s->stream_graph;
    const ParakeetHParams & hp = m->hparams;
    const int n = static_cast<int>(c.last_channel.size());
    const int D = hp.d_model;
    // The slot count is read from the tensor itself, so the mask and the fill limit follow what
    // was really allocated.
    const int C_att = n > 0 ? static_cast<int>(c.last_channel[0]->ne[1]) : 0;
    const bool dumping = debug::enabled();
    char name[96];

    if (dumping) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", c.chunk_index);
        const int64_t shape[2] = {hp.num_mels, window};
        debug::dump_host_f32(name, mel, static_cast<int64_t>(hp.num_mels) * window, shape, 2, "streaming.mel_in");
        dump_caches(*s, "in", n);
    }

    // The masks work as a pair: with one missing, the graph is built as if there were none.
    const bool masks = speaker_mask != nullptr && background_mask != nullptr;
    EncoderBuild b;
    const vocrit_status bst = stream_chunk_graph(s, m, window, drop, masks, b);
    if (bst != VOCRIT_OK) {
        return bst;
    }
    const vocrit_status sst = ensure_session_sched(s, m, false);
    if (sst != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet stream: sched_new failed");
        g.forget();
        return sst;
    }
    // Needed for a reused graph too, because the scheduler may have held another graph's
    // allocation in between.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, b.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet stream: alloc_graph failed");
        g.forget();
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }

    // 5. features
    if (ggml_nelements(b.mel_in) != static_cast<int64_t>(hp.num_mels) * window) {
        g.forget();
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(b.mel_in, mel, 0, ggml_nbytes(b.mel_in));

    // 6. speaker masks
    if (b.spk_mask_in != nullptr && b.bg_mask_in != nullptr) {
        const int64_t L = ggml_nelements(b.spk_mask_in);
        // Limits the caller's count to 0..L. Frames it does not cover count as pure speaker, 1 and
        // 0: with L = 14 and n_mask = 10, the last four keep those defaults.
        const int64_t k = std::min<int64_t>(std::max(n_mask, 0), L);
        std::vector<float> sm(static_cast<size_t>(L), 1.0f);
        std::vector<float> bm(static_cast<size_t>(L), 0.0f);
        if (masks) {
            std::copy(speaker_mask, speaker_mask + k, sm.begin());
            std::copy(background_mask, background_mask + k, bm.begin());
        }
        upload(b.spk_mask_in, sm);
        upload(b.bg_mask_in, bm);
    }

    // K counts the keys, cache slots followed by this chunk's frames, and Q the queries, which are
    // the last Q of those positions.
    const int64_t K = b.att_mask_in->ne[0];
    const int64_t Q = b.att_mask_in->ne[1];
    // 7. positions: row j stands for relative distance K - 1 - j
    if (b.pos_in != nullptr) {
        fill_position_table(s->pos_table, s->inv_freq, D, b.pos_in->ne[1], K - 1);
        upload(b.pos_in, s->pos_table);
    }

    // 8. mask: empty cache slots, chunks past the left window and keys after the query's chunk
    {
        const int64_t chunk = static_cast<int64_t>(c.att_right) + 1;
        const int64_t lc = c.att_left / chunk;
        // The newest frames sit at the right end of the cache, so the empty slots come first: with
        // 4 slots and 2 filled, keys 0 and 1 are hidden.
        const int64_t kmin = static_cast<int64_t>(C_att) - c.cache_fill;
        // The mask is added to the attention scores, so minus infinity removes a key and 0 leaves
        // it unchanged. Everything starts hidden and the loop opens what may be seen.
        std::vector<float> mask(static_cast<size_t>(K * Q), -std::numeric_limits<float>::infinity());
        for (int64_t r = 0; r < Q; ++r) {
            const int64_t pos = K - Q + r;
            const int64_t ch = pos / chunk;
            // Visibility goes by whole chunks. Take chunk = 2, K = 6, Q = 2, att_left = 2 and a
            // full cache: query 0 is position 4 in chunk 2, so lo = 2, hi = 6 and keys 2 to 5 are
            // open. Query 1 gets the same range, which includes the look-ahead inside its own
            // chunk.
            const int64_t lo = std::max<int64_t>(ch - lc, 0) * chunk;
            const int64_t hi = (ch + 1) * chunk;
            for (int64_t k = std::max(kmin, lo); k < std::min(hi, K); ++k) {
                mask[static_cast<size_t>(r * K + k)] = 0.0f;
            }
        }
        upload(b.att_mask_in, mask);
    }

    // 9. language prompt
    if (b.prompt_in != nullptr) {
        const vocrit_status pst = fill_stream_prompt(s, m, b.prompt_in, "parakeet stream");
        if (pst != VOCRIT_OK) return pst;
    }

    // 10. compute
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const ggml_status gs = compute_graph(s->sched, b.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        g.forget();
        log_msg(VOCRIT_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }

    // 11. the chunk's encoder frames
    const int E = static_cast<int>(K - C_att);
    // Checked before the read-back, whose size is worked out from E and D and assumes floats.
    if (E < 1 || b.output->ne[0] != D || b.output->ne[1] != E || b.output->type != GGML_TYPE_F32) {
        g.forget();
        return VOCRIT_ERR_GGUF_LOAD;
    }
    s->enc_host.resize(static_cast<size_t>(E) * D);
    ggml_backend_tensor_get(b.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    if (dumping) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", c.chunk_index);
        const int64_t shape[2] = {E, D};
        // A chunk of one frame is dumped as a plain vector of D values, without the leading
        // dimension of 1.
        debug::dump_host_f32(name, s->enc_host.data(), static_cast<int64_t>(E) * D, E == 1 ? shape + 1 : shape,
                             E == 1 ? 1 : 2, "streaming.enc_out");
    }

    // 12. caches written back
    const bool kv_out = g.k_out.size() == static_cast<size_t>(n) && g.v_out.size() == static_cast<size_t>(n) &&
                        n > 0 && g.k_out[0] != nullptr;
    for (int i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        ggml_tensor * tm = k < g.conv_out.size() ? g.conv_out[k] : nullptr;
        // Graphs with key and value outputs carry those between chunks, and the others carry the
        // layer input in last_channel. One set or the other is written, the same for every block.
        ggml_tensor * a = kv_out ? g.k_out[k] : (k < g.att_out.size() ? g.att_out[k] : nullptr);
        ggml_tensor * v = kv_out ? g.v_out[k] : nullptr;
        // A null buffer means the scheduler gave the output no memory, so there is nothing to copy
        // from.
        if (tm == nullptr || tm->buffer == nullptr || a == nullptr || a->buffer == nullptr ||
            (kv_out && (v == nullptr || v->buffer == nullptr))) {
            log_msg(VOCRIT_LOG_ERROR,
                    "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug", i,
                    c.att_right);
            g.forget();
            return VOCRIT_ERR_BACKEND;
        }
        // A graph that wrote a cache in place leaves nothing to copy.
        auto write_back = [](ggml_tensor * out, ggml_tensor * cache) {
            // Has to happen before the scheduler is reset or given another graph, since the
            // outputs live in its memory.
            if (out != cache) ggml_backend_tensor_copy(out, cache);
        };
        if (kv_out) {
            write_back(a, c.last_k[k]);
            write_back(v, c.last_v[k]);
        } else {
            write_back(a, c.last_channel[k]);
        }
        write_back(tm, c.last_time[k]);
    }
    if (!g.valid) {
        // The graph's cache outputs were kept only for the write-back above.
        g.att_out.clear();
        g.conv_out.clear();
        g.k_out.clear();
        g.v_out.clear();
    }
    // Counts the filled slots up to the cache's length: with 70 slots and 7 frames a chunk, it
    // reaches 70 after ten chunks and stays there.
    c.cache_fill = std::min(c.cache_fill + E, C_att);
    if (dumping) {
        dump_caches(*s, "out", n);
        std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", c.chunk_index);
        const float fill = static_cast<float>(c.cache_fill);
        const int64_t shape[1] = {1};
        debug::dump_host_f32(name, &fill, 1, shape, 1, "streaming.channel_len");
    }

    // 14. the position projections of this table length, computed once (a chunk that keeps
    // its graph had them made before its graph was built)
    if (dumping && b.pos_in != nullptr && c.pos_proj_len != static_cast<int32_t>(b.pos_in->ne[1])) {
        const int P = static_cast<int>(b.pos_in->ne[1]);
        // remember_pos_proj reads P * D floats from the table without a check of its own.
        if (s->pos_table.size() < static_cast<size_t>(P) * D) {
            log_msg(VOCRIT_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                    s->pos_table.size(), P, D);
            return VOCRIT_ERR_BACKEND;
        }
        g.forget();
        const vocrit_status pst = remember_pos_proj(s, m, P);
        if (pst != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_WARN, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                    vocrit_status_string(pst));
            c.release_proj();
        }
    }

    // 16. decode the chunk's frames, their step graphs on the session's CPU backend, whose
    // threads the chunk has just woken (a backend of the call's own would run them on one)
    c.chunk_index += 1;
    // Decoder state, last token and stored prediction carry over from the previous chunk, so a
    // word may span two chunks. frame_offset places this chunk's frames on the stream's time line.
    const vocrit_status st = decode_rnnt_greedy_streaming(
        *m->host, s->enc_host.data(), E, D, s->decoder.state, s->decoder.last_token, s->decoder.predicted,
        static_cast<int>(s->decoder.frame_offset), s->n_threads, s->stream_tokens, s->cpu_threads.backend(),
        &s->cpu_threads);
    if (st == VOCRIT_OK) {
        // The two counters differ in unit: E is encoder frames of this chunk, while new_frames is
        // the caller's own count. Both advance only after a successful decode.
        s->decoder.frame_offset += E;
        c.consumed_frames += new_frames;
    }
    return st;
}

}  // namespace vocrit::parakeet
