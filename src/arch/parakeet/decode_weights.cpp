// The decoder head copied from the model's weight tensors into host memory and onto CPU
// buffers of its own, once at load.
#include <cstring>
#include <utility>

#include "arch/parakeet/decode.h"
#include "core/backend/backend.h"
#include "core/backend/cpu_threads.h"
#include "core/base/log.h"
#include "ggml-alloc.h"

namespace vocrit::parakeet {
namespace {

// Keeps the log calls well defined for a null tensor, since a null pointer passed to %s is
// undefined behaviour.
const char * tensor_name(const ggml_tensor * t) { return t != nullptr ? ggml_get_name(t) : "(null)"; }

// Creates one F32 tensor of the given extents in a no-alloc context.
ggml_tensor * new_f32(ggml_context * ctx, int64_t ne0, int64_t ne1 = 0) {
    // The default ne1 of 0 asks for a vector, so a second extent of zero or less also gives a 1-D
    // tensor. Callers must check their extents before relying on a matrix.
    return ne1 > 0 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1) : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0);
}

// Uploads a staging vector into a tensor of exactly its size.
bool upload(ggml_tensor * t, const std::vector<float> & v) {
    // Only the element counts are compared, not the shapes. The values in v must therefore already
    // lie in the tensor's own order, with ne[0] varying fastest.
    if (t == nullptr || static_cast<int64_t>(v.size()) != ggml_nelements(t)) {
        return false;
    }
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    return true;
}

// Swapping with an empty temporary gives the memory back; clear() would empty the vector but keep
// its capacity allocated.
void release_vector(std::vector<float> & v) { std::vector<float>().swap(v); }

// The buffer, then the context describing it, then the backend that owns it; all nulled.
void release_ggml_side(ggml_backend_buffer_t & buf, ggml_context *& ctx, ggml_backend_t & backend) noexcept {
    // The three handles are taken by reference and nulled here, so a later release() or the
    // destructor finds nulls instead of handles that were already freed.
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
    safe_backend_free(backend);
    backend = nullptr;
}

// The predictor's layer tensors on a CPU buffer of its own; the staging vectors go.
bool build_predictor_weight(HostPredictor & p) {
    // The caller has already made sure that the hidden size is positive and that there is at least
    // one layer. The false returns below leave whatever was created in p, and build_transducer
    // then calls p.release() to free it.
    const int64_t H = p.hidden;
    const size_t L = p.layers.size();
    p.backend = init_cpu_backend();
    if (p.backend == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    install_thread_hook(p.backend, nullptr);
    ggml_init_params ip = {};
    // With no_alloc the context holds only tensor descriptions, not weights. Three tensors per
    // layer plus one spare slot: two layers make six tensors in room for seven. A new tensor per
    // layer needs the factor raised.
    ip.mem_size = ggml_tensor_overhead() * (3 * L + 1);
    ip.no_alloc = true;
    p.ctx = ggml_init(ip);
    if (p.ctx == nullptr) {
        return false;
    }
    for (size_t i = 0; i < L; ++i) {
        HostLstmLayer & l = p.layers[i];
        l.Wx_t = new_f32(p.ctx, H, 4 * H);
        l.Wh_t = new_f32(p.ctx, H, 4 * H);
        l.bias_t = new_f32(p.ctx, 4 * H);
        if (l.Wx_t == nullptr || l.Wh_t == nullptr || l.bias_t == nullptr) {
            return false;
        }
        // Named here, once: ggml names an unnamed leaf in every graph built over it, and the
        // decode calls of concurrent sessions build their graphs over these same tensors.
        ggml_format_name(l.Wx_t, "pred.lstm.%zu.Wx", i);
        ggml_format_name(l.Wh_t, "pred.lstm.%zu.Wh", i);
        ggml_format_name(l.bias_t, "pred.lstm.%zu.bias", i);
    }
    // One buffer is allocated for every tensor in the context, so all of them must have been
    // created by now. Before this call they have no storage and nothing can be uploaded.
    p.buf = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (p.buf == nullptr) {
        return false;
    }
    for (HostLstmLayer & l : p.layers) {
        // Each layer's host copy is dropped as soon as its upload succeeds, which keeps the
        // weights from being held twice. If a later layer fails, the earlier staging vectors are
        // already empty, so a retry has to read the tensors again.
        if (!upload(l.Wx_t, l.Wx) || !upload(l.Wh_t, l.Wh) || !upload(l.bias_t, l.bias)) {
            return false;
        }
        release_vector(l.Wx);
        release_vector(l.Wh);
        release_vector(l.bias);
    }
    // Set last, so the flag is true only when every layer tensor holds its weights.
    p.ready = true;
    return true;
}

// Fills the CTC head, which stays in plain host vectors. The settings are stored before the
// checks, so after an error status out holds partly filled values.
vocrit_status build_ctc(const ParakeetHParams & hp, const ParakeetWeights & w, HostDecoderWeights & out) {
    out.n_classes = hp.ctc_classes;
    // The blank is the last class: with 1025 classes its id is 1024.
    out.blank_id = out.n_classes - 1;
    out.ctc_d_enc = hp.d_model;
    if (!read_tensor_to_f32(w.ctc_w, out.ctc_weight) || !read_tensor_to_f32(w.ctc_b, out.ctc_bias)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Negative settings are clamped to zero before the cast, because a negative int turned into
    // size_t would wrap to a huge number. With 1025 classes and an encoder width of 512 the weight
    // must hold 524800 values.
    const size_t want_w = static_cast<size_t>(out.n_classes > 0 ? out.n_classes : 0) *
                          static_cast<size_t>(out.ctc_d_enc > 0 ? out.ctc_d_enc : 0);
    // read_tensor_to_f32 succeeds only with at least one element, so an encoder width of zero,
    // which makes want_w zero, is also refused by the size comparison.
    if (out.n_classes < 1 || out.ctc_weight.size() != want_w) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                out.ctc_weight.size(), want_w);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (out.ctc_bias.size() != static_cast<size_t>(out.n_classes)) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", out.ctc_bias.size(),
                out.n_classes);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out.durations.clear();
    out.max_symbols = 0;
    return VOCRIT_OK;
}

