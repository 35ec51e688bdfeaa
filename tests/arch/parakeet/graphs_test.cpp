// The parakeet encoder and voice-activity graphs on tiny fixture models, computed on the CPU
// and compared with the double-precision reference of the conformer toolkit; the geometry
// of the attention inputs per style; the host fillers of lengths, masks and positions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "nn/fastconformer/graphs.h"
#include "nn/conformer/pos_table.h"
#include "support/log_capture.h"
#include "nn/fastconformer/weights.h"
#include "core/backend/backend.h"
#include "core/exec/batch_pack.h"
#include "core/model/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "nn/kv_type.h"
#include "nn/reference/conformer.h"
#include "nn/reference/ops.h"
#include "support/files.h"

namespace vocrit::parakeet {
namespace {

using ref::Arr;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyParakeet;

// Loads small generated models and checks the graphs built from them in two ways: by their shapes
// and names, and by their computed values. Model keeps both the loaded weights for the graph and
// the source values by tensor name, so the reference computes from the same numbers. run_encoder
// builds, allocates, uploads, computes and reads back, in that order, because an input has no
// memory before the allocation. RefIn and reference_encoder repeat the same run on the host with
// masks written out by hand. Geometry and rejection tests stop after the build and never allocate.
constexpr float kInf = std::numeric_limits<float>::infinity();
// The builder takes its kv argument as a ggml_type, so the automatic choice has to be cast to that
// type.
const ggml_type kAutoKv = static_cast<ggml_type>(nn::kKvTypeAuto);

// ---------------------------------------------------------------------------------------
// A fixture model loaded on the CPU: keys read, weights in a CPU buffer, batch norm folded.

struct Model {
    // Loading stops at the first step that fails and leaves ok false, so a test must check ok
    // before it uses the weights. What was made up to that point is released by the destructor.
    explicit Model(const TinyParakeet & m) : tiny(m) {
        path = m.write(dir.file("m.gguf"));
        gguf_init_params gp = {};
        // With no_alloc the file's tensors are created in wctx as descriptions without data; their
        // memory comes later from the backend buffer.
        gp.no_alloc = true;
        gp.ctx = &wctx;
        gguf = gguf_init_from_file(path.c_str(), gp);
        // The chain stops at the first failure, and its order matters: the weights are looked up
        // with the hyperparameters just read.
        if (gguf == nullptr || read_parakeet_hparams(gguf, hp) != VOCRIT_OK ||
            build_parakeet_weights(wctx, hp, w) != VOCRIT_OK ||
            load_common::init_backends(VOCRIT_BACKEND_CPU, nullptr, "parakeet", plan) != VOCRIT_OK) {
            return;
        }
        // Gives the tensors of wctx their memory on the CPU backend. This has to come before
        // stream_tensor_data, which fills them from the file.
        wbuf = ggml_backend_alloc_ctx_tensors(wctx, plan.primary);
        if (wbuf == nullptr || load_common::stream_tensor_data(path, gguf, wctx, "parakeet") != VOCRIT_OK) {
            return;
        }
        // Folding applies to batch norm models that have blocks; it needs the weights loaded, as
        // it reads their values. The folded tensors get a context and buffer of their own, fctx
        // and fbuf. reference_block does the same folding independently.
        if (hp.conv_norm_type == k_conv_norm_batch && !w.blocks.empty() &&
            fuse_batch_norm(plan, w, &fctx, &fbuf) != VOCRIT_OK) {
            return;
        }
        ggml_backend_cpu_set_n_threads(plan.primary, 2);
        // Keeps the tensor specs after the test's edits, so that arr() returns the values that
        // were written to the file, including replaced ones.
        for (const auto & t : m.tensors()) {
            specs[t.name] = t;
        }
        ok = true;
    }
    // Buffers go before the contexts whose tensors point into them. The body runs before the
    // members are destroyed, so plan still exists while the buffers are freed. Each handle may
    // still be null after a load that stopped early.
    ~Model() {
        safe_buffer_free(fbuf);
        if (fctx != nullptr) ggml_free(fctx);
        safe_buffer_free(wbuf);
        if (wctx != nullptr) ggml_free(wctx);
        if (gguf != nullptr) gguf_free(gguf);
    }

    // A tensor's values as the graph holds them (F16 rounded), in its file shape.
    Arr arr(const std::string & name) const {
        // A name the model does not have gives an empty Arr instead of a failure, so
        // reference_block can ask for biases without knowing whether this model has them.
        auto it = specs.find(name);
        if (it == specs.end()) {
            return Arr();
        }
        const auto & t = it->second;
        // Extents the spec leaves out count as 1, so a bias of 16 values becomes [16, 1, 1, 1].
        int64_t ne[4] = {1, 1, 1, 1};
        for (size_t i = 0; i < t.ne.size(); ++i) ne[i] = t.ne[i];
        Arr a(ne[0], ne[1], ne[2], ne[3]);
        for (size_t i = 0; i < t.values.size(); ++i) {
            float v = t.values[i];
            // The round trip through half precision gives the reference the rounded weight the
            // graph sees, so the rounding of the weights themselves does not count as a
            // difference.
            if (t.type == GGML_TYPE_F16) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
            a.v[i] = v;
        }
        return a;
    }

    TinyParakeet tiny;
    TempDir dir;
    std::string path;
    // The handles from here to fbuf are owned by Model and released in its destructor.
    gguf_context * gguf = nullptr;
    ggml_context * wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    ggml_context * fctx = nullptr;
    ggml_backend_buffer_t fbuf = nullptr;
    ParakeetHParams hp;
    ParakeetWeights w;
    BackendPlan plan;
    std::map<std::string, TinyParakeet::TensorSpec> specs;
    bool ok = false;
};

// One graph context with its allocator on the model's CPU backend.
class Graph {
public:
    // The third field is no_alloc: the 4 MiB hold tensor and graph descriptions, while tensor data
    // comes from the allocator in allocate().
    explicit Graph(size_t mem = 4u << 20) {
        ggml_init_params p = {mem, nullptr, true};
        ctx_ = ggml_init(p);
    }
    ~Graph() {
        // Tests that only look at a build never call allocate(), so the allocator may be null
        // here.
        if (galloc_ != nullptr) ggml_gallocr_free(galloc_);
        ggml_free(ctx_);
    }
    ggml_context * ctx() const { return ctx_; }

