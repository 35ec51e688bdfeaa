/*
 * Provides the diarization-only architecture record, which ties the load hook, the extension check
 * and the diarize operations together. Loading runs in a fixed order: hyperparameters first, since
 * the front end and the weight builders take them as input, then tensors, then the batch norm
 * fold. The model owns both resulting tensor contexts and their buffers, and its destructor frees
 * them.
 */
#include "arch/sortformer/sortformer.h"

#include <cstring>

#include "core/base/log.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "gguf.h"

namespace vocrit::sortformer {
namespace {

constexpr const char * k_tag = "sortformer";

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, SortformerModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : "diar_streaming_sortformer_4spk-v2.1";
    m.backend_name.clear();

    vocrit_status st = read_sortformer_hparams(loader.gguf, m.hp);
    if (st != VOCRIT_OK) return st;
    derive_encoder_hparams(m.hp);
    st = check_diarizer_frontend(m.hp);
    if (st != VOCRIT_OK) return st;
    m.frontend = std::make_unique<MelFrontend>(diarizer_mel_config(m.hp));

    st = load_common::load_tensors(loader.path, m, params, m.plan, &m.weights_ctx, m.weights_buf, k_tag,
                                   [&](ggml_context * ctx) {
                                       const vocrit_status c = load_conformer_weights(ctx, m.hp.encoder, m.enc_weights,
                                                                                      nullptr);
                                       if (c != VOCRIT_OK) return c;
                                       return build_sortformer_weights(ctx, m.hp, m.weights, nullptr);
                                   });
    if (st != VOCRIT_OK) return st;

    // Needs the weight data in place, so it follows load_tensors. The folded tensors get their own
    // context and buffer, which the destructor releases separately from the weights.
    st = fuse_conformer_bn_core(m.enc_weights.blocks, m.hp.encoder.d_model, m.plan.backends.back(), &m.bn_ctx,
                                &m.bn_buf);
    if (st != VOCRIT_OK) return st;
    m.roles = VOCRIT_ROLE_DIARIZATION;
    m.features |= uint64_t{1} << 3;
    return VOCRIT_OK;
}

}  // namespace

SortformerModel::~SortformerModel() {
    // Tensor buffers go before the plan, because they were allocated on backends that the plan
    // holds.
    release_tensors(bn_ctx, bn_buf);
    release_tensors(weights_ctx, weights_buf);
    plan.release();
    backend = nullptr;
    frontend.reset();
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<SortformerModel>(loader, params, out, load_model);
}

bool accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind) {
    return model != nullptr && slot == VOCRIT_EXT_SLOT_DIARIZE && kind == VOCRIT_EXT_KIND('S', 'F', 'D', 'R');
}

const DiarizeOps k_diarize_ops = {
    &diarize_max_speakers,
    &diarize_new_session,
    &diarize_run_validate,
    &diarize_run,
};

const Arch arch = role_model("sortformer", &load, &accepts_ext_kind, &k_diarize_ops, nullptr, nullptr);

}  // namespace vocrit::sortformer

extern "C" {

VOCRIT_API void vocrit_sortformer_diarize_ext_init(vocrit_sortformer_diarize_ext * p) {
    if (p == nullptr) {
        return;
    }
    // Zeroing comes first, as it would otherwise erase the size and kind set below; the remaining
    // fields start at zero.
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = VOCRIT_EXT_KIND('S', 'F', 'D', 'R');
}

}  // extern "C"
