/*
 * Fills an HParams record from GGUF metadata and rejects a model whose numbers the graphs and
 * caches could not work with. The required reads go through small lambdas that share one status:
 * the first failure sticks and turns later required reads into no-ops. Optional keys bypass that
 * status, so the code returns on a failure before it reaches them. The rules in check run on the
 * complete record, because they compare values from different key groups. After an error hp may
 * already be partly or fully overwritten, so it is usable only after VOCRIT_OK.
 */
#include "arch/voxtral_realtime/hparams.h"

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"

namespace vocrit::voxtral_realtime {
namespace {

// Handed to the KV readers as their tag and printed in front of the warnings logged here.
constexpr const char * k_tag = "voxtral_realtime";
// Nodes one encoder or decoder layer may add to a graph (with room to spare); the fixed parts
// of a graph (embedder, projector, head, inputs) stay below k_graph_fixed_nodes.
constexpr int k_nodes_per_layer = 64;
constexpr int k_graph_fixed_nodes = 256;

// Returns false after logging, so a rule can log and reject in one return statement. The text goes
// in as an argument, not as the format, so a percent sign in it is printed as it stands.
bool fail(const char * msg) {
    log_msg(VOCRIT_LOG_ERROR, "%s", msg);
    return false;
}

// Both names stand for the same activation, x times sigmoid(x). The match is exact, so "SiLU" is
// refused.
bool is_silu(const std::string & a) { return a == "silu" || a == "swish"; }

// The rules, in order; the first that fails is logged.
bool check(const HParams & hp) {
    // These counts become tensor and cache sizes, where zero or a negative value has no meaning.
    // enc_n_kv_heads is left to the next rule: once it must equal a positive enc_n_heads, it is
    // positive too.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
        hp.enc_ffn_dim < 1 || hp.enc_num_mel_bins < 1 || hp.enc_sliding_window < 1) {
        return fail("voxtral_realtime: encoder hparams must be positive");
    }
    if (hp.enc_n_heads != hp.enc_n_kv_heads) {
        return fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    }
    // The rotary embedding turns the whole encoder head in pairs: ggml stops on an odd width.
    if (hp.enc_head_dim % 2 != 0) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: encoder head_dim (%d) must be even for the rotary embedding",
                hp.enc_head_dim);
        return false;
    }
    // Both are divisors later: frames per audio token and mel hops per audio token.
    if (hp.proj_downsample_factor < 1 || hp.proj_audio_length_per_tok < 1) {
        return fail("voxtral_realtime: projector downsample_factor and audio_length_per_tok must be positive");
    }
    // Runs and streams size their audio buffers in whole tokens and decode one position per
    // token: real models take 80 ms of audio per token; one of more than a second (gigabytes
    // of padding) or of less than a millisecond (thousands of decoder steps per second of
    // audio) is a corrupt file.
    const int64_t spt = (int64_t) hp.proj_audio_length_per_tok * hp.fe_hop_length;
    // With 8 hops of 160 samples at 16000 Hz, spt is 1280, or 80 ms. At that rate 16 to 16000
    // samples pass: 15 * 1000 is below 16000 and fails the lower bound, 16001 fails the upper one.
    // The upper bound is tested first, so spt is no larger than the rate when it is multiplied by
    // 1000 and cannot overflow.
    if (hp.fe_sample_rate >= 1 && hp.fe_hop_length >= 1 && (spt > hp.fe_sample_rate || spt * 1000 < hp.fe_sample_rate)) {
        log_msg(VOCRIT_LOG_ERROR,
                "voxtral_realtime: \"stt.voxtral_realtime.projector.audio_length_per_tok\" (%d) x hop_length (%d) "
                "is not 1 ms to 1 s of audio per token",
                hp.proj_audio_length_per_tok, hp.fe_hop_length);
        return false;
    }
    // The projector joins proj_downsample_factor encoder frames into one input row, so its width
    // must be their product: 1280 * 4 gives 5120. Taking it in 64 bits keeps huge factors from
    // wrapping round to a matching value.
    const int64_t product = (int64_t) hp.enc_d_model * hp.proj_downsample_factor;
    if ((int64_t) hp.proj_input_dim != product) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                hp.proj_input_dim, (long long) product);
        return false;
    }
    // A zero sliding window would mask every key of a stream's decoder step.
    if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1 || hp.dec_sliding_window < 1) {
        return fail("voxtral_realtime: decoder hparams must be positive");
    }
    // Each key/value head is shared by a whole number of query heads: 32 and 8 give groups of 4,
    // while 32 and 6 leave a remainder of 2 and are refused. The positive test above keeps this
    // from dividing by zero.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                hp.dec_n_kv_heads);
        return false;
    }
    // Tied means that the output head reuses the token embedding matrix. The key is optional, so
    // the value tested here can also be the record's default.
    if (!hp.dec_tie_word_embeddings) {
        return fail("voxtral_realtime: decoder expects tied lm_head");
    }
    if (!is_silu(hp.dec_hidden_act)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
        return false;
    }
    if (!is_silu(hp.enc_hidden_act)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
        return false;
    }
    if (hp.proj_hidden_act != "gelu") {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: unsupported projector hidden_act \"%s\"",
                hp.proj_hidden_act.c_str());
        return false;
    }
    if (hp.time_embed_dim != hp.dec_hidden_size) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim,
                hp.dec_hidden_size);
        return false;
    }
    if (hp.fe_type != "mel") {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: unsupported frontend type \"%s\"", hp.fe_type.c_str());
        return false;
    }
    if (hp.time_ada_hidden < 1) {
        return fail("voxtral_realtime: time ada_hidden must be positive");
    }
    // The stream prompt (33 + delay tokens) must fit the decoder cache a session starts with.
    if (hp.time_default_num_delay_tokens < 0 || hp.time_default_num_delay_tokens > k_initial_kv_ctx - k_prompt_base) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: default_num_delay_tokens (%d) does not fit the decoder cache",
                hp.time_default_num_delay_tokens);
        return false;
    }
    // (8192 - 256) / 64 gives 124, so 125 layers on either side are refused. The step graph's size
    // serves as the bound for all three graphs because the encoder's is equal and the prefill's is
    // larger.
    const int max_layers = (k_step_graph_nodes - k_graph_fixed_nodes) / k_nodes_per_layer;
    if (hp.enc_n_layers > max_layers || hp.dec_n_layers > max_layers) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: layer counts (encoder %d, decoder %d) exceed the graph budget (%d)",
                hp.enc_n_layers, hp.dec_n_layers, max_layers);
        return false;
    }
    return true;
}

}  // namespace

