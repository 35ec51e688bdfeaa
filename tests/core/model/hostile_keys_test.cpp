// Hostile key values over every architecture's tiny model: each f32 key in turn set to -1, 0,
// NaN and +inf, each u32 key to 0, 1, 2^24 (the largest the key readers take), 2^31-1 and
// 2^32-1. Each file is loaded (and, when the load succeeds, given a session and a run on one
// second of silence, as the worker's warm-up does) in a child process of its own, under a time and an address-space limit. A load must
// answer 0 or 4; nothing may end in a signal, run out of memory (status 7 or a kill) or stall.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/model/loader_kv.h"
#include "gguf.h"
#include "support/arch_fixtures/arch_fixtures.h"
#include "support/files.h"
#include "vocrit.h"

namespace vocrit::testing {
namespace {

// A case that takes this long is a stall: every tiny model answers within a fraction of it.
// A sanitized build runs several times slower (the slowest case, a hop of one sample, takes
// about 30 s there), so it has a longer limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto k_case_limit = std::chrono::seconds(120);
#else
constexpr auto k_case_limit = std::chrono::seconds(30);
#endif
constexpr int k_parallel = 2;

// A scalar key of the file and where its four value bytes sit.
struct ScalarKey {
    std::string name;
    bool is_float;
    size_t offset;
};

// Walks the GGUF header and lists its f32 and u32 keys; any other layout fails the test.
class HeaderWalker {
public:
    explicit HeaderWalker(const std::vector<unsigned char> & bytes) : b_(bytes) {}

    std::vector<ScalarKey> scalar_keys() {
        std::vector<ScalarKey> out;
        at_ = 4 + 4 + 8;  // magic, version, tensor count
        const uint64_t n_kv = u64();
        for (uint64_t i = 0; i < n_kv; ++i) {
            const std::string key = str();
            const uint32_t type = u32();
            if (type == GGUF_TYPE_FLOAT32 || type == GGUF_TYPE_UINT32) {
                out.push_back({key, type == GGUF_TYPE_FLOAT32, at_});
            }
            skip_value(type);
        }
        return out;
    }

private:
    void need(size_t n) const {
        if (at_ + n > b_.size()) throw std::runtime_error("GGUF header runs past the file");
    }
    uint64_t u64() {
        need(8);
        uint64_t v;
        std::memcpy(&v, b_.data() + at_, 8);
        at_ += 8;
        return v;
    }
    uint32_t u32() {
        need(4);
        uint32_t v;
        std::memcpy(&v, b_.data() + at_, 4);
        at_ += 4;
        return v;
    }
    std::string str() {
        const uint64_t n = u64();
        need(n);
        std::string s(reinterpret_cast<const char *>(b_.data() + at_), n);
        at_ += n;
        return s;
    }
    void skip_value(uint32_t type) {
        if (type == GGUF_TYPE_STRING) {
            (void)str();
        } else if (type == GGUF_TYPE_ARRAY) {
            const uint32_t elem = u32();
            const uint64_t n = u64();
            for (uint64_t i = 0; i < n; ++i) skip_value(elem);
        } else {
            size_t size = 0;
            switch (type) {
                case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: size = 1; break;
                case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: size = 2; break;
                case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: size = 4; break;
                case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: size = 8; break;
                default: throw std::runtime_error("unknown GGUF type " + std::to_string(type));
            }
            need(size);
            at_ += size;
        }
    }

