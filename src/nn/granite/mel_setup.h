// The granite family's Mel front-end set-up: the two tables the file may carry, the check
// and the front-end itself, and the fixed settings of the block-attention CTC encoders.
#pragma once

#include <memory>
#include <string>

#include "audio/mel_frontend.h"
#include "gguf.h"
#include "vocrit.h"

namespace vocrit::granite_common {

// Reads "frontend.mel_filterbank" (n_mels x (n_fft/2+1) values) and "frontend.window"
// (win_length values) of `c`'s sizes into `c`, the window only after the filterbank read.
// False when a table is stored wrongly (logged by the reader), or, with `required`, when
// one is absent (not logged); otherwise an absent table stays empty.
bool read_mel_tables(const gguf_context * g, const std::string & path, const char * tag, bool required,
                     MelConfig & c);

// Checks `c` and makes the front-end in `out`; 4 after "<tag>: unusable Mel front-end: ...".
vocrit_status make_mel_frontend(const MelConfig & c, const char * tag, std::unique_ptr<MelFrontend> & out);

// The front-end of the CTC encoders (granite5_ctc, granite_nar): the file's sizes and names,
// no pre-emphasis, the whole band, a log-Mel ceiling of 1.5 and whole frames only.
template <class HParams>
MelConfig ctc_mel_config(const HParams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    c.frames_ceil = false;
    return c;
}

}  // namespace vocrit::granite_common
