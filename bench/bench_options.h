// The command line every bench takes: `--name value` pairs, each value checked before anything
// is timed or written, and the exit statuses every bench gives.
//
//   bench_host::Options opt(argc, argv, "bench_x [--threads 1,8] [--reps 3] [--dir DIR]");
//   while (opt.next()) {
//       if (opt.is("--threads")) opt.counts(threads, 1, bench_host::k_max_threads);
//       else if (opt.is("--reps")) opt.count(reps);
//       else if (opt.is("--dir")) opt.text(dir);
//       else opt.unknown();
//   }
//   if (opt.stop()) return opt.status();
//
// `--help` anywhere prints the usage on standard output and the bench exits 0. An unknown option,
// an option without its value, a value that is not of the option's kind (a number that is not
// one, out of its range, a name not in its list) or a stray argument prints what is wrong and
// the usage on standard error, and the bench exits 64. A bench may name options that take no
// value (`switches`, such as "--quick"): those stand alone, and value() is empty for them.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bench_host {

// Exit statuses of every bench.
constexpr int k_exit_ok = 0;      // every case ran (or --help)
constexpr int k_exit_failed = 1;  // a case or the set-up failed; the figures printed still stand
constexpr int k_exit_usage = 64;  // a command line the bench does not take

// The ranges the benches share: engine threads a case may ask for, cores held by spinning
// processes.
constexpr int k_max_threads = 512;
constexpr int k_max_busy = 64;

// The program's name for messages ("bench": until an Options has read argv[0]).
inline char g_program[64] = "bench";

inline const char * program_name() { return g_program; }

// "a,b,c" as its items ("" as one empty item).
inline std::vector<std::string> split(const std::string & s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = s.find(',', start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// A whole number written in decimal (an optional minus sign, then digits only) and within
// [lo, hi].
inline bool parse_int(const std::string & s, int lo, int hi, int & out) {
    const size_t digits = !s.empty() && s[0] == '-' ? 1 : 0;
    if (s.size() == digits || s.size() > digits + 10) return false;
    for (size_t i = digits; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    errno = 0;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno != 0 || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// Reads a bench's command line one option at a time (the example at the head of this file).
class Options {
public:
    Options(int argc, char ** argv, const char * usage, std::vector<std::string> switches = {})
        : argc_(argc), argv_(argv), usage_(usage), switches_(std::move(switches)) {
        if (argc > 0 && argv[0] != nullptr) {
            const char * slash = std::strrchr(argv[0], '/');
            std::snprintf(g_program, sizeof g_program, "%s", slash != nullptr ? slash + 1 : argv[0]);
        }
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                std::printf("usage: %s\n", usage_);
                std::fflush(stdout);
                state_ = State::help;
            }
        }
    }

    // Steps to the next option; false at the end of the command line, at --help and once
    // something is wrong.
    bool next() {
        if (state_ != State::reading) return false;
        at_ += step_;
        if (at_ >= argc_) {
            state_ = State::done;
            return false;
        }
        name_ = argv_[at_];
        if (name_.size() < 3 || name_.compare(0, 2, "--") != 0) {
            fail("unexpected argument \"" + name_ + "\"");
            return false;
        }
        for (const std::string & s : switches_) {
            if (s != name_) continue;
            value_.clear();
            step_ = 1;
            return true;
        }
        step_ = 2;
        if (at_ + 1 >= argc_ || std::strncmp(argv_[at_ + 1], "--", 2) == 0) {
            fail(name_ + " needs a value");
            return false;
        }
        value_ = argv_[at_ + 1];
        return true;
    }

    // Whether the option at hand is `name`.
    bool is(const char * name) const { return name_ == name; }

    // The option at hand and its value as written.
    const std::string & name() const { return name_; }
    const std::string & value() const { return value_; }

    // The value readers: each takes the value of the option at hand into `out`, or says what is
    // wrong with it and leaves `out` alone (next() is false from then on).

    // One whole number in [lo, hi] (by default a positive count).
    void count(int & out, int lo = 1, int hi = INT_MAX) {
        int v = 0;
        if (parse_int(value_, lo, hi, v)) out = v;
        else fail(name_ + " takes " + range_text(lo, hi, false) + ", not \"" + value_ + "\"");
    }

    // A comma-separated list of whole numbers, each in [lo, hi].
    void counts(std::vector<int> & out, int lo = 1, int hi = INT_MAX) {
        std::vector<int> v;
        for (const std::string & item : split(value_)) {
            int x = 0;
            if (!parse_int(item, lo, hi, x)) {
                fail(name_ + " takes " + range_text(lo, hi, true) + " (comma-separated), not \"" + value_ + "\"");
                return;
            }
            v.push_back(x);
        }
        out = v;
    }

    // A comma-separated list of names, each one of `allowed`.
    void names(std::vector<std::string> & out, const std::vector<std::string> & allowed) {
        std::vector<std::string> v = split(value_);
        for (const std::string & item : v) {
            bool known = false;
            for (const std::string & a : allowed) known = known || a == item;
            if (!known) {
                fail(name_ + " takes " + one_of(allowed) + " (comma-separated), not \"" + item + "\"");
                return;
            }
        }
        out = v;
    }

    // Any value (a folder, a pattern the bench checks itself).
    void text(std::string & out) { out = value_; }

    // 0 or 1.
    void flag(bool & out) {
        if (value_ == "0" || value_ == "1") out = value_ == "1";
        else fail(name_ + " takes 0 or 1, not \"" + value_ + "\"");
    }

    // The option at hand is none of the bench's.
    void unknown() { fail("unknown option " + name_); }

    // Refuses the command line for a reason the bench's own checks found (a value the readers
    // cannot judge, or two values that do not go together); callable after the loop too.
    void reject(const std::string & why) { fail(why); }

    // Whether the bench stops here (after --help or a bad command line), and its exit status.
    bool stop() const { return state_ == State::help || state_ == State::bad; }
    int status() const { return state_ == State::bad ? k_exit_usage : k_exit_ok; }

private:
    enum class State { reading, done, help, bad };

    void fail(const std::string & why) {
        if (state_ == State::help || state_ == State::bad) return;
        std::fprintf(stderr, "%s: %s\nusage: %s\n", g_program, why.c_str(), usage_);
        state_ = State::bad;
    }

    static std::string range_text(int lo, int hi, bool many) {
        const std::string what = many ? "whole numbers" : "a whole number";
        if (hi == INT_MAX) return lo == 1 ? (many ? "positive " : "a positive ") + what.substr(many ? 0 : 2)
                                          : what + " from " + std::to_string(lo);
        return what + " from " + std::to_string(lo) + " to " + std::to_string(hi);
    }

    static std::string one_of(const std::vector<std::string> & allowed) {
        std::string s;
        for (size_t i = 0; i < allowed.size(); ++i) {
            if (i > 0) s += i + 1 == allowed.size() ? " or " : ", ";
            s += allowed[i];
        }
        return s;
    }

    int argc_;
    char ** argv_;
    const char * usage_;
    std::vector<std::string> switches_;
    int at_ = 0;
    int step_ = 1;  // from the option at hand to the next: 1 past a switch, 2 past a value
    std::string name_, value_;
    State state_ = State::reading;
};

// The exit status of a bench whose cases have run: 1 when `failed` cases failed (said on
// standard error), otherwise 0.
inline int exit_status(int failed) {
    if (failed == 0) return k_exit_ok;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %d case%s failed\n", g_program, failed, failed == 1 ? "" : "s");
    return k_exit_failed;
}

}  // namespace bench_host
