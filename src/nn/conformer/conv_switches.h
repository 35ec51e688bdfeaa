// Environment switches that pick the convolution paths of the conformer encoders.
#pragma once

namespace vocrit::conformer {

// True when on_flag is set; otherwise def, unless off_flag is set.
bool resolve_conv_direct(const char * on_flag, const char * off_flag, bool def);

// Pointwise convolutions as plain matrix products: on with VOCRIT_CONV_DIRECT_PW; else off
// with VOCRIT_CONV_NO_DIRECT_PW; else on unless the backend name contains "Vulkan".
bool detect_direct_pw(const char * backend_name);

// Convolutions with the channels innermost (see ConvPolicy::channels_inner): on for ggml's CPU
// backend (a null name stands for it), off for the others, whose kernels may not take that
// layout.
bool detect_channels_inner(const char * backend_name);

}  // namespace vocrit::conformer
