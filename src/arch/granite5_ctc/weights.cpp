/*
 * Binds the model file's tensors to the fields of the weight struct, using sizes derived from the
 * hyper-parameters, so those must be read first.
 */
#include "arch/granite5_ctc/weights.h"

#include "core/model/weight_catalog.h"
#include "nn/granite/catalog.h"

namespace vocrit::granite5_ctc {

vocrit_status build_granite5_ctc_weights(ggml_context * ctx, const Granite5CtcHParams & hp, Granite5CtcWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    w = Granite5CtcWeights{};
    weights::Catalog c(ctx, "granite5_ctc");
    granite_common::catalog_encoder_head(c, hp.input_dim, hp.hidden, hp.output_dim, w.input_linear_w,
                                         w.input_linear_b, w.ctc);
    // Products are taken in 64 bits: 8 heads of 128 give an attention width of 1024, which need
    // not equal hidden.
    const granite_common::EncBlockSizes sizes{hp.hidden, int64_t{hp.n_heads} * hp.head_dim, hp.head_dim,
                                              hp.intermediate, hp.conv_kernel_size,
                                              int64_t{hp.hidden} * hp.conv_expansion, hp.max_pos_emb};
    granite_common::catalog_encoder_blocks(c, {".", "linear1", "linear2", "norm_out", true}, sizes, hp.n_layers,
                                           w.blocks);
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, so 512 gives 257.
    w.mel_filterbank = c.vec({int64_t{hp.n_fft} / 2 + 1, hp.num_mels}, "frontend.mel_filterbank");
    w.window = c.vec({hp.win_length}, "frontend.window");
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::granite5_ctc
