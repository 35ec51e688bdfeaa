/*
 * Loads the spoken-language classifier and prepares its weights for the graph. load_model reads
 * the hyper-parameters, labels and front-end before it touches tensor data, so an unusable file is
 * refused early; it then binds, widens, places and streams the weights, in that order, and finally
 * derives a rearranged kernel for block 0. Everything acquired is stored in the Model, whose
 * destructor releases it. Callers reach the classifier through the language-identification table
 * in the record.
 */
#include "arch/ecapa_tdnn/ecapa_tdnn.h"

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "arch/ecapa_tdnn/graphs.h"
#include "audio/mel_tables.h"
#include "core/base/log.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/loader_kv.h"
#include "core/model/weights.h"
#include "gguf.h"

namespace vocrit::ecapa_tdnn {

const char * const k_default_variant = "lang-id-voxlingua107-ecapa";

namespace {

constexpr const char * k_tag = "ecapa_tdnn";

// Codes and names are required, while aliases may be absent: only a wrong type is an error there.
// The class count is the number of codes, so load_model calls this before build_weights receives
// the hyper-parameters.
vocrit_status read_labels(const gguf_context * g, Model & m) {
    std::vector<std::string> codes;
    std::vector<std::string> names;
    std::vector<std::string> aliases;
    if (read_string_array_kv(g, "stt.langid.labels.codes", codes) != KvResult::read ||
        read_string_array_kv(g, "stt.langid.labels.names", names) != KvResult::read) {
        log_msg(VOCRIT_LOG_ERROR, "%s: stt.langid.labels.codes / names missing or not string arrays", k_tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (read_string_array_kv(g, "stt.langid.labels.aliases", aliases) == KvResult::wrong_type) {
        log_msg(VOCRIT_LOG_ERROR, "%s: stt.langid.labels.aliases is not a string array", k_tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int st = build_langid_labels(std::move(codes), std::move(names), aliases, k_tag, m.labels);
    if (st != 0) {
        return static_cast<vocrit_status>(st);
    }
    m.hparams.n_classes = static_cast<int32_t>(m.labels.codes.size());
    return VOCRIT_OK;
}

vocrit_status build_frontend(const Loader & loader, Model & m) {
    const HParams & hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.n_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    c.log_clamp_min = hp.log_clamp_min;
    c.top_db = hp.top_db;
    c.frames_ceil = false;
    // One weight per mel band and FFT bin, the bins running from 0 to half the FFT size: 60 bands
    // with an FFT of 400 need 60 * 201 = 12060 values.
    const size_t expected = static_cast<size_t>(hp.n_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
    if (load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.mel_filterbank", expected, k_tag,
                                             c.mel_filterbank) != load_common::F32_TENSOR_READ) {
        log_msg(VOCRIT_LOG_ERROR, "%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", k_tag,
                expected);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The key rules admit sizes the front-end cannot frame (an FFT above its limit, too many
    // bands): refused here, before its constructor would throw.
    return make_mel_frontend(c, k_tag, m.frontend);
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, Model & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : k_default_variant;

    vocrit_status st = read_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    // Each dilated tap is a few graph nodes in each of the 21 Res2Net chunks; the kernel
    // sizes come from the file, and ggml aborts on a graph that overflows.
    const int64_t room = graph_room_needed(m.hparams);
    if (room > k_graph_size) {
        log_msg(VOCRIT_LOG_ERROR, "%s: kernel sizes %d, %d, %d need a graph of %lld nodes and leaves, more than its %d",
                k_tag, m.hparams.kernel_sizes[1], m.hparams.kernel_sizes[2], m.hparams.kernel_sizes[3],
                static_cast<long long>(room), k_graph_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = read_labels(loader.gguf, m);
    if (st != VOCRIT_OK) return st;
    st = build_frontend(loader, m);
    if (st != VOCRIT_OK) return st;

    load_common::GgufFile file;
    if (!load_common::reopen_tensors(loader.path, &m.weight_ctx, file)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", k_tag, loader.path.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = build_weights(m.weight_ctx, m.hparams, m.weights);
    if (st != VOCRIT_OK) return st;
    // Must come before place_weights, because a tensor's type decides its size: 32 values take 34
    // bytes as Q8_0 and 64 as F16. Coming after build_weights, it leaves that check to see the
    // types stored in the file.
    const int widened = widen_q8_0_weights(m.weight_ctx);
    if (widened > 0) {
        log_msg(VOCRIT_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", k_tag, widened);
    }

    st = load_common::place_weights(m, params, m.plan, m.weight_ctx, k_tag, m.weight_buf);
    if (st != VOCRIT_OK) return st;
    st = stream_weights(loader.path, file.g, m.weight_ctx);
    if (st != VOCRIT_OK) return st;
    // Reads block 0's kernel back from its buffer, so the data must have been streamed in first.
    st = build_derived_weights(m);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: derived weight allocation failed", k_tag);
        return st;
    }
    m.roles = VOCRIT_ROLE_LANGID;
    m.features |= uint64_t{1} << 3;
    return VOCRIT_OK;
}

}  // namespace

// The buffers go before plan.release(), while the backends they were allocated on still exist. The
// backend pointer is just cleared here, not freed.
Model::~Model() {
    release_tensors(weight_ctx, weight_buf);
    release_tensors(derived_ctx, derived_buf);
    plan.release();
    backend = nullptr;
    frontend.reset();
}

// Rearranges block 0's kernel so that its convolution becomes a single matrix product. Each row of
// the result holds one output channel's weights for all K taps side by side, the layout
// build_blk0_im2col gives the input frames; the two must change together. On failure the context
// or buffer already made stays in the model for the destructor.
vocrit_status build_derived_weights(Model & m) {
    const HParams & hp = m.hparams;
    ggml_tensor * src = m.weights.blk0_conv_weight;
    if (src == nullptr || m.plan.primary == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    ggml_init_params ip = {};
    ip.mem_size = 4 * ggml_tensor_overhead();
    // The context holds tensor metadata only; the data gets its own buffer on the primary backend
    // below.
    ip.no_alloc = true;
    m.derived_ctx = ggml_init(ip);
    if (m.derived_ctx == nullptr) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const int64_t R = hp.im2col_width();
    const int64_t cb = hp.block_channels();
    const int64_t mels = hp.n_mels;
    const int64_t K = hp.kernel_sizes[0];
    ggml_tensor * dst = ggml_new_tensor_2d(m.derived_ctx, src->type, R, cb);
    ggml_set_name(dst, "blk.0.conv.weight.im2col");
    m.derived_buf = ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.plan.primary);
    if (m.derived_buf == nullptr) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.derived_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Source [mels, Cb, K]: tap j of output channel o is mels values at (j·Cb + o)·mels.
    const size_t es = ggml_type_size(src->type);
    // The copy goes through host memory because the tensors may live on a device. Offsets count
    // single elements, so the type must store one value per block, as F32 and F16 do.
    std::vector<unsigned char> from(ggml_nbytes(src));
    ggml_backend_tensor_get(src, from.data(), 0, from.size());
    std::vector<unsigned char> to(ggml_nbytes(dst), 0);
    const size_t run = static_cast<size_t>(mels) * es;
    // With 60 mels, Cb = 1024 and R = 300, tap 1 of channel 2 moves 60 values from element (1024 +
    // 2) * 60 = 61560 to element 2 * 300 + 60 = 660.
    for (int64_t j = 0; j < K; ++j) {
        for (int64_t o = 0; o < cb; ++o) {
            std::memcpy(to.data() + static_cast<size_t>(o * R + j * mels) * es,
                        from.data() + static_cast<size_t>((j * cb + o) * mels) * es, run);
        }
    }
    ggml_backend_tensor_set(dst, to.data(), 0, to.size());
    // Set only once the data is complete; build_graph multiplies block 0's input by this tensor.
    m.weights.blk0_conv_weight_im2col = dst;
    return VOCRIT_OK;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<Model>(loader, params, out, load_model);
}

const LangidOps k_langid_ops = {
    &langid_labels,
    &langid_new_session,
    &langid_run,
};

// load_model stores this record's address in each model as its architecture.
const Arch arch = role_model("ecapa_tdnn", &load, nullptr, nullptr, &k_langid_ops, nullptr);

}  // namespace vocrit::ecapa_tdnn
