#include "control_main.hpp"

#include <ek-sdk/config_tree.h>

namespace {

// libeksdk's process-wide tree exists before anything of the client runs, as in every program
// that links the library.
[[maybe_unused]] const ekConfigTree globalTree = ekConfigTreeGlobal();

} // namespace

int main(int argc, char *argv[]) {
    return ek::control::controlMain(argc, argv);
}
