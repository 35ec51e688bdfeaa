/*
 * Keeps a process-wide list of borrowed architecture pointers behind one mutex, searched newest
 * first so that a later registration shadows an earlier one of the same name.
 */
#include "support/test_registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace vocrit::testing {
namespace {

std::mutex g_mutex;
std::vector<const Arch *> & records() {
    static std::vector<const Arch *> r;
    return r;
}

}  // namespace

void register_arch(const Arch * record) {
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    records().push_back(record);
}

void unregister_arch(const Arch * record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto & r = records();
    // Searching from the back means that, of a record registered twice, the newest entry goes.
    const auto it = std::find(r.rbegin(), r.rend(), record);
    if (it != r.rend()) {
        // A reverse iterator's base() is one past its element, so the next iterator's base() is
        // the element itself.
        r.erase(std::next(it).base());
    }
}

const Arch * find_registered_arch(const char * name) {
    if (name == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto & r = records();
    for (auto it = r.rbegin(); it != r.rend(); ++it) {
        if ((*it)->name != nullptr && std::strcmp((*it)->name, name) == 0) {
            return *it;
        }
    }
    return nullptr;
}

}  // namespace vocrit::testing
