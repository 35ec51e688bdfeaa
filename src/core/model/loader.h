// The open GGUF model file handed to an architecture's load hook.
#pragma once

#include <map>
#include <string>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit {

struct Loader {
    Loader() = default;
    ~Loader();
    Loader(const Loader &) = delete;
    Loader & operator=(const Loader &) = delete;

    // Opens the file's metadata (no tensor data): 1 null path, 3 missing file, 4 unreadable
    // GGUF or a missing / mistyped "general.architecture" or mistyped "stt.variant".
    vocrit_status open(const char * path);
    // Hands the GGUF context over to the caller, who then frees it.
    gguf_context * release_gguf();

    std::string path;
    std::string arch;     // "general.architecture"
    std::string variant;  // "stt.variant", or empty
    std::map<std::string, std::string> strings;  // every string-typed key
    gguf_context * gguf = nullptr;
};

}  // namespace vocrit
