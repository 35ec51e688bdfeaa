#include "agent/sweep_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/platform/file_lookup.h"
#include "agent/platform/file_read.h"
#include "agent/platform/paths.h"
#include "agent/platform/plist_read.h"
#include "agent/platform/tool_launch.h"
#include "agent/platform/tree_remove.h"
#include "agent/platform/tree_walk.h"
#include "agent/platform/unique_fd.h"
#include "agent/platform/user_home.h"

#ifndef ZINDLE_BUNDLE_ID
#error "ZINDLE_BUNDLE_ID (the host application's bundle identifier) must be set by the build"
#endif

namespace vocrit::agent {

const char* const AudioSweepCore::bundleIdentifier = ZINDLE_BUNDLE_ID;

namespace {

// The configuration and the property list are a few hundred bytes; anything far larger is
// not ours to parse.
constexpr size_t kMaxSmallFile = 1u << 20;

std::string extension_of(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

double modification_time(const struct stat& st) {
#if defined(__APPLE__)
    return static_cast<double>(st.st_mtimespec.tv_sec) +
           static_cast<double>(st.st_mtimespec.tv_nsec) * 1e-9;
#else
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
#endif
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Deletes the property list at plist when it starts the agent at own_path. The list is read
// and removed through one handle on its folder, so both steps see the same entry.
void remove_own_plist(const std::string& plist, const std::string& own_path) {
    const std::string name = platform::base_name(plist);
    if (name.empty() || name == "." || name == "..") return;
    platform::UniqueFd dir(::open(platform::dir_name(plist).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return;
    std::string data;
    if (!platform::read_regular_file_at(dir.get(), name, data, kMaxSmallFile)) return;
    std::optional<std::string> program = platform::plist_dict_string(data, "Program");
    if (!program || *program != own_path) return;
    ::unlinkat(dir.get(), name.c_str(), 0);
}

void log_line(const SweepEnv& env, const std::string& line) {
    if (env.log) env.log("audio clean-up: " + line);
}

}  // namespace

std::string AudioSweepCore::labelPrefix() {
    return std::string(bundleIdentifier) + ".audio-sweep";
}

std::string AudioSweepCore::agentsFolder() {
    return platform::join(platform::user_home(), "Library/LaunchAgents");
}

AudioSweepCore::Result AudioSweepCore::run(const std::string& folder, double now, bool launchctl) {
    return run(folder, now, launchctl, SweepEnv::system());
}

AudioSweepCore::Result AudioSweepCore::run(const std::string& folder, double now, bool launchctl,
                                           const SweepEnv& env) {
    const std::string root = platform::real_path(folder).value_or(platform::standardize(folder));
    const std::string prefix = (!root.empty() && root.back() == '/') ? root : root + "/";

    Result result;
    int64_t undeletable = 0;  // stale files that stay: counted as left too
    int undeletable_error = 0;
    // Deletions go through the descriptor of the folder being walked, so a parent folder
    // swapped for a link after the walk looked at it cannot steer a deletion elsewhere.
    platform::walk_tree(root, [&](const platform::WalkEntry& e) {
        if (!e.has_attrs) return;
        if (S_ISLNK(e.attrs.st_mode) || !S_ISREG(e.attrs.st_mode)) return;
        const std::string ext = extension_of(e.name);
        if (audioExts.count(ext) == 0) return;
        if (!starts_with(platform::standardize(e.path), prefix)) return;
        const double t = modification_time(e.attrs);
        const bool stale = t < now - keep || t > now + futureSlack;
        if (stale) {
            const int error = env.unlinkEntry ? env.unlinkEntry(e.dir_fd, e.name) : ENOSYS;
            if (error == 0) {
                ++result.deleted;
            } else if (error != ENOENT) {  // gone by other hands: neither ours nor left
                // Whatever its extension, a stale file that stays keeps the store (and this
                // agent with it) for the next run to try again.
                ++result.left;
                if (undeletable++ == 0) undeletable_error = error;
            }
        } else if (ext != "tmp") {
            ++result.left;
        }
    });

    auto finish = [&]() {
        if (launchctl) {
            std::string line = std::to_string(result.deleted) + " files deleted, " +
                               std::to_string(result.left) + " left";
            if (undeletable > 0) {
                line += "; " + std::to_string(undeletable) + " files could not be deleted (" +
                        std::strerror(undeletable_error) + ")";
            }
            log_line(env, line);
        }
        return result;
    };

    if (result.left > 0) return finish();

    std::string text;
    if (!platform::read_regular_file_at(AT_FDCWD, platform::join(root, configName), text,
                                        kMaxSmallFile)) {
        return finish();
    }
    const std::optional<Config> config = Config::fromJson(text);
    if (!config || config->app.empty()) return finish();
    // A relative path would be looked up from whatever folder launchd started the agent in,
    // which says nothing about the application: like an empty one, it never removes the store.
    if (config->app.front() != '/') return finish();
    // Only a plain "not there" means the application is gone: a permission error, a loop or
    // an I/O error says nothing about it, and reading it as gone would delete the store.
    if (platform::look_up(config->app) != platform::Presence::absent) return finish();

    if (launchctl) {
        log_line(env, std::to_string(result.deleted) +
                          " files deleted; the app is gone and nothing is left: the store and "
                          "this helper go");
    }

    // The store goes first, this agent and its configuration last of all: when anything in
    // it cannot be removed, the agent, its property list and its job stay, and the next run
    // tries again, instead of leaving behind a store that nothing will look at.
    const std::string own_path = platform::join(root, helperName);
    const int removal_error = platform::remove_tree(root, {helperName, configName});
    if (removal_error != 0) {
        struct stat st {};
        const bool agent_stays = ::lstat(own_path.c_str(), &st) == 0;
        if (launchctl) {
            log_line(env, std::string("the store could not be removed (") +
                              std::strerror(removal_error) + ")" +
                              (agent_stays ? "; this helper stays and tries again" : ""));
        }
        if (agent_stays) return Result{result.deleted, 0, false};
        // The program is gone: a job left behind would only point at nothing.
    }

    const std::string plist = platform::standardize(config->plist);
    bool consider = !plist.empty();
    if (consider && launchctl) {
        const std::string agents = env.agentsFolder ? env.agentsFolder() : std::string();
        consider = !agents.empty() && platform::dir_name(plist) == platform::standardize(agents);
    }
    if (consider) remove_own_plist(plist, own_path);

    if (launchctl && starts_with(config->label, labelPrefix())) {
        platform::run_tool(env.launchctlTool,
                           {"bootout", "gui/" + std::to_string(env.uid) + "/" + config->label});
    }
    return Result{result.deleted, 0, removal_error == 0};
}

}  // namespace vocrit::agent