    // Call this once per Graph, after the build is complete and before any set(): galloc_ holds a
    // single allocator, and the inputs have no memory until it has run. A false result means the
    // memory could not be had.
    bool allocate(ggml_cgraph * g, ggml_backend_t backend) {
        galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        return ggml_gallocr_alloc_graph(galloc_, g);
    }
    static void set(ggml_tensor * t, const std::vector<float> & v) {
        // A size mismatch is recorded as a fatal failure and returns before the copy, so nothing
        // is read past the vector. The return leaves only this function; the calling test goes on.
        ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(float)) << ggml_get_name(t);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    static void set(ggml_tensor * t, const Arr & a) {
        // Narrows the reference's values to the float the graph works in.
        std::vector<float> v(a.v.begin(), a.v.end());
        set(t, v);
    }
    static void set_i32(ggml_tensor * t, const std::vector<int32_t> & v) {
        ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(int32_t));
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    // Copies a tensor to the host. The tensor must hold 32-bit floats, as the vector is sized by
    // element count and filled by byte count.
    static Arr read(const ggml_tensor * t) {
        Arr a(t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        for (size_t i = 0; i < v.size(); ++i) a.v[i] = v[i];
        return a;
    }

private:
    ggml_context * ctx_ = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
};

// Features in the graph's input layout [T_mel, M, 1, B]. The same seed and sizes give the same
// values, so a failure can be repeated.
Arr random_mel(uint32_t seed, int64_t T_mel, int64_t M, int64_t B = 1) {
    ref::Rng rng(seed);
    return rng.uniform(1.0, T_mel, M, 1, B);
}

// Rows [0, n) of every element along the second dimension.
Arr frames(const Arr & a, int64_t n, int64_t b0 = 0, int64_t nb = -1) {
    // A negative nb takes the elements from b0 to the last one. For example frames(a, 7, 1, 1) is
    // the first 7 frames of element 1 alone, which leaves out the padding behind them.
    if (nb < 0) nb = a.ne[2] - b0;
    Arr out(a.ne[0], n, nb);
    for (int64_t b = 0; b < nb; ++b)
        for (int64_t t = 0; t < n; ++t)
            for (int64_t c = 0; c < a.ne[0]; ++c) out(c, t, b) = a(c, t, b0 + b);
    return out;
}

// Builds 1 for valid and 0 for padding frames, one prefix per batch element. The stage layout [1,
// width, 1, B] suits the pre-encoder's feature maps, the other, [width, 1, B], the convolution
// module. Lengths {10, 7} at width 10 give ten ones, then seven ones and three zeros; a length
// above the width is cut to it.
Arr prefix_mask(int64_t width, const std::vector<int> & lengths, bool stage_layout) {
    const int64_t B = static_cast<int64_t>(lengths.size());
    Arr m = stage_layout ? Arr(1, width, 1, B) : Arr(width, 1, B);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < std::min<int64_t>(lengths[static_cast<size_t>(b)], width); ++t) {
            if (stage_layout) m(0, t, 0, b) = 1.0; else m(t, 0, b) = 1.0;
        }
    return m;
}

// ---------------------------------------------------------------------------------------
// The reference encoder.

struct RefIn {
    Arr mel;  // [T_mel, M, 1, B]
    std::vector<Arr> pre_masks;  // valid s1..s3, extent s2, s3 (empty entries: none)
    std::optional<Arr> key_pad;    // [T, 1, 1, B]
    std::optional<Arr> time_mask;  // [T, 1, B]
    std::optional<Arr> att_mask;   // [T, T]
    // Indices of the encoder frames to keep, in order; empty keeps them all. Gathering reads batch
    // element 0 only.
    std::vector<int> keep;
    std::optional<Arr> spk, bg;  // [1, T]
    std::optional<Arr> prompt;   // [N, T, B]
};

// prompted stays empty unless the model has a prompt; final_out is the output of the last block
// either way.
struct RefOut {
    Arr final_out;
    Arr prompted;
};

// Collects one block's weights under their file names in the shape the reference wants. A bias the
// model lacks arrives as an empty Arr.
ref::BlockWeights reference_block(const Model & m, int i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    const int64_t D = m.hp.d_model, K = m.hp.conv_kernel;
    ref::BlockWeights w;
    w.ff1_norm_w = m.arr(p + "norm_ff1.weight");
    w.ff1_norm_b = m.arr(p + "norm_ff1.bias");
    w.ff1_w1 = m.arr(p + "ff1.linear1.weight");
    w.ff1_b1 = m.arr(p + "ff1.linear1.bias");
    w.ff1_w2 = m.arr(p + "ff1.linear2.weight");
    w.ff1_b2 = m.arr(p + "ff1.linear2.bias");
    w.att_norm_w = m.arr(p + "norm_attn.weight");
    w.att_norm_b = m.arr(p + "norm_attn.bias");
    w.q_w = m.arr(p + "attn.linear_q.weight");
    w.q_b = m.arr(p + "attn.linear_q.bias");
    w.k_w = m.arr(p + "attn.linear_k.weight");
    w.k_b = m.arr(p + "attn.linear_k.bias");
    w.v_w = m.arr(p + "attn.linear_v.weight");
    w.v_b = m.arr(p + "attn.linear_v.bias");
    w.out_w = m.arr(p + "attn.linear_out.weight");
    w.out_b = m.arr(p + "attn.linear_out.bias");
    w.pos_w = m.arr(p + "attn.linear_pos.weight");
    w.pos_bias_u = m.arr(p + "attn.pos_bias_u");
    w.pos_bias_v = m.arr(p + "attn.pos_bias_v");
    w.conv_norm_w = m.arr(p + "norm_conv.weight");
    w.conv_norm_b = m.arr(p + "norm_conv.bias");
    // The pointwise kernels are one frame wide, so they are reshaped to plain matrices. The first
    // has 2 * D outputs because the gated linear unit after it halves them back to D.
    w.pw1_w = m.arr(p + "conv.pointwise1.weight").reshaped(D, 2 * D);
    w.pw1_b = m.arr(p + "conv.pointwise1.bias");
    // A depthwise kernel has one row of K taps per channel, hence K by D with no channel mixing.
    w.dw_w = m.arr(p + "conv.depthwise.weight").reshaped(K, D);
    w.dw_b = m.arr(p + "conv.depthwise.bias");
    w.pw2_w = m.arr(p + "conv.pointwise2.weight").reshaped(D, D);
    w.pw2_b = m.arr(p + "conv.pointwise2.bias");
    const Arr gamma = m.arr(p + "conv.bn.weight");
    const Arr beta = m.arr(p + "conv.bn.bias");
    // Both kinds of norm store their gain and offset under the same bn names; with layer norm
    // there are no running statistics to fold.
    if (m.hp.conv_norm_type == k_conv_norm_layer) {
        w.conv_ln_w = gamma;
        w.conv_ln_b = beta;
    } else {
        const Arr mean = m.arr(p + "conv.bn.running_mean");
        const Arr var = m.arr(p + "conv.bn.running_var");
        w.bn_scale = Arr(D);
        w.bn_shift = Arr(D);
        for (int64_t c = 0; c < D; ++c) {
            // Batch norm at inference is (x - mean) / sqrt(var + eps) * gamma + beta, which is x *
            // scale + shift. With gamma 2, var 4, mean 3, beta 1 and eps left out, scale is 1 and
            // shift is 1 - 3 = -2; x = 5 gives 3 both ways.
            w.bn_scale(c) = gamma(c) / std::sqrt(var(c) + 1e-5);
            w.bn_shift(c) = beta(c) - mean(c) * w.bn_scale(c);
        }
    }
    w.ff2_norm_w = m.arr(p + "norm_ff2.weight");
    w.ff2_norm_b = m.arr(p + "norm_ff2.bias");
    w.ff2_w1 = m.arr(p + "ff2.linear1.weight");
    w.ff2_b1 = m.arr(p + "ff2.linear1.bias");
    w.ff2_w2 = m.arr(p + "ff2.linear2.weight");
    w.ff2_b2 = m.arr(p + "ff2.linear2.bias");
    w.out_norm_w = m.arr(p + "norm_out.weight");
    w.out_norm_b = m.arr(p + "norm_out.bias");
    return w;
}

// These weights keep their file shapes, unlike the kernels of a block, which are flattened to
// matrices.
ref::PreEncodeWeights reference_pre_encode(const Model & m) {
    ref::PreEncodeWeights w;
    const std::string p = "enc.pre_encode.";
    w.conv0_w = m.arr(p + "conv.0.weight");
    w.conv0_b = m.arr(p + "conv.0.bias");
    w.conv2_w = m.arr(p + "conv.2.weight");
    w.conv2_b = m.arr(p + "conv.2.bias");
    w.conv3_w = m.arr(p + "conv.3.weight");
    w.conv3_b = m.arr(p + "conv.3.bias");
    w.conv5_w = m.arr(p + "conv.5.weight");
    w.conv5_b = m.arr(p + "conv.5.bias");
    w.conv6_w = m.arr(p + "conv.6.weight");
    w.conv6_b = m.arr(p + "conv.6.bias");
    w.out_w = m.arr(p + "out.weight");
    w.out_b = m.arr(p + "out.bias");
    return w;
}

// Two linear layers with a ReLU between them. The speaker kernels and the prompt layers share this
// form and differ in the weights passed in.
Arr ff(const Arr & x, const Arr & w0, const Arr & b0, const Arr & w3, const Arr & b3) {
    return ref::linear(w3, ref::map(ref::linear(w0, x, &b0), ref::relu), &b3);
}

Arr reference_pre(const Model & m, const RefIn & in) {
    // The slots follow the order of RefIn::pre_masks: valid s1, s2, s3, then extent s2, s3. An
    // empty entry becomes a null slot, and an empty list passes no mask array at all.
    const Arr * masks[5] = {};
    for (size_t i = 0; i < in.pre_masks.size() && i < 5; ++i) {
        masks[i] = in.pre_masks[i].empty() ? nullptr : &in.pre_masks[i];
    }
    // Only plain chunked_limited uses the causal stages; chunked_limited_with_rc goes through the
    // symmetric ones, like regular attention.
    return ref::pre_encode(in.mel, reference_pre_encode(m), m.hp.att_context_style == k_att_chunked_limited,
                           m.hp.quorvel_masking, in.pre_masks.empty() ? nullptr : masks);
}

// The order of the steps is part of what is tested: pre-encoder, scaling, gathering, speaker
// kernels, blocks, prompt. The scaling comes before the kernels, so their additions are not
// scaled.
RefOut reference_encoder(const Model & m, const RefIn & in) {
    const ParakeetHParams & hp = m.hp;
    const int64_t D = hp.d_model;
    Arr x = reference_pre(m, in);
    // With d_model 16 the factor is sqrt(16) = 4.
    if (hp.xscaling) x = ref::scale(x, std::sqrt(static_cast<double>(D)));
    // Gathering shortens the sequence before the blocks: keep {1, 2, 4, 6, 7} turns 8 frames into
    // 5, and the positions then count the kept frames as neighbours.
    if (!in.keep.empty()) {
        Arr g(D, static_cast<int64_t>(in.keep.size()), 1);
        for (size_t j = 0; j < in.keep.size(); ++j)
            for (int64_t c = 0; c < D; ++c) g(c, static_cast<int64_t>(j), 0) = x(c, in.keep[j], 0);
        x = g;
    }
    if (hp.has_spk_kernel) {
        const std::string s = "enc.spk_kernel.0.", bgp = "enc.bg_spk_kernel.0.";
        const Arr w0 = m.arr(s + "0.weight"), b0 = m.arr(s + "0.bias"), w3 = m.arr(s + "3.weight"),
                  b3 = m.arr(s + "3.bias");
        // The kernel's result is added to the frames, not put in their place. Speaker weights
        // scale the kernel's input per frame; without them it sees the frames as they are.
        x = ref::add(x, ff(in.spk ? ref::mul(x, *in.spk) : x, w0, b0, w3, b3));
        if (hp.add_bg_spk_kernel) {
            const Arr g0 = m.arr(bgp + "0.weight"), c0 = m.arr(bgp + "0.bias"), g3 = m.arr(bgp + "3.weight"),
                      c3 = m.arr(bgp + "3.bias");
            // This kernel works on the frames after the speaker kernel's addition. Without
            // background weights its input is zero, yet it is not skipped: its biases still add
            // one and the same vector to the frames.
            x = ref::add(x, ff(in.bg ? ref::mul(x, *in.bg) : Arr(D, x.ne[1], x.ne[2]), g0, c0, g3, c3));
        }
    }
    const int64_t T = x.ne[1];
    // Positions run from T - 1 down to -(T - 1), so 8 frames need 15 rows. T is taken after
    // gathering.
    const Arr table = ref::rel_pos_table(static_cast<int>(D), T - 1, 2 * T - 1);
    ref::BlockConfig cfg;
    cfg.attn.H = hp.n_heads;
    cfg.attn.p_max = T - 1;
    // A band needs regular attention and both contexts set; a negative value on either side means
    // no band here.
    if (hp.att_context_style == k_att_regular && hp.att_context_left >= 0 && hp.att_context_right >= 0) {
        cfg.attn.band_left = hp.att_context_left;
        cfg.attn.band_right = hp.att_context_right;
    }
    // The configuration points into the caller's RefIn, which outlives the loop over the blocks.
    // Absent masks become null.
    cfg.attn.mask = in.att_mask ? &*in.att_mask : nullptr;
    cfg.attn.key_pad = in.key_pad ? &*in.key_pad : nullptr;
    cfg.conv.K = hp.conv_kernel;
    cfg.conv.pad_left = hp.conv_context_left;
    cfg.conv.pad_right = hp.conv_context_right;
    cfg.conv.layer_norm = hp.conv_norm_type == k_conv_norm_layer;
    cfg.conv.time_mask = in.time_mask ? &*in.time_mask : nullptr;
    for (int i = 0; i < hp.n_layers; ++i) {
        x = ref::conformer_block(reference_block(m, i), x, table, cfg);
    }
    RefOut out;
    out.final_out = x;
    // A model with a prompt requires in.prompt to be set, as it is read without a check.
    if (hp.has_prompt) {
        const int64_t N = hp.num_prompts;
        // Puts the prompt's channels behind the encoder's for each frame: 16 + 3 = 19 channels at
        // the default sizes.
        Arr cat(D + N, x.ne[1], x.ne[2]);
        for (int64_t b = 0; b < x.ne[2]; ++b)
            for (int64_t t = 0; t < x.ne[1]; ++t)
                for (int64_t c = 0; c < D + N; ++c)
                    cat(c, t, b) = c < D ? x(c, t, b) : (*in.prompt)(c - D, t, b);
        out.prompted = ff(cat, m.arr("prompt.mlp.0.weight"), m.arr("prompt.mlp.0.bias"),
                          m.arr("prompt.mlp.2.weight"), m.arr("prompt.mlp.2.bias"));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Running the graph.

struct EncoderRun {
    // output and pre_prompt are host copies, whereas build holds pointers into the graph's
    // context. pre_prompt stays empty for a model without a prompt.
    Arr output;
    Arr pre_prompt;
    std::shared_ptr<Graph> graph;  // keeps the build's tensors alive
    EncoderBuild build;
};

// Builds and computes the encoder over `mel`; `fill` uploads any further inputs after the
// standard ones (features, positions, chunked mask).
EncoderRun run_encoder(Model & m, const Arr & mel, const BufferedStreamMaskOverride * ovr, bool length_masks,
                       const std::function<void(const EncoderBuild &)> & fill = nullptr, bool gather = false,
                       int n_keep = 0, ggml_type kv = kAutoKv) {
    EncoderRun r;
    // Shared ownership lets the result be returned by value while the context behind build stays
    // alive until the last copy is gone.
    r.graph = std::make_shared<Graph>();
    Graph & g = *r.graph;
    const int B = static_cast<int>(mel.ne[3]);
    r.build = build_encoder_graph(g.ctx(), m.w, m.hp, static_cast<int>(mel.ne[0]), kv,
                                  ggml_backend_name(m.plan.primary), ovr, B, length_masks, gather, n_keep);
    // ASSERT cannot be used in a function that returns a value, so a failed build is recorded and
    // handed back. The caller checks build.ok() again before it uses the output.
    EXPECT_TRUE(r.build.ok());
    if (!r.build.ok()) return r;
    EXPECT_TRUE(g.allocate(r.build.graph, m.plan.primary));
    Graph::set(r.build.mel_in, mel);
    std::vector<float> pos, inv, mask;
    // There may be no position input, as when a projected table is in use; the false result then
    // skips the upload. The mask below is handled the same way.
    if (position_table_values(r.build, m.hp, pos, inv)) Graph::set(r.build.pos_in, pos);
    if (chunked_mask_values(r.build, m.hp, ovr, mask)) Graph::set(r.build.att_mask_in, mask);
    // Runs after the allocation and before the compute, the one moment at which further inputs can
    // be written.
    if (fill) fill(r.build);
    EXPECT_EQ(ggml_backend_graph_compute(m.plan.primary, r.build.graph), GGML_STATUS_SUCCESS);
    r.output = Graph::read(r.build.output);
    // With a prompt, output is the prompted result, so the encoder's own result is read
    // separately.
    if (r.build.prompted != nullptr) r.pre_prompt = Graph::read(r.build.pre_prompt);
    return r;
}

// ---------------------------------------------------------------------------------------
// Each attention style and mask form against the reference.

struct StyleCase {
    const char * name;
    std::function<void(TinyParakeet &)> setup;
    int T_mel;
    int64_t T_enc;          // expected encoder frames
    int64_t pos_rows;       // expected position-table length
    bool mask;              // an attention mask input
    // Whether the mask is in the chunk-window form instead of [T, T].
    bool compact;
    // Largest absolute difference allowed between graph and reference.
    double tol;
};

TEST(ParakeetEncoderGraph, MatchesReferencePerAttentionStyle) {
    // Symmetric stages halve and round up: 64 -> 32 -> 16 -> 8 frames, so 15 positions. The causal
    // stages map n to n / 2 + 1: 64 -> 33 -> 17 -> 9, so 17 positions, and 400 -> 201 -> 101 ->
    // 51.
    const std::vector<StyleCase> cases = {
        {"regular, unlimited context", [](TinyParakeet &) {}, 64, 8, 15, false, false, 2e-3},
        {"regular, banded context",
         [](TinyParakeet & m) {
             // A band of 3 back and 1 ahead needs 3 + 1 + 1 = 5 positions, whatever the number of
             // frames.
             m.att_left = 3;
             m.att_right = 1;
         },
         64, 8, 5, false, false, 2e-3},
        {"chunked_limited, full mask",
         [](TinyParakeet & m) {
             // Chunks of 1 + 1 = 2 frames with 4 / 2 = 2 chunks to the left make a window of 6
             // keys; 9 frames are too few for the window form to be chosen.
             m.att_style = "chunked_limited";
             m.att_left = 4;
             m.att_right = 1;
         },
         64, 9, 17, true, false, 2e-3},
        {"chunked_limited, chunk windows",
         [](TinyParakeet & m) {
             // The window is 2 + 2 = 4 keys and 51 frames exceed 12 x 4 = 48, so chunk windows are
             // used. Distances run from 2 + 1 = 3 down to -1, which makes 5 positions.
             m.att_style = "chunked_limited";
             m.att_left = 2;
             m.att_right = 1;
         },
         400, 51, 5, true, true, 2e-3},
        {"layer norm, biases, causal convolution, no scaling",
         [](TinyParakeet & m) {
             m.use_bias = true;
             m.xscaling = false;
             m.conv_norm = "layer_norm";
             m.extra_keys = [](testing::GgufFixture & f) {
                 // All K - 1 = 2 padding frames of the kernel of 3 go to the left, so no frame
                 // sees a later one through the convolution.
                 f.i32("stt.parakeet.encoder.conv_context_left", 2);
                 f.i32("stt.parakeet.encoder.conv_context_right", 0);
             };
         },
         48, 6, 11, false, false, 2e-3},
        {"half-precision weights",
         [](TinyParakeet & m) {
             // Half-precision weights get ten times the tolerance of the other cases.
             m.matrix_type = GGML_TYPE_F16;
             m.kernel_type = GGML_TYPE_F16;
         },
         64, 8, 15, false, false, 2e-2},
    };
    for (const StyleCase & c : cases) {
        SCOPED_TRACE(c.name);
        TinyParakeet tiny;
        c.setup(tiny);
        Model m(tiny);
        ASSERT_TRUE(m.ok);
        const Arr mel = random_mel(7, c.T_mel, m.hp.num_mels);
        EncoderRun r = run_encoder(m, mel, nullptr, false);
        ASSERT_TRUE(r.build.ok());
        // The shapes and the form of the mask are checked apart from the values, since both forms
        // express the same rule and would give equal outputs.
        EXPECT_EQ(r.build.output->ne[1], c.T_enc);
        EXPECT_EQ(r.build.pos_in->ne[1], c.pos_rows);
        EXPECT_EQ(r.build.att_mask_in != nullptr, c.mask);
        EXPECT_EQ(r.build.att_mask_compact, c.compact);
        EXPECT_EQ(r.build.key_pad_mask, nullptr);
        EXPECT_EQ(r.build.conv_pad_mask, nullptr);

        RefIn in;
        in.mel = mel;
        if (c.mask) {
            // The reference sees the chunk rule as one [T, T] mask whatever form the graph uses.
            const int R = m.hp.att_context_right, T = static_cast<int>(c.T_enc);
            // The values are laid out query by query with the key running fastest, which matches
            // an Arr whose first dimension is the key.
            Arr full(T, T);
            std::vector<float> v(static_cast<size_t>(T * T));
            // The chunk is R + 1 frames, and the left context counts in whole chunks: 4 / 2 = 2
            // and 2 / 2 = 1 in the two chunked cases.
            compute_chunked_limited_full_mask(v.data(), T, R + 1, m.hp.att_context_left / (R + 1));
            for (size_t i = 0; i < v.size(); ++i) full.v[i] = v[i];
            in.att_mask = full;
        }
        const RefOut want = reference_encoder(m, in);
        EXPECT_LT(ref::max_abs_diff(r.output, want.final_out), c.tol);
    }
}

// The chunk rule written independently: query q of chunk q / C sees the keys of its own
// chunk and of the L / C chunks before it.
TEST(ParakeetEncoderGraph, ChunkMasksFollowTheChunkRule) {
    // Chunks are 0-2, 3-5, 6-8 and 9-10; query 4, for example, sees keys 0 to 5.
    const int T = 11, C = 3, lc = 1;
    std::vector<float> full(static_cast<size_t>(T * T));
    compute_chunked_limited_full_mask(full.data(), T, C, lc);
    for (int q = 0; q < T; ++q) {
        for (int k = 0; k < T; ++k) {
            const bool visible = k / C <= q / C && k / C >= q / C - lc;
            EXPECT_EQ(full[static_cast<size_t>(q * T + k)], visible ? 0.0f : -kInf) << q << "," << k;
        }
    }
    // The window form holds the same rule per chunk, and keeps padding queries finite.
    const int W = C * (lc + 1), N = (T + C - 1) / C;
    std::vector<float> win(static_cast<size_t>(N * C * W));
    compute_chunked_limited_window_mask(win.data(), T, C, lc);
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < C; ++j) {
            const int q = i * C + j;
            for (int k = 0; k < W; ++k) {
                // Slot 0 is the first key of the oldest chunk in the window. For chunk 0 the slots
                // start at key -3, so the first three lie before the recording and must be hidden.
                const int key = (i - lc) * C + k;
                const float got = win[static_cast<size_t>((q * W) + k)];
                if (q >= T) {
                    // One open slot keeps the softmax of a padding row finite; a row of nothing
                    // but -inf would turn into NaN.
                    EXPECT_EQ(got, k == 0 ? 0.0f : -kInf);
                } else if (key < 0 || key >= T) {
                    EXPECT_EQ(got, -kInf);
                } else {
                    EXPECT_EQ(got, full[static_cast<size_t>(q * T + key)]) << q << "," << key;
                }
            }
        }
    }
    // A negative right context leaves no chunk: every key hidden.
    compute_chunked_limited_full_mask(full.data(), T, 0, 0);
    // This call passes a chunk size of 0, so it also shows that the filler does not divide by it.
    for (float v : full) EXPECT_EQ(v, -kInf);
}

TEST(ParakeetEncoderGraph, BufferedWindowMask) {
    // T 10, chunk 3, left 2, right 1, 8 valid frames.
    const int T = 10;
    std::vector<float> m(static_cast<size_t>(T * T));
    // The arguments after T are left, chunk, right and the number of valid frames.
    compute_chunked_limited_with_rc_mask(m.data(), T, 2, 3, 1, 8);
    // The first index is the query, the second the key; 0 is added to a visible score and -inf to
    // a hidden one.
    auto visible = [&](int i, int t) { return m[static_cast<size_t>(i * T + t)] == 0.0f; };
    // Query 4 is in the chunk starting at 3: keys 1 .. 6.
    for (int t = 0; t < T; ++t) EXPECT_EQ(visible(4, t), t >= 1 && t <= 6) << t;
    // Query 7 (chunk at 6): keys 4 .. min(9, 7 valid-1) = 7.
    for (int t = 0; t < T; ++t) EXPECT_EQ(visible(7, t), t >= 4 && t <= 7) << t;
    // Query 0: keys 0 .. 3.
    for (int t = 0; t < T; ++t) EXPECT_EQ(visible(0, t), t <= 3) << t;
    // Padding queries 8 and 9 see nothing.
    for (int i = 8; i < T; ++i)
        for (int t = 0; t < T; ++t) EXPECT_EQ(m[static_cast<size_t>(i * T + t)], -kInf) << i << "," << t;
}

// A buffered-stream window: the with_rc style under an override, with fewer valid frames
// than the window holds, so that the convolution pad mask is built too. The padding frames
// attend to nothing: every frame, padding included, matches the reference.
TEST(ParakeetEncoderGraph, BufferedWindowMatchesReference) {
    // The style's own lists and the override carry the same context; the override adds the count
    // of 9 valid frames.
    TinyParakeet tiny;
    tiny.att_style = "chunked_limited_with_rc";
    tiny.chunk_left = {4};
    tiny.chunk_chunk = {2};
    tiny.chunk_right = {1};
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    const Arr mel = random_mel(11, 96, m.hp.num_mels);  // 12 encoder frames
    BufferedStreamMaskOverride ovr{4, 2, 1, 9};
    const std::vector<int> valid = {9};
    // An ASSERT inside the lambda returns from the lambda only, which is why the build is checked
    // once more after the run.
    EncoderRun r = run_encoder(m, mel, &ovr, false, [&](const EncoderBuild & b) {
        ASSERT_NE(b.conv_pad_mask, nullptr);
        EXPECT_STREQ(ggml_get_name(b.conv_pad_mask), "conv.pad_mask.in");
        fill_valid_frame_mask(b.conv_pad_mask, valid, 12, 1);
    });
    ASSERT_TRUE(r.build.ok());
    ASSERT_EQ(r.build.output->ne[1], 12);
    EXPECT_FALSE(r.build.att_mask_compact);
    // The window uses the full position table, 2 * 12 - 1 rows, and the [T, T] mask.
    EXPECT_EQ(r.build.pos_in->ne[1], 23);

    RefIn in;
    in.mel = mel;
    // Query i < 9 of chunk start s = 2 * (i / 2) sees the valid keys s - 4 .. s + 2.
    Arr mask(12, 12);
    // Query 3 has s = 2 and sees keys 0 to 4; query 8 has s = 8 and would see up to 10, but the
    // valid frames stop it at key 8. Queries 9 to 11 see nothing.
    for (int i = 0; i < 12; ++i) {
        for (int t = 0; t < 12; ++t) {
            const int s = 2 * (i / 2);
            mask(t, i) = i < 9 && t < 9 && t >= s - 4 && t <= s + 2 ? 0.0 : -kInf;
        }
    }
    in.att_mask = mask;
    // Attention and convolution need separate masks: hiding padding keys does not stop the
    // depthwise kernel from mixing padding frames into valid ones.
    in.time_mask = prefix_mask(12, valid, false);
    const RefOut want = reference_encoder(m, in);
    // Padding rows are hidden entirely, where a plain softmax gives NaN. Checking for finite
    // values names the frame instead of relying on how a maximum treats NaN.
    for (int64_t t = 0; t < 12; ++t) EXPECT_TRUE(std::isfinite(r.output(0, t, 0))) << t;
    EXPECT_LT(ref::max_abs_diff(r.output, want.final_out), 2e-3);
}

// ---------------------------------------------------------------------------------------
// Batches, length masks, prompts, speaker kernels.

TEST(ParakeetEncoderGraph, PaddedBatchEqualsSingleRuns) {
    // A shorter recording must come out the same in a padded batch as alone, so padding must not
    // leak through the stages, the attention or the convolution.
    TinyParakeet tiny;
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    const int M = m.hp.num_mels;
    const std::vector<int> lens = {80, 56};
    const Arr a = random_mel(3, lens[0], M);
    const Arr b = random_mel(4, lens[1], M);
    // The width is that of the longest element, so element 1 has 80 - 56 = 24 frames of zeros
    // behind it.
    Arr batch(lens[0], M, 1, 2);  // zero-padded
    for (int mm = 0; mm < M; ++mm) {
        for (int t = 0; t < lens[0]; ++t) batch(t, mm, 0, 0) = a(t, mm);
        for (int t = 0; t < lens[1]; ++t) batch(t, mm, 0, 1) = b(t, mm);
    }
    std::vector<int> valid;
    std::vector<std::array<int, 4>> stages;
    EncoderRun r = run_encoder(m, batch, nullptr, true, [&](const EncoderBuild & bd) {
        ASSERT_NE(bd.key_pad_mask, nullptr);
        ASSERT_NE(bd.conv_pad_mask, nullptr);
        EXPECT_STREQ(ggml_get_name(bd.conv_pad_mask), "conv.pad_mask.batch.in");
        ASSERT_NE(bd.pre_masks.valid_s3, nullptr);
        // The extent masks belong to the other masking rule, which this model does not use.
        EXPECT_EQ(bd.pre_masks.extent_s2, nullptr);
        // A hop of 160 samples turns the Mel frames back into a sample count, so both ways of
        // counting agree.
        for (int len : lens) stages.push_back(pre_encode_stage_lengths(m.hp, len * 160, len));
        fill_length_masks(bd, stages, lens, static_cast<int>(bd.output->ne[1]), valid);
    });
    ASSERT_TRUE(r.build.ok());
    ASSERT_EQ(r.output.ne[1], 10);
    // The stages give 80 -> 40 -> 20 -> 10 and 56 -> 28 -> 14 -> 7.
    EXPECT_EQ(valid, (std::vector<int>{10, 7}));

    const EncoderRun ra = run_encoder(m, a, nullptr, true);  // B = 1 builds no masks
    const EncoderRun rb = run_encoder(m, b, nullptr, true);
    EXPECT_EQ(ra.build.key_pad_mask, nullptr);
    ASSERT_EQ(rb.output.ne[1], 7);
    // Two runs of the same float graph are compared here, so the bound is tighter than the one
    // against the reference. Only the valid frames of element 1 count.
    EXPECT_LT(ref::max_abs_diff(frames(r.output, 10, 0, 1), ra.output), 1e-4);
    EXPECT_LT(ref::max_abs_diff(frames(r.output, 7, 1, 1), rb.output), 1e-4);

    // And the masked batch against the reference with the same masks.
    RefIn in;
    in.mel = batch;
    // Valid lengths per stage; the two empty entries stand for the extent masks that are not
    // built.
    in.pre_masks = {prefix_mask(40, {40, 28}, true), prefix_mask(20, {20, 14}, true),
                    prefix_mask(10, {10, 7}, true), Arr(), Arr()};
    Arr kp(10, 1, 1, 2);
    // The key mask is added to the scores: -1e30 leaves a padded key no weight but is still
    // finite. Element 0 has no padding and keeps its zeros.
    for (int t = 7; t < 10; ++t) kp(t, 0, 0, 1) = -1e30;
    in.key_pad = kp;
    in.time_mask = prefix_mask(10, {10, 7}, false);
    const RefOut want = reference_encoder(m, in);
    EXPECT_LT(ref::max_abs_diff(frames(r.output, 10, 0, 1), frames(want.final_out, 10, 0, 1)), 2e-3);
    EXPECT_LT(ref::max_abs_diff(frames(r.output, 7, 1, 1), frames(want.final_out, 7, 1, 1)), 2e-3);
}

// The positions projected once at load give the encoder what each run's own projection
// gives, at the table's edge and inside it, single and padded batch; a run longer than the
// table projects its own.
TEST(ParakeetEncoderGraph, ProjectedPositionTableMatchesTheRunsOwnProjection) {
    struct Case {
        const char * name;
        std::function<void(TinyParakeet &)> setup;
        // The longest item must come first, because lens[0] sets the width of the batch.
        std::vector<int> lens;  // Mel frames per batch item
        int spare;              // table frames beyond the run's; -3: too short for it
    };
    const std::vector<Case> cases = {
        {"unlimited context, table of exactly the run's frames", [](TinyParakeet &) {}, {64}, 0},
        {"unlimited context, longer table", [](TinyParakeet &) {}, {72}, 7},
        {"run longer than the table", [](TinyParakeet &) {}, {64}, -3},
        {"chunked_limited, full mask",
         [](TinyParakeet & m) {
             m.att_style = "chunked_limited";
             m.att_left = 4;
             m.att_right = 1;
         },
         {64},
         3},
        {"half-precision weights",
         [](TinyParakeet & m) {
             m.matrix_type = GGML_TYPE_F16;
             m.kernel_type = GGML_TYPE_F16;
         },
         {56},
         2},
        {"padded batch", [](TinyParakeet &) {}, {80, 56}, 1},
        // 2T - 1 = L + R + 1 here: the band's own positions (3 .. -1) are not the table's.
        {"banded attention keeps its own positions",
         [](TinyParakeet & m) {
             // 24 Mel frames give 3 encoder frames, and 2 * 3 - 1 = 5 equals the 3 + 1 + 1 rows of
             // the band. Equal row counts must not pass for equal positions: the table's would be
             // 2 to -2.
             m.att_left = 3;
             m.att_right = 1;
         },
         {24},
         4},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TinyParakeet tiny;
        c.setup(tiny);
        Model m(tiny);
        ASSERT_TRUE(m.ok);
        const int M = m.hp.num_mels;
        const int B = static_cast<int>(c.lens.size());
        Arr mel(c.lens[0], M, 1, B);
        for (int b = 0; b < B; ++b) {
            // A seed per item keeps the items different, so a mix-up between batch elements would
            // show.
            const Arr one = random_mel(11 + b, c.lens[static_cast<size_t>(b)], M);
            for (int mm = 0; mm < M; ++mm)
                for (int t = 0; t < c.lens[static_cast<size_t>(b)]; ++t) mel(t, mm, 0, b) = one(t, mm);
        }
        const bool batch = B > 1;
        // A single item needs no masks; the builder makes none for it and the filler must not be
        // called.
        auto masks = [&](const EncoderBuild & bd) {
            if (!batch) return;
            std::vector<std::array<int, 4>> stages;
            std::vector<int> valid;
            for (int len : c.lens) stages.push_back(pre_encode_stage_lengths(m.hp, len * 160, len));
            fill_length_masks(bd, stages, c.lens, static_cast<int>(bd.output->ne[1]), valid);
        };

        // Without a table the run projects its own positions; this result is the one the table has
        // to match.
        m.w.pos_table = nullptr;
        const EncoderRun own = run_encoder(m, mel, nullptr, batch, masks);
        ASSERT_TRUE(own.build.ok());
        ASSERT_NE(own.build.pos_in, nullptr);
        const int64_t T = own.output.ne[1];

        // A table for runs of up to T + spare frames, as the model's load makes it.
        const int64_t frames = T + c.spare;
        std::vector<float> positions, inv_freq;
        // Row 0 is position +frames, so 8 frames give 19 rows from 8 down to -10. That covers the
        // distances 7 to -7 which a run of 8 frames needs.
        fill_position_table(positions, inv_freq, m.hp.d_model, 2 * frames + 3, frames);
        std::vector<ggml_tensor *> pos_w;
        // Each block has its own position weight, so the table is projected once per block.
        for (const ParakeetBlock & blk : m.w.blocks) pos_w.push_back(blk.attn_pos_w);
        conformer::PosProjTable table;
        ASSERT_EQ(conformer::build_pos_proj_table(pos_w, m.hp.d_model, m.hp.n_heads, positions, frames,
                                                  m.plan.primary, table),
                  VOCRIT_OK);
        ASSERT_FALSE(table.empty());
        m.w.pos_table = &table;
        const EncoderRun tabled = run_encoder(m, mel, nullptr, batch, masks);
        // The table is local to this pass of the loop while the weights are not, so the pointer is
        // cleared as soon as the run is over.
        m.w.pos_table = nullptr;
        ASSERT_TRUE(tabled.build.ok());
        const bool banded = m.hp.att_context_left >= 0 && m.hp.att_context_right >= 0 &&
                            m.hp.att_context_style == k_att_regular;
        // A missing position input is the sign that the table was used. This catches a table that
        // is silently ignored, which equal outputs would not show.
        EXPECT_EQ(tabled.build.pos_in == nullptr, c.spare >= 0 && !banded);
        EXPECT_LT(ref::max_abs_diff(tabled.output, own.output), 1e-5);
    }
}

// A model's table covers the longest segment a long recording is cut into.
TEST(ParakeetEncoderGraph, ProjectedPositionTableCoversThirtySeconds) {
    TinyParakeet tiny;
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    // At 16 kHz with a hop of 160 this is 3001 Mel frames, which become 1501, 751 and then 376.
    // The build alone gives the frame count, so nothing is allocated or computed.
    const int mel_frames = 30 * m.hp.sample_rate / m.hp.hop_length + 1;
    Graph g;
    const EncoderBuild b = build_encoder_graph(g.ctx(), m.w, m.hp, mel_frames, kAutoKv,
                                               ggml_backend_name(m.plan.primary), nullptr, 1, false, false, 0);
    ASSERT_TRUE(b.ok());
    const auto frames = [&m](double seconds) {
        return conformer::pos_table_frames(seconds, m.hp.sample_rate, m.hp.hop_length, m.hp.subsampling_factor);
    };
    EXPECT_LE(b.output->ne[1], frames(30.0));
    // A length of zero asks for no table at all.
    EXPECT_EQ(frames(0.0), 0);
}

TEST(ParakeetEncoderGraph, QuorvelMasksCutAtTheSampleLength) {
    TinyParakeet tiny;
    tiny.extra_keys = [](testing::GgufFixture & f) { f.str("stt.parakeet.encoder.length_masking", "quorvel"); };
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    ASSERT_TRUE(m.hp.quorvel_masking);
    const Arr mel = random_mel(5, 64, m.hp.num_mels);
    // 40 hops of audio in 64 Mel frames: stages 20, 10, 5; extent 50 Mel frames: 13 and 7.
    const auto L = pre_encode_stage_lengths(m.hp, 40 * 160 + 100, 64);
    EXPECT_EQ(L, (std::array<int, 4>{40, 20, 10, 5}));
    std::vector<int> valid;
    // Under this masking rule a single recording gets masks too, unlike the default rule, which
    // builds none for one element.
    EncoderRun r = run_encoder(m, mel, nullptr, true, [&](const EncoderBuild & b) {
        ASSERT_NE(b.pre_masks.extent_s3, nullptr);
        // The extent comes from the 50 Mel frames given here, 50 -> 25 -> 13 -> 7, while the valid
        // length comes from the samples and ends at 5.
        fill_length_masks(b, {L}, {50}, static_cast<int>(b.output->ne[1]), valid);
        // Read back before the compute, during which the allocator may reuse an input's memory.
        const Arr e3 = Graph::read(b.pre_masks.extent_s3);
        EXPECT_EQ(e3.v, prefix_mask(8, {7}, true).v);
    });
    ASSERT_TRUE(r.build.ok());
    EXPECT_EQ(valid, std::vector<int>{5});
    RefIn in;
    in.mel = mel;
    // Widths are those of the 64 input frames, 32, 16 and 8; the last two entries are the extents
    // of stages 2 and 3.
    in.pre_masks = {prefix_mask(32, {20}, true), prefix_mask(16, {10}, true), prefix_mask(8, {5}, true),
                    prefix_mask(16, {13}, true), prefix_mask(8, {7}, true)};
    Arr kp(8, 1, 1, 1);
    for (int t = 5; t < 8; ++t) kp(t) = -1e30;
    in.key_pad = kp;
    in.time_mask = prefix_mask(8, {5}, false);
    const RefOut want = reference_encoder(m, in);
    // Frames 5 to 7 are padding and their values are not compared.
    EXPECT_LT(ref::max_abs_diff(frames(r.output, 5), frames(want.final_out, 5)), 2e-3);
}

TEST(ParakeetEncoderGraph, PromptMlpMixesTheLanguage) {
    TinyParakeet tiny;
    tiny.prompt = true;
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    const Arr mel = random_mel(9, 64, m.hp.num_mels, 1);
    // One row per encoder frame, 8 for 64 Mel frames, with the second of three prompts switched on
    // throughout.
    Arr onehot(m.hp.num_prompts, 8, 1);
    for (int t = 0; t < 8; ++t) onehot(1, t, 0) = 1.0;
    EncoderRun r = run_encoder(m, mel, nullptr, false, [&](const EncoderBuild & b) {
        ASSERT_NE(b.prompt_in, nullptr);
        EXPECT_EQ(b.prompt_in->ne[0], 3);
        Graph::set(b.prompt_in, onehot);
    });
    ASSERT_TRUE(r.build.ok());
    // With a prompt the build's output is the mixed result; the plain encoder result stays
    // available under its usual name.
    EXPECT_EQ(r.build.output, r.build.prompted);
    EXPECT_STREQ(ggml_get_name(r.build.prompted), "enc.prompted");
    EXPECT_STREQ(ggml_get_name(r.build.pre_prompt), "enc.final");
    RefIn in;
    in.mel = mel;
    in.prompt = onehot;
    const RefOut want = reference_encoder(m, in);
    // Comparing both points tells an error in the encoder from one in the prompt layers.
    EXPECT_LT(ref::max_abs_diff(r.pre_prompt, want.final_out), 2e-3);
    EXPECT_LT(ref::max_abs_diff(r.output, want.prompted), 2e-3);
}

TEST(ParakeetEncoderGraph, SpeakerKernelsUnmaskedAndGathered) {
    TinyParakeet tiny;
    tiny.spk_kernel = true;
    tiny.bg_spk_kernel = true;
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    const Arr mel = random_mel(13, 64, m.hp.num_mels);

    // A plain run: the speaker kernel on the frames, the background kernel on zeros.
    EncoderRun plain = run_encoder(m, mel, nullptr, false);
    ASSERT_TRUE(plain.build.ok());
    // Speaker weights are inputs of a gathered pass; a plain run has none to upload.
    EXPECT_EQ(plain.build.spk_mask_in, nullptr);
    RefIn in;
    in.mel = mel;
    EXPECT_LT(ref::max_abs_diff(plain.output, reference_encoder(m, in).final_out), 2e-3);

    // A gathered pass: frames 1, 2, 4, 6, 7 kept, with speaker and background weights.
    const std::vector<int32_t> keep = {1, 2, 4, 6, 7};
    // Weights differ per frame, 0.2 to 1.0 and 1.0 down to 0.4, so swapped masks or shifted frames
    // change the result.
    Arr spk(1, 5), bg(1, 5);
    for (int t = 0; t < 5; ++t) {
        spk(0, t) = 0.2 * (t + 1);
        bg(0, t) = 1.0 - 0.15 * t;
    }
    EncoderRun g = run_encoder(
        m, mel, nullptr, false,
        [&](const EncoderBuild & b) {
            ASSERT_NE(b.keep_in, nullptr);
            ASSERT_NE(b.spk_mask_in, nullptr);
            ASSERT_NE(b.bg_mask_in, nullptr);
            // The list must have exactly as many entries as the n_keep given to the builder, or
            // the size check in set_i32 fails.
            Graph::set_i32(b.keep_in, keep);
            Graph::set(b.spk_mask_in, spk);
            Graph::set(b.bg_mask_in, bg);
        },
        true, 5);
    ASSERT_TRUE(g.build.ok());
    ASSERT_EQ(g.output.ne[1], 5);
    // Five kept frames need 2 * 5 - 1 = 9 positions: the table follows the frames after gathering.
    EXPECT_EQ(g.build.pos_in->ne[1], 9);
    RefIn gin;
    gin.mel = mel;
    // The same indices as keep above, in the reference's own integer type.
    gin.keep = {1, 2, 4, 6, 7};
    gin.spk = spk;
    gin.bg = bg;
    EXPECT_LT(ref::max_abs_diff(g.output, reference_encoder(m, gin).final_out), 2e-3);
}

// ---------------------------------------------------------------------------------------
// The voice-activity head.

TEST(ParakeetVadGraph, MatchesReferenceWithAFiveFrameContext) {
    TinyParakeet tiny;
    tiny.vad = true;
    // G is the number of channels inside the head and K the width of its context kernel in frames.
    const int64_t G = 8, K = 5;
    ref::Rng rng(21);
    const Arr kctx = rng.uniform(0.4, K, G, G);
    // The kernel's width and the key set on the next line must agree, so both are changed
    // together.
    tiny.set_tensor("vad.ctx.weight", GGML_TYPE_F32, {K, G, G}, std::vector<float>(kctx.v.begin(), kctx.v.end()));
    tiny.extra_keys = [](testing::GgufFixture & f) { f.u32("stt.parakeet.vad.context_kernel", 5); };
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.hp.vad_context_kernel, 5);
    const Arr mel = random_mel(17, 72, m.hp.num_mels);

