#pragma once

// ek_tarin inside the real ek-runtime on a simulated USB bus (camera_runtime_fixture.hpp), with a TARIN346 to attach.

#include "camera_runtime_fixture.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace ek::test {

class TarinRuntimeTest : public CameraRuntimeTest {
protected:
    // A TARIN346 at bus 1, address 3, making at most ten frames a second: under the sanitizers each frame costs the
    // module's USB thread much work, and the control requests of a test wait for that thread.
    static constexpr const char *TARIN346 =
        "device cam family=TARIN variant=5 bus=1 address=3 serial=00000042 product=0x841A bcdDevice=0x0006 frames=10";

    // Starts the runtime with the TARIN module `cam` (more modules after it) and waits until it has opened its
    // camera; false (with a failure) otherwise.
    bool startCamera(const std::vector<GraphModule::Attribute> &attributes = {},
                     const std::vector<GraphModule> &more = {}) {
        return CameraRuntimeTest::startCamera("ek_tarin", attributes, more);
    }

    using CameraRuntimeTest::writes;

    // The register writes of the TARIN at 1-3 from request-log line `from` on.
    std::vector<RegisterWrite> writes(const size_t from = 0) const { return writes("1-3", from); }

    std::vector<RegisterWrite> writesOfPut(const std::string &below, const std::string &key, ConfigType type,
                                           const std::string &value) {
        return CameraRuntimeTest::writesOfPut(below, key, type, value, "1-3");
    }
};

} // namespace ek::test
