// Runs one test case of the running test program in a child process of its own, for
// settings read once per process (environment variables such as VOCRIT_DUMP_DIR).
#pragma once

#include <string>
#include <vector>

namespace vocrit::testing {

// Starts this program with --gtest_filter=`filter` and this environment, minus the variables
// whose names begin with one of `drop_prefixes`, plus `set` (NAME=VALUE entries); waits for it.
// The child's exit code, or -1 when it could not be started or did not exit normally.
int run_child_case(const std::string & filter, const std::vector<std::string> & set,
                   const std::vector<std::string> & drop_prefixes = {});

}  // namespace vocrit::testing