    Graph g(1u << 20);
    VadBuild v = build_vad_graph(g.ctx(), m.w, m.hp, 72, ggml_backend_name(m.plan.primary));
    ASSERT_TRUE(v.ok());
    // The graph is built for one unpadded recording, so the stages get no length masks.
    EXPECT_EQ(v.pre_masks.valid_s1, nullptr);
    EXPECT_STREQ(ggml_get_name(v.prob), "vad.prob");
    ASSERT_TRUE(g.allocate(v.graph, m.plan.primary));
    Graph::set(v.mel_in, mel);
    ASSERT_EQ(ggml_backend_graph_compute(m.plan.primary, v.graph), GGML_STATUS_SUCCESS);
    const Arr prob = Graph::read(v.prob);
    ASSERT_EQ(prob.ne[0], 1);
    ASSERT_EQ(prob.ne[1], 9);  // 72 -> 36 -> 18 -> 9 frames: the context kernel keeps the count

    RefIn in;
    in.mel = mel;
    // Drops the batch dimension: one column of d_model values per frame.
    const Arr x = reference_pre(m, in).reshaped(m.hp.d_model, 9);
    const Arr bproj = m.arr("vad.proj.bias");
    const Arr proj = ref::map(ref::linear(m.arr("vad.proj.weight").reshaped(m.hp.d_model, G), x, &bproj), ref::silu);
    // The convolution wants time first, so the projection is transposed and turned back
    // afterwards. Padding 2 on both sides keeps the count: 9 + 2 * 2 - 5 + 1 = 9.
    Arr c = ref::conv1d(ref::transpose01(proj).reshaped(9, G, 1), kctx, 1, 2, 1);  // [T, G]
    c = ref::transpose01(c.reshaped(9, G));
    const Arr bctx = m.arr("vad.ctx.bias");
    // The bias is added after turning back, when the channel is the first dimension and one bias
    // value belongs to each channel.
    c = ref::map(ref::add(c, bctx), ref::silu);
    const Arr bout = m.arr("vad.out.bias");
    // A single output channel with a sigmoid gives one value between 0 and 1 per frame.
    const Arr want = ref::map(ref::linear(m.arr("vad.out.weight").reshaped(G, 1), c, &bout), ref::sigmoid);
    EXPECT_LT(ref::max_abs_diff(prob, want), 1e-4);
}

// ---------------------------------------------------------------------------------------
// Geometry of the inputs per style and batch, built without computing.

struct GeometryCase {
    const char * name;
    std::function<void(TinyParakeet &)> setup;
    int T_mel;
    int B;
    bool length_masks;
    std::optional<BufferedStreamMaskOverride> ovr;
    // Expected encoder frames.
    int64_t T;
    int64_t pos_rows;
    // The largest relative distance, which is the position of the table's first row.
    int64_t pmax;
    std::vector<int64_t> mask;  // empty: no mask input
    bool compact;
    const char * conv_mask;     // name, or null
    // Also tells whether the stage masks of the pre-encoder are expected, as both are built
    // together in these cases.
    bool key_pad;
};

// Chunks of 13 + 1 = 14 frames with 70 / 14 = 5 chunks to the left, so a window holds 6 * 14 = 84
// keys.
void chunked_70_13(TinyParakeet & m) {
    m.att_style = "chunked_limited";
    m.att_left = 70;
    m.att_right = 13;
}

void with_rc(TinyParakeet & m) {
    m.att_style = "chunked_limited_with_rc";
    m.chunk_left = {4};
    m.chunk_chunk = {2};
    m.chunk_right = {1};
}

TEST(ParakeetEncoderGraph, InputGeometryPerStyle) {
    // In the window form distances run from 70 + 13 = 83 down to -13, which makes 97 rows; the
    // full form needs 2T - 1, such as 199 for 100 frames. A padded batch stays on the full mask
    // even at 1100 frames.
    const std::vector<GeometryCase> cases = {
        // 788 Mel frames -> 395 -> 198 -> 100: not above 12 x 84, the full mask.
        {"chunked 70/13, 100 frames", chunked_70_13, 788, 1, false, {}, 100, 199, 99, {100, 100, 1, 1}, false,
         nullptr, false},
        // 8786 -> 4394 -> 2198 -> 1100 frames: chunk windows of 84 keys, 79 chunks of 14.
        {"chunked 70/13, 1100 frames", chunked_70_13, 8786, 1, false, {}, 1100, 97, 83, {84, 14, 1, 79}, true,
         nullptr, false},
        {"chunked 70/13, padded batch", chunked_70_13, 8786, 2, true, {}, 1100, 2199, 1099, {1100, 1100, 1, 1},
         false, "conv.pad_mask.batch.in", true},
        {"regular, unlimited", [](TinyParakeet &) {}, 100, 1, false, {}, 13, 25, 12, {}, false, nullptr, false},
        {"regular, banded", [](TinyParakeet & m) { m.att_left = 3; m.att_right = 1; }, 100, 1, false, {}, 13, 5, 3,
         {}, false, nullptr, false},
        {"batch of 0 builds a batch of 1", [](TinyParakeet &) {}, 100, 0, true, {}, 13, 25, 12, {}, false, nullptr,
         false},
        {"buffered window, all frames valid", with_rc, 96, 1, false, BufferedStreamMaskOverride{4, 2, 1, 12}, 12,
         23, 11, {12, 12, 1, 1}, false, nullptr, false},
        {"buffered window, 5 frames valid", with_rc, 96, 1, false, BufferedStreamMaskOverride{4, 2, 1, 5}, 12, 23,
         11, {12, 12, 1, 1}, false, "conv.pad_mask.in", false},
        {"with_rc style without a window", with_rc, 96, 1, false, {}, 12, 23, 11, {}, false, nullptr, false},
    };
    for (const GeometryCase & c : cases) {
        SCOPED_TRACE(c.name);
        TinyParakeet tiny;
        c.setup(tiny);
        Model m(tiny);
        ASSERT_TRUE(m.ok);
        Graph g;
        const EncoderBuild b = build_encoder_graph(g.ctx(), m.w, m.hp, c.T_mel, kAutoKv, "CPU",
                                                   c.ovr ? &*c.ovr : nullptr, c.B, c.length_masks, false, 0);
        ASSERT_TRUE(b.ok());
        // A batch size of 0 is raised to 1, in the input as well as in the output.
        EXPECT_EQ(b.mel_in->ne[3], std::max(c.B, 1));
        EXPECT_EQ(b.output->ne[1], c.T);
        EXPECT_EQ(b.output->ne[2], std::max(c.B, 1));
        EXPECT_EQ(b.pos_in->ne[0], m.hp.d_model);
        EXPECT_EQ(b.pos_in->ne[1], c.pos_rows);
        EXPECT_EQ(position_table_pmax(b, m.hp), c.pmax);
        if (c.mask.empty()) {
            EXPECT_EQ(b.att_mask_in, nullptr);
        } else {
            ASSERT_NE(b.att_mask_in, nullptr);
            // The first extent is the keys, the second the queries; in the window form the last
            // one counts the chunks.
            EXPECT_EQ(std::vector<int64_t>(b.att_mask_in->ne, b.att_mask_in->ne + 4), c.mask);
            std::vector<float> values;
            ASSERT_TRUE(chunked_mask_values(b, m.hp, c.ovr ? &*c.ovr : nullptr, values));
            // The host filler has to produce exactly as many values as the input holds, whichever
            // form the builder chose.
            EXPECT_EQ(static_cast<int64_t>(values.size()), ggml_nelements(b.att_mask_in));
        }
        EXPECT_EQ(b.att_mask_compact, c.compact);
        if (c.conv_mask == nullptr) {
            EXPECT_EQ(b.conv_pad_mask, nullptr);
        } else {
            ASSERT_NE(b.conv_pad_mask, nullptr);
            EXPECT_STREQ(ggml_get_name(b.conv_pad_mask), c.conv_mask);
        }
        EXPECT_EQ(b.key_pad_mask != nullptr, c.key_pad);
        EXPECT_EQ(b.pre_masks.valid_s1 != nullptr, c.key_pad);
        std::vector<float> pos, inv;
        ASSERT_TRUE(position_table_values(b, m.hp, pos, inv));
        EXPECT_EQ(static_cast<int64_t>(pos.size()), c.pos_rows * m.hp.d_model);
    }
}

// 128 Mel bands leave 16 bins after the symmetric stages and 17 after the causal ones
// (each maps n to n / 2 + 1); the flattening layer must see exactly that many.
TEST(ParakeetEncoderGraph, FrequencyBinsAfterSubsamplingPerStyle) {
    // Symmetric: 128 -> 64 -> 32 -> 16. Causal: 128 -> 65 -> 33 -> 17.
    for (const auto & [style, bins] : {std::pair<const char *, int64_t>{"regular", 16}, {"chunked_limited", 17}}) {
        SCOPED_TRACE(style);
        TinyParakeet tiny;
        tiny.num_mels = 128;
        tiny.att_style = style;
        tiny.att_left = 4;
        tiny.att_right = 1;
        Model m(tiny);
        ASSERT_TRUE(m.ok);
        // Channels and bins are flattened into one vector per frame, 16 * 4 = 64 or 17 * 4 = 68
        // values.
        EXPECT_EQ(m.w.pre_out_w->ne[0], bins * tiny.subsampling_channels);
        Graph g;
        EXPECT_TRUE(build_encoder_graph(g.ctx(), m.w, m.hp, 100, kAutoKv, "CPU", nullptr, 1, false, false, 0).ok());
    }
}

TEST(ParakeetEncoderGraph, MiddleAndLastBlocksAreKept) {
    struct Row {
        int layers;
        int mid, last;
    };
    // The middle is layers / 2, so 7 gives 3 and 2 gives 1, the same block as the last. A single
    // block gives -1 for both, as it is neither.
    for (const Row & r : {Row{7, 3, 6}, Row{2, 1, 1}, Row{1, -1, -1}}) {
        SCOPED_TRACE(r.layers);
        TinyParakeet tiny;
        tiny.n_layers = r.layers;
        Model m(tiny);
        ASSERT_TRUE(m.ok);
        Graph g;
        const EncoderBuild b = build_encoder_graph(g.ctx(), m.w, m.hp, 64, kAutoKv, "CPU", nullptr, 1, false,
                                                   false, 0);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b.block_outputs.size(), static_cast<size_t>(r.layers));
        EXPECT_EQ(b.block_mid_index, r.mid);
        EXPECT_EQ(b.block_last_index, r.last);
        // An index of -1 goes with a null tensor, so the vector is not indexed with it.
        EXPECT_EQ(b.block_mid_out, r.mid >= 0 ? b.block_outputs[static_cast<size_t>(r.mid)] : nullptr);
        EXPECT_EQ(b.block_last_out, r.last >= 0 ? b.block_outputs[static_cast<size_t>(r.last)] : nullptr);
        // The result before any prompt is the last block's output itself, not a copy.
        EXPECT_EQ(b.block_outputs.back(), b.pre_prompt);
        EXPECT_STREQ(ggml_get_name(b.block0_after_ff1), "enc.block.0.after_ff1");
        EXPECT_STREQ(ggml_get_name(b.block0_after_ff2), "enc.block.0.after_ff2");
        EXPECT_TRUE(b.sub_block_captures.empty());
        EXPECT_STREQ(ggml_get_name(b.pre_encode_out), "enc.pre_encode.out");
    }
}

