#pragma once

// Whether the process's shutdown has begun (ek-sdk/shutdown_notice.h), asked without waiting: module code that has
// something to say before the process may be ended says it once this is true.

#include "ek-sdk/shutdown_notice.h"

#include <poll.h>

namespace ek {

inline bool shutdownBegun() noexcept {
    pollfd notice{ekShutdownNoticeDescriptor(), POLLIN, 0};
    return notice.fd >= 0 && ::poll(&notice, 1, 0) > 0 && (notice.revents & POLLIN) != 0;
}

} // namespace ek
