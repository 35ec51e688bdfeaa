#include <nlohmann/json.hpp>

#include "agent/sweep_core.h"

namespace vocrit::agent {

std::optional<AudioSweepCore::Config> AudioSweepCore::Config::fromJson(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    Config c;
    for (auto [key, field] : {std::pair<const char*, std::string*>{"app", &c.app},
                              {"plist", &c.plist},
                              {"label", &c.label}}) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
        // A path or label with an inner NUL would be cut short by the system calls and so
        // name something else; such a file is no valid configuration.
        if (field->find('\0') != std::string::npos) return std::nullopt;
    }
    return c;
}

std::string AudioSweepCore::Config::toJson() const {
    nlohmann::ordered_json doc;
    doc["app"] = app;
    doc["plist"] = plist;
    doc["label"] = label;
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vocrit::agent