TEST(ParakeetEncoderGraph, ModelWithoutBlocksEndsAfterThePreEncoder) {
    TinyParakeet tiny;
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    // The copy shares the tensors, which m still owns; clearing its block list leaves m as it was.
    ParakeetWeights w = m.w;
    w.blocks.clear();
    Graph g;
    const EncoderBuild b = build_encoder_graph(g.ctx(), w, m.hp, 64, kAutoKv, "CPU", nullptr, 1, false, false, 0);
    ASSERT_TRUE(b.ok());
    // Without attention there is nothing that uses positions, so no input is made for them.
    EXPECT_EQ(b.pos_in, nullptr);
    EXPECT_STREQ(ggml_get_name(b.output), "enc.final");
    EXPECT_EQ(b.output->ne[1], 8);
}

// ---------------------------------------------------------------------------------------
// Rejections: one error line, a failed build, never an abort.

TEST(ParakeetEncoderGraph, RejectionsLogAndFail) {
    TinyParakeet tiny;
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    // Some rejections can only be reached with chunked attention, so they need a second model with
    // matching weights.
    TinyParakeet chunked;
    chunked.att_style = "chunked_limited";
    chunked.att_left = 4;
    chunked.att_right = 1;
    Model mc(chunked);
    ASSERT_TRUE(mc.ok);
    struct Row {
        const char * what;
        // Gets a fresh context and its own copy of the hyperparameters, which it may change
        // freely.
        std::function<EncoderBuild(ggml_context *, ParakeetHParams &)> build;
        const char * message;
    };
    auto plain = [&](ggml_context * ctx, const ParakeetHParams & hp, int T_mel) {
        return build_encoder_graph(ctx, m.w, hp, T_mel, kAutoKv, "CPU", nullptr, 1, false, false, 0);
    };
    const std::vector<Row> rows = {
        {"no context", [&](ggml_context *, ParakeetHParams & hp) { return plain(nullptr, hp, 64); },
         "parakeet encoder: invalid arg (ctx="},
        {"no frames", [&](ggml_context * c, ParakeetHParams & hp) { return plain(c, hp, 0); },
         "n_mel_frames=0)"},
        {"subsampling 4",
         [&](ggml_context * c, ParakeetHParams & hp) {
             hp.subsampling_factor = 4;
             return plain(c, hp, 64);
         },
         "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"12 Mel bands",
         [&](ggml_context * c, ParakeetHParams & hp) {
             // 12 divided by 8 leaves a remainder, so the three halvings would not come out even.
             hp.num_mels = 12;
             return plain(c, hp, 64);
         },
         "parakeet encoder: n_mels=12 not divisible by subsampling_factor=8"},
        {"chunks that hide every key",
         [&](ggml_context * c, ParakeetHParams &) {
             ParakeetHParams hp = mc.hp;
             // The chunk size is the right context plus one, so -1 leaves a chunk of no frames.
             hp.att_context_right = -1;
             return build_encoder_graph(c, mc.w, hp, 64, kAutoKv, "CPU", nullptr, 1, false, false, 0);
         },
         "hides every key"},
        {"a left context that reaches behind the chunk",
         [&](ggml_context * c, ParakeetHParams &) {
             ParakeetHParams hp = mc.hp;
             hp.att_context_left = -1;  // -1 / (0 + 1) = -1 chunks to the left
             hp.att_context_right = 0;
             return build_encoder_graph(c, mc.w, hp, 64, kAutoKv, "CPU", nullptr, 1, false, false, 0);
         },
         "chunked_limited attention with context (-1, 0) hides every key"},
        {"a buffered window of no chunk",
         [&](ggml_context * c, ParakeetHParams & hp) {
             hp.att_context_style = k_att_chunked_limited_with_rc;
             // The second value is the chunk size; 0 leaves a window with no queries.
             const BufferedStreamMaskOverride ovr{4, 0, 1, -1};
             return build_encoder_graph(c, m.w, hp, 64, kAutoKv, "CPU", &ovr, 1, false, false, 0);
         },
         "parakeet encoder: invalid buffered window"},
        {"a graph context too small",
         [&](ggml_context *, ParakeetHParams & hp) {
             // Static, so that the context outlives the lambda and whatever the returned build may
             // still point to. 64 KiB are too few for the descriptions of this graph.
             static Graph small(64u << 10);
             return plain(small.ctx(), hp, 64);
         },
         "parakeet encoder: graph context too small"},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        ParakeetHParams hp = m.hp;
        Graph g;
        // The capture has to exist before the build, since that is when the message is logged.
        LogCapture log;
        const EncoderBuild b = r.build(g.ctx(), hp);
        EXPECT_FALSE(b.ok());
        EXPECT_EQ(b.output, nullptr);
        EXPECT_EQ(b.graph, nullptr);
        // The first logged error is shown on failure; the check for an empty list keeps front()
        // from being called without one.
        EXPECT_TRUE(log.contains(r.message)) << (log.errors().empty() ? "" : log.errors().front());
    }
}

