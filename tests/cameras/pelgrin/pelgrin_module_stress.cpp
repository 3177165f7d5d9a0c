// ek_pelgrin on the real module engine, in-process, on a simulated Pelgrin camera: while the module starts, streams
// and stops, one thread keeps changing its event, IMU, trigger and system groups, so group listeners on that thread and
// the module's own start-up applies meet. Nothing may deadlock or race, and the last value of every watched option
// reaches the camera, as the bus's request log shows. Also built with ThreadSanitizer.

#include "camera_stress_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelgrin_module_stress {

using PelgrinStressTest = ek::test::CameraStressTest;

TEST_F(PelgrinStressTest, GroupChangesWhileTheModuleStartsAndStreamsAllReachTheCamera) {
    ASSERT_NE(bus({"device a family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=4 serial=00000042 "
                   "variant=20"}),
              nullptr);
    const Camera camera{
        "pelgrin",
        "ek_pelgrin",
        "00000042",
        "1-4",
        {
            // The 640-wide sensor writes thresholds up to 8 as they are, to its register 0x1C.
            {"events/", "contrastThresholdOn", ek::Config::INT, numbers(9), 5, 0x1C, identity(9)},
            {"imu/",
             "accelDataRate",
             ek::Config::STRING,
             {"12.5 Hz", "25 Hz", "50 Hz", "100 Hz", "200 Hz", "400 Hz", "800 Hz", "1600 Hz"},
             3,
             5,
             identity(8)},
            {"triggers/", "detectorRisingEdges", ek::Config::BOOL, {"false", "true"}, 4, 1, identity(2)},
        }};
    addCamera(camera);
    ek::test::engine::Probe &sink = add("sink", "engine_sink", "pelgrin[events]");
    setRunning("sink", true);
    groupChangeRounds({camera}, sink, 2);
}

} // namespace pelgrin_module_stress