// Builds the predictor first and the joint after it. The embedding table stays a host vector,
// while the layer and joint weights end up in ggml tensors on CPU buffers. If the joint part
// fails, the finished predictor stays in out until its destructor releases it.
vocrit_status build_transducer(const ParakeetHParams & hp, const ParakeetWeights & w, HostDecoderWeights & out) {
    HostPredictor & p = out.predictor;
    p.hidden = hp.pred_hidden;
    p.vocab = hp.pred_vocab;
    // Clamped before the cast for the same reason as the CTC sizes; the zero case is then refused
    // together with a wrong embedding size.
    const size_t H = static_cast<size_t>(p.hidden > 0 ? p.hidden : 0);
    const size_t V = static_cast<size_t>(p.vocab > 0 ? p.vocab : 0);
    if (!read_tensor_to_f32(w.predictor.embedding, p.embedding)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The table has one row of H values per vocabulary entry, and the blank has a row too, as
    // blank_id is V - 1.
    if (H == 0 || V == 0 || p.embedding.size() != V * H) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                p.embedding.size(), V * H);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int L = hp.pred_n_layers > 0 ? hp.pred_n_layers : 0;
    p.layers.resize(static_cast<size_t>(L));
    for (int l = 0; l < L; ++l) {
        HostLstmLayer & layer = p.layers[static_cast<size_t>(l)];
        // The layer count comes from the settings, the tensors from the weights. If the weights
        // hold fewer layers, the null pointers make read_tensor_to_f32 log and fail instead of
        // indexing past the end of the vector.
        const bool have = static_cast<size_t>(l) < w.predictor.layers.size();
        const ggml_tensor * wx = have ? w.predictor.layers[static_cast<size_t>(l)].Wx : nullptr;
        const ggml_tensor * wh = have ? w.predictor.layers[static_cast<size_t>(l)].Wh : nullptr;
        const ggml_tensor * b = have ? w.predictor.layers[static_cast<size_t>(l)].bias : nullptr;
        if (!read_tensor_to_f32(wx, layer.Wx) || !read_tensor_to_f32(wh, layer.Wh) ||
            !read_tensor_to_f32(b, layer.bias)) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // These counts must match the H by 4 * H tensors that build_predictor_weight creates. With
        // H = 640 each matrix holds 1638400 values and the bias 2560.
        if (layer.Wx.size() != 4 * H * H || layer.Wh.size() != 4 * H * H) {
            log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", l);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        if (layer.bias.size() != 4 * H) {
            log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", l);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // A predictor without layers is refused here before any backend is created. In the other case
    // release() frees whatever the failed build left behind.
    if (L < 1 || !build_predictor_weight(p)) {
        p.release();
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
        return VOCRIT_ERR_BACKEND;
    }

    HostJoint & j = out.joint;
    j.d_enc = hp.d_model;
    j.pred_hidden = hp.pred_hidden;
    j.joint_hidden = hp.joint_hidden;
    // The joint scores the vocabulary and the extra outputs together: 1025 entries and 5 extra
    // outputs give 1030.
    j.n_out = hp.pred_vocab + hp.num_extra_outputs;
    j.activation = hp.joint_activation;
    // The output weight is missing from this list because build_joint_weight reads it straight
    // from the model tensor, so HostJoint never holds a host copy of it.
    if (!read_tensor_to_f32(w.joint_enc_w, j.enc_w) || !read_tensor_to_f32(w.joint_enc_b, j.enc_b) ||
        !read_tensor_to_f32(w.joint_pred_w, j.pred_w) || !read_tensor_to_f32(w.joint_pred_b, j.pred_b) ||
        !read_tensor_to_f32(w.joint_out_b, j.out_b)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (w.joint_out_w == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: joint out_w missing");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The extents are compared one by one since a transposed matrix has the same element count and
    // would pass the check in upload.
    if (w.joint_out_w->ne[0] != j.joint_hidden || w.joint_out_w->ne[1] != j.n_out || w.joint_out_w->ne[2] != 1 ||
        w.joint_out_w->ne[3] != 1) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), j.joint_hidden,
                j.n_out);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (!build_joint_weight(j, w.joint_out_w)) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
        return VOCRIT_ERR_BACKEND;
    }

    out.durations = hp.durations;
    out.max_symbols = hp.max_symbols;
    out.global_budget = hp.symbol_budget_global;
    // Taken from the vocabulary and not from n_out: with 1025 entries and 5 extra outputs the
    // blank is 1024, not 1029.
    out.blank_id = p.vocab - 1;
    return VOCRIT_OK;
}

}  // namespace

