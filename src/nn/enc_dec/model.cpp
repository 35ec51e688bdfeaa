/*
 * Takes a model from an opened file to a state ready to run, and sets up the sessions made from
 * it. Loading is a chain in which each step changes the weights the next one reads, and the first
 * failure ends it with the model partly filled, which the destructor then releases. The position
 * projection comes last, because it reads the encoder's weights in their final place.
 */
#include "nn/enc_dec/model.h"

#include <algorithm>
#include <string>
#include <vector>

#include "audio/mel_tables.h"
#include "core/base/log.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "nn/enc_dec/kv_cache.h"

namespace vocrit::enc_dec {
namespace {

// Each decoder layer's self-attention q, k and v (weights and biases) become one matrix each.
std::vector<nn::RowFusion> self_attention_fusions(std::vector<DecoderLayerView> & layers) {
    // Each entry keeps the address of a field inside `layers`, so the vector must not grow or move
    // until the fusions have been used.
    std::vector<nn::RowFusion> fusions;
    for (DecoderLayerView & l : layers) {
        fusions.push_back({{l.self_q_w, l.self_k_w, l.self_v_w}, &l.self_qkv_w, "qkv"});
        fusions.push_back({{l.self_q_b, l.self_k_b, l.self_v_b}, &l.self_qkv_b, "qkv"});
    }
    return fusions;
}

}  // namespace

// Whatever was placed on the plan's backends goes before the plan itself; `backend` is only
// cleared here.
EncDecModel::~EncDecModel() {
    pos_table.release();
    release_tensors(bn_ctx, bn_buffer);
    release_tensors(pw_f32_ctx, pw_f32_buffer);
    release_tensors(weight_ctx, weight_buffer);
    fused.free();
    plan.release();
    backend = nullptr;
    mel.reset();
}

vocrit_status load_weights(const Loader & loader, const vocrit_model_load_params * params, EncDecModel & m,
                           EncDecWeights & w, const EncoderFrontendHParams & hp, const char * tag,
                           const std::function<vocrit_status(ggml_context *)> & build,
                           const std::function<void()> & after_fold) {
    vocrit_status st = make_mel_frontend_from_file(loader.gguf, loader.path, tag, mel_config(hp), m.mel);
    if (st != VOCRIT_OK) return st;

    // The fusions are passed as a callable, so the decoder layers are read when load_fused asks
    // for them and not at this call, before `build` has filled them.
    st = nn::load_fused(loader.path, m, params, m.plan, &m.weight_ctx, m.weight_buffer, m.fused, tag, build,
                        [&] { return self_attention_fusions(w.dec_blocks); });
    if (st != VOCRIT_OK) return st;
    st = fuse_encoder_batch_norm(m.plan, w, tag, &m.bn_ctx, &m.bn_buffer);
    if (st != VOCRIT_OK) return st;
    if (after_fold) after_fold();
    st = promote_encoder_pw_to_f32_on_cpu(m.plan, w, tag, &m.pw_f32_ctx, &m.pw_f32_buffer);
    if (st != VOCRIT_OK) return st;
    return project_encoder_positions(m, w, hp);
}

void init_session(const EncDecModel & m, const vocrit_session_params * params, EncDecSession & s) {
    // A shorter record may end before n_ctx, so the field is not read; the 0 used instead makes
    // decoder_context take the model's own limit.
    s.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    s.enc_flash = m.plan.primary_kind != BackendKind::metal;
    s.dec_flash = true;
    flash::apply_env_overrides(s.enc_flash, s.dec_flash);
    s.kv.n_batch = 1;
}

vocrit_status project_encoder_positions(EncDecModel & m, const EncoderView & view, int d_model, int n_heads,
                                        int pos_emb_max_len, int sample_rate, int hop_length, int subsampling) {
    // Released before the early returns, so a model without a projection has an empty table and
    // common_model_view hands the runs a null pointer.
    m.pos_table.release();
    if (view.blocks.empty() || d_model < 2) {
        return VOCRIT_OK;
    }
    int64_t frames = conformer::pos_table_frames(kProjectedPositionSeconds, sample_rate, hop_length, subsampling);
    if (pos_emb_max_len >= 1) frames = std::min<int64_t>(frames, pos_emb_max_len);
    if (frames < 1) {
        return VOCRIT_OK;
    }
    // The table's rows are centred, as a run's: 2 * frames + 5 rows hold positions frames + 2
    // down, so a run of `frames` frames finds its rows, rounded up by three, from row 3.
    const int rows = static_cast<int>(2 * frames + 5);
    std::vector<float> positions, inv_freq;
    fill_rel_pos_table(rows, d_model, positions, inv_freq);
    std::vector<ggml_tensor *> pos_w;
    for (const conformer::BlockView & b : view.blocks) pos_w.push_back(b.pos_w);
    // With frames = 375 there are 755 rows and row 0 is position 377; the longest such run starts
    // at position 374, which is row 3.
    return conformer::build_pos_proj_table(pos_w, d_model, n_heads, positions, (rows + 1) / 2 - 1, m.plan.primary,
                                           m.pos_table);
}

}  // namespace vocrit::enc_dec
