// What the granite-family fixture builders (granite, granite5_ctc, granite_nar) share: the
// seeded initial weights, a tensor list that honours a test's omitted, replaced and
// re-valued tensors, the key writers kept in file order, the byte-level vocabulary keys and
// the granite language model's tensors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing::granite_fixture {

enum class Init { matrix, norm_w, small, var, embed, positive };

// Seeded random values for a tensor of extents `ne`, scaled by kind (matrices by their fan-in).
std::vector<float> initial_values(const std::string & name, uint32_t seed, const std::vector<int64_t> & ne,
                                  Init init);

struct TensorSpec {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
    std::vector<float> values;
};

// Builds a fixture's tensor list: an omitted name is skipped, a replaced one stands as given,
// and a re-valued one keeps its type and extents with the test's values.
class TensorList {
public:
    TensorList(std::vector<TensorSpec> & out, uint32_t seed, const std::set<std::string> & omitted,
               const std::map<std::string, std::vector<float>> & values,
               const std::map<std::string, TensorSpec> * replaced = nullptr)
        : out_(out), seed_(seed), omitted_(omitted), values_(values), replaced_(replaced) {}
    void add(const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) const;

private:
    std::vector<TensorSpec> & out_;
    uint32_t seed_;
    const std::set<std::string> & omitted_;
    const std::map<std::string, std::vector<float>> & values_;
    const std::map<std::string, TensorSpec> * replaced_;
};

using KeyWriter = std::function<void(GgufFixture &)>;
using KeySetter = std::function<void(const std::string &, KeyWriter)>;

// Sets one key writer; a key not seen before goes to the end of the file's keys.
void set_key(std::map<std::string, KeyWriter> & keys, std::vector<std::string> & key_order, const std::string & key,
             KeyWriter fn);

// The keys in file order, then the tensors.
GgufFixture make_fixture(const std::map<std::string, KeyWriter> & keys, const std::vector<std::string> & key_order,
                         const std::vector<TensorSpec> & tensors);

// The values of the named tensor; throws when the list has none.
std::vector<float> values_of(const std::vector<TensorSpec> & tensors, const std::string & name);

// The byte-level BPE vocabulary keys (model, pre-tokenizer, tokens and types, merges) over
// `toks`; chat pieces ("<|...") are control tokens.
void set_byte_level_vocab(const KeySetter & set, const std::vector<std::string> & toks);

// The granite language model's tensors: token embedding (D x V), `layers` blocks of grouped
// attention and a gated feed-forward, and the output norm.
void add_lm_tensors(const TensorList & list, ggml_type mt, int64_t D, int64_t V, int layers, int heads, int kv_heads,
                    int64_t F);

}  // namespace vocrit::testing::granite_fixture