// Replaces both vectors completely, so nothing of an earlier state survives, even one of another
// size. Negative arguments count as zero and give empty vectors.
void LstmState::reset(int n_layers, int hidden) {
    const size_t L = static_cast<size_t>(n_layers > 0 ? n_layers : 0);
    const size_t H = static_cast<size_t>(hidden > 0 ? hidden : 0);
    h.assign(L, std::vector<float>(H, 0.0f));
    c.assign(L, std::vector<float>(H, 0.0f));
}

void HostPredictor::release() noexcept {
    release_ggml_side(buf, ctx, backend);
    for (HostLstmLayer & l : layers) {
        // The tensors lived in the context that was just freed, so these pointers would dangle.
        // The embedding and the layer list itself stay.
        l.Wx_t = l.Wh_t = l.bias_t = nullptr;
    }
    ready = false;
}

HostPredictor::~HostPredictor() { release(); }

// Frees only the ggml side and leaves the host staging vectors alone. build_joint_weight depends
// on that, as it calls this first and uploads from those vectors afterwards.
void HostJoint::release() noexcept {
    release_ggml_side(buf, ctx, backend);
    enc_w_t = enc_b_t = pred_w_t = pred_b_t = out_w_t = out_b_t = nullptr;
    ready = false;
}

HostJoint::~HostJoint() { release(); }

// Copies a tensor of any convertible type into a float vector in the tensor's own element order.
// The early checks leave out as it was; a failure after the resize leaves it with the new size but
// without usable values.
bool read_tensor_to_f32(const ggml_tensor * t, std::vector<float> & out) {
    if (t == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", tensor_name(t));
        return false;
    }
    const int64_t n = ggml_nelements(t);
    if (n < 1) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", tensor_name(t),
                static_cast<long long>(n));
        return false;
    }
    // ggml aborts on a read from a tensor without storage.
    const ggml_backend_buffer_t holder = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
    // A view owns no buffer of its own, so the holder checked here is that of the tensor it looks
    // into.
    if (holder == nullptr || t->data == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: tensor \"%s\" has no data", tensor_name(t));
        return false;
    }
    out.resize(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        // The byte size spans the strides, so it exceeds the element size when rows have gaps. A
        // view of 3 columns and 2 rows in a matrix 4 floats wide spans 28 bytes for 24 bytes of
        // values, and a flat copy would mix in foreign data.
        if (nbytes != static_cast<size_t>(n) * sizeof(float)) {
            log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                    tensor_name(t), nbytes, static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        ggml_backend_tensor_get(t, out.data(), 0, nbytes);
        return true;
    }
    const ggml_type_traits * traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", tensor_name(t),
                ggml_type_name(t->type));
        return false;
    }
    // to_float reads from a plain host pointer, while the tensor may live in any backend's buffer,
    // so the raw bytes are fetched first.
    std::vector<uint8_t> raw(nbytes, 0);
    ggml_backend_tensor_get(t, raw.data(), 0, nbytes);
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

