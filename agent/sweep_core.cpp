#include "agent/sweep_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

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

void log_line(const SweepEnv& env, const char* fmt, int64_t a, int64_t b) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    if (env.log) env.log(buf);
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
            if (env.unlinkEntry && env.unlinkEntry(e.dir_fd, e.name)) ++result.deleted;
        } else if (ext != "tmp") {
            ++result.left;
        }
    });

    auto finish = [&]() {
        if (launchctl) {
            log_line(env, "audio clean-up: %" PRId64 " files deleted, %" PRId64 " left",
                     result.deleted, result.left);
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
        log_line(env,
                 "audio clean-up: %" PRId64
                 " files deleted; the app is gone and nothing is left: the store and this "
                 "helper go",
                 result.deleted, 0);
    }

    const std::string own_path = platform::join(root, helperName);
    const std::string plist = platform::standardize(config->plist);
    bool consider = !plist.empty();
    if (consider && launchctl) {
        const std::string agents = env.agentsFolder ? env.agentsFolder() : std::string();
        consider = !agents.empty() && platform::dir_name(plist) == platform::standardize(agents);
    }
    if (consider) remove_own_plist(plist, own_path);

    platform::remove_tree(root);

    if (launchctl && starts_with(config->label, labelPrefix())) {
        platform::run_tool(env.launchctlTool,
                           {"bootout", "gui/" + std::to_string(env.uid) + "/" + config->label});
    }
    return Result{result.deleted, 0, true};
}

}  // namespace vocrit::agent
