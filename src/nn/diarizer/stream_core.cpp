/*
 * Runs the diarizer over a recording in chunks, carrying a speaker cache and a FIFO of earlier
 * embeddings from one chunk to the next. Each pass of the main loop builds and computes two graphs
 * in one fresh context: the pre-encoder turns a Mel window into embeddings, and the main graph
 * scores cache, FIFO and chunk together. Both graphs share one scheduler, so the first result is
 * copied to host memory before the second graph is allocated. The scores and the unscaled chunk
 * embeddings then update the state, which the next pass reads, so chunks must run in order. The
 * scratch vectors keep their capacity between chunks.
 */
#include "core/exec/memory_guard.h"
#include "nn/diarizer/stream_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend/cpu_threads.h"
#include "core/exec/graph_compute.h"
#include "nn/fastconformer/graph_parts.h"
#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/session.h"
#include "nn/conformer/block.h"
#include "nn/conformer/conv_switches.h"
#include "nn/conformer/pre_encode.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::sortformer {
namespace {

constexpr const char * k_tag = "sortformer streaming";
// 32 MiB for tensor and graph descriptions of both graphs of a chunk; tensor data lives elsewhere
// because the context is created with no_alloc.
constexpr size_t k_chunk_ctx_bytes = size_t{0x2000000};
constexpr size_t k_graph_nodes = 8192;
// Tensor descriptions one conformer or transformer block may add; checked before each block,
// so that a file with many blocks meets a status, never a ggml abort.
constexpr size_t k_block_tensors = 512;

// The chunk's dump-name prefix, popped on every way out of the chunk and before the cache
// update (whose dumps carry the caller's prefix).
struct PrefixGuard {
    explicit PrefixGuard(const char * p) { debug::push_name_prefix(p); }
    ~PrefixGuard() { pop(); }
    void pop() {
        // The flag makes a second call harmless: after the explicit pop before the cache update,
        // the destructor finds it false and does not remove the caller's prefix.
        if (pushed) debug::pop_name_prefix();
        pushed = false;
    }
    bool pushed = true;
};

// A null bias means the layer has none, so callers pass optional biases straight through; w must
// not be null.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    ggml_tensor * y = nn::mul_mat_f32acc(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

conformer::ConvPolicy conv_policy(const char * backend_name) {
    // A null name becomes an empty string, because strstr needs a valid pointer.
    const char * name = backend_name != nullptr ? backend_name : "";
    const bool metal = std::strstr(name, "Metal") != nullptr || std::strstr(name, "metal") != nullptr;
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(name);
    p.direct_conv0 = false;
    p.direct_dw = conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", true);
    p.direct_dw_pre = conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", !metal);
    // Needs both direct depthwise settings on, so switching off either one also switches this off,
    // whatever the backend detection says.
    p.channels_inner = p.direct_dw && p.direct_dw_pre && conformer::detect_channels_inner(name);
    return p;
}

// Stream settings the core cannot run: rows before the chunk would be read (negative
// contexts), the compression needs room for every speaker's silence slots, and a period
// below one would never drain the FIFO.
bool stream_params_usable(const SortformerStreamParams & sp, int n_spk) {
    if (sp.chunk_len < 1 || sp.lc < 0 || sp.rc < 0 || sp.fifo_len < 0 || sp.spkcache_update_period < 1 ||
        sp.spkcache_len < 1) {
        return false;
    }
    // Multiplied in 64 bits so that large settings cannot wrap and pass the test. With 3 slots and
    // 4 speakers the cache needs 12 rows: a length of 11 is refused and 12 is accepted.
    const int64_t silence = static_cast<int64_t>(std::max(sp.silence_slots_per_speaker, 0)) * std::max(n_spk, 0);
    if (sp.spkcache_len < silence) {
        return false;
    }
    // First-chunk mode gets its left overlap from pre_encode_cache_frames and never computes
    // context row counts, so non-zero lc or rc would be ignored; they are refused instead.
    if (sp.first_chunk_mel_frames >= 1 && (sp.lc != 0 || sp.rc != 0 || sp.pre_encode_cache_frames < 0 ||
                                           sp.drop_pre_encoded_frames < 0)) {
        return false;
    }
    return true;
}

}  // namespace

