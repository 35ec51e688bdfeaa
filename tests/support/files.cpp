/*
 * Wraps the file operations tests need; failures are reported as exceptions, except while a
 * temporary directory is being removed.
 */
#include "support/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vocrit::testing {

TempDir::TempDir() {
    const char * base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one, as it would otherwise put the directory at the
    // root.
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vocrit-test-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer that ends
    // in a null character.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory from " + tmpl);
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error code remove_all reports failures without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string & name) const { return path_ + "/" + name; }

void write_bytes(const std::string & path, const std::vector<unsigned char> & bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers opening and
    // writing.
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

void write_bytes(const std::string & path, const std::string & bytes) {
    write_bytes(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

std::vector<unsigned char> read_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint64_t file_size(const std::string & path) { return std::filesystem::file_size(path); }

void resize_file(const std::string & path, uint64_t size) { std::filesystem::resize_file(path, size); }

}  // namespace vocrit::testing
