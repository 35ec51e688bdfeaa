// A Mel front-end whose filterbank and window may come from the model file.
#pragma once

#include <memory>
#include <string>

#include "audio/mel_frontend.h"
#include "gguf.h"
#include "vocrit.h"

namespace vocrit {

// Checks `config` and makes the front-end in `out`; 4 after one error line
// "<tag>: unusable Mel front-end: <reason>" when the configuration is unusable.
vocrit_status make_mel_frontend(const MelConfig & config, const char * tag, std::unique_ptr<MelFrontend> & out);

// Reads the file's optional F32 tables "frontend.mel_filterbank" (n_mels rows of n_fft/2+1)
// and "frontend.window" (win_length values) into `config` (an absent table leaves the
// front-end to compute its own), checks the result and makes the front-end in `out`. 4 when a
// table is unreadable or misshapen, or after one error line naming the tag when the
// configuration is unusable.
vocrit_status make_mel_frontend_from_file(const gguf_context * g, const std::string & path, const char * tag,
                                          MelConfig config, std::unique_ptr<MelFrontend> & out);

}  // namespace vocrit
