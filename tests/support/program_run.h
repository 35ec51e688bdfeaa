// Runs a program to its end as a child process, with its standard output and standard
// error kept apart, for tests of the command-line tools.
#pragma once

#include <string>
#include <vector>

namespace vocrit::testing {

struct ProgramOutcome {
    std::string out;  // standard output
    std::string err;  // standard error
    int exit_code = -1;  // the exit code, 128 + signal, or -1 when it could not start
};

// Runs `binary` with `args` in the directory `cwd` (the current one when empty), with
// standard input empty, and waits for it; killed after `timeout_ms`. The standard
// descriptors listed in `closed` (0, 1, 2) are closed when it starts.
ProgramOutcome run_program(const std::string & binary, const std::vector<std::string> & args,
                           const std::string & cwd = "", int timeout_ms = 60000,
                           const std::vector<int> & closed = {});

}  // namespace vocrit::testing
