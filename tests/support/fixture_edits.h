// The edits a test makes to a tiny model fixture before writing it (`Self` is the fixture, so
// that they chain): keys and tensors left out, catalogue tensors replaced (or added) or given
// other values; and writing the file. The fixture reads the edits when it lists its catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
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

    // The values tensor `name` is written with; std::invalid_argument when there is none.
    std::vector<float> values(const std::string & name) const {
        for (const TensorSpec & t : static_cast<const Self &>(*this).tensors()) {
            if (t.name == name) return t.values;
        }
        throw std::invalid_argument("no tensor " + name);
    }

protected:
    // Appends catalogue entry `name` as edited (see add_edited_entry).
    void add_edited(std::vector<TensorSpec> & out, const std::string & name, ggml_type type, std::vector<int64_t> ne,
                    const std::function<std::vector<float>(const std::vector<int64_t> &)> & make) const {
        add_edited_entry(out, name, type, std::move(ne), omitted_tensors_, replaced_, values_, make);
    }
    // Appends the replacements the catalogue (whose names are `seen`) does not have.
    void add_unlisted(std::vector<TensorSpec> & out, const std::set<std::string> & seen) const {
        for (const auto & [name, entry] : replaced_) {
            if (seen.count(name) == 0 && omitted_tensors_.count(name) == 0) out.push_back(entry);
        }
    }

    std::set<std::string> omitted_keys_;
    std::set<std::string> omitted_tensors_;
    std::map<std::string, TensorSpec> replaced_;
    std::map<std::string, std::vector<float>> values_;

private:
    Self & self() { return static_cast<Self &>(*this); }
};

}  // namespace vocrit::testing
