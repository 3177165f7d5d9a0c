// Two ek_tarin modules on two simulated TARIN346 cameras joined by one synchronisation cable: the master's
// `syncTime` puts both on one time base, and stopping both leaves their synchronisation fields as they were.

#include "tarin_runtime_fixture.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ek::ConfigAction;
using ek::ConfigType;

// Runs on the fixture's simulated bus and adds no helpers of its own. The test starts both
// modules, waits for their cameras, checks their roles, synchronises from the master, and then
// stops both to see what is left behind.
class TarinSyncTest : public ek::test::TarinRuntimeTest {};

TEST_F(TarinSyncTest, MasterSynchronisesItsSecondaryOverTheCable) {
    // The same cable number joins the two devices, while address, serial and master flag tell them
    // apart. Each module below asks for one serial, so cam0 gets the master and cam1 the
    // secondary.
    scenario({"device master family=TARIN variant=5 bus=1 address=3 serial=00000042 master=1 cable=1",
              "device secondary family=TARIN variant=5 bus=1 address=4 serial=00000043 master=0 cable=1"});
    ASSERT_TRUE(
        start({{"cam0", "ek_tarin", {{"serialNumber", "string", "00000042"}, {"running", "bool", "true"}}, {}},
               {"cam1", "ek_tarin", {{"serialNumber", "string", "00000043"}, {"running", "bool", "true"}}, {}}}));
    ASSERT_TRUE(waitForCamera("cam0"));
    ASSERT_TRUE(waitForCamera("cam1"));
    EXPECT_EQ(get(camNode("cam0", "sourceInfo/"), "deviceIsMaster"), "true");
    EXPECT_EQ(get(camNode("cam1", "sourceInfo/"), "deviceIsMaster"), "false");
    // The mask keeps only the READ_ONLY bit, so other flags on the attribute can't fail the check.
    EXPECT_EQ(request(ConfigAction::GET_FLAGS, camNode("cam1"), "syncWith").flags & ek::Config::READ_ONLY,
              ek::Config::READ_ONLY);

    // The partner is named before `syncTime` is pressed, so the synchronisation has cam1 to
    // include.
    put(camNode("cam0"), "syncWith", ConfigType::STRING, "cam1");
    put(camNode("cam0"), "syncTime", ConfigType::BOOL, "true");
    EXPECT_TRUE(waitFor(camNode("cam0", "sourceInfo/"), "syncStatus", "SYNC_OK"));
    EXPECT_TRUE(waitFor(camNode("cam1", "sourceInfo/"), "syncStatus", "SYNC_OK"));
    EXPECT_EQ(get(camNode("cam0", "sourceInfo/"), "tsOffset"), get(camNode("cam1", "sourceInfo/"), "tsOffset"));

    // The secondary stops first, and each stop is waited for, so the checks below see both modules
    // at rest.
    for (const char *camera : {"cam1", "cam0"}) {
        put(camNode(camera), "running", ConfigType::BOOL, "false");
        EXPECT_TRUE(waitFor(camNode(camera), "isRunning", "false"));
    }
    for (const char *camera : {"cam0", "cam1"}) {
        SCOPED_TRACE(camera);
        // An error reply is the expected result: once its module has stopped, the node has no
        // attributes left to list.
        EXPECT_TRUE(request(ConfigAction::GET_ATTRIBUTES, camNode(camera, "sourceInfo/")).isError())
            << "sourceInfo/ still holds attributes";
        // This includes cam1's `syncWith`, which was read-only while the cameras were open and
        // must be writable again.
        for (const char *key : {"syncWith", "syncTime"}) {
            EXPECT_EQ(request(ConfigAction::GET_FLAGS, camNode(camera), key).flags & ek::Config::READ_ONLY, 0) << key;
        }
    }
}

} // namespace
