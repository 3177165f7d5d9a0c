#include "runtime_main.hpp"

int main(int argc, char *argv[]) {
    return ek::runtimeMain(argc, argv);
}