    const std::vector<unsigned char> & b_;
    size_t at_ = 0;
};

struct Case {
    std::string key;
    std::string value;  // as written in a failure report
    uint32_t bits;
};

std::vector<Case> cases_of(const std::vector<ScalarKey> & keys, std::vector<size_t> & offsets) {
    const float floats[] = {-1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()};
    const char * float_names[] = {"-1", "0", "NaN", "+inf"};
    const uint32_t ints[] = {0u, 1u, vocrit::k_max_u32_kv, 0x7FFFFFFFu, 0xFFFFFFFFu};
    std::vector<Case> out;
    for (const ScalarKey & k : keys) {
        if (k.is_float) {
            for (int i = 0; i < 4; ++i) {
                uint32_t bits;
                std::memcpy(&bits, &floats[i], 4);
                out.push_back({k.name, std::string("f32 ") + float_names[i], bits});
                offsets.push_back(k.offset);
            }
        } else {
            for (uint32_t v : ints) {
                out.push_back({k.name, "u32 " + std::to_string(v), v});
                offsets.push_back(k.offset);
            }
        }
    }
    return out;
}

// Exit codes of a case's child: the load status, or 100 + the run status after a load of 0.
constexpr int k_run_base = 100;

// In the child: load, and run what the model's roles offer on one second of silence (as the
// worker's warm-up does; on one thread, so that a few thousand cases stay quick on a busy host).
[[noreturn]] void child_case(const std::string & path) {
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * model = nullptr;
    const vocrit_status ls = vocrit_model_load_file(path.c_str(), &lp, &model);
    if (ls != VOCRIT_OK) _exit(static_cast<int>(ls));
    const std::vector<float> silence(16000, 0.0f);
    const uint32_t roles = vocrit_model_roles(model);
    int rs = VOCRIT_OK;
    if ((roles & VOCRIT_ROLE_RECOGNITION) != 0) {
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_threads = 1;
        vocrit_session * s = nullptr;
        rs = vocrit_session_init(model, &sp, &s);
        if (rs == VOCRIT_OK) {
            vocrit_run_params rp;
            vocrit_run_params_init(&rp);
            rs = vocrit_run(s, silence.data(), static_cast<int>(silence.size()), &rp);
            (void)vocrit_full_text(s);
            vocrit_session_free(s);
        }
    } else if ((roles & VOCRIT_ROLE_DIARIZATION) != 0) {
        vocrit_diarize_session_params sp;
        vocrit_diarize_session_params_init(&sp)->n_threads = 1;
        vocrit_diarize_session * s = nullptr;
        rs = vocrit_diarize_session_init(model, &sp, &s);
        if (rs == VOCRIT_OK) {
            rs = vocrit_diarize_run(s, silence.data(), static_cast<int>(silence.size()), nullptr);
            vocrit_diarize_session_free(s);
        }
    } else if ((roles & VOCRIT_ROLE_LANGID) != 0) {
        vocrit_langid_session_params sp;
        vocrit_langid_session_params_init(&sp)->n_threads = 1;
        vocrit_langid_session * s = nullptr;
        rs = vocrit_langid_session_init(model, &sp, &s);
        if (rs == VOCRIT_OK) {
            rs = vocrit_langid_run(s, silence.data(), static_cast<int>(silence.size()), nullptr);
            vocrit_langid_session_free(s);
        }
    }
    vocrit_model_free(model);
    _exit(k_run_base + rs);
}

// The child's address space in bytes (/proc/self/statm's first field, in pages; read with
// plain system calls, as a forked child should).
rlim_t address_space_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int fd = open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return 0;
    char buf[64] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    rlim_t pages = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pages = pages * 10 + rlim_t(buf[i] - '0');
    return pages * rlim_t(sysconf(_SC_PAGESIZE));
#else
    return 0;
#endif
}

struct Running {
    size_t index;
    pid_t pid;
    std::chrono::steady_clock::time_point started;
    bool killed = false;
};

std::string tail_of(const std::string & path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 600 ? "..." + s.substr(s.size() - 600) : s;
}

// Judges one finished child; empty when the outcome is acceptable.
std::string judge(int wait_status, bool killed) {
    if (killed) return "stalled (killed after " + std::to_string(k_case_limit.count()) + " s)";
    if (WIFSIGNALED(wait_status)) return std::string("died by signal ") + strsignal(WTERMSIG(wait_status));
    if (!WIFEXITED(wait_status)) return "did not exit normally";
    const int code = WEXITSTATUS(wait_status);
    if (code < k_run_base) {
        if (code == VOCRIT_OK || code == VOCRIT_ERR_GGUF_LOAD) return {};
        return "load status " + std::to_string(code) + " (" + vocrit_status_string(code) + "), not 0 or 4";
    }
    const int run = code - k_run_base;
    if (run == VOCRIT_ERR_OUT_OF_MEMORY) return "run ran out of memory (status 7)";
    return {};
}

class HostileKeys : public ::testing::TestWithParam<FixtureWriter> {};

TEST_P(HostileKeys, LoadRefusesOrRunEnds) {
    const FixtureWriter & fx = GetParam();
    TempDir dir;
    const std::string base = dir.file("base.gguf");
    fx.write(base);
    const std::vector<unsigned char> bytes = read_bytes(base);
    std::vector<size_t> offsets;
    std::vector<ScalarKey> keys = HeaderWalker(bytes).scalar_keys();
    // VOCRIT_HOSTILE_KEY=<key> replays one key's cases alone, each with its time.
    const char * only = std::getenv("VOCRIT_HOSTILE_KEY");
    if (only != nullptr) {
        std::vector<ScalarKey> kept;
        for (const ScalarKey & k : keys) {
            if (k.name == only) kept.push_back(k);
        }
        keys = kept;
        if (keys.empty()) GTEST_SKIP() << fx.name << " has no key " << only;
    }
    const std::vector<Case> cases = cases_of(keys, offsets);
    ASSERT_FALSE(cases.empty());

    // Every case rewrites its four bytes in a copy of the file; the children only read.
    std::vector<std::string> paths(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<unsigned char> edited = bytes;
        std::memcpy(edited.data() + offsets[i], &cases[i].bits, 4);
        paths[i] = dir.file("case" + std::to_string(i) + ".gguf");
        write_bytes(paths[i], edited);
    }

    // The untouched file loads, so a refusal below is the edited key's doing.
    {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = open("/dev/null", O_WRONLY);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            child_case(base);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) >= k_run_base) << "the untouched " << fx.name
                                                                             << " fixture does not load";
    }

    std::vector<std::string> failures;
    std::vector<Running> running;
    std::string slowest;
    double slowest_seconds = 0.0;
    size_t next = 0;
    const auto log_of = [&](size_t i) { return dir.file("case" + std::to_string(i) + ".log"); };
    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && running.size() < static_cast<size_t>(k_parallel)) {
            const std::string log = log_of(next);
            std::fflush(nullptr);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
                // A model that sizes something from a hostile value meets this bound, not the
                // machine's memory. A sanitizer reserves terabytes of address space for itself
                // at start-up, so the bound is what the child holds already plus 4 GiB.
                const rlim_t limit = address_space_in_use() + (rlim_t(4) << 30);
                const rlimit as{limit, limit};
                setrlimit(RLIMIT_AS, &as);
                child_case(paths[next]);
            }
            running.push_back({next, pid, std::chrono::steady_clock::now()});
            ++next;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (size_t r = 0; r < running.size();) {
            int status = 0;
            const pid_t done = waitpid(running[r].pid, &status, WNOHANG);
            if (done == 0) {
                if (!running[r].killed && std::chrono::steady_clock::now() - running[r].started > k_case_limit) {
                    kill(running[r].pid, SIGKILL);
                    running[r].killed = true;
                }
                ++r;
                continue;
            }
            const size_t i = running[r].index;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - running[r].started).count();
            if (seconds > slowest_seconds) {
                slowest_seconds = seconds;
                slowest = cases[i].key + " = " + cases[i].value;
            }
            if (only != nullptr) {
                std::printf("  %s = %s: %.2f s, exit %d\n", cases[i].key.c_str(), cases[i].value.c_str(), seconds,
                            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            }
            const std::string why = judge(status, running[r].killed);
            if (!why.empty()) {
                failures.push_back(std::string(fx.name) + " " + cases[i].key + " = " + cases[i].value + ": " + why +
                                   "\n    log: " + tail_of(log_of(i)));
            }
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(r));
        }
    }
    std::printf("%s: %zu cases; the slowest, %s, took %.2f s\n", fx.name, cases.size(), slowest.c_str(),
                slowest_seconds);
    std::string report;
    for (const std::string & f : failures) report += f + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size() << " cases failed:\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HostileKeys, ::testing::ValuesIn(arch_fixtures()),
                         [](const ::testing::TestParamInfo<FixtureWriter> & info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vocrit::testing