// The loop frees a chunk's context when the next chunk starts, so the last one, or the one in use
// at an early return, is still held here.
DiarStreamScratch::~DiarStreamScratch() {
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
}

void fill_rel_pos_emb(std::vector<float> & pos_emb, std::vector<float> & inv_freq, int n_pos, int d_model) {
    const int n = std::max(n_pos, 0);
    const int D = std::max(d_model, 0);
    // Sized n by D and zero-filled first, so an odd D leaves its last column at zero; a width of 1
    // has no sin/cos pair and stays all zero.
    pos_emb.assign(static_cast<size_t>(n) * D, 0.0f);
    inv_freq.assign(static_cast<size_t>(D / 2), 0.0f);
    if (D <= 1) {
        return;
    }
    for (int i = 0; i < D / 2; ++i) {
        // Frequencies fall geometrically from 1. With D = 4, i = 0 gives exp(0) = 1 and i = 1
        // gives exp(-4.605), about 0.01.
        inv_freq[static_cast<size_t>(i)] = std::exp(-2.0f * static_cast<float>(i) * 9.2103405f / static_cast<float>(D));
    }
    for (int r = 0; r < n; ++r) {
        // Offsets run from positive to negative. For n = 5 the rows stand for 2, 1, 0, -1, -2, so
        // with n = 2L - 1 the middle row, L - 1, is offset 0.
        const float p = static_cast<float>((n - 1) / 2 - r);
        float * row = pos_emb.data() + static_cast<size_t>(r) * D;
        for (int i = 0; i < D / 2; ++i) {
            row[2 * i] = std::sin(p * inv_freq[static_cast<size_t>(i)]);
            row[2 * i + 1] = std::cos(p * inv_freq[static_cast<size_t>(i)]);
        }
    }
}

// Adds nodes to ctx and computes nothing. The caller makes sure ctx has room, since ggml aborts
// when a context runs out.
ggml_tensor * tf_block(ggml_context * ctx, const SortformerTfBlock & b, ggml_tensor * x, int d_model, int n_heads,
                       int n_frames) {
    if (ctx == nullptr || x == nullptr || n_heads < 1 || d_model < 1 || d_model % n_heads != 0 || n_frames < 1 ||
        x->ne[0] != d_model || x->ne[1] != n_frames) {
        return nullptr;
    }
    // Both norms need weight and bias. The biases of the linear layers are missing from this list
    // because linear() accepts null for them.
    for (const ggml_tensor * t : {b.norm_1_w, b.norm_1_b, b.q_w, b.k_w, b.v_w, b.out_w, b.norm_2_w, b.norm_2_b,
                                  b.ff_in_w, b.ff_out_w}) {
        if (t == nullptr) return nullptr;
    }
    const int h = n_heads;
    const int d = d_model / n_heads;
    const int n = n_frames;
    // The fourth root of 1/d is applied to q and to k, so their product carries the usual
    // 1/sqrt(d). For d = 16 each is scaled by 0.5 and the scores by 0.25. Scaling before the
    // product keeps intermediate values smaller.
    const float s = 1.0f / std::sqrt(std::sqrt(static_cast<float>(d)));
    auto heads = [&](ggml_tensor * w, ggml_tensor * bias) {
        ggml_tensor * t = ggml_reshape_3d(ctx, ggml_cont(ctx, linear(ctx, w, bias, x)), d, h, n);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [d, n, h]
    };
    ggml_tensor * q = ggml_scale(ctx, heads(b.q_w, b.q_b), s);
    ggml_tensor * k = ggml_scale(ctx, heads(b.k_w, b.k_b), s);
    // Values skip the heads lambda because they need another layout: the permute two lines below
    // moves frames to the first axis, where ggml_mul_mat sums over them.
    ggml_tensor * v = ggml_reshape_3d(ctx, ggml_cont(ctx, linear(ctx, b.v_w, b.v_b, x)), d, h, n);
    // No mask is added, so each frame draws on the whole sequence. The softmax runs along the
    // first axis, the keys, so the weights of one query sum to 1.
    ggml_tensor * att = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));           // [n_k, n_q, h]
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));       // [n_k, d, h]
    ggml_tensor * o = ggml_mul_mat(ctx, vt, att);                              // [d, n_q, h]
    // Puts the heads back next to their d values, giving [d, h, n]; ggml_cont makes that
    // contiguous so the reshape can join d and h into d_model.
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), d_model, n);
    o = linear(ctx, b.out_w, b.out_b, o);
    // Residual first, then normalisation, then the learned scale and shift. The feed-forward below
    // repeats this order with x1 as its residual.
    ggml_tensor * x1 = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, ggml_add(ctx, o, x), 1e-5f), b.norm_1_w), b.norm_1_b);
    ggml_tensor * f = linear(ctx, b.ff_out_w, b.ff_out_b, ggml_relu(ctx, linear(ctx, b.ff_in_w, b.ff_in_b, x1)));
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, ggml_add(ctx, f, x1), 1e-5f), b.norm_2_w), b.norm_2_b);
}

