#include "error.hpp"

#include "type_names.hpp"

#include "ek-sdk/config_tree.h"
#include "ek-sdk/printable_text.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Constant-initialised, so it is in force before any static initialiser of the library runs.
// Atomic because tests and late start-up code may set it while other threads report.
std::atomic<ekConfigErrorLogCallback> errorLogCallback{&ekConfigDefaultErrorLogCallback};

bool onMainThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

} // namespace

void ekConfigDefaultErrorLogCallback(const char *msg, bool fatal) {
    std::cerr << msg << '\n';
    std::cerr.flush();

    if (fatal) {
        if (onMainThread()) {
            std::exit(EXIT_FAILURE);
        }

        // exit() would run static destructors under the feet of the threads still running.
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(EXIT_FAILURE);
    }
}

extern "C" EK_SDK_EXPORT ekConfigErrorLogCallback ekConfigTreeErrorLogCallbackGet(void) {
    return errorLogCallback.load(std::memory_order_acquire);
}

extern "C" EK_SDK_EXPORT void ekConfigTreeErrorLogCallbackSet(ekConfigErrorLogCallback errorLogCallbackNew) {
    errorLogCallback.store((errorLogCallbackNew != nullptr) ? errorLogCallbackNew : &ekConfigDefaultErrorLogCallback,
                           std::memory_order_release);
}

void ekConfigErrorReport(const std::string &message, bool fatal) {
    // The callback takes a C string: a NUL of a path or key a client or a file gave would end the message there, on a
    // path that was never given.
    ekConfigTreeErrorLogCallbackGet()(ek::printable(message).c_str(), fatal);
}

void ekConfigNodeError(std::string_view functionName, std::string_view key, enum ekConfigAttributeType type,
                       std::string_view reason, bool fatal) {
    ekConfigErrorReport(fmt::format("{:s}(): attribute '{:s}' (type '{:s}'): {:s}.", functionName, key,
                                    ekConfigHelperCppTypeToStringConverter(type), reason),
                        fatal);
}

void ekConfigNodeErrorNoAttribute(std::string_view functionName, std::string_view key,
                                  enum ekConfigAttributeType type) {
    ekConfigNodeError(functionName, key, type, "attribute doesn't exist, you must create it first", true);
}

void ekConfigMemoryFailure(std::string_view functionName) {
    ekConfigErrorReport(fmt::format("{:s}(): unable to allocate memory.", functionName), true);
}
