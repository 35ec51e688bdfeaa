// The edits a test makes to a tiny model fixture before writing it (`Self` is the fixture, so
// that they chain): keys and tensors left out, catalogue tensors replaced (or added) or given
// other values; and writing the file. The fixture reads the edits when it lists its catalogue.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/catalog_edits.h"

namespace vocrit::testing {

template <class Self>
class FixtureEdits {
public:
    // Name, type, extents and values of a catalogue tensor.
    using TensorSpec = CatalogTensor;

    Self & omit_key(const std::string & key) {
        omitted_keys_.insert(key);
        return self();
    }
    Self & omit_tensor(const std::string & name) {
        omitted_tensors_.insert(name);
        return self();
    }
    // Replaces a catalogue tensor's type, shape and values (a fixture that lists the
    // replacements its catalogue lacks after it also adds new tensors this way).
    Self & set_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                      const std::vector<float> & values) {
        replaced_[name] = TensorSpec{name, type, ne, values};
        return self();
    }
    // Replaces only the values of a catalogue tensor (same type and shape).
    Self & set_values(const std::string & name, const std::vector<float> & values) {
        values_[name] = values;
        return self();
    }

    std::string write(const std::string & path) const { return static_cast<const Self &>(*this).fixture().write(path); }

protected:
    std::set<std::string> omitted_keys_;
    std::set<std::string> omitted_tensors_;
    std::map<std::string, TensorSpec> replaced_;
    std::map<std::string, std::vector<float>> values_;

private:
    Self & self() { return static_cast<Self &>(*this); }
};

}  // namespace vocrit::testing