// A model whose blocks need more nodes than the graph holds fails with a message instead of
// tripping ggml's graph-size assertion.
TEST(ParakeetEncoderGraph, TooManyBlocksForTheGraphFailCleanly) {
    TinyParakeet tiny;
    // 120 * 84 is about 10,000 nodes, more than the 8192 the graph can take.
    tiny.n_layers = 120;  // about 84 nodes each
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    // A context of the run's size may run out of room first; a large one runs out of nodes.
    for (size_t mem : {size_t{4u << 20}, size_t{64u << 20}}) {
        SCOPED_TRACE(mem);
        Graph g(mem);
        LogCapture log;
        const EncoderBuild b = build_encoder_graph(g.ctx(), m.w, m.hp, 64, kAutoKv, "CPU", nullptr, 1, false,
                                                   false, 0);
        EXPECT_FALSE(b.ok());
        // With 64 MiB only the node limit is accepted as the reason; with 4 MiB either limit may
        // be met first.
        EXPECT_TRUE(log.contains("more than its 8192") ||
                    (mem == (4u << 20) && log.contains("graph context too small for 120 blocks")));
    }
}

TEST(ParakeetVadGraph, RejectsAModelWithoutTheHeadOrFrames) {
    TinyParakeet plain;
    Model m(plain);
    ASSERT_TRUE(m.ok);
    TinyParakeet with_vad;
    with_vad.vad = true;
    Model mv(with_vad);
    ASSERT_TRUE(mv.ok);
    Graph g(1u << 20);
    // The first row has frames but no head, the second a head but no frames. Both end in the same
    // message.
    for (const auto & [model, frames] : {std::pair<Model *, int>{&m, 64}, {&mv, 0}}) {
        LogCapture log;
        const VadBuild v = build_vad_graph(g.ctx(), model->w, model->hp, frames, "CPU");
        EXPECT_FALSE(v.ok());
        EXPECT_TRUE(log.contains("parakeet vad: invalid arg (no vad head or empty mel)"));
    }
}

