/*
 * Builds the contents of a miniature diarizer model from one set of size fields, so that the
 * metadata keys and the tensor shapes agree. The tensor list and the key writer are shared by two
 * outlets: a model file of its own, and a parakeet fixture that receives the same tensors under a
 * prefix. Edits such as replaced, omitted or scripted tensors are kept by name and applied when
 * the list is built. Sizes and edits must therefore be set before either outlet is called, because
 * each takes the state as it is at that moment.
 */
#include "arch/sortformer/fixture.h"

#include <cmath>
#include <random>

#include "support/seeded_weights.h"

namespace vocrit::testing {
namespace {

using Init = SeededInit;

}  // namespace

// With all weights zero the head's output is its bias, whatever comes in: a logit of 8 gives a
// probability of about 0.9997 and -8 about 0.0003. The number of zeros is computed here (8 x 4 =
// 32 by default), so tf_d_model and max_speakers must have their final values before this call,
// and logits needs one entry per speaker.
TinySortformer & TinySortformer::script_slots(const std::vector<float> & logits) {
    set_values("diar.single_spk_head.weight",
               std::vector<float>(static_cast<size_t>(tf_d_model) * max_speakers, 0.0f));
    set_values("diar.single_spk_head.bias", logits);
    return *this;
}

std::vector<TinySortformer::TensorSpec> TinySortformer::tensors() const {
    std::vector<TensorSpec> out;
    // Settles one tensor in a fixed order: a replacement takes over the whole entry, values set by
    // name come next, and seeded values fill what is still empty. A replacement that brings its
    // own values thus wins over set_values.
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        TensorSpec t{name, type, ne, {}};
        auto r = replaced_.find(name);
        if (r != replaced_.end()) t = r->second;
        if (t.values.empty()) {
            auto v = values_.find(name);
            // Uses t.ne and not ne, so a replacement that changes the shape but brings no values
            // gets seeded ones of the new size.
            t.values = v != values_.end() ? v->second : seeded_values(name, seed, t.ne, init);
        }
        if (omitted_tensors_.count(name) == 0) out.push_back(std::move(t));
    };
    const int64_t D = d_model, F = d_ff, H = n_heads, S = subsampling_channels, K = conv_kernel;
    const int64_t T = tf_d_model, TF = tf_d_ff, N = max_speakers;
    int64_t m3 = num_mels;
    // Each of the three stride-2 convolutions halves the Mel axis, rounding up: 16 becomes 8, 4,
    // then 2. The flattened input of pre_encode.out is S * m3 wide, 4 x 2 = 8 here.
    for (int i = 0; i < 3; ++i) m3 = (m3 - 1) / 2 + 1;
    const ggml_type f32 = GGML_TYPE_F32;
    add("enc.pre_encode.conv.0.weight", f32, {3, 3, 1, S}, Init::matrix);
    add("enc.pre_encode.conv.0.bias", f32, {S}, Init::small);
    // One input channel per filter makes this convolution depthwise; the 1x1 convolution after it
    // mixes the S channels. The pair conv.5 and conv.6 repeats the pattern.
    add("enc.pre_encode.conv.2.weight", f32, {3, 3, 1, S}, Init::matrix);
    add("enc.pre_encode.conv.2.bias", f32, {S}, Init::small);
    add("enc.pre_encode.conv.3.weight", f32, {1, 1, S, S}, Init::matrix);
    add("enc.pre_encode.conv.3.bias", f32, {S}, Init::small);
    add("enc.pre_encode.conv.5.weight", f32, {3, 3, 1, S}, Init::matrix);
    add("enc.pre_encode.conv.5.bias", f32, {S}, Init::small);
    add("enc.pre_encode.conv.6.weight", f32, {1, 1, S, S}, Init::matrix);
    add("enc.pre_encode.conv.6.bias", f32, {S}, Init::small);
    add("enc.pre_encode.out.weight", f32, {S * m3, D}, Init::matrix);
    add("enc.pre_encode.out.bias", f32, {D}, Init::small);
    for (int i = 0; i < n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            add(p + norm + ".weight", f32, {D}, Init::norm_w);
            add(p + norm + ".bias", f32, {D}, Init::small);
        }
        for (const char * ff : {"ff1", "ff2"}) {
            add(p + ff + ".linear1.weight", f32, {D, F}, Init::matrix);
            add(p + ff + ".linear1.bias", f32, {F}, Init::small);
            add(p + ff + ".linear2.weight", f32, {F, D}, Init::matrix);
            add(p + ff + ".linear2.bias", f32, {D}, Init::small);
        }
        for (const char * lin : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            add(p + "attn." + lin + ".weight", f32, {D, D}, Init::matrix);
            add(p + "attn." + lin + ".bias", f32, {D}, Init::small);
        }
        add(p + "attn.linear_pos.weight", f32, {D, D}, Init::matrix);
        // One row of D / H values per head, {8, 2} at the default sizes. The division is an
        // integer one, so n_heads has to divide d_model.
        add(p + "attn.pos_bias_u", f32, {D / H, H}, Init::small);
        add(p + "attn.pos_bias_v", f32, {D / H, H}, Init::small);
        // Gives 2 * D channels because the gated linear unit of a conformer halves them again
        // before the depthwise step: 32 down to 16.
        add(p + "conv.pointwise1.weight", f32, {1, D, 2 * D}, Init::matrix);
        add(p + "conv.pointwise1.bias", f32, {2 * D}, Init::small);
        add(p + "conv.depthwise.weight", f32, {K, 1, D}, Init::matrix);
        add(p + "conv.depthwise.bias", f32, {D}, Init::small);
        add(p + "conv.pointwise2.weight", f32, {1, D, D}, Init::matrix);
        add(p + "conv.pointwise2.bias", f32, {D}, Init::small);
        add(p + "conv.bn.weight", f32, {D}, Init::norm_w);
        add(p + "conv.bn.bias", f32, {D}, Init::small);
        add(p + "conv.bn.running_mean", f32, {D}, Init::small);
        // A variance, so it must be positive: batch normalisation divides by its square root.
        add(p + "conv.bn.running_var", f32, {D}, Init::positive);
    }
    add("diar.encoder_proj.weight", f32, {D, T}, Init::matrix);
    add("diar.encoder_proj.bias", f32, {T}, Init::small);
    for (int i = 0; i < tf_layers; ++i) {
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        add(p + "norm_1.weight", f32, {T}, Init::norm_w);
        add(p + "norm_1.bias", f32, {T}, Init::small);
        for (const char * a : {"q", "k", "v", "out"}) {
            add(p + "attn." + a + ".weight", f32, {T, T}, Init::matrix);
            add(p + "attn." + a + ".bias", f32, {T}, Init::small);
        }
        add(p + "norm_2.weight", f32, {T}, Init::norm_w);
        add(p + "norm_2.bias", f32, {T}, Init::small);
        add(p + "ff.in.weight", f32, {T, TF}, Init::matrix);
        add(p + "ff.in.bias", f32, {TF}, Init::small);
        add(p + "ff.out.weight", f32, {TF, T}, Init::matrix);
        add(p + "ff.out.bias", f32, {T}, Init::small);
    }
    add("diar.fc1.weight", f32, {T, T}, Init::matrix);
    add("diar.fc1.bias", f32, {T}, Init::small);
    add("diar.single_spk_head.weight", f32, {T, N}, Init::matrix);
    add("diar.single_spk_head.bias", f32, {N}, Init::small);
    // Takes an input twice as wide as the single-speaker head. script_slots does not touch this
    // tensor, so it keeps its seeded values in a scripted fixture.
    add("diar.spk_head.weight", f32, {2 * T, N}, Init::matrix);
    add("diar.spk_head.bias", f32, {N}, Init::small);
    // Replacements whose name is not in the list above are extra tensors and go at the end as they
    // are, without seeded values. An omitted name is not in the list either, so it is tested again
    // here; otherwise a tensor both replaced and omitted would come back.
    for (const auto & [name, entry] : replaced_) {
        bool listed = false;
        for (const TensorSpec & t : out) listed = listed || t.name == name;
        if (!listed && omitted_tensors_.count(name) == 0) out.push_back(entry);
    }
    return out;
}

