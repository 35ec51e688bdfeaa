// Scratch files for tests: a temporary directory removed with its contents, and small
// byte-level helpers for writing deliberately broken files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocrit::testing {

class TempDir {
public:
    TempDir();  // a fresh directory below $TMPDIR (or /tmp)
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir & operator=(const TempDir &) = delete;

    const std::string & path() const { return path_; }
    // The path of a file in the directory (not created).
    std::string file(const std::string & name) const;

private:
    std::string path_;
};

void write_bytes(const std::string & path, const std::vector<unsigned char> & bytes);
void write_bytes(const std::string & path, const std::string & bytes);
std::vector<unsigned char> read_bytes(const std::string & path);
uint64_t file_size(const std::string & path);
// Cuts (or zero-extends) a file to `size` bytes.
void resize_file(const std::string & path, uint64_t size);

}  // namespace vocrit::testing
