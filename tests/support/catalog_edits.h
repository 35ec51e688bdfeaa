// Edits a test makes to a tiny model's key and tensor catalogue before writing it: keys and
// tensors left out, tensors replaced (type, shape and values) or given other values. The
// model fixtures ask it for each catalogue entry in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"

namespace vocrit::testing {

struct CatalogTensor {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
    std::vector<float> values;
};

// Appends catalogue entry `name` as the edits leave it: its replacement, else its re-valued or
// default values (`make` gives them for the extents); nothing when left out or empty (a
// zero-sized tensor cannot be written).
inline void add_edited_entry(std::vector<CatalogTensor> & out, const std::string & name, ggml_type type,
                             std::vector<int64_t> ne, const std::set<std::string> & omitted,
                             const std::map<std::string, CatalogTensor> & replaced,
                             const std::map<std::string, std::vector<float>> & values,
                             const std::function<std::vector<float>(const std::vector<int64_t> &)> & make) {
    CatalogTensor t{name, type, std::move(ne), {}};
    auto r = replaced.find(name);
    if (r != replaced.end()) t = r->second;
    if (t.values.empty()) {
        auto v = values.find(name);
        t.values = v != values.end() ? v->second : make(t.ne);
    }
    if (omitted.count(name) == 0 && !t.values.empty()) out.push_back(std::move(t));
}

class CatalogEdits {
public:
    void omit_key(const std::string & key) { omitted_keys_.insert(key); }
    void omit_tensor(const std::string & name) { omitted_tensors_.insert(name); }
    void set_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                    const std::vector<float> & values) {
        replaced_[name] = CatalogTensor{name, type, ne, values};
    }
    void set_values(const std::string & name, const std::vector<float> & values) { values_[name] = values; }

    bool keeps_key(const std::string & key) const { return omitted_keys_.count(key) == 0; }

    // Appends the catalogue entry as edited (nothing when omitted or empty); `make` gives the
    // default values for the final extents.
    void add(std::vector<CatalogTensor> & out, const std::string & name, ggml_type type, std::vector<int64_t> ne,
             const std::function<std::vector<float>(const std::vector<int64_t> &)> & make) {
        seen_.insert(name);
        add_edited_entry(out, name, type, std::move(ne), omitted_tensors_, replaced_, values_, make);
    }
    // Replaced tensors the catalogue does not have, after it.
    void add_extras(std::vector<CatalogTensor> & out) const {
        for (const auto & [name, entry] : replaced_) {
            if (seen_.count(name) == 0 && omitted_tensors_.count(name) == 0) out.push_back(entry);
        }
    }
    void begin() { seen_.clear(); }

private:
    std::set<std::string> omitted_keys_;
    std::set<std::string> omitted_tensors_;
    std::map<std::string, CatalogTensor> replaced_;
    std::map<std::string, std::vector<float>> values_;
    std::set<std::string> seen_;
};

// Seeded uniform values in [-scale, scale) for a tensor, the same for the same name and seed.
std::vector<float> seeded_values(const std::string & name, uint32_t seed, const std::vector<int64_t> & ne,
                                 float offset, float scale);

}  // namespace vocrit::testing