// Each key passes through keep, so a test can leave out a single one and see how the loader
// reacts.
void TinySortformer::add_keys(GgufFixture & f, bool frontend) const {
    auto keep = [&](const char * key) { return omitted_keys_.count(key) == 0; };
    auto u32 = [&](const char * key, int v) {
        if (keep(key)) f.u32(key, static_cast<uint32_t>(v));
    };
    auto str = [&](const char * key, const std::string & v) {
        if (keep(key)) f.str(key, v);
    };
    u32("stt.sortformer.max_speakers", max_speakers);
    u32("stt.sortformer.frame_hop", frame_hop);
    u32("stt.sortformer.encoder.n_layers", n_layers);
    u32("stt.sortformer.encoder.d_model", d_model);
    u32("stt.sortformer.encoder.n_heads", n_heads);
    u32("stt.sortformer.encoder.d_ff", d_ff);
    u32("stt.sortformer.encoder.conv_kernel", conv_kernel);
    // Fixed, because the three halvings in tensors() are fixed too: 2 x 2 x 2 = 8. With the hop
    // length of 160 samples this gives the default frame_hop of 1280.
    u32("stt.sortformer.encoder.subsampling_factor", 8);
    u32("stt.sortformer.encoder.subsampling_channels", subsampling_channels);
    u32("stt.sortformer.encoder.feat_in", num_mels);
    u32("stt.sortformer.encoder.pos_emb_max_len", 5000);
    str("stt.sortformer.encoder.conv_norm_type", "batch_norm");
    u32("stt.sortformer.transformer.n_layers", tf_layers);
    u32("stt.sortformer.transformer.d_model", tf_d_model);
    u32("stt.sortformer.transformer.n_heads", tf_heads);
    u32("stt.sortformer.transformer.d_ff", tf_d_ff);
    str("stt.sortformer.transformer.activation", "relu");
    // These names carry no diarizer prefix, so in an embedded model they would clash with the
    // recogniser's own front-end keys.
    if (frontend) {
        u32("stt.frontend.num_mels", num_mels);
        u32("stt.frontend.sample_rate", 16000);
        u32("stt.frontend.n_fft", 512);
        u32("stt.frontend.win_length", 400);
        u32("stt.frontend.hop_length", 160);
        str("stt.frontend.window", "hann");
        str("stt.frontend.normalize", normalize);
        // Zero dither adds no random noise to the samples, which keeps the features repeatable.
        if (keep("stt.frontend.dither")) f.f32("stt.frontend.dither", 0.0f);
        if (keep("stt.frontend.pre_emphasis")) f.f32("stt.frontend.pre_emphasis", 0.97f);
    }
    u32("stt.sortformer.stream.chunk_len", chunk_len);
    u32("stt.sortformer.stream.spkcache_len", spkcache_len);
    u32("stt.sortformer.stream.fifo_len", fifo_len);
    u32("stt.sortformer.stream.spkcache_update_period", update_period);
}

