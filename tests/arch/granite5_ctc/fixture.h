// Tiny granite5_ctc model files for tests: every key and tensor of the real format at toy sizes
// (width 8 with 2 heads, blocks of 4 frames, three encoder blocks, 8 Mel bands with deltas)
// over the byte-level vocabulary of the granite fixture, with a CTC width one larger (the extra
// id is the blank). Seeded random weights a test may replace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "arch/granite/fixture_common.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinyGranite5Ctc {
    int layers = 3, E = 8, heads = 2, inter = 16, kernel = 3, conv_exp = 2, S = 4, max_pos = 4;
    int self_cond = 2;
    std::vector<int32_t> subsample = {1};  // written only when non-empty
    int num_mels = 8;
    bool deltas = true;
    int n_fft = 256, win = 256, hop = 160;
    int ctc_dim = 264;  // the vocabulary (263 pieces) and the blank
    int blank = 263;
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 3;

    std::map<std::string, std::function<void(GgufFixture &)>> keys;
    std::vector<std::string> key_order;

    TinyGranite5Ctc();
    // Sets (or adds, at the end of the file's keys) one key writer.
    TinyGranite5Ctc & put(const std::string & key, std::function<void(GgufFixture &)> fn) {
        set_key(key, std::move(fn));
        return *this;
    }
    TinyGranite5Ctc & refresh_keys();
    TinyGranite5Ctc & omit_tensor(const std::string & name);
    TinyGranite5Ctc & set_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                 const std::vector<float> & values);
    TinyGranite5Ctc & set_values(const std::string & name, const std::vector<float> & values);
    // Zero CTC projection and a bias whose largest entry is `id`: every frame argmaxes to it.
    TinyGranite5Ctc & force_token(int id);

    using TensorSpec = granite_fixture::TensorSpec;
    std::vector<TensorSpec> tensors() const;
    std::vector<float> values(const std::string & name) const;
    std::string write(const std::string & path) const;

private:
    void set_key(const std::string & key, std::function<void(GgufFixture &)> fn);
    std::set<std::string> omitted_;
    std::map<std::string, TensorSpec> replaced_;
    std::map<std::string, std::vector<float>> values_;
};

}  // namespace vocrit::testing
