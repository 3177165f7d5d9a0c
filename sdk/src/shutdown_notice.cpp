#include "ek-sdk/shutdown_notice.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

std::atomic<bool> glGiven{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Made when the library is loaded, before any thread or signal handler can give or watch the notice; never closed,
// since a handler may write to it until the process ends.
const int glDescriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

} // namespace

void ekShutdownNoticeGive(void) {
    if (glGiven.exchange(true) || glDescriptor < 0) {
        return;
    }
    const uint64_t one = 1;
    const int savedErrno = errno;
    (void)!::write(glDescriptor, &one, sizeof(one));
    errno = savedErrno;
}

int ekShutdownNoticeDescriptor(void) {
    return glDescriptor;
}
