// What every camera module does alike, inside the real ek-runtime on a simulated camera of its family: a change the
// camera refuses is an error reply the client can read (its group and the camera's summary, never a source path or a
// stack trace), an unplugged camera is said once at WARNING and stops the module, without a camera the module does
// not start, and a list option's text outside its choices reaches the camera as the choice it stands for, said once.

#include "camera_runtime_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::waitUntil;

struct ModuleCase {
    const char *library;
    // The camera, named `cam` in the scenario.
    const char *device;
    const char *cameraName;
    // As the error of a missing camera names it.
    const char *family;
    const char *devicesNode;
    // A fault that refuses the next write of `group` once the file stall.now exists.
    const char *refusal;
    const char *group;
    // As the failure line names the group.
    const char *groupName;
    const char *key;
    ConfigType type;
    // Put in turn, so that every put changes the value and sends the group.
    std::array<const char *, 2> values;
};

std::ostream &operator<<(std::ostream &out, const ModuleCase &module) {
    return out << module.library;
}

const std::array<ModuleCase, 5> MODULES{{
    {"ek_tarin",
     "device cam family=TARIN variant=5 bus=1 address=3 serial=00000042 product=0x841A bcdDevice=0x0006 frames=10",
     "TARIN346_00000042",
     "TARIN",
     "/system/devices/tarin_1-3/",
     "stallWrite cam module=3 parameter=7 count=1",
     "imu/",
     "IMU",
     "accelRange",
     ConfigType::STRING,
     {"±8G", "±16G"}},
    {"ek_pelgrin",
     "device cam family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=4 serial=00000042 variant=20",
     "Pelgrin_00000042",
     "Pelgrin",
     "/system/devices/pelgrin_1-4/",
     "stallWrite cam module=3 parameter=7 count=1",
     "imu/",
     "IMU",
     "accelRange",
     ConfigType::STRING,
     {"±8G", "±16G"}},
    {"ek_pelgrin_m",
     "device cam family=PelgrinM product=0x8419 bcdDevice=0x040A bus=1 address=6 serial=00000077 variant=0",
     "PelgrinM_00000077",
     "Pelgrin M",
     "/system/devices/pelgrin_m_1-6/",
     "stall cam request=0xBF count=1",
     "imu/",
     "IMU",
     "accelRange",
     ConfigType::STRING,
     {"±8G", "±16G"}},
    {"ek_quarl",
     "device cam family=QUARL product=0x8400 bcdDevice=0x000E bus=1 address=4 serial=QL000001",
     "QUARL_QL000001",
     "QUARL",
     "/system/devices/quarl_1-4/",
     "stall cam request=0xB8 count=1",
     "bias/",
     "Bias",
     "pr",
     ConfigType::INT,
     {"300", "301"}},
    {"ek_orlith",
     "device cam family=Orlith vendor=0x337D product=0x8888 bcdDevice=0x040A bus=3 address=9 serial=0000ABCD frames=20",
     "Orlith_0000ABCD",
     "Orlith",
     "/system/devices/orlith_3-9/",
     "stall cam request=0xBF count=1",
     "imu/",
     "imu",
     "gyroRange",
     ConfigType::STRING,
     {"±250°/s", "±125°/s"}},
}};

class CameraModulesTest : public ek::test::CameraRuntimeTest, public ::testing::WithParamInterface<ModuleCase> {
protected:
    size_t occurrences(const std::string &text) const {
        const std::string all = log();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }
};

// What a user may read in a reply or a log line: one line, without the throw site's path and the stack trace a
// camera exception's full text carries.
void expectReadable(const std::string &text) {
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("Stacktrace"), std::string::npos) << text;
    EXPECT_EQ(text.find(".hpp"), std::string::npos) << text;
    EXPECT_EQ(text.find(".cpp"), std::string::npos) << text;
}

TEST_P(CameraModulesTest, ARefusedChangeIsAReadableReplyAndAnUnpluggedCameraIsSaidOnce) {
    const ModuleCase &module = GetParam();
    scenario({module.device, std::string("when stall.now ") + module.refusal, "when unplug.now unplug cam"});
    ASSERT_TRUE(startCamera(module.library));

    // The bus applies the fault once it sees the file: from then on the next write of the group is refused.
    trigger("stall.now");
    ek::test::ConfigReply reply;
    size_t turn = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            reply = tryPut(camNode("cam", module.group), module.key, module.type, module.values.at(turn++ % 2));
            return reply.isError();
        },
        TIMEOUT))
        << log();
    const std::string failed = std::string(module.groupName) + " configuration failed: ";
    EXPECT_EQ(reply.valueText().rfind(failed, 0), 0U) << reply.valueText();
    expectReadable(reply.valueText());
    ASSERT_TRUE(waitForLog("ERROR: cam: " + failed));
    for (const std::string &line : logLines("ERROR: cam: " + failed)) {
        expectReadable(line);
    }
    EXPECT_EQ(get(camNode(), "running"), "true");

    // Unplugged while it streams: the device layer's INFO line, the module's one WARNING, and the module stops.
    trigger("unplug.now");
    ASSERT_TRUE(waitFor(camNode(), "running", "false"));
    ASSERT_TRUE(waitFor(camNode(), "isRunning", "false"));
    EXPECT_EQ(occurrences(std::string("WARNING: cam: Camera ") + module.cameraName +
                          " went away (its data transfers ended), stopping the module."),
              1U)
        << log();
    EXPECT_TRUE(logContains("Exceptional shutdown completed, failed transfers: "));
    stop();
}

