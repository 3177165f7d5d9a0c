// Built into every test program.

#if defined(__SANITIZE_ADDRESS__)
// Test programs load module libraries with their dependencies (directly or through the engine); as in ek-runtime,
// once enough of them carry thread-local storage, LeakSanitizer's bookkeeping of dynamic TLS blocks can hold a stale
// entry and its tracer crashes at exit ("Tracer caught signal 11"), failing a clean run at random. The leak check
// still runs without following __tls_get_addr. Options set in ASAN_OPTIONS still apply.
extern "C" const char *__asan_default_options() {
    return "intercept_tls_get_addr=0";
}

// libx264 and libx265 keep a few hundred bytes of their own when they refuse to open (a picture size they cannot
// take), which the video tests provoke on purpose; FFmpeg frees all it holds. Only stacks inside those libraries
// are passed over.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libx264.so\nleak:libx265.so\n";
}
#endif
