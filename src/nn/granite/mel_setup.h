// The granite family's Mel front-end set-up: the front-end keys of the CTC encoders'
// records, their fixed front-end settings, and the two tables a file may be required to carry.
#pragma once

#include <string>

#include "audio/mel_fields.h"
#include "audio/mel_frontend.h"
#include "gguf.h"
#include "vocrit.h"

namespace vocrit::granite_common {

// The front-end keys of the CTC encoders (granite5_ctc, granite_nar) with their padding and
// Mel-norm names.
struct CtcMelFields : MelFields {
    std::string pad_mode = "reflect";
    std::string mel_norm = "htk";
};

// Reads "frontend.mel_filterbank" (n_mels x (n_fft/2+1) values) and "frontend.window"
// (win_length values) of `c`'s sizes into `c`, the window only after the filterbank read.
// False when a table is stored wrongly (logged by the reader), or, with `required`, when
// one is absent (not logged); otherwise an absent table stays empty.
bool read_mel_tables(const gguf_context * g, const std::string & path, const char * tag, bool required,
                     MelConfig & c);

// The front-end of the CTC encoders: the file's sizes and names, no pre-emphasis, the whole
// band, a log-Mel ceiling of 1.5 and whole frames only.
MelConfig ctc_mel_config(const CtcMelFields & f);

}  // namespace vocrit::granite_common
