// Language identification: the label table architectures build at load, the session base
// every language-identification architecture derives from, and the softmax behind the
// candidate ranking.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/session/session.h"
#include "vocrit.h"

namespace vocrit {

// Built once per model and owned by the architecture's model object; read-only afterwards.
struct LangidLabels {
    std::vector<std::string> codes;  // in class order of the model's output
    std::vector<std::string> names;  // display names, parallel to codes
    std::map<std::string, int32_t> index;  // every code and alias -> label index (exact match)
};

struct LangidCandidateEntry {
    int32_t label = 0;
    float probability = 0.0f;  // softmax over the allowed labels only
    float logit = 0.0f;        // the raw class logit
};

// Fills `out` from codes, names and "alias=code" strings. Every error is logged with `tag`
// and gives 4 with `out` untouched; codes and names are moved from only on success.
int build_langid_labels(std::vector<std::string> && codes, std::vector<std::string> && names,
                        const std::vector<std::string> & aliases, const char * tag, LangidLabels & out);

// The label index of a code or alias; -1 when unknown or null.
int32_t label_index(const LangidLabels & labels, const char * code);

// Softmax over the logits the mask allows (all of them for a null mask), in double; labels
// the mask excludes get exactly 0. `out` gets one value per logit.
void masked_softmax(const std::vector<float> & logits, const std::vector<uint8_t> * mask, std::vector<float> & out);

}  // namespace vocrit

struct vocrit_langid_session : vocrit::SessionCore {
    ~vocrit_langid_session() override = default;

    // The candidates of the last successful run, most probable first.
    std::vector<vocrit::LangidCandidateEntry> candidates;
    // The share of the unrestricted softmax that fell on the allowed labels.
    float allowed_mass = 0.0f;
};
