// Building a whisper model from a legacy binary file: the hyper-parameters, special tokens,
// languages, suppress lists and front-end that a GGUF file states in keys are derived from
// the header, and the file's tensors are created under the catalogue's names.
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "arch/whisper/bin_loader.h"
#include "arch/whisper/whisper.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/model/weights.h"

namespace vocrit::whisper {

// The position in this table is part of the token id: code i belongs to the id s.sot + 1 + i. With
// 50258 as that base, "en" is 50259 and "yue", at index 99, is 50358. Inserting, removing or
// sorting entries would therefore shift the language of every later token.
const char * const k_whisper_lang_codes[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

namespace {

constexpr const char * k_tag = "whisper-bin";

// Ids for the vocabulary of multilingual files. The English-only vocabulary numbers its pieces
// differently, so the two lists must not be swapped or merged.
const int32_t k_whisper_multilingual_non_speech_tokens[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
    893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
    3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
    12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
    26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};

const int32_t k_whisper_english_non_speech_tokens[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,
    705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,
    2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,
    10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
    19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// These counts stop the build when an edit drops or adds an id by accident; a deliberate change
// has to update the number too.
static_assert(sizeof(k_whisper_multilingual_non_speech_tokens) / sizeof(int32_t) == 82, "82 ids");
static_assert(sizeof(k_whisper_english_non_speech_tokens) / sizeof(int32_t) == 84, "84 ids");

// Special ids of a legacy file, from its vocabulary size.
struct SpecialIds {
    // special_ids fills these by position with brace lists, so reordering the fields would
    // silently exchange token ids.
    int32_t eot, sot, translate, transcribe, solm, prev, nospeech, notimestamps, first_ts;
};

// Multilingual vocabularies end in 1501 timestamp tokens, so ids are counted back from the end and
// move along when a language is added. For 51865, translate is 50358 and first_ts is 50364, and
// first_ts + 1500 is 51864, the last id. For 51866 both move up by one, while eot and sot stay
// fixed in front of the languages. Any size up to 51864 takes the fixed English ids, where 50363 +
// 1500 is 51863.
SpecialIds special_ids(int n_vocab) {
    if (n_vocab > 51864) {
        const int32_t V = n_vocab;
        return {50257, 50258, V - 1507, V - 1506, V - 1505, V - 1504, V - 1503, V - 1502, V - 1501};
    }
    return {50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363};
}

struct StaticRename {
    const char * file;
    const char * catalog;
    // When set, the tensor is created with one dimension that holds all the elements. Only the two
    // convolution biases need this; the others keep the shape stored in the file.
    bool flatten;
};

// Tensors that occur once per model. A new row here also takes room in the weight context, whose
// size is computed in build_from_bin.
const StaticRename k_static_renames[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

struct LayeredRename {
    const char * file;
    const char * catalog;
};

// Both columns are printf formats that take the layer number as their only argument, so each name
// needs exactly one %d. The 15 rows are matched by the factor 15 in the context size in
// build_from_bin. The key projection has a weight but no bias.
const LayeredRename k_encoder_renames[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

// Each decoder layer has 24 tensors: nine for self-attention, nine for cross-attention and six for
// the feed-forward part, each group with its layer norm. The factor 24 in the context size follows
// this table.
const LayeredRename k_decoder_renames[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

// Derives a name from the layer counts, since the header is all there is to go by. An unknown
// encoder depth gives plain "whisper", and English-only files get a suffix, as in
// "whisper-tiny.en".
std::string variant_of(const bin_loader::WhisperBinHParams & hp) {
    std::string v;
    switch (hp.n_audio_layer) {
        case 4: v = "whisper-tiny"; break;
        case 6: v = "whisper-base"; break;
        case 12: v = "whisper-small"; break;
        case 24: v = "whisper-medium"; break;
        case 32:
            // The decoder depth is tested first, because a turbo model has 128 Mel bands as well
            // and would otherwise be taken for large-v3.
            v = hp.n_text_layer == 4 ? "whisper-large-v3-turbo" : hp.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
            break;
        default: v = "whisper"; break;
    }
    if (!hp.multilingual) v += ".en";
    return v;
}

// Combines the header's sizes with the constants of the whisper front end. The constants are
// chosen to satisfy the rules for GGUF files, although only the geometry rules run on this path.
WhisperHParams hparams_of(const bin_loader::WhisperBinHParams & b) {
    const SpecialIds s = special_ids(b.n_vocab);
    WhisperHParams hp;
    hp.enc_n_layers = b.n_audio_layer;
    hp.enc_d_model = b.n_audio_state;
    hp.enc_n_heads = b.n_audio_head;
    // The feed-forward width is not read from the header but taken as four times the model width,
    // for example 1536 for 384. Tensors of the file are created with their own stored shapes,
    // independent of this figure.
    hp.enc_ffn_dim = 4 * b.n_audio_state;
    hp.enc_num_mel_bins = b.n_mels;
    hp.enc_max_source_positions = b.n_audio_ctx;
    hp.enc_activation = "gelu";
    hp.dec_n_layers = b.n_text_layer;
    hp.dec_d_model = b.n_text_state;
    hp.dec_n_heads = b.n_text_head;
    hp.dec_ffn_dim = 4 * b.n_text_state;
    hp.dec_max_target_positions = b.n_text_ctx;
    hp.dec_vocab_size = b.n_vocab;
    hp.dec_activation = "gelu";
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;
    // Decoding starts with the sot token, so both fields get the same id, just as a GGUF file
    // without its own sot key ends up.
    hp.decoder_start_token_id = s.sot;
    hp.sot_token_id = s.sot;
    hp.no_timestamps_token_id = s.notimestamps;
    // English-only files get -1 for the two task tokens, which the geometry check accepts as
    // absent. special_ids still returns numbers for them, and the suppress list uses those.
    hp.asr_token_id = b.multilingual ? s.transcribe : -1;
    hp.translate_token_id = b.multilingual ? s.translate : -1;
    hp.prev_sot_token_id = s.prev;
    hp.suppress_tokens = synthesize_bin_suppress_tokens(b.multilingual, b.n_vocab);
    hp.begin_suppress_tokens = {220, s.eot};
    hp.fe_type = "mel";
    hp.fe_num_mels = b.n_mels;
    hp.fe_sample_rate = 16000;
    hp.fe_n_fft = 400;
    hp.fe_win_length = 400;
    hp.fe_hop_length = 160;
    hp.fe_window = "hann_periodic";
    hp.fe_normalize = "whisper_logmel";
    hp.fe_dither = 0.0f;
    hp.fe_pre_emphasis = 0.0f;
    hp.fe_f_min = 0.0f;
    hp.fe_f_max = 8000.0f;
    hp.fe_pad_mode = "reflect";
    hp.fe_center = true;
    hp.fe_mel_norm = "slaney";
    hp.fe_chunk_length = 30;
    // The three window figures belong together: 30 s at 16000 Hz are 480000 samples, and at a hop
    // of 160 these make 3000 frames, hence 1500 encoder positions. A header with fewer audio
    // positions is refused by check_whisper_geometry.
    hp.fe_n_samples = 480000;
    hp.fe_nb_max_frames = 3000;
    hp.cap_lang_detect = b.multilingual;
    hp.cap_translate = b.multilingual;
    hp.cap_timestamps = true;
    return hp;
}

// Loads the file's raw-byte vocabulary for decoding only and then adds the special pieces by
// computed id. If the load fails, its status is returned and no piece is added.
vocrit_status install_tokenizer(const bin_loader::WhisperBinModel & bin, WhisperModel & m) {
    const bin_loader::WhisperBinHParams & b = bin.hparams;
    const SpecialIds s = special_ids(b.n_vocab);
    Tokenizer::DecodeOnlySpecials sp;
    sp.unknown = -1;
    // One token serves as both the beginning and the end marker; -1 marks the unknown and blank
    // tokens as not present.
    sp.bos = s.eot;
    sp.eos = s.eot;
    sp.blank = -1;
    const int st = m.tok.load_decode_only_raw_bytes(bin.vocab, sp);
    if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
    m.tok.add_special_piece("<|endoftext|>", s.eot);
    m.tok.add_special_piece("<|startoftranscript|>", s.sot);
    m.tok.add_special_piece("<|startofprev|>", s.prev);
    m.tok.add_special_piece("<|nospeech|>", s.nospeech);
    m.tok.add_special_piece("<|notimestamps|>", s.notimestamps);
    if (b.multilingual) {
        m.tok.add_special_piece("<|translate|>", s.translate);
        m.tok.add_special_piece("<|transcribe|>", s.transcribe);
        // The cap keeps the index inside the 100-entry code table even if the header claims more
        // languages; zero or a negative count adds none.
        const int n = std::min(b.n_langs, 100);
        for (int i = 0; i < n; ++i) {
            m.tok.add_special_piece(std::string("<|") + k_whisper_lang_codes[i] + "|>", s.sot + 1 + i);
        }
    }
    // The upper bound is inclusive, giving 1501 pieces from "<|0.00|>" to "<|30.00|>" in steps of
    // 0.02 s. Index 50 becomes "<|1.00|>" with the id first_ts + 50.
    for (int i = 0; i <= 1500; ++i) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
        m.tok.add_special_piece(piece, s.first_ts + i);
    }
    return VOCRIT_OK;
}

// Creates one catalogue tensor from a file record and queues its data.
vocrit_status resolve(const char * file_name, const char * catalog_name, bool flatten,
                      const bin_loader::WhisperBinModel & bin, const std::unordered_map<std::string, size_t> & index,
                      std::vector<bool> & consumed, ggml_context * ctx, std::vector<bin_loader::BinStreamSlot> & slots) {
    const auto it = index.find(file_name);
    if (it == index.end()) {
        log_msg(VOCRIT_LOG_ERROR, "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                k_tag, file_name, catalog_name);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const bin_loader::BinTensorEntry & e = bin.tensors[it->second];
    const auto type = static_cast<ggml_type>(e.type);
    ggml_tensor * t = nullptr;
    // The product runs over all four extents, so dimensions a record does not use have to hold 1;
    // a zero there would make the tensor empty.
    if (flatten) {
        t = ggml_new_tensor_1d(ctx, type, e.ne[0] * e.ne[1] * e.ne[2] * e.ne[3]);
    } else {
        t = ggml_new_tensor(ctx, type, e.n_dims, e.ne);
    }
    if (t == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", k_tag, catalog_name);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_set_name(t, catalog_name);
    // Only the place of the data is noted, because the tensor has no memory yet. The slot keeps
    // the tensor pointer, so the weight context must outlive the streaming step.
    slots.push_back({t, e.offset, e.nbytes});
    consumed[it->second] = true;
    return VOCRIT_OK;
}

// The order is fixed by what each step needs: derived settings and their checks first, then a
// weight context with metadata for all tensors, then a backend buffer, and only then the data. On
// failure the model is left half built, and the caller discards it.
vocrit_status build_from_bin(const bin_loader::WhisperBinModel & bin, const vocrit_model_load_params * params,
                             WhisperModel & m) {
    const bin_loader::WhisperBinHParams & b = bin.hparams;
    m.variant = variant_of(b);
    m.backend_name.clear();
    m.hparams = hparams_of(b);
    // This path runs no key validation; what every run needs is checked here instead.
    vocrit_status st = check_whisper_geometry(m.hparams);
    if (st != VOCRIT_OK) return st;

    st = install_tokenizer(bin, m);
    if (st != VOCRIT_OK) return st;

    apply_family_invariants(m);
    // Comes after the family-wide settings so that these values are the ones that stand: a model
    // without language or task tokens can neither detect a language nor translate.
    if (!b.multilingual) {
        m.caps.lang_detect = false;
        m.caps.translate = false;
    }
    const SpecialIds s = special_ids(b.n_vocab);
    m.lang_codes.clear();
    m.lang_token_ids.clear();
    if (b.multilingual) {
        // Codes and ids are filled in step, so entry i of one list belongs to entry i of the
        // other. English-only files list "en" but no language token.
        const int n = std::min(b.n_langs, 100);
        for (int i = 0; i < n; ++i) {
            m.lang_codes.emplace_back(k_whisper_lang_codes[i]);
            m.lang_token_ids.push_back(s.sot + 1 + i);
        }
    } else {
        m.lang_codes = {"en"};
    }
    m.set_languages(m.lang_codes);
    // Needs the tokenizer and the language ids in place, and runs before any memory for weights is
    // taken.
    st = check_model_token_ids(m);
    if (st != VOCRIT_OK) return st;

    ggml_init_params ip = {};
    // Room for tensor headers only, as no_alloc keeps the data out. Besides the per-layer tensors
    // there are 11 single ones and 2 for the front end, so 111 leaves 98 spare. With 4 encoder and
    // 4 decoder layers that is 267 headers for 169 tensors. More rows in the rename tables than
    // this covers would call for a larger figure.
    ip.mem_size = static_cast<size_t>(15 * b.n_audio_layer + 24 * b.n_text_layer + 111) * ggml_tensor_overhead();
    ip.no_alloc = true;
    m.weight_ctx = ggml_init(ip);
    if (m.weight_ctx == nullptr) return VOCRIT_ERR_OUT_OF_MEMORY;

    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < bin.tensors.size(); ++i) {
        // Without this test the second record of a name would not be found by lookup and would
        // only surface later as an unconsumed tensor, a misleading message. The map stores
        // positions, so bin.tensors must not change from here on.
        if (!index.emplace(bin.tensors[i].name, i).second) {
            log_msg(VOCRIT_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", k_tag, bin.tensors[i].name.c_str());
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // A real transform of n samples has n / 2 + 1 bins, so 400 gives 201, and 80 bands make a 201
    // by 80 filter bank. Both front-end tensors are created now, before placement, so that they
    // get memory with the weights; their values are written at the end.
    const int64_t n_bins = m.hparams.fe_n_fft / 2 + 1;
    ggml_tensor * fb = ggml_new_tensor_2d(m.weight_ctx, GGML_TYPE_F32, n_bins, m.hparams.fe_num_mels);
    ggml_tensor * win = ggml_new_tensor_1d(m.weight_ctx, GGML_TYPE_F32, m.hparams.fe_n_fft);
    if (fb == nullptr || win == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_set_name(fb, "frontend.mel_filterbank");
    ggml_set_name(win, "frontend.window");

    std::vector<bool> consumed(bin.tensors.size(), false);
    std::vector<bin_loader::BinStreamSlot> slots;
    for (const StaticRename & r : k_static_renames) {
        st = resolve(r.file, r.catalog, r.flatten, bin, index, consumed, m.weight_ctx, slots);
        if (st != VOCRIT_OK) return st;
    }
    // Expands both name formats for each layer and stops at the first tensor that cannot be
    // resolved. The fixed 160-byte buffers are ample for the names in the tables.
    auto layered = [&](const LayeredRename * table, size_t n, int n_layers) -> vocrit_status {
        for (int il = 0; il < n_layers; ++il) {
            for (size_t k = 0; k < n; ++k) {
                char file_name[160];
                char catalog_name[160];
                std::snprintf(file_name, sizeof file_name, table[k].file, il);
                std::snprintf(catalog_name, sizeof catalog_name, table[k].catalog, il);
                const vocrit_status r = resolve(file_name, catalog_name, false, bin, index, consumed, m.weight_ctx, slots);
                if (r != VOCRIT_OK) return r;
            }
        }
        return VOCRIT_OK;
    };
    st = layered(k_encoder_renames, std::size(k_encoder_renames), b.n_audio_layer);
    if (st != VOCRIT_OK) return st;
    st = layered(k_decoder_renames, std::size(k_decoder_renames), b.n_text_layer);
    if (st != VOCRIT_OK) return st;
    bool leftover = false;
    // All the leftovers are logged before the load fails, so one attempt shows the complete list.
    // A tensor no table knows means the model differs from the one the graphs expect.
    for (size_t i = 0; i < consumed.size(); ++i) {
        if (!consumed[i]) {
            log_msg(VOCRIT_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", k_tag,
                    bin.tensors[i].name.c_str());
            leftover = true;
        }
    }
    if (leftover) return VOCRIT_ERR_GGUF_LOAD;

    // Runs once all the tensors exist under their catalogue names, but before they have memory, so
    // a mismatch is found before the costly steps.
    st = build_whisper_weights(m.weight_ctx, m.hparams, m.weights);
    if (st != VOCRIT_OK) return st;

    st = load_common::init_backends(*params, "whisper", m.plan);
    if (st != VOCRIT_OK) return st;
    // Gives the tensors of the weight context their memory, according to the plan just made.
    // Writing any data before this would have no destination.
    st = load_common::place_weights(m, m.plan, m.weight_ctx, k_tag, m.weight_buffer);
    if (st != VOCRIT_OK) return st;
    // The data is read by path and offset, not from the parsed record, so the file must still be
    // there and unchanged since parsing.
    st = bin_loader::stream_tensor_data_from_bin(bin.path, slots, "whisper");
    if (st != VOCRIT_OK) return st;

    const std::vector<float> window = hann_periodic(m.hparams.fe_n_fft);
    const size_t fb_bytes = bin.mel_filters.size() * sizeof(float);
    // The filter bank comes from the file while the tensor's size comes from the header, so the
    // two can disagree. For 80 bands and 201 bins both must be 64320 bytes; the copy below writes
    // the file's byte count and relies on this test.
    if (fb_bytes != ggml_nbytes(fb)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", k_tag, fb_bytes,
                ggml_nbytes(fb));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (window.size() * sizeof(float) != ggml_nbytes(win)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)", k_tag,
                window.size() * sizeof(float), ggml_nbytes(win));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(fb, bin.mel_filters.data(), 0, fb_bytes);
    ggml_backend_tensor_set(win, window.data(), 0, ggml_nbytes(win));
    // The Mel front end is set up from the host copies in `bin` and `window`, so nothing has to be
    // read back from the backend.
    return install_mel_from_buffers(m.hparams, bin.mel_filters, window, m.mel);
}

}  // namespace

// Appends six control tokens to the non-speech list of the chosen vocabulary, giving 88 ids for
// multilingual files and 90 for English ones. The flag picks the list and n_vocab picks the
// special ids, so both must describe the same model. The end token, notimestamps and the
// timestamps are left out of the list and stay available.
std::vector<int32_t> synthesize_bin_suppress_tokens(bool multilingual, int n_vocab) {
    std::vector<int32_t> out;
    if (multilingual) {
        out.assign(std::begin(k_whisper_multilingual_non_speech_tokens),
                   std::end(k_whisper_multilingual_non_speech_tokens));
    } else {
        out.assign(std::begin(k_whisper_english_non_speech_tokens), std::end(k_whisper_english_non_speech_tokens));
    }
    const SpecialIds s = special_ids(n_vocab);
    out.insert(out.end(), {s.sot, s.translate, s.transcribe, s.solm, s.prev, s.nospeech});
    return out;
}

// Divides by n, not n - 1, so the window is one full period whose closing zero is left off: n = 4
// gives 0, 0.5, 1, 0.5. Zero or a negative n gives an empty vector. The cosine is computed in
// double and narrowed only at the end.
std::vector<float> hann_periodic(int n) {
    std::vector<float> w(static_cast<size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) {
        w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
    }
    return w;
}

vocrit_status load_legacy_file(const char * path, const vocrit_model_load_params * params, vocrit_model ** out) {
    // Cleared before the arguments are checked, so a caller that passed a valid pointer sees null
    // after every kind of failure.
    if (out != nullptr) *out = nullptr;
    if (path == nullptr || params == nullptr || out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t t0 = now_us();
    bin_loader::WhisperBinModel bin;
    vocrit_status st = bin_loader::parse_whisper_bin(path, bin);
    if (st != VOCRIT_OK) return st;
    // The unique_ptr destroys a partly built model on an early return. Only after full success
    // does release hand ownership to the caller.
    auto model = std::make_unique<WhisperModel>();
    st = build_from_bin(bin, params, *model);
    if (st != VOCRIT_OK) return st;
    // The time covers parsing the file as well as building the model, since the clock was read
    // before both.
    model->load_us = now_us() - t0;
    *out = model.release();
    return VOCRIT_OK;
}

}  // namespace vocrit::whisper