// Returns null when a required weight is missing, the input width does not match the projection, a
// block refuses its weights or the context is short of room; the caller has to test for it. The
// result holds independent sigmoid scores per speaker, so several speakers can be active in one
// frame.
ggml_tensor * build_diar_head(ggml_context * ctx, const SortformerHParams & hp, const SortformerWeights & w,
                              ggml_tensor * x, int n_frames, ggml_tensor ** proj_out, ggml_tensor ** tf_out) {
    if (x == nullptr || w.encoder_proj_w == nullptr || w.fc1_w == nullptr || w.single_spk_head_w == nullptr ||
        x->ne[0] != w.encoder_proj_w->ne[0]) {
        return nullptr;
    }
    x = linear(ctx, w.encoder_proj_w, w.encoder_proj_b, ggml_reshape_2d(ctx, x, x->ne[0], n_frames));
    if (proj_out != nullptr) *proj_out = x;
    for (const SortformerTfBlock & b : w.tf_blocks) {
        if (!nn::ctx_has_room(ctx, k_block_tensors)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small for %zu transformer blocks", k_tag,
                    w.tf_blocks.size());
            return nullptr;
        }
        x = tf_block(ctx, b, x, hp.tf_d_model, hp.tf_n_heads, n_frames);
        if (x == nullptr) return nullptr;
    }
    if (tf_out != nullptr) *tf_out = x;
    // A ReLU on the transformer output itself, ahead of fc1; the stage handed out through tf_out
    // is taken before it.
    x = ggml_relu(ctx, x);
    x = ggml_relu(ctx, linear(ctx, w.fc1_w, w.fc1_b, x));
    return ggml_sigmoid(ctx, linear(ctx, w.single_spk_head_w, w.single_spk_head_b, x));
}

