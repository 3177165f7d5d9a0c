// AEDAT 2 and AEDAT 3 (3.0 and 3.1) recordings, as the converter module reads them: its start reads the version
// line and the header, every cycle then converts a batch of records or one packet into events, frames, IMU samples
// and triggers, until the file ends or a packet it cannot trust ends the conversion. The input is the whole file.

#include "module_fuzz.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Cycles a file may take: one per packet or batch of records.
constexpr int MAX_CYCLES = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::test::ModuleHarness &converter =
        ek::fuzz::moduleHarness("converter", EK_FUZZ_MODULE, [](const ek::Config::Node node) {
            node.put<ek::Config::STRING>("file", (ek::fuzz::scratchDirectory() / "recording.aedat").string());
        });
    ek::fuzz::scratchFile("recording.aedat", {data, size});
    ek::fuzz::runModule(converter, MAX_CYCLES);
    return 0;
}
