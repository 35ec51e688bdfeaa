// Every architecture's tiny model file, by name: the seeds of the tests that walk all of
// them (hostile key values, mutated files).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vocrit::testing {

struct FixtureWriter {
    const char * name;
    std::function<void(const std::string &)> write;
};

// One writer per architecture (the encoder-decoder and granite families per member).
const std::vector<FixtureWriter> & arch_fixtures();

}  // namespace vocrit::testing
