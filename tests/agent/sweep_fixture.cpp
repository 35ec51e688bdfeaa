/*
 * Builds a throwaway directory tree for each test, hands out a SweepEnv wired to it and removes
 * the tree afterwards. SetUp fills in the path members, and env, write_config and tool_calls
 * derive their locations from them, so they make sense once it has run. The fake tool is a shell
 * script that appends to a record file, which tool_calls later parses back into one string per
 * run. Paths marked immutable are kept in a list, and TearDown clears those marks first because
 * the removal would otherwise fail on them.
 */
#include "sweep_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/sweep_core.h"

namespace vocrit::agent::testing {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << path;
    out << text;
}

// Splits the time with floor so that the nanosecond field stays non-negative even before 1970:
// -0.25 becomes -1 s plus 750000000 ns.
void set_mtime(const std::string& path, double mtime) {
    struct timespec times[2];
    const double whole = std::floor(mtime);
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(whole);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((mtime - whole) * 1e9);
    // Access and modification time get the same value. AT_SYMLINK_NOFOLLOW stamps a symbolic link
    // itself and leaves its target alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_file(const std::string& path, const std::string& text, double mtime) {
    // The inner call closes its stream on return, so the text is flushed before the time is set;
    // the other order would leave the time of writing on the file.
    write_file(path, text);
    set_mtime(path, mtime);
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// lstat looks at the entry itself, so a dangling symbolic link counts as existing.
bool exists_nofollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A missing file gives no lines, which lets tool_calls report no runs before the tool has been
// started.
std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string plist_with_program(const std::string& program, bool binary) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Label", plist_new_string("com.zindle.app.audio-sweep"));
    plist_dict_set_item(dict, "Program", plist_new_string(program.c_str()));
    char* data = nullptr;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(dict, &data, &length);
    } else {
        plist_to_xml(dict, &data, &length);
    }
    // The length is passed explicitly because the binary form can contain zero bytes.
    std::string out(data, length);
    std::free(data);
    // The dictionary took ownership of the two string nodes, so this releases them as well.
    plist_free(dict);
    return out;
}

void SweepFixture::SetUp() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the template has to be a mutable string.
    // An unset or empty TMPDIR falls back to /tmp.
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/zindle-sweep-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // Links in the temporary path are resolved (on macOS /tmp is itself one), so every path built
    // from base is free of them up to that point.
    char* resolved = ::realpath(templ.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    base = resolved;
    std::free(resolved);

    store = base + "/store";
    home = base + "/home";
    agents = home + "/Library/LaunchAgents";
    apps = base + "/Applications";
    outside = base + "/outside";
    tool = base + "/launchctl";
    tool_record = base + "/launchctl.record";
    // home is not listed because it comes into being as a parent of agents.
    for (const std::string& d : {store, agents, apps, outside}) make_dirs(d);

    // Each run appends its arguments, one per line, then a separator line.
    write_file(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                         tool_record + "'\necho --- >> '" + tool_record + "'\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
}

void SweepFixture::TearDown() {
    unlock_all();
    // The error-code overload keeps a failed removal from throwing. An empty base means SetUp
    // stopped before it had a directory to record.
    std::error_code ec;
    if (!base.empty()) std::filesystem::remove_all(base, ec);
}

// The log callback holds this fixture's address, so the environment must not outlive the fixture.
// The agents folder is copied into its callback, so a later change to the member does not reach an
// environment already handed out.
SweepEnv SweepFixture::env() {
    SweepEnv e;
    e.launchctlTool = tool;
    const std::string folder = agents;
    e.agentsFolder = [folder] { return folder; };
    e.uid = 501;
    e.log = [this](const std::string& line) { log_lines.push_back(line); };
    e.unlinkEntry = [](int dir_fd, const std::string& name) {
        // With flags 0, unlinkat refuses directories; the caller gets 0 or the errno value.
        return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
    };
    return e;
}

std::string SweepFixture::own_path() const {
    return store + "/" + AudioSweepCore::helperName;
}

std::string SweepFixture::good_label() const { return AudioSweepCore::labelPrefix(); }

void SweepFixture::write_config(const std::string& app, const std::string& plist,
                                const std::string& label) {
    write_config_text(AudioSweepCore::Config{app, plist, label}.toJson());
}

void SweepFixture::write_config_text(const std::string& text) {
    write_file(store + "/" + AudioSweepCore::configName, text);
}

// Joins the arguments of a run with spaces until the separator line: the lines a, b, --- become "a
// b". A run without arguments gives an empty string, and lines after the last separator are
// dropped.
std::vector<std::string> SweepFixture::tool_calls() const {
    std::vector<std::string> calls;
    std::string current;
    for (const std::string& line : read_lines(tool_record)) {
        if (line == "---") {
            calls.push_back(current);
            current.clear();
        } else {
            current += (current.empty() ? "" : " ") + line;
        }
    }
    return calls;
}

namespace {

// Sets or clears the immutable flag; "" when done, otherwise the reason.
std::string set_immutable(const std::string& path, bool on) {
#if defined(__linux__)
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO, and O_NOFOLLOW makes it fail
    // on a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    int flags = 0;  // the kernel reads and writes an int, whatever the ioctl's type says
    std::string why;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        why = std::string("no file flags here (") + std::strerror(errno) + ")";
    } else {
        // The flags were read first so that the others on the file survive the write.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            why = std::string("the immutable flag cannot be set here (") + std::strerror(errno) +
                  ")";
        }
    }
    ::close(fd);
    return why;
#elif defined(__APPLE__)
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "cannot stat " + path + ": " + std::strerror(errno);
    // lstat and lchflags both act on a link itself, and the flags other than the immutable one are
    // carried over.
    const unsigned flags = on ? (st.st_flags | UF_IMMUTABLE) : (st.st_flags & ~UF_IMMUTABLE);
    if (::lchflags(path.c_str(), flags) != 0) {
        return std::string("the immutable flag cannot be set here (") + std::strerror(errno) + ")";
    }
    return "";
#else
    (void)path;
    (void)on;
    return "no immutable flag on this system";
#endif
}

}  // namespace

// A path enters the list only after its mark was set, so unlock_all does not try to clear one that
// failed.
std::string SweepFixture::make_immutable(const std::string& path) {
    std::string why = set_immutable(path, true);
    if (!why.empty()) {
        return why + ", so nothing here can stand for a file the agent may not remove";
    }
    immutable_.push_back(path);
    return "";
}

void SweepFixture::unlock_all() {
    // Marks come off in the reverse of the order they were set. The list is emptied afterwards, so
    // the call in TearDown does nothing after a test has unlocked by itself.
    for (auto it = immutable_.rbegin(); it != immutable_.rend(); ++it) {
        const std::string why = set_immutable(*it, false);
        EXPECT_EQ(why, "") << *it;
    }
    immutable_.clear();
}

}  // namespace vocrit::agent::testing