GgufFixture TinySortformer::fixture() const {
    GgufFixture f;
    // Written outside add_keys, so omitting keys does not affect it, and an embedded diarizer does
    // not overwrite the architecture of its host.
    f.str("general.architecture", "sortformer");
    add_keys(f, true);
    for (const TensorSpec & t : tensors()) f.tensor(t.name, t.type, t.ne, t.values);
    return f;
}

void TinySortformer::embed_into(TinyParakeet & p, const std::string & prefix, bool write_prefix_key) const {
    // The callback below runs when the parakeet fixture is written, by which time this object may
    // be gone, so it captures a copy and not this.
    const TinySortformer copy = *this;
    // Keeps the callback that was there and runs it first. A caller who assigns extra_keys after
    // this call instead of before it loses the diarizer's keys.
    auto before = p.extra_keys;
    p.extra_keys = [copy, before, prefix, write_prefix_key](GgufFixture & f) {
        if (before) before(f);
        f.boolean("stt.parakeet.diarizer.embedded", true);
        if (write_prefix_key) f.str("stt.parakeet.diarizer.tensor_prefix", prefix);
        copy.add_keys(f, false);
    };
    // Tensors are handed over now, unlike the keys, but both come from the same state: editing the
    // diarizer later changes neither.
    for (const TensorSpec & t : tensors()) p.set_tensor(prefix + t.name, t.type, t.ne, t.values);
}

}  // namespace vocrit::testing