TEST_P(CameraModulesTest, WithoutACameraTheModuleStaysDisabled) {
    const ModuleCase &module = GetParam();
    scenario({});
    ASSERT_TRUE(startModule(module.library));
    ASSERT_TRUE(waitFor(camNode(), "running", "false"));
    EXPECT_TRUE(waitForLog(std::string("moduleInit(): 'No ") + module.family + " camera found.', disabling module."));
    EXPECT_FALSE(nodeExists(module.devicesNode));
    EXPECT_FALSE(exists(camNode("cam", "sourceInfo/"), "source"));
    stop();
}

// A list option of the camera given a text outside its choices, which the camera takes as `used` (not its default,
// which the warning names), its register (module, parameter) then holding `code`; `choice` is another choice, put
// first so that the write is a change.
struct ListCase {
    const ModuleCase *module;
    // As the request log names the camera: "<bus>-<address>".
    const char *camera;
    const char *key;
    const char *choice;
    const char *text;
    const char *used;
    const char *defaultChoice;
    uint16_t registerModule;
    uint16_t parameter;
    uint64_t code;
};

std::ostream &operator<<(std::ostream &out, const ListCase &list) {
    return out << list.module->library << " imu/" << list.key;
}

const std::array<ListCase, 4> LIST_CASES{{
    {&MODULES[0], "1-3", "accelRange", "±8G", "±3G", "±16G", "±4G", 3, 7, 3},
    {&MODULES[1], "1-4", "accelDataRate", "400 Hz", "1 Hz", "1600 Hz", "800 Hz", 3, 5, 7},
    {&MODULES[2], "1-6", "accelRange", "±8G", "±3G", "±16G", "±4G", 3, 7, 12},
    {&MODULES[4], "3-9", "gyroRange", "±250°/s", "±3°/s", "±2000°/s", "±500°/s", 3, 10, 0},
}};

class CameraListOptionsTest : public ek::test::CameraRuntimeTest, public ::testing::WithParamInterface<ListCase> {};

// The camera gets the code of the choice the text stands for, and the log says so once per change: applying the group
// again for another of its options says nothing more.
TEST_P(CameraListOptionsTest, ATextOutsideTheChoicesIsItsFallbackSaidOncePerChange) {
    const ListCase &list = GetParam();
    scenario({list.module->device});
    ASSERT_TRUE(startCamera(list.module->library));

    const std::string warning =
        std::string("WARNING: cam: Option 'imu/") + list.key + "': '" + list.text + "' is not one of its choices (";
    const std::string used = std::string("); using '") + list.used +
                             "' instead, the choice this option takes for any other text (its default is '" +
                             list.defaultChoice + "').";
    const auto warned = [&] {
        size_t count = 0;
        for (const std::string &line : logLines(warning)) {
            count += (line.find(used) != std::string::npos) ? 1 : 0;
        }
        return count;
    };
    writesOfPut("imu/", list.key, ConfigType::STRING, list.choice, list.camera);
    const std::vector<ek::test::RegisterWrite> written =
        writesOfPut("imu/", list.key, ConfigType::STRING, list.text, list.camera);
    EXPECT_EQ(ek::test::lastWrite(written, list.registerModule, list.parameter), list.code);
    ASSERT_TRUE(waitUntil([&] { return warned() == 1; }, TIMEOUT)) << log();

    // The group applied again with the same text, then a second change to it: two warnings in all.
    writesOfPut("imu/", "runTemperature", ConfigType::BOOL, "false", list.camera);
    writesOfPut("imu/", list.key, ConfigType::STRING, list.choice, list.camera);
    writesOfPut("imu/", list.key, ConfigType::STRING, list.text, list.camera);
    ASSERT_TRUE(waitUntil([&] { return warned() >= 2; }, TIMEOUT)) << log();
    EXPECT_EQ(warned(), 2U) << log();
    EXPECT_EQ(get(camNode("cam", "imu/"), list.key), list.text);
    stop();
}

INSTANTIATE_TEST_SUITE_P(Modules, CameraListOptionsTest, ::testing::ValuesIn(LIST_CASES),
                         [](const ::testing::TestParamInfo<ListCase> &info) {
                             return std::string(info.param.module->library).substr(3);
                         });

INSTANTIATE_TEST_SUITE_P(Modules, CameraModulesTest, ::testing::ValuesIn(MODULES),
                         [](const ::testing::TestParamInfo<ModuleCase> &info) {
                             return std::string(info.param.library).substr(3);
                         });

} // namespace
