/*
 * Starts the running program again with a rebuilt environment, waits for it and returns its exit
 * code.
 */
#include "support/child_case.h"

#include <spawn.h>
#include <sys/wait.h>

extern char ** environ;

namespace vocrit::testing {

int run_child_case(const std::string & filter, const std::vector<std::string> & set,
                   const std::vector<std::string> & drop_prefixes) {
    std::vector<std::string> env;
    for (char ** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        bool drop = false;
        for (const std::string & p : drop_prefixes) drop = drop || kv.rfind(p, 0) == 0;
        if (!drop) env.push_back(kv);
    }
    // An inherited variable of the same name stays in the list too, unless a prefix dropped it
    // above.
    env.insert(env.end(), set.begin(), set.end());
    // These pointers borrow the strings in env, so env must not change from here until the spawn.
    std::vector<char *> envp;
    for (auto & kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string arg = "--gtest_filter=" + filter;
    char * argv[] = {exe.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace vocrit::testing