// Moves the joint's staging vectors and the model's output weight into tensors on a CPU buffer.
// The extents and the staging vectors must be filled in beforehand. A success empties the vectors,
// so building again needs them refilled.
bool build_joint_weight(HostJoint & joint, const ggml_tensor * out_w) {
    joint.release();
    const int64_t D = joint.d_enc, H = joint.pred_hidden, J = joint.joint_hidden, N = joint.n_out;
    // Every failure exit below goes through this, so the caller gets either a complete joint or
    // one with no ggml side.
    auto fail = [&joint]() {
        joint.release();
        return false;
    };
    if (D < 1 || H < 1 || J < 1 || N < 1) {
        return fail();
    }
    joint.backend = init_cpu_backend();
    if (joint.backend == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return fail();
    }
    install_thread_hook(joint.backend, nullptr);
    ggml_init_params ip = {};
    // Room for eight descriptions, of which six are used.
    ip.mem_size = ggml_tensor_overhead() * 8;
    ip.no_alloc = true;
    joint.ctx = ggml_init(ip);
    if (joint.ctx == nullptr) {
        return fail();
    }
    // Each matrix has its input width as ne[0] and its output width as ne[1], as ggml's matrix
    // product expects: D to J, H to J, then J to N.
    joint.enc_w_t = new_f32(joint.ctx, D, J);
    joint.enc_b_t = new_f32(joint.ctx, J);
    joint.pred_w_t = new_f32(joint.ctx, H, J);
    joint.pred_b_t = new_f32(joint.ctx, J);
    joint.out_w_t = new_f32(joint.ctx, J, N);
    joint.out_b_t = new_f32(joint.ctx, N);
    if (joint.enc_w_t == nullptr || joint.enc_b_t == nullptr || joint.pred_w_t == nullptr ||
        joint.pred_b_t == nullptr || joint.out_w_t == nullptr || joint.out_b_t == nullptr) {
        return fail();
    }
    // Named once, for the reason given for the predictor's tensors.
    ggml_set_name(joint.enc_w_t, "joint.enc.weight");
    ggml_set_name(joint.enc_b_t, "joint.enc.bias");
    ggml_set_name(joint.pred_w_t, "joint.pred.weight");
    ggml_set_name(joint.pred_b_t, "joint.pred.bias");
    ggml_set_name(joint.out_w_t, "joint.out.weight");
    ggml_set_name(joint.out_b_t, "joint.out.bias");
    joint.buf = ggml_backend_alloc_ctx_tensors(joint.ctx, joint.backend);
    if (joint.buf == nullptr) {
        return fail();
    }
    // A local staging vector: the converted output weight is in host memory only until this
    // function returns.
    std::vector<float> out_w_host;
    if (!read_tensor_to_f32(out_w, out_w_host) || !upload(joint.out_w_t, out_w_host)) {
        return fail();
    }
    // The counts of these five are checked nowhere earlier, so a wrong size in the model shows up
    // here. With D = 512 and J = 640, for example, enc_w must hold 327680 values.
    if (!upload(joint.enc_w_t, joint.enc_w) || !upload(joint.enc_b_t, joint.enc_b) ||
        !upload(joint.pred_w_t, joint.pred_w) || !upload(joint.pred_b_t, joint.pred_b) ||
        !upload(joint.out_b_t, joint.out_b)) {
        return fail();
    }
    // Emptied only after all the uploads have succeeded, so a failed build leaves the staging
    // vectors intact.
    release_vector(joint.enc_w);
    release_vector(joint.enc_b);
    release_vector(joint.pred_w);
    release_vector(joint.pred_b);
    release_vector(joint.out_b);
    joint.ready = true;
    return true;
}

// Every head kind other than CTC is built as a transducer, so a new kind needs its own branch
// here.
vocrit_status build_host_decoder_weights(const ParakeetHParams & hp, const ParakeetWeights & w,
                                         HostDecoderWeights & out) {
    out.head_kind = hp.head_kind;
    if (hp.head_kind == k_head_ctc) {
        return build_ctc(hp, w, out);
    }
    return build_transducer(hp, w, out);
}

vocrit_status build_host_decoder_weights(const ParakeetModel & model, HostDecoderWeights & out) {
    return build_host_decoder_weights(model.hparams, model.weights, out);
}

}  // namespace vocrit::parakeet
