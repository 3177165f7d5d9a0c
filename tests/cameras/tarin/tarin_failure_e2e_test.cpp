// ek_tarin's failures inside the real ek-runtime: no camera or another serial number, a camera unplugged while it
// streams and plugged in again, and a register write the camera refuses while the module starts and while it runs.

#include "tarin_runtime_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::waitUntil;

constexpr const char *NO_CAMERA = "moduleInit(): 'No TARIN camera found.', disabling module.";

class TarinFailureTest : public ek::test::TarinRuntimeTest {
protected:
    // Starts the runtime with `cam` asked to run, without waiting for its camera.
    bool startGraph(const std::vector<ek::test::GraphModule::Attribute> &attributes = {}) {
        std::vector<ek::test::GraphModule::Attribute> all = attributes;
        all.push_back({"running", "bool", "true"});
        return start({{"cam", "ek_tarin", all, {}}});
    }
};

TEST_F(TarinFailureTest, NoCameraDisablesTheModule) {
    scenario({});
    ASSERT_TRUE(startGraph());
    EXPECT_TRUE(waitForLog(NO_CAMERA));
    EXPECT_TRUE(waitFor(camNode(), "running", "false"));
    EXPECT_FALSE(exists(camNode("cam", "sourceInfo/"), "serialNumber"));
}

TEST_F(TarinFailureTest, AnotherSerialNumberDisablesTheModule) {
    scenario({TARIN346});
    ASSERT_TRUE(startGraph({{"serialNumber", "string", "12345678"}}));
    EXPECT_TRUE(waitForLog("moduleInit(): 'No TARIN camera with serial number 12345678 found.', disabling module."));
    EXPECT_TRUE(waitFor(camNode(), "running", "false"));
    EXPECT_FALSE(exists(camNode("cam", "sourceInfo/"), "serialNumber"));
}

TEST_F(TarinFailureTest, UnpluggedCameraStopsTheModuleUntilItIsBack) {
    // The camera goes once it is open, and comes back once a start has failed without it.
    scenario({TARIN346, "when unplug.now unplug cam", "when replug.now replug cam"});
    ASSERT_TRUE(startCamera());
    std::ofstream(home.path() / "unplug.now").put('\n');

    EXPECT_TRUE(waitFor(camNode(), "running", "false"));
    EXPECT_TRUE(waitFor(camNode(), "isRunning", "false"));
    EXPECT_EQ(request(ConfigAction::GET_ATTRIBUTES, camNode("cam", "sourceInfo/")).isError(), true)
        << "sourceInfo/ is cleaned when the module stops";

    // A start before the camera is back fails; after, it succeeds.
    put(camNode(), "running", ConfigType::BOOL, "true");
    EXPECT_TRUE(waitForLog(NO_CAMERA));
    std::ofstream(home.path() / "replug.now").put('\n');
    const bool restarted = waitUntil(
        [&] {
            if (request(ConfigAction::GET, camNode(), "isRunning").valueText() == "true") {
                return true;
            }
            if (request(ConfigAction::GET, camNode(), "running").valueText() == "false") {
                put(camNode(), "running", ConfigType::BOOL, "true");
            }
            return false;
        },
        TIMEOUT);
    EXPECT_TRUE(restarted) << log();
    EXPECT_TRUE(waitForCamera("cam"));
}

TEST_F(TarinFailureTest, RefusedBiasWriteAtStartFailsConstructionAndLeavesNoListener) {
    // The second write of the Diff bias (5,10) is the module's: the first is the camera's opening default.
    scenario({TARIN346, "at 0 stallWrite cam module=5 parameter=10 skip=1 count=1"});
    ASSERT_TRUE(startGraph());
    EXPECT_TRUE(waitFor(camNode(), "running", "false"));
    EXPECT_TRUE(waitForLog("moduleInit(): "));
    EXPECT_FALSE(logContains(NO_CAMERA));
    // The camera was open: the module's own attributes exist.
    EXPECT_TRUE(exists(camNode("cam", "bias/"), "DiffFine"));

    // Groups changed after the failed start call into nothing that is gone (the sanitizers would end the runtime).
    put(camNode("cam", "events/"), "cropWidth", ConfigType::INT, "100");
    put(camNode("cam", "bias/"), "DiffFine", ConfigType::INT, "10");
    EXPECT_EQ(get(camNode(), "isRunning"), "false");
    stop();
}

TEST_F(TarinFailureTest, RefusedBiasWriteWhileRunningIsAnErrorReplyAndTheModuleGoesOn) {
    scenario({TARIN346, "at 0 stallWrite cam module=5 parameter=10 skip=2 count=1"});
    ASSERT_TRUE(startCamera());

    const ek::test::ConfigReply refused = tryPut(camNode("cam", "bias/"), "DiffFine", ConfigType::INT, "50");
    EXPECT_TRUE(refused.isError());
    EXPECT_TRUE(waitForLog("Bias configuration failed: "));

    // The server and the module go on; the next change reaches the camera.
    const std::vector<ek::test::RegisterWrite> sent =
        ofModule(writesOfPut("bias/", "DiffFine", ConfigType::INT, "60"), 5);
    EXPECT_EQ(sent.size(), 24U);
    EXPECT_EQ(get(camNode(), "isRunning"), "true");
}

} // namespace
