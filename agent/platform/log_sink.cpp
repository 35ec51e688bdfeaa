#include "agent/platform/log_sink.h"

#include <syslog.h>

namespace vocrit::agent::platform {

void system_log(const std::string& subsystem, const std::string& category,
                const std::string& line) {
    // openlog keeps the ident pointer, so the text must live as long as the process.
    static const std::string ident = subsystem + "." + category;
    static const bool opened = [] {
        ::openlog(ident.c_str(), LOG_PID, LOG_USER);
        return true;
    }();
    (void)opened;
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

}  // namespace vocrit::agent::platform
