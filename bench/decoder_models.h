// The decoder models that bench_steps and bench_busy time, written with the tests' fixture
// writers (real keys and tensor names, random or steered weights): each decoder at a published
// width with bench_steps's layer counts (its head names the models), beside an encoder as small
// as the file's checks allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch/canary/fixture.h"
#include "arch/granite/fixture.h"
#include "arch/moonshine/fixture.h"
#include "arch/moonshine_streaming/fixture.h"
#include "arch/qwen3_asr/fixture.h"
#include "arch/voxtral/fixture.h"
#include "arch/voxtral_realtime/fixture.h"
#include "ggml.h"
#include "support/gguf_fixture.h"

namespace decoder_models {

using vocrit::testing::GgufFixture;

// A decoder's 2-D matrices (names starting with "dec.") in the bench's type.
inline GgufFixture & decoder_as(GgufFixture & f, ggml_type type) {
    if (type == GGML_TYPE_F32) return f;
    return f.retype([](const std::string & n, const std::vector<int64_t> & ne) {
        return n.rfind("dec.", 0) == 0 && n.find("pos") == std::string::npos && ne.size() == 2 && ne[1] > 1;
    }, type);
}

// A fixture's file with its decoder in the bench's type.
template <class M>
GgufFixture decoder_file(const M & m, ggml_type type) {
    GgufFixture f = m.fixture();
    decoder_as(f, type);
    return f;
}

inline std::vector<std::string> numbered_pieces(std::vector<std::string> head, size_t n) {
    for (size_t i = head.size(); i < n; ++i) head.push_back("\xE2\x96\x81w" + std::to_string(i));
    return head;
}

// Moonshine tiny's decoder (both moonshines write one width for encoder and decoder).
template <class M>
void moonshine_tiny(M & m, int & width) {
    width = 288;
    m.n_heads = 8;
    m.dec_layers = 6;
    m.dec_ffn = 1152;
    m.enc_ffn = 32;
    m.pieces = numbered_pieces(m.pieces, 32768);
}

// Four layers of Voxtral Mini 3B's decoder (voxtral and voxtral_realtime name the sizes alike).
template <class M>
void voxtral_layers(M & m) {
    m.hidden = 3072;
    m.dec_layers = 4;
    m.dec_heads = 32;
    m.kv_heads = 8;
    m.head_dim = 128;
    m.intermediate = 8192;
}

// canary (4 layers) or cohere_asr (8): canary-1b-flash's decoder, steered to one piece.
inline GgufFixture encdec(ggml_type type, bool cohere) {
    vocrit::testing::TinyEncDec m;
    m.cohere = cohere;
    m.dec_d = 1024;
    m.dec_heads = 8;
    m.dec_layers = cohere ? 8 : 4;
    m.dec_ff = 4096;
    m.max_pos = 1024;
    m.proj = !cohere;
    m.force_token(vocrit::testing::TinyEncDec::k_a);  // never the end token
    return decoder_file(m, type);
}

inline GgufFixture moonshine(ggml_type type) {
    vocrit::testing::TinyMoonshine m;
    moonshine_tiny(m, m.d_model);
    m.max_pos = 194;
    m.channels = {288, 16, 288};
    m.kernels = {127, 7, 3};  // the published stem: 384 samples a frame, so the
    m.strides = {64, 3, 2};   // cross-attention spans the real frame count
    return decoder_file(m, type);
}

inline GgufFixture moonshine_streaming(ggml_type type) {
    vocrit::testing::TinyStreaming m;
    moonshine_tiny(m, m.d);
    m.frame_len = 80;  // the published 5 ms frames: 50 encoder frames a second
    m.max_pos = 4096;
    return decoder_file(m, type);
}

inline GgufFixture voxtral(ggml_type type) {
    vocrit::testing::TinyVoxtral m;
    voxtral_layers(m);
    m.matrix_type = type;
    m.script_piece("la");
    return m.fixture();
}

// voxtral_realtime's decoder, vocabulary 4096, looping; the caller writes it with
// decoder_file, after any front-end edits of its own.
inline vocrit::testing::TinyVoxtralRealtime voxtral_realtime() {
    vocrit::testing::TinyVoxtralRealtime m;
    voxtral_layers(m);
    m.vocab = 4096;
    m.pad_id = 4000;
    m.loop_chain();
    return m;
}

// Six of granite speech 3.3 2B's 40 layers; every token leads to "a".
inline GgufFixture granite(ggml_type type) {
    vocrit::testing::TinyGranite m;
    m.D = 2048;
    m.dec_layers = 6;
    m.dec_heads = 32;
    m.dec_kv_heads = 8;
    m.F = 8192;
    m.matrix_type = type;
    m.refresh_keys();
    std::map<int, int> next;
    for (int t = 0; t < vocrit::testing::TinyGranite::vocab_size(); ++t) next[t] = 'a';
    m.successor(next);
    return m.fixture();
}

// Qwen3-ASR 0.6B's decoder, all 28 layers, not yet steered (the caller scripts its answer).
inline vocrit::testing::TinyQwen3 qwen3_asr(ggml_type type) {
    vocrit::testing::TinyQwen3 m;
    m.hidden = 1024;
    m.dec_layers = 28;
    m.dec_heads = 16;
    m.kv_heads = 8;
    m.head_dim = 128;
    m.intermediate = 3072;
    m.matrix_type = type;
    return m;
}

}  // namespace decoder_models
