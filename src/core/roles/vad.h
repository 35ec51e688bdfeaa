// Voice activity: the session base of voice-activity architectures. No exported function
// drives it; the architectures keep their recurrent state in their own derived class.
#pragma once

#include "core/session/session.h"

struct vocrit_vad_session : vocrit::SessionCore {
    ~vocrit_vad_session() override = default;
};
