// ek_pelgrin_m on the real module engine, in-process, on a simulated Pelgrin M camera: while the module starts, streams
// and stops, one thread keeps changing its event, IMU and system groups, so group listeners on that thread and the
// module's own start-up applies meet. Nothing may deadlock or race, and the last value of every watched option reaches
// the camera, as the bus's request log shows. Also built with ThreadSanitizer.

#include "camera_stress_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelgrin_m_module_stress {

using PelgrinMStressTest = ek::test::CameraStressTest;

TEST_F(PelgrinMStressTest, GroupChangesWhileTheModuleStartsAndStreamsAllReachTheCamera) {
    ASSERT_NE(bus({"device b family=PelgrinM product=0x8419 bcdDevice=0x040A bus=1 address=6 serial=00000077 "
                   "variant=0"}),
              nullptr);
    const Camera camera{
        "pelgrinm",
        "ek_pelgrin_m",
        "00000077",
        "1-6",
        {
            {"events/", "globalReset", ek::Config::BOOL, {"false", "true"}, 1, 9, identity(2)},
            {"events/", "flatten", ek::Config::STRING, {"none", "all ON", "ON only", "OFF only"}, 1, 4, identity(4)},
            {"imu/",
             "accelDataRate",
             ek::Config::STRING,
             {"12.5 Hz", "25 Hz", "50 Hz", "100 Hz", "200 Hz", "400 Hz", "800 Hz", "1600 Hz"},
             3,
             5,
             {5, 6, 7, 8, 9, 10, 11, 12}},
        }};
    addCamera(camera);
    ek::test::engine::Probe &sink = add("sink", "engine_sink", "pelgrinm[events]");
    setRunning("sink", true);
    groupChangeRounds({camera}, sink, 2);
}

} // namespace pelgrin_m_module_stress
