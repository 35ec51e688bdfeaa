// vocrit-parakeet-fixture's command line: options are never taken for the output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/program_run.h"

using vocrit::testing::run_program;
using vocrit::testing::TempDir;

namespace {

// Runs the fixture writer as a separate process, with a fresh temporary directory per run, and
// checks its exit code, the stream that carries the usage text or the error, and the files it left
// behind. files_in lists bare file names, so an option mistaken for an output name shows up as a
// stray file. A refused head must leave the directory empty as well.
std::vector<std::string> files_in(const std::string & dir) {
    std::vector<std::string> names;
    for (const auto & e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

TEST(ParakeetFixtureCli, OptionsAreNotFileNames) {
    const struct {
        std::vector<std::string> args;
        int code;
        bool usage_on_stdout;
    } cases[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"out.gguf", "--help"}, 0, true},
        {{"--verbose"}, 64, false},
        {{"-o", "ctc"}, 64, false},
        {{}, 64, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        TempDir dir;
        const auto r = run_program(VOCRIT_PARAKEET_FIXTURE_BIN, c.args, dir.path());
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        const std::string & usage = c.usage_on_stdout ? r.out : r.err;
        EXPECT_NE(usage.find("usage: "), std::string::npos) << usage;
        // The message, and with it the index, is evaluated only when the expectation fails, so the
        // list then holds at least one name.
        EXPECT_TRUE(files_in(dir.path()).empty()) << files_in(dir.path())[0];
    }
}

TEST(ParakeetFixtureCli, WritesTheNamedFileWithEachHead) {
    for (const char * head : {"tdt", "rnnt", "ctc", "rnnt-streaming"}) {
        SCOPED_TRACE(head);
        TempDir dir;
        // The leading ./ keeps the first character from being '-', yet the file is still named
        // -tiny.gguf.
        const auto r = run_program(VOCRIT_PARAKEET_FIXTURE_BIN, {"./-tiny.gguf", head}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_GT(vocrit::testing::file_size(dir.file("-tiny.gguf")), 0u);
    }
    TempDir dir;
    const auto r = run_program(VOCRIT_PARAKEET_FIXTURE_BIN, {"tiny.gguf", "lstm"}, dir.path());
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_NE(r.err.find("unknown head \"lstm\""), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(dir.path()).empty());
}
