/*
 * Loads a cohere_asr model and publishes the record of hooks through which it is used. load hands
 * load_model to load_hook; load_model fills the tokenizer and hyper-parameters first, because the
 * tensor binding depends on them, then passes binding and bias fusion to the shared weight loader
 * as callbacks. The run hooks read the finished model through model_view.
 */
#include "arch/cohere/cohere.h"

#include <string>

#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "nn/moonshine/moonshine.h"
#include "text/model_header_keys.h"

namespace vocrit::cohere {

const char * const k_default_variant = "cohere-asr";

namespace {

constexpr const char * k_tag = "cohere";

// Duration of one encoder output frame, computed in double so that fractions survive: factor 8,
// hop 160 and 16000 Hz give 8 * 160 * 1000 / 16000 = 80 ms.
double ms_per_frame(const CohereHParams & hp) {
    return static_cast<double>(hp.subsampling_factor) * hp.fe_hop_length * 1000.0 / hp.fe_sample_rate;
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, CohereModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : k_default_variant;
    m.backend_name.clear();
    moonshine::apply_family_invariants(m);

    vocrit_status st = read_caps_languages_tokenizer(loader.gguf, m, m.tok, k_tag);
    if (st != VOCRIT_OK) return st;
    st = read_cohere_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    CohereHParams & hp = m.hparams;
    m.caps.max_audio_ms = static_cast<int64_t>(cohere_max_audio_ms(hp));
    m.has_token_ctx = true;
    m.fixed_audio_limit = true;
    m.max_ctx = hp.dec_max_positions;
    // Matches the ten pieces build_prompt emits; a longer prompt there needs a larger reserve
    // here.
    m.prompt_reserve = 10;
    m.output_reserve = 2;
    m.ms_per_token = ms_per_frame(hp);
    // One key and one value vector of decoder width per layer: 8 layers of width 1024 make 16384
    // elements.
    m.kv_elems_per_token = 2 * static_cast<int64_t>(hp.dec_n_layers) * hp.dec_d_model;

    hp.eos = m.tok.eos_id;
    if (hp.eos < 0) {
        log_msg(VOCRIT_LOG_ERROR,
                "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return VOCRIT_ERR_GGUF_LOAD;
    }

    // The end token's range can be tested only after binding, when the embedding's row count is
    // known: 16384 rows admit ids 0 to 16383.
    auto build = [&](ggml_context * ctx) -> vocrit_status {
        const vocrit_status built = build_cohere_weights(ctx, hp, m.weights);
        if (built != VOCRIT_OK) return built;
        // The end token is looked up in the embedding: it must be one of its rows.
        if (hp.eos >= m.weights.tok_emb->ne[1]) {
            log_msg(VOCRIT_LOG_ERROR, "cohere: eos_token_id %d lies outside the vocabulary of %lld", hp.eos,
                    static_cast<long long>(m.weights.tok_emb->ne[1]));
            return VOCRIT_ERR_GGUF_LOAD;
        }
        return VOCRIT_OK;
    };
    return enc_dec::load_weights(loader, params, m, m.weights, hp, k_tag, build, [&] { fuse_encoder_q_bias(m); });
}

}  // namespace

// Attention adds u and v to the already biased query, so (q + b) + u equals q + (b + u), and
// likewise for v: moving b into both keeps the scores and saves an addition. The weight data must
// be in place before the call, since values are read back and rewritten through the backend.
void fuse_encoder_q_bias(CohereModel & m) {
    if (m.weights.blocks.empty()) return;
    const int64_t d = m.hparams.enc_d_model;
    const int64_t H = m.hparams.enc_n_heads;
    // The H test comes first to avoid dividing by zero. A width of 1030 with 8 heads gives 128 * 8
    // = 1024 and is skipped; the blocks then keep their separate Q bias.
    if (H <= 0 || d != (d / H) * H) {
        log_msg(VOCRIT_LOG_ERROR, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
                static_cast<long long>(d));
        return;
    }
    const size_t bytes = static_cast<size_t>(d) * sizeof(float);
    std::vector<float> qb(static_cast<size_t>(d)), u(static_cast<size_t>(d)), v(static_cast<size_t>(d));
    size_t fused = 0;
    for (conformer::FastBlockSlots & b : m.weights.blocks) {
        if (b.attn_q_b == nullptr || b.pos_bias_u == nullptr || b.pos_bias_v == nullptr) continue;
        ggml_backend_tensor_get(b.attn_q_b, qb.data(), 0, bytes);
        ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, bytes);
        ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, bytes);
        for (int64_t c = 0; c < d; ++c) {
            u[static_cast<size_t>(c)] += qb[static_cast<size_t>(c)];
            v[static_cast<size_t>(c)] += qb[static_cast<size_t>(c)];
        }
        ggml_backend_tensor_set(b.pos_bias_u, u.data(), 0, bytes);
        ggml_backend_tensor_set(b.pos_bias_v, v.data(), 0, bytes);
        // With the handle gone the bias cannot be added again, and a second call passes over this
        // block.
        b.attn_q_b = nullptr;
        ++fused;
    }
    if (fused > 0) log_msg(VOCRIT_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
}

enc_dec::ModelView model_view(const CohereModel & m) {
    const CohereHParams & hp = m.hparams;
    enc_dec::ModelView v = enc_dec::common_model_view(m, m.weights, hp, k_tag, enc_dec::Style::cohere);
    v.dec = decoder_view(m.weights, hp);
    v.ms_per_frame = ms_per_frame(hp);
    v.eos = hp.eos;
    v.vocab = m.weights.tok_emb != nullptr ? static_cast<int>(m.weights.tok_emb->ne[1]) : 0;
    return v;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<CohereModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return enc_dec::init_context_hook<CohereModel, CohereSession>(model, arch, params, out);
}

const Arch arch = offline_recogniser("cohere_asr", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::cohere
