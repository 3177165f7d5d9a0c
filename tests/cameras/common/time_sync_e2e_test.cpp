// Timestamp synchronisation inside the real ek-runtime: three stand-in cameras on one stand-in cable (cam0 the clock
// master), driven by a client as a user would: the handshake through the tree, its refusal of a stopped secondary,
// the time-out against a secondary whose thread is kept busy, and the secondaries' read-only fields.

#include "runtime_graph_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::ConfigReply;
using ek::test::waitUntil;

class TimeSyncInRuntimeTest : public ek::test::RuntimeGraphTest {
protected:
    void SetUp() override {
        RuntimeGraphTest::SetUp();
        home.addModule(EK_SYNC_TEST_CAMERA);
        ASSERT_TRUE(start({
            {"cam0", "ek_sync_test_camera", {{"running", "bool", "true"}, {"clockMaster", "bool", "true"}}, {}},
            {"cam1", "ek_sync_test_camera", {{"running", "bool", "true"}}, {}},
            {"cam2", "ek_sync_test_camera", {{"running", "bool", "true"}}, {}},
        }));
        for (const char *camera : {"cam0", "cam1", "cam2"}) {
            ASSERT_TRUE(waitFor(camera, "sourceInfo/", "syncStatus", "NO_SYNC"));
        }
    }

    static std::string node(const std::string &camera, const std::string &below = "") {
        return "/mainloop/" + camera + "/" + below;
    }

    // Until the attribute reads `value`; false (with a failure) when it does not come.
    bool waitFor(const std::string &camera, const std::string &below, const std::string &key,
                 const std::string &value) {
        std::string last;
        const bool reached = waitUntil(
            [&] {
                const ConfigReply reply = request(ConfigAction::GET, node(camera, below), key);
                last = reply.valueText();
                return !reply.isError() && last == value;
            },
            TIMEOUT);
        EXPECT_TRUE(reached) << camera << "/" << below << key << " is '" << last << "', not '" << value << "'; log:\n"
                             << log();
        return reached;
    }

    ConfigReply tryPut(const std::string &camera, const std::string &key, ConfigType type, const std::string &value) {
        // The fields refer to the texts.
        const std::string path = node(camera);
        ek::net::ConfigMessageFields fields;
        fields.action = ConfigAction::PUT;
        fields.node = path;
        fields.key = key;
        fields.type = type;
        fields.value = value;
        return client->request(fields);
    }

    void press(const std::string &syncWith) {
        put(node("cam0"), "syncWith", ConfigType::STRING, syncWith);
        put(node("cam0"), "syncTime", ConfigType::BOOL, "true");
    }
};

TEST_F(TimeSyncInRuntimeTest, TheMasterSynchronisesItsSecondariesThroughTheTree) {
    // A client cannot start a secondary's side, nor give it secondaries.
    for (const auto &[key, type, value] :
         {std::tuple{"syncTime", ConfigType::BOOL, "true"}, std::tuple{"syncWith", ConfigType::STRING, "cam0"}}) {
        const ConfigReply refused = tryPut("cam1", key, type, value);
        EXPECT_TRUE(refused.isError()) << key;
        EXPECT_NE(refused.valueText().find("read-only"), std::string::npos) << refused.valueText();
    }

    press("cam1, cam2");
    for (const char *camera : {"cam0", "cam1", "cam2"}) {
        ASSERT_TRUE(waitFor(camera, "sourceInfo/", "syncStatus", "SYNC_OK"));
    }
    const std::string offset = get(node("cam0", "sourceInfo/"), "tsOffset");
    EXPECT_EQ(get(node("cam1", "sourceInfo/"), "tsOffset"), offset);
    EXPECT_EQ(get(node("cam2", "sourceInfo/"), "tsOffset"), offset);
    EXPECT_EQ(get(node("cam0"), "syncTime"), "false");
    EXPECT_EQ(get(node("cam1"), "syncTime"), "false");

    // Every side logs the same offset, under its own module's name.
    for (const char *camera : {"cam0", "cam1", "cam2"}) {
        ASSERT_TRUE(waitForLog(std::string(": ") + camera + ": Sync successful, offset is " + offset + "µs."));
    }
    EXPECT_TRUE(logLines(": ERROR: cam").empty()) << log();

    // A stopped secondary is refused; its fields are a client's again, with their values.
    put(node("cam2"), "running", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitFor("cam2", "", "isRunning", "false"));
    press("cam1,cam2");
    ASSERT_TRUE(waitForLog("Secondary camera module with name 'cam2' is not running. Start it first."));
    EXPECT_TRUE(waitFor("cam0", "", "syncTime", "false"));
    EXPECT_EQ(get(node("cam1", "sourceInfo/"), "syncStatus"), "SYNC_OK") << "nothing was started";
    EXPECT_EQ(get(node("cam2"), "syncWith"), "");
    EXPECT_FALSE(tryPut("cam2", "syncWith", ConfigType::STRING, "cam0").isError());
    EXPECT_FALSE(tryPut("cam2", "syncTime", ConfigType::BOOL, "true").isError());
    EXPECT_EQ(get(node("cam2"), "syncWith"), "cam0");
}

TEST_F(TimeSyncInRuntimeTest, ASecondaryWhoseThreadIsBusyMakesTheMasterGiveUp) {
    put(node("cam1"), "busy", ConfigType::BOOL, "true");
    ASSERT_TRUE(waitFor("cam1", "", "busyNow", "true"));

    press("cam1");
    ASSERT_TRUE(waitForLog("Time synchronization timeout reached: secondary cameras no WAIT_RESET."));
    EXPECT_EQ(get(node("cam0"), "syncTime"), "false");
    EXPECT_EQ(get(node("cam0", "sourceInfo/"), "syncStatus"), "NO_SYNC");

    // Released, the secondary runs its side, gets no reset and gives up on its own.
    put(node("cam1"), "busy", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitForLog("Camera time synchronization timeout reached."));
    EXPECT_EQ(get(node("cam1", "sourceInfo/"), "syncStatus"), "WAIT_RESET");
}

} // namespace