vocrit_status read_hparams(const gguf_context * g, HParams & hp) {
    if (g == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const std::string p = "stt.voxtral_realtime.";
    vocrit_status st = VOCRIT_OK;
    // The status returned is that of the first bad key in the order below. The joined key string
    // lives until the end of the full expression, which is long enough for the call but not for a
    // reader that would keep the pointer.
    auto u32 = [&](const char * key, int32_t & out) {
        if (st == VOCRIT_OK) st = read_required_u32_kv(g, (p + key).c_str(), k_tag, out);
    };
    auto f32 = [&](const char * key, float & out) {
        if (st == VOCRIT_OK) st = read_required_f32_kv(g, (p + key).c_str(), k_tag, out);
    };
    auto eps = [&](const char * key, float & out) {
        if (st == VOCRIT_OK) st = read_required_norm_eps_kv(g, (p + key).c_str(), k_tag, out);
    };
    auto str = [&](const char * key, std::string & out) {
        if (st == VOCRIT_OK) st = read_required_string_kv(g, (p + key).c_str(), k_tag, out);
    };
    u32("encoder.n_layers", hp.enc_n_layers);
    u32("encoder.d_model", hp.enc_d_model);
    u32("encoder.n_heads", hp.enc_n_heads);
    u32("encoder.n_kv_heads", hp.enc_n_kv_heads);
    u32("encoder.head_dim", hp.enc_head_dim);
    u32("encoder.ffn_dim", hp.enc_ffn_dim);
    u32("encoder.num_mel_bins", hp.enc_num_mel_bins);
    u32("encoder.max_position_embeddings", hp.enc_max_position_embeddings);
    u32("encoder.sliding_window", hp.enc_sliding_window);
    f32("encoder.rope_theta", hp.enc_rope_theta);
    eps("encoder.rms_norm_eps", hp.enc_rms_norm_eps);
    str("encoder.hidden_act", hp.enc_hidden_act);
    u32("projector.downsample_factor", hp.proj_downsample_factor);
    u32("projector.input_dim", hp.proj_input_dim);
    str("projector.hidden_act", hp.proj_hidden_act);
    u32("projector.audio_length_per_tok", hp.proj_audio_length_per_tok);
    u32("decoder.n_layers", hp.dec_n_layers);
    u32("decoder.hidden_size", hp.dec_hidden_size);
    u32("decoder.intermediate_size", hp.dec_intermediate_size);
    u32("decoder.n_heads", hp.dec_n_heads);
    u32("decoder.n_kv_heads", hp.dec_n_kv_heads);
    u32("decoder.head_dim", hp.dec_head_dim);
    str("decoder.hidden_act", hp.dec_hidden_act);
    eps("decoder.rms_norm_eps", hp.dec_rms_norm_eps);
    f32("decoder.rope_theta", hp.dec_rope_theta);
    u32("decoder.sliding_window", hp.dec_sliding_window);
    u32("decoder.max_position_embeddings", hp.dec_max_position_embeddings);
    // The optional key below is read without a look at st, so after a failure it would still be
    // read and could add a misleading warning.
    if (st != VOCRIT_OK) return st;
    {
        // Optional: a mistyped value is logged by the reader and the default stays.
        const std::string key = p + "decoder.tie_word_embeddings";
        // An absent key gives no warning. A wrong type is not fatal by itself, but check still
        // demands that the resulting flag is true.
        if (read_bool_kv(g, key.c_str(), hp.dec_tie_word_embeddings) == KvResult::wrong_type) {
            log_msg(VOCRIT_LOG_WARN, "%s: optional KV \"%s\" has wrong type", k_tag, key.c_str());
        }
    }
    u32("decoder.vocab_size", hp.dec_vocab_size);
    u32("time.default_num_delay_tokens", hp.time_default_num_delay_tokens);
    f32("time.embed_theta", hp.time_embed_theta);
    u32("time.embed_dim", hp.time_embed_dim);
    u32("time.ada_hidden", hp.time_ada_hidden);
    if (st != VOCRIT_OK) return st;
    {
        // An absent key leaves the default of 32. Unlike the other optional keys, a wrong type
        // ends the load here. The file's value is unsigned while the field is a signed 32-bit
        // integer, so it goes through pad and u32_kv_to_int and not straight into hp.
        uint32_t pad = 0;
        const KvResult r = read_uint32_kv(g, (p + "streaming_pad_token_id").c_str(), pad);
        if (r == KvResult::wrong_type) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: streaming_pad_token_id wrong type");
            return VOCRIT_ERR_GGUF_LOAD;
        }
        if (r == KvResult::read) {
            VOCRIT_KV_TRY(u32_kv_to_int(k_tag, (p + "streaming_pad_token_id").c_str(), pad, hp.streaming_pad_token_id));
        }
    }
    // These take full key names, since the front-end keys do not sit under the model's own prefix
    // p. They share st, which is VOCRIT_OK at this point.
    auto fu32 = [&](const char * key, int32_t & out) {
        if (st == VOCRIT_OK) st = read_required_u32_kv(g, key, k_tag, out);
    };
    auto ff32 = [&](const char * key, float & out) {
        if (st == VOCRIT_OK) st = read_required_f32_kv(g, key, k_tag, out);
    };
    auto fstr = [&](const char * key, std::string & out) {
        if (st == VOCRIT_OK) st = read_required_string_kv(g, key, k_tag, out);
    };
    fstr("stt.frontend.type", hp.fe_type);
    fu32("stt.frontend.num_mels", hp.fe_num_mels);
    fu32("stt.frontend.sample_rate", hp.fe_sample_rate);
    fu32("stt.frontend.n_fft", hp.fe_n_fft);
    fu32("stt.frontend.win_length", hp.fe_win_length);
    fu32("stt.frontend.hop_length", hp.fe_hop_length);
    fstr("stt.frontend.window", hp.fe_window);
    fstr("stt.frontend.normalize", hp.fe_normalize);
    ff32("stt.frontend.global_log_mel_max", hp.fe_global_log_mel_max);
    ff32("stt.frontend.dither", hp.fe_dither);
    ff32("stt.frontend.pre_emphasis", hp.fe_pre_emphasis);
    ff32("stt.frontend.f_min", hp.fe_f_min);
    ff32("stt.frontend.f_max", hp.fe_f_max);
    if (st != VOCRIT_OK) return st;
    // Optional front-end keys: a mistyped one is logged by the reader and keeps its default.
    auto opt_str = [&](const char * key, std::string & out) {
        if (read_string_kv(g, key, out) == KvResult::wrong_type) {
            log_msg(VOCRIT_LOG_WARN, "%s: optional KV \"%s\" has wrong type", k_tag, key);
        }
    };
    opt_str("stt.frontend.pad_mode", hp.fe_pad_mode);
    opt_str("stt.frontend.mel_norm", hp.fe_mel_norm);
    if (read_bool_kv(g, "stt.frontend.center", hp.fe_center) == KvResult::wrong_type) {
        log_msg(VOCRIT_LOG_WARN, "%s: optional KV \"%s\" has wrong type", k_tag, "stt.frontend.center");
    }
    // Has to come last: audio per token, for example, multiplies a projector value by the front
    // end's hop length. A broken rule returns the general load error, and the exact reason is only
    // in the log.
    return check(hp) ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::voxtral_realtime
