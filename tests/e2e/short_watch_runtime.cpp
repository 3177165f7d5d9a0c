// ek-runtime whose shutdown watch gives up after half a second instead of half a minute: the tests that must see the
// watch end a stuck shutdown run it, so that each such run takes seconds.

#include "runtime_main.hpp"

#include <chrono>

int main(int argc, char *argv[]) {
    return ek::runtimeMain(argc, argv, std::chrono::milliseconds(500));
}
