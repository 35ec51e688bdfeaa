/*
 * Makes engine text fit for a JSON line: one helper copies a C string up to a size limit, the
 * other checks the UTF-8 and then escapes it. Bytes from 0x80 up are copied unchanged, which gives
 * valid JSON only because the check runs first.
 */
#include <cstring>
#include <stdexcept>

#include "protocol.h"

namespace vocrit_worker {

namespace {

void validate_utf8(const std::string & s) {
    const auto * p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        uint32_t min_cp;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F, min_cp = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min_cp = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min_cp = 0x10000;
        } else {
            throw std::runtime_error("sdk_invalid_utf8");
        }
        // `i` is below `n` here, so the subtraction cannot wrap, and the continuation bytes read
        // next lie inside the string.
        if (len > n - i) {
            throw std::runtime_error("sdk_invalid_utf8");
        }
        for (size_t k = 1; k < len; ++k) {
            const unsigned char c = p[i + k];
            if (c < 0x80 || c > 0xBF) {
                throw std::runtime_error("sdk_invalid_utf8");
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Byte ranges alone do not prove a valid character: E0 80 80 decodes to 0, below 0x800,
        // and ED A0 80 to the surrogate 0xD800; both are refused.
        if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::runtime_error("sdk_invalid_utf8");
        }
        i += len;
    }
}

}  // namespace

std::string jsonQuoted(const std::string & text) {
    validate_utf8(text);
    static const char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (b < 0x20) {
            out += "\\u00";
            out.push_back(k_hex[b >> 4]);
            out.push_back(k_hex[b & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

std::string boundedString(const char * text) {
    if (text == nullptr) {
        return std::string();
    }
    // Looks one byte past the limit: exactly 1048576 bytes pass, and a longer text is caught
    // without scanning to its end.
    const size_t len = strnlen(text, k_max_engine_text + 1);
    if (len > k_max_engine_text) {
        throw std::runtime_error("sdk_text_too_large");
    }
    return std::string(text, len);
}

}  // namespace vocrit_worker
