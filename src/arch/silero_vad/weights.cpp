/*
 * Finds the network's tensors by name and shape, then rewrites them into the forms that inference
 * uses. bind_weights needs only the tensor descriptions, while build_derived_weights reads values
 * back and so must wait until the data is uploaded and the primary backend exists. derive puts the
 * padded STFT basis, the dense convolution matrices and the summed LSTM bias into one new backend
 * buffer, and keeps the transposed recurrent matrix and the head in host vectors on the Model.
 */
#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "core/model/weights.h"

namespace vocrit::silero_vad {

vocrit_status bind_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    const int64_t n_fft = hp.n_fft;
    const int64_t n_freq = hp.n_freq;
    const int64_t H4 = 4 * static_cast<int64_t>(hp.lstm_hidden);
    const int64_t H = hp.lstm_hidden;
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    auto find = [&](const char * name, const std::vector<int64_t> & ne, ggml_tensor *& slot) {
        slot = weights::find_tensor(ctx, name, f32, ne, k_tag);
        return slot != nullptr;
    };
    if (!find("frontend.stft_basis", {n_fft, 2 * n_freq}, w.stft_basis)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    for (int d = 0; d < 4; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "enc.%d.conv.weight", d);
        // ggml names the fastest dimension first: the three taps lie side by side, then the input
        // channels, then the output channels. fill_dense indexes the kernel by this order.
        if (!find(name, {3, hp.encoder_channels[d], hp.encoder_channels[d + 1]}, w.conv_weight[d])) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
        std::snprintf(name, sizeof name, "enc.%d.conv.bias", d);
        if (!find(name, {hp.encoder_channels[d + 1]}, w.conv_bias[d])) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // The chain stops at the first miss, which leaves that slot null and the later ones untouched.
    const bool ok = find("lstm.weight_ih", {hp.encoder_channels[4], H4}, w.lstm_weight_ih) &&
                    find("lstm.weight_hh", {H, H4}, w.lstm_weight_hh) && find("lstm.bias_ih", {H4}, w.lstm_bias_ih) &&
                    find("lstm.bias_hh", {H4}, w.lstm_bias_hh) && find("head.weight", {H}, w.head_weight) &&
                    find("head.bias", {1}, w.head_bias);
    return ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

namespace {

// Copies a tensor to the host from whichever backend holds it. The byte count assumes F32, which
// bind_weights has enforced for the tensors read here.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Layer k of the encoder as one matrix over a whole window: row t*Cout + co, column
// u*K + ci holds the kernel tap that links input step u, channel ci to output step t,
// channel co (kernel 3, one step of zero padding on each side, stride s). Written row by
// row: the matrix can be far larger than any one row.
void fill_dense(ggml_tensor * dense, ggml_tensor * bias, const std::vector<float> & w, const std::vector<float> & b,
                int64_t K, int64_t Cin, int64_t Cout, int64_t Tin, int64_t Tout, int64_t stride) {
    const int64_t cols = K * Tin;
    std::vector<float> row(static_cast<size_t>(cols));
    for (int64_t t = 0; t < Tout; ++t) {
        for (int64_t co = 0; co < Cout; ++co) {
            std::fill(row.begin(), row.end(), 0.0f);
            for (int64_t j = 0; j < 3; ++j) {
                // With stride 2, output step 0 reaches for input steps -1, 0 and 1, and the -1 is
                // skipped as zero padding; output step 1 reads steps 1, 2 and 3.
                const int64_t u = t * stride + j - 1;
                if (u < 0 || u >= Tin) {
                    continue;
                }
                for (int64_t ci = 0; ci < Cin; ++ci) {
                    // Where K is larger than Cin, the last K - Cin columns of every step stay
                    // zero, so padded input rows add nothing to the result.
                    row[static_cast<size_t>(u * K + ci)] = w[static_cast<size_t>((co * Cin + ci) * 3 + j)];
                }
            }
            const int64_t r = t * Cout + co;
            ggml_backend_tensor_set(dense, row.data(), static_cast<size_t>(r) * dense->nb[1],
                                    static_cast<size_t>(cols) * sizeof(float));
        }
        // A convolution shares one bias per channel over all steps; the dense form needs it
        // repeated for each output step.
        ggml_backend_tensor_set(bias, b.data(), static_cast<size_t>(t * Cout) * sizeof(float),
                                static_cast<size_t>(Cout) * sizeof(float));
    }
}

vocrit_status derive(Model & m) {
    const HParams & hp = m.hparams;
    const Weights & w = m.weights;
    const int64_t n_fft = hp.n_fft;
    const int64_t n_freq = hp.n_freq;
    const int64_t P = hp.n_freq_pad;
    const int64_t H = hp.lstm_hidden;
    const int64_t G = 4 * H;

    ggml_init_params ip = {};
    // Room for the descriptions of ten tensors (the basis, four matrices, four biases and the gate
    // bias) and one to spare. The data itself goes into derived_buf.
    ip.mem_size = 11 * ggml_tensor_overhead();
    ip.no_alloc = true;
    m.derived_ctx = ggml_init(ip);
    if (m.derived_ctx == nullptr) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    m.stft_basis_pad = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, n_fft, 2 * P);
    for (int k = 0; k < 4; ++k) {
        // Layer 0 reads the padded magnitudes, hence P. From layer 1 on, K * n_steps[k] equals the
        // row count of the layer before, so one layer's output vector fits the next matrix as it
        // is.
        const int64_t K = k == 0 ? P : hp.encoder_channels[k];
        const int64_t rows = static_cast<int64_t>(hp.encoder_channels[k + 1]) * hp.n_steps[k + 1];
        m.enc_dense[k] = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, K * hp.n_steps[k], rows);
        m.enc_bias[k] = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, rows);
    }
    m.gates_bias = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, G);
    m.derived_buf = ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.plan.primary);
    if (m.derived_buf == nullptr) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.derived_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    {
        const std::vector<float> basis = read_back(w.stft_basis);
        std::vector<float> padded(static_cast<size_t>(n_fft * 2 * P), 0.0f);
        // The basis stacks two halves of n_freq rows, and each half is padded on its own. With
        // n_freq = 3 and P = 4, rows 0 to 2 stay in place, rows 3 to 5 move to 4 to 6, and rows 3
        // and 7 are zero.
        for (int64_t f = 0; f < n_freq; ++f) {
            std::copy_n(basis.begin() + f * n_fft, n_fft, padded.begin() + f * n_fft);
            std::copy_n(basis.begin() + (n_freq + f) * n_fft, n_fft, padded.begin() + (P + f) * n_fft);
        }
        ggml_backend_tensor_set(m.stft_basis_pad, padded.data(), 0, padded.size() * sizeof(float));
    }
    for (int k = 0; k < 4; ++k) {
        const int64_t K = k == 0 ? P : hp.encoder_channels[k];
        fill_dense(m.enc_dense[k], m.enc_bias[k], read_back(w.conv_weight[k]), read_back(w.conv_bias[k]), K,
                   hp.encoder_channels[k], hp.encoder_channels[k + 1], hp.n_steps[k], hp.n_steps[k + 1],
                   hp.encoder_strides[k]);
    }
    {
        // Both biases are added to the same gate sums, so one addition at load replaces one in
        // every step.
        std::vector<float> sum = read_back(w.lstm_bias_ih);
        const std::vector<float> hh = read_back(w.lstm_bias_hh);
        for (size_t i = 0; i < sum.size(); ++i) {
            sum[i] += hh[i];
        }
        ggml_backend_tensor_set(m.gates_bias, sum.data(), 0, sum.size() * sizeof(float));
    }
    {
        const std::vector<float> whh = read_back(w.lstm_weight_hh);  // element (k, g) at g*H + k
        m.w_hh_t.assign(static_cast<size_t>(H * G), 0.0f);
        // Turns the matrix so that one hidden unit's weights for all gate rows are contiguous.
        // With H = 2 and G = 8, the weight of unit 1 in gate row 3 moves from index 7 to index 11.
        for (int64_t g = 0; g < G; ++g) {
            for (int64_t k = 0; k < H; ++k) {
                m.w_hh_t[static_cast<size_t>(k * G + g)] = whh[static_cast<size_t>(g * H + k)];
            }
        }
    }
    m.head_w = read_back(w.head_weight);
    m.head_b = read_back(w.head_bias)[0];
    return VOCRIT_OK;
}

}  // namespace

vocrit_status build_derived_weights(Model & model) {
    // The derived tensors are allocated on this backend, so init_storage must have succeeded
    // first.
    if (model.plan.primary == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // The host copies in derive can throw; what it has already hung on the model stays there for
    // the destructor.
    try {
        return derive(model);
    } catch (const std::bad_alloc &) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
}

}  // namespace vocrit::silero_vad