vocrit_status run_diar_streaming_core(DiarStreamScratch & sc, const SortformerHParams & hp,
                                      const parakeet::ParakeetHParams & enc, const parakeet::ParakeetWeights & enc_w,
                                      const SortformerWeights & w, const char * backend_name, ggml_backend_sched_t sched,
                                      int n_threads, const SortformerStreamParams & sp, const float * mel, int n_mels,
                                      int n_frames, SessionCore * core) {
    // Without a session there is no abort polling, and a null thread holder goes to the scheduler
    // setup and compute calls.
    CpuThreads * threads = core != nullptr ? &core->cpu_threads : nullptr;
    const int sub = hp.subsampling_factor;
    const int D = enc.d_model;
    const int S = hp.max_speakers;
    // 1. arguments
    if (sub <= 0 || mel == nullptr || sched == nullptr || D < 1 || S < 1 || !stream_params_usable(sp, S)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: invalid arguments or stream settings (chunk_len %d, lc %d, rc %d, fifo_len %d, "
                                  "spkcache_len %d, update_period %d)", k_tag, sp.chunk_len, sp.lc, sp.rc,
                sp.fifo_len, sp.spkcache_len, sp.spkcache_update_period);
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (n_mels != enc.num_mels) {
        log_msg(VOCRIT_LOG_ERROR, "%s: %d Mel bands for an encoder of %d", k_tag, n_mels, enc.num_mels);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // 2. a new recording
    sc.state.reset(D);
    // The state has been reset by now, so an empty recording succeeds without running a graph and
    // leaves nothing from the recording before it.
    if (n_frames < 1) {
        return VOCRIT_OK;
    }
    const conformer::ConvPolicy policy = conv_policy(backend_name);
    const bool first_chunk_mode = sp.first_chunk_mel_frames >= 1;

    int64_t pos = 0;
    bool first = true;
    // Ends because next is beyond pos on each pass: chunk_len, sub and the first chunk's length
    // were all checked to be at least 1.
    while (pos < n_frames) {
        // 3.1 abort
        if (core != nullptr && core->abort_requested()) {
            // Chunks finished before the abort stay in the state; nothing is rolled back.
            return VOCRIT_ERR_ABORTED;
        }
        // 3.2 window
        int64_t ws = 0, we = 0, next = 0;
        int lcf = 0, rcf = 0, drop = 0;
        if (!first_chunk_mode) {
            // Context is clipped at both ends of the recording. With sub 8, chunk_len 6, lc and rc
            // 1 and 100 frames, pos 48 gives left 8, e 96 and right 4, so the window is 40 to 100.
            // Left context rounds to the nearest row, (8 + 4) / 8 = 1, and right context rounds
            // up, (4 + 7) / 8 = 1. The next chunk starts at 96, not 100, because the right context
            // is only looked at and has still to be scored as a chunk of its own.
            const int64_t left = std::min<int64_t>(pos, static_cast<int64_t>(sp.lc) * sub);
            const int64_t e = std::min<int64_t>(n_frames, pos + static_cast<int64_t>(sp.chunk_len) * sub);
            const int64_t right = std::min<int64_t>(n_frames - e, static_cast<int64_t>(sp.rc) * sub);
            ws = pos - left;
            we = e + right;
            lcf = static_cast<int>((left + sub / 2) / sub);
            rcf = static_cast<int>((right + sub - 1) / sub);
            next = e;
        } else if (first) {
            ws = 0;
            we = std::min<int64_t>(n_frames, sp.first_chunk_mel_frames);
            next = we;
        } else {
            // Steps back over frames already consumed to give the pre-encoder some history; drop
            // then removes the leading output rows that this overlap produces. The first chunk has
            // no history, so its drop stays 0.
            ws = std::max<int64_t>(0, pos - sp.pre_encode_cache_frames);
            we = std::min<int64_t>(n_frames, pos + static_cast<int64_t>(sp.chunk_len) * sub);
            drop = sp.drop_pre_encoded_frames;
            next = we;
        }
        first = false;
        // Advanced before any work, so the continue further down moves on to the next chunk
        // instead of repeating this one.
        pos = next;
        const int W = static_cast<int>(we - ws);

        // 3.3 graph context
        if (sc.ctx != nullptr) {
            // Invalidates the previous chunk's tensors. Nothing points to them any more, as
            // embeddings and scores were copied into vectors.
            ggml_free(sc.ctx);
            sc.ctx = nullptr;
        }
        ggml_init_params ip = {};
        ip.mem_size = k_chunk_ctx_bytes;
        // Tensors get no memory until the scheduler allocates the graph, so inputs are written
        // after alloc_graph and not when they are created.
        ip.no_alloc = true;
        sc.ctx = ggml_init(ip);
        if (sc.ctx == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: ggml_init failed", k_tag);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        ggml_context * ctx = sc.ctx;
        PrefixGuard prefix("stream.chunk");

        // 3.4 pre-encoder graph
        ggml_tensor * mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, enc.num_mels, 1, 1);
        ggml_set_name(mel_in, "chunk.mel.in");
        ggml_set_input(mel_in);
        ggml_tensor * pre = conformer::build_pre_encode(ctx, parakeet::pre_encode_view(enc_w), mel_in, policy,
                                                        "chunk.pre_encode", "sortformer", nullptr);
        if (pre == nullptr || pre->ne[0] != D) {
            log_msg(VOCRIT_LOG_ERROR, "%s: pre-encoder graph could not be built for %d frames", k_tag, W);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // Marks the tensor as a result so its memory is not reused for other nodes before it is
        // read back.
        ggml_set_output(pre);
        ggml_cgraph * g_pre = nn::new_graph_checked(ctx, k_graph_nodes, k_tag);
        if (g_pre == nullptr || !nn::expand_checked(g_pre, {pre}, k_tag)) {
            return VOCRIT_ERR_GGUF_LOAD;
        }

        // 3.5 the window's features through it
        sc.chunk_mel.resize(static_cast<size_t>(W) * n_mels);
        // The source holds one band after another with a stride of n_frames, while the window is
        // packed with a stride of W. With 100 frames, W = 10 and ws = 40, band 2 is copied from
        // index 240 to index 20.
        for (int m = 0; m < n_mels; ++m) {
            std::copy_n(mel + static_cast<size_t>(m) * n_frames + ws, W, sc.chunk_mel.data() + static_cast<size_t>(m) * W);
        }
        // Clears the previous graph's assignments; the scheduler needs this before it allocates a
        // different graph.
        ggml_backend_sched_reset(sched);
        if (!vocrit::alloc_graph(sched, g_pre)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: pre_encode graph allocation failed", k_tag);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(mel_in, sc.chunk_mel.data(), 0, ggml_nbytes(mel_in));
        configure_sched_n_threads(sched, n_threads, threads);
        if (compute_graph(sched, g_pre, threads) != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "sortformer streaming: pre_encode compute failed");
            return VOCRIT_ERR_BACKEND;
        }
        // The row count is taken from the built tensor, not worked out from W, so it follows
        // whatever rounding the convolutions apply.
        int A = static_cast<int>(pre->ne[1]);
        sc.chunk_emb.resize(static_cast<size_t>(A) * D);
        ggml_backend_tensor_get(pre, sc.chunk_emb.data(), 0, sc.chunk_emb.size() * sizeof(float));

        // 3.6 drop (first-chunk mode)
        if (drop > 0) {
            // The window gave nothing beyond its overlap, so there is nothing to score: the main
            // graph is skipped and the state stays unchanged.
            if (drop >= A) {
                continue;
            }
            sc.chunk_emb.erase(sc.chunk_emb.begin(), sc.chunk_emb.begin() + static_cast<std::ptrdiff_t>(drop) * D);
            A -= drop;
        }
        // Context frames never outnumber the chunk's own rows.
        lcf = std::min(lcf, A);
        // Left context takes its share first. With A = 3, lcf = 2 and rcf = 2, the right context
        // shrinks to 1.
        rcf = std::min(rcf, A - lcf);

        // 3.7 main graph
        const int L = sc.state.n_spkcache + sc.state.n_fifo + A;
        // The order is fixed: speaker cache, then FIFO, then chunk. The scores come back in the
        // same order, and the embeddings in the state must match n_spkcache and n_fifo, or the
        // upload below would read past the vector.
        sc.concat.clear();
        sc.concat.reserve(static_cast<size_t>(L) * D);
        sc.concat.insert(sc.concat.end(), sc.state.spkcache_emb.begin(), sc.state.spkcache_emb.end());
        sc.concat.insert(sc.concat.end(), sc.state.fifo_emb.begin(), sc.state.fifo_emb.end());
        sc.concat.insert(sc.concat.end(), sc.chunk_emb.begin(), sc.chunk_emb.end());
        ggml_tensor * concat_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, L);
        ggml_set_name(concat_in, "stream.concat.in");
        ggml_set_input(concat_in);
        // L rows can be up to L - 1 apart in either direction, which makes 2L - 1 offsets; for L =
        // 3 these are 2 to -2.
        ggml_tensor * pos_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * static_cast<int64_t>(L) - 1);
        ggml_set_name(pos_in, "stream.pos_emb.in");
        ggml_set_input(pos_in);
        // Scaling happens inside the graph, so the state keeps unscaled rows. Storing scaled ones
        // would multiply cached rows by sqrt(D) again with each chunk.
        ggml_tensor * x = ggml_scale(ctx, concat_in, std::sqrt(static_cast<float>(D)));

        conformer::BlockParams bp;
        bp.d_model = D;
        bp.n_heads = enc.n_heads;
        bp.conv_kernel = enc.conv_kernel;
        bp.flash_kv_type = GGML_TYPE_F32;
        // The second argument is the number of attention scores, heads times L squared, computed
        // in 64 bits because L grows with the cache and the FIFO.
        bp.use_flash = flash::attention_switch(backend_name, static_cast<int64_t>(L) * L * enc.n_heads);
        bp.conv_policy = policy;
        bp.att_left = -1;
        bp.att_right = -1;
        bp.conv_norm = 0;
        // A block that cannot be built returns null, which ends the loop and is reported once
        // after the head.
        for (size_t i = 0; i < enc_w.blocks.size() && x != nullptr; ++i) {
            if (!nn::ctx_has_room(ctx, k_block_tensors)) {
                log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small for %zu blocks", k_tag, enc_w.blocks.size());
                return VOCRIT_ERR_GGUF_LOAD;
            }
            x = conformer::build_conformer_block(ctx, x, pos_in, parakeet::block_view(enc_w.blocks[i]), bp, nullptr);
        }
        ggml_tensor * out = x != nullptr ? build_diar_head(ctx, hp, w, x, L, nullptr, nullptr) : nullptr;
        if (out == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: main graph could not be built for %d frames", k_tag, L);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        ggml_set_output(out);
        ggml_cgraph * g_main = nn::new_graph_checked(ctx, k_graph_nodes, k_tag);
        if (g_main == nullptr || !nn::expand_checked(g_main, {out}, k_tag)) {
            return VOCRIT_ERR_GGUF_LOAD;
        }

        // 3.8 compute
        fill_rel_pos_emb(sc.pos_emb, sc.inv_freq, 2 * L - 1, D);
        // From here the pre-encoder's tensors must not be read; chunk_emb already holds their
        // result.
        ggml_backend_sched_reset(sched);
        if (!vocrit::alloc_graph(sched, g_main)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: infer graph allocation failed", k_tag);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(concat_in, sc.concat.data(), 0, ggml_nbytes(concat_in));
        ggml_backend_tensor_set(pos_in, sc.pos_emb.data(), 0, ggml_nbytes(pos_in));
        configure_sched_n_threads(sched, n_threads, threads);
        if (compute_graph(sched, g_main, threads) != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "sortformer streaming: infer compute failed");
            return VOCRIT_ERR_BACKEND;
        }
        sc.preds.resize(static_cast<size_t>(L) * S);
        ggml_backend_tensor_get(out, sc.preds.data(), 0, sc.preds.size() * sizeof(float));

        // 3.9 the cache update
        prefix.pop();
        // Passes the chunk's own A rows but scores for all L, so the update can also use the fresh
        // scores of cached and queued rows. lcf and rcf tell it how many chunk rows at either end
        // are context.
        streaming_update_sync(sc.state, sp, S, D, sc.chunk_emb, A, sc.preds, L, lcf, rcf);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::sortformer
