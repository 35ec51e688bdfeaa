// Packing of variable-length items into one padded batch, and the matching masks.
#pragma once

#include <vector>

struct ggml_tensor;

namespace vocrit {

// out = n_items blocks of n_channels rows of padded_len floats, zero-padded. Item i holds
// n_channels rows of lengths[i] floats, channel-major (channel c starts at c * lengths[i]).
// Rows longer than padded_len are cut, and an item without the data its length promises
// (or without a length) is left zero rather than read past its end.
void pack_pad_channel_major(std::vector<float> & out, const std::vector<std::vector<float>> & items,
                            const std::vector<int> & lengths, int n_channels, int padded_len);

// Uploads n_items x width f32 values over the whole tensor: 0 where t < lengths[i] and -1e30
// elsewhere (an additive attention mask over padded keys). A null tensor is ignored.
void fill_keypad_mask(ggml_tensor * t, const std::vector<int> & lengths, int width, int n_items);

// The same layout with 1 for valid frames and 0 for padding.
void fill_valid_frame_mask(ggml_tensor * t, const std::vector<int> & lengths, int width, int n_items);

}  // namespace vocrit