// ---------------------------------------------------------------------------------------
// Host fillers.

TEST(ParakeetEncoderFillers, StageLengths) {
    struct Row {
        const char * what;
        int style;
        bool quorvel;
        int n_samples, n_mel;
        std::array<int, 4> want;
    };
    // Regular stages round up, 57 -> 29 -> 15 -> 8, and causal ones take n / 2 + 1, 1000 -> 501 ->
    // 251 -> 126. No frames at all still count as one from the first stage on. In the last row
    // 16159 / 160 = 100 hops, and the 102 Mel frames are not used.
    const std::vector<Row> rows = {
        {"regular", k_att_regular, false, 0, 1000, {1000, 500, 250, 125}},
        {"chunked_limited pads causally", k_att_chunked_limited, false, 0, 1000, {1000, 501, 251, 126}},
        {"no frames", k_att_regular, false, 0, 0, {0, 1, 1, 1}},
        {"odd count", k_att_regular, false, 0, 57, {57, 29, 15, 8}},
        {"quorvel counts hops of audio", k_att_regular, true, 16000 + 159, 102, {100, 50, 25, 13}},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        // Needs no model: beyond the defaults only the three fields set below are given.
        ParakeetHParams hp;
        hp.att_context_style = r.style;
        hp.quorvel_masking = r.quorvel;
        hp.hop_length = 160;
        EXPECT_EQ(pre_encode_stage_lengths(hp, r.n_samples, r.n_mel), r.want);
    }
}

