// AEDAT 4 recordings, as the file input module reads and plays them: the file named in its `file` option is opened
// and its header read when the option changes (the listener), then again when the module starts, which also reads or
// rebuilds its data table; every window of playback then gathers the packets of its time from the file. The input is
// the whole file.

#include "module_fuzz.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Windows a file may take; a file whose timestamps lie far apart would otherwise be played for ever.
constexpr int MAX_WINDOWS = 256;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::test::ModuleHarness &player = ek::fuzz::moduleHarness(
        "player", EK_FUZZ_MODULE, [](const ek::Config::Node node) { node.put<ek::Config::LONG>("timeDelay", 0); });
    // Each input under the other of two names, so that the option changes and its listener reads the file.
    static bool second = false;
    second = !second;
    const std::string path = ek::fuzz::scratchFile(second ? "b.aedat4" : "a.aedat4", {data, size}).string();
    player.node().put<ek::Config::STRING>("file", path);
    ek::fuzz::runModule(player, MAX_WINDOWS);
    return 0;
}
