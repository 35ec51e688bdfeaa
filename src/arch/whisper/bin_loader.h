// The legacy single-file Whisper format ("whisper-bin"): an 11-integer header, the Mel
// filterbank, raw token strings and tensor records under their own names. The parser checks
// the whole file and indexes its tensors without reading their data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "vocrit.h"

namespace vocrit::bin_loader {

struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
    bool multilingual = false;
    int32_t n_langs = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t type = 0;
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    int32_t filter_n_mel = 0;
    int32_t filter_n_fft = 0;
    std::vector<float> mel_filters;
    std::vector<std::string> vocab;
    std::vector<BinTensorEntry> tensors;
};

struct BinStreamSlot {
    ggml_tensor * dst = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// 0, 1 (null path), 3 (no such file), 4 (unreadable or malformed) or 5 (the header is not a
// Whisper geometry). `out` is reset first.
vocrit_status parse_whisper_bin(const char * path, WhisperBinModel & out);

// Whether the header passes the plausibility test (n_vocab through ftype).
bool hparams_look_whisper(const WhisperBinHParams & hp);

// Bytes of a record of this type and extents; 0 when the count is not a multiple of the
// type's block, the type has no block, or the size would overflow.
uint64_t tensor_nbytes(int32_t type, const int64_t ne[4]);

// Reads every slot's bytes from the file into its tensor: 0 or 4.
vocrit_status stream_tensor_data_from_bin(const std::string & path, const std::vector<BinStreamSlot> & slots,
                                          const char * tag);

}  // namespace vocrit::bin_loader

namespace vocrit::whisper {

// The suppress list of a legacy file: the non-speech table of its kind, then the start,
// translate, transcribe, start-of-LM, start-of-previous and no-speech ids.
std::vector<int32_t> synthesize_bin_suppress_tokens(bool multilingual, int n_vocab);

// w[i] = 0.5 (1 - cos(2 pi i / n)).
std::vector<float> hann_periodic(int n);

// Language codes in token order (100).
extern const char * const k_whisper_lang_codes[100];

}  // namespace vocrit::whisper