TEST(ParakeetEncoderFillers, PositionTableMatchesTheSinusoids) {
    std::vector<float> table, inv;
    // Arguments after the vectors are the width, the number of rows and the position of the first
    // row: 11 rows from 5 down to -5, as for a run of 6 frames.
    fill_position_table(table, inv, 16, 11, 5);
    // One inverse frequency per pair of sine and cosine, so half the width of 16.
    ASSERT_EQ(inv.size(), 8u);
    const Arr want = ref::rel_pos_table(16, 5, 11);
    Arr got(16, 11);
    for (size_t i = 0; i < table.size(); ++i) got.v[i] = table[i];
    EXPECT_LT(ref::max_abs_diff(got, want), 1e-6);
    // Row r stands for p = 5 - r: row 5 is distance 0 (sin 0, cos 1).
    EXPECT_EQ(table[5 * 16 + 0], 0.0f);
    EXPECT_EQ(table[5 * 16 + 1], 1.0f);
}

TEST(ParakeetEncoderFillers, LengthMasksPerElement) {
    TinyParakeet tiny;
    Model m(tiny);
    ASSERT_TRUE(m.ok);
    Graph g;
    // 64 Mel frames of two elements: stage widths 32, 16, 8.
    EncoderBuild b = build_encoder_graph(g.ctx(), m.w, m.hp, 64, kAutoKv, "CPU", nullptr, 2, true, false, 0);
    ASSERT_TRUE(b.ok());
    for (ggml_tensor * t : {b.key_pad_mask, b.conv_pad_mask, b.pre_masks.valid_s1, b.pre_masks.valid_s2,
                            b.pre_masks.valid_s3}) {
        ASSERT_NE(t, nullptr);
        // Marked as outputs before the allocation, the masks keep memory of their own; otherwise
        // two of them could share it and the later fill would overwrite the earlier one before the
        // checks below.
        ggml_set_output(t);
    }
    ASSERT_TRUE(g.allocate(b.graph, m.plan.primary));
    std::vector<int> valid;
    // The sample count of 0 is harmless here: under the default masking rule the stages count Mel
    // frames.
    fill_length_masks(b, {pre_encode_stage_lengths(m.hp, 0, 64), pre_encode_stage_lengths(m.hp, 0, 20)}, {64, 20},
                      8, valid);
    EXPECT_EQ(valid, (std::vector<int>{8, 3}));  // 20 -> 10 -> 5 -> 3
    const Arr kp = Graph::read(b.key_pad_mask);
    const Arr cp = Graph::read(b.conv_pad_mask);
    const Arr s1 = Graph::read(b.pre_masks.valid_s1);
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(kp(t, 0, 0, 0), 0.0);
        // The comparison uses the float constant because the mask was stored as a float, and -1e30
        // as a double is a slightly different number.
        EXPECT_EQ(kp(t, 0, 0, 1), t < 3 ? 0.0 : -1e30f);
        EXPECT_EQ(cp(t, 0, 1, 0), t < 3 ? 1.0 : 0.0);
    }
    for (int t = 0; t < 32; ++t) {
        EXPECT_EQ(s1(0, t, 0, 0), 1.0);
        // Element 1 has 20 Mel frames, so 10 of the 32 frames after the first stage are valid.
        EXPECT_EQ(s1(0, t, 0, 1), t < 10 ? 1.0 : 0.0);
    }
}

}  // namespace
}  // namespace vocrit::parakeet
