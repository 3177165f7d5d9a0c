#include "runtime_main.hpp"
#include "shutdown_watch.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The runtime loads every module library with its dependencies; once more than about fifteen of them carry
// thread-local storage, LeakSanitizer's bookkeeping of dynamic TLS blocks holds a stale entry and its tracer crashes
// at exit ("Tracer caught signal 11"), failing the leak check of a clean run. Without following __tls_get_addr the
// check still runs, it just does not take dynamic TLS blocks as roots. Options set in ASAN_OPTIONS still apply.
extern "C" const char *__asan_default_options() {
    return "intercept_tls_get_addr=0";
}
#endif

int main(int argc, char *argv[]) {
    return ek::runtimeMain(argc, argv, ek::ShutdownWatch::STALL_LIMIT);
}
