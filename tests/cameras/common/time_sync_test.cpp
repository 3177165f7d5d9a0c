// Timestamp synchronisation of camera modules, in-process: stand-in cameras on one stand-in cable, each run by the
// module harness on a thread of its own as the runtime runs module threads, the master stepped by the test. What the
// master makes of `syncWith`, which listed modules it refuses and how, what a press without `syncTime` touches, the
// read-only fields of a secondary, and a secondary whose offset flag is stale from its own earlier write.

#include "sync_test_camera.hpp"

#include "config_fixture.hpp"
#include "module_harness.hpp"
#include "process_runner.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_tree.h"
#include "ek-sdk/module_statics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using ek::logLevel;
using ek::Config::BOOL;
using ek::Config::LONG;
using ek::Config::STRING;
using ek::test::ModuleHarness;
using ek::test::SyncTestCamera;

// An upper bound for waits that end as soon as their condition holds, so only a failing run takes
// this long.
constexpr std::chrono::seconds SYNC_TIMEOUT{30};

// Steps a running module on a thread of its own until destroyed, as the runtime's module thread does.
class ModuleThread {
public:
    // The thread keeps a reference to the module, which must therefore outlive this object.
    explicit ModuleThread(ModuleHarness &module)
        : thread_([this, &module] {
              while (!stop_.load()) {
                  module.step();
              }
          }) {}

    // The flag is looked at between steps only, so join() waits for the step in progress to
    // finish. Without the join, destroying a running std::thread would terminate the process.
    ~ModuleThread() {
        stop_.store(true);
        thread_.join();
    }

    // The thread's lambda captures `this`, so the object must stay where it was made. With the
    // copies deleted there is no move either, and the fixture keeps these objects behind
    // unique_ptr.
    ModuleThread(const ModuleThread &) = delete;
    ModuleThread &operator=(const ModuleThread &) = delete;

private:
    // Declared before thread_ because members are initialised in this order: the new thread reads
    // the flag at once.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class TimeSyncTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Threads go first, since each one steps a harness that the next line destroys. The plain
        // nodes have no harness to look after them and are removed by name.
        threads_.clear();
        cameras_.clear();
        for (const std::string &name : plainNodes_) {
            ek::Config::GLOBAL.getNode("/mainloop/" + name + "/").removeNode();
        }
    }

    // A started stand-in camera; `threaded` runs it on a thread of its own.
    ModuleHarness &camera(const std::string &name, bool master, bool threaded = true) {
        auto harness = std::make_unique<ModuleHarness>(name, ek::ModuleStatics<SyncTestCamera>::info);
        // The device takes its role from this option in the module's constructor, so the value
        // must be in the tree before start().
        harness->node().put<BOOL>("clockMaster", master);
        EXPECT_TRUE(harness->start()) << name;
        // The harness lives on the heap, so the returned reference stays good when cameras_ grows
        // with later calls. It ends with TearDown.
        ModuleHarness &made = *cameras_.emplace_back(std::move(harness));
        if (threaded) {
            threads_.push_back(std::make_unique<ModuleThread>(made));
        }
        return made;
    }

    // A node under /mainloop/ that the test builds itself, removed after the test.
    ek::Config::Node plainNode(const std::string &name) {
        plainNodes_.push_back(name);
        return ek::Config::GLOBAL.getNode("/mainloop/" + name + "/");
    }

    // Presses the master's button with `syncWith` as given and runs its configuration update.
    static void press(ModuleHarness &master, const std::string &syncWith) {
        master.clearLogs();
        // The list is written before the button, so that the update that sees `syncTime` set also
        // finds the names to work on. A failed ASSERT here leaves only this helper, not the test
        // that called it.
        ASSERT_TRUE(master.node().put<STRING>("syncWith", syncWith));
        ASSERT_TRUE(master.node().put<BOOL>("syncTime", true));
        master.step();
        EXPECT_FALSE(master.node().get<BOOL>("syncTime")) << "the button is released whatever the outcome";
    }

    static ek::Config::Node sourceInfo(ModuleHarness &module) { return module.node().getRelativeNode("sourceInfo/"); }

    static std::string status(ModuleHarness &module) { return sourceInfo(module).get<STRING>("syncStatus"); }

    static int64_t offset(ModuleHarness &module) { return sourceInfo(module).get<LONG>("tsOffset"); }

    static std::string successLine(int64_t offset) {
        return "Sync successful, offset is " + std::to_string(offset) + "µs.";
    }

    // Until the module has logged its success with the offset.
    static bool waitForSuccess(ModuleHarness &module, int64_t offset) {
        return ek::test::waitUntil([&] { return module.contains(logLevel::INFO, successLine(offset)); }, SYNC_TIMEOUT);
    }

    // The cast is unchecked; it holds because camera() makes every harness with the statics of
    // SyncTestCamera.
    static SyncTestCamera &object(ModuleHarness &module) {
        return *static_cast<SyncTestCamera *>(module.moduleState());
    }

    std::vector<std::unique_ptr<ModuleHarness>> cameras_;
    std::vector<std::unique_ptr<ModuleThread>> threads_;
    std::vector<std::string> plainNodes_;
};

TEST_F(TimeSyncTest, TheMasterTakesTheSecondariesSyncWithNamesAndRefusesBadLists) {
    // The master has no thread, so its handshake runs inside press() on the test's thread, while
    // the secondaries answer from theirs.
    ModuleHarness &master = camera("cam0", true, false);
    ModuleHarness &cam1 = camera("cam1", false);
    ModuleHarness &cam2 = camera("cam2", false);
    ek::test::EventLog cam1Writes;
    ek::test::EventLog cam2Writes;
    cam1.node().addAttributeListener(&cam1Writes, &ek::test::EventLog::attributeListener);
    cam2.node().addAttributeListener(&cam2Writes, &ek::test::EventLog::attributeListener);

    const std::string mustContain =
        "'syncWith' field must contain the module name(s) of all the secondary cameras, comma-separated.";
    struct Case {
        const char *syncWith;
        // Empty: the handshake succeeds with the listed modules.
        std::string error;
        bool startsCam1;
        bool startsCam2;
    };
    // An empty field between commas is skipped, but one holding only blanks is an error:
    // \"cam1,,cam2\" starts both, \"cam1, \t,cam2\" starts none. Names are trimmed, and a name
    // given twice counts once. In the last three cases cam1 is a good name in front of a bad one
    // and must still stay untouched, so the whole list is checked before anything is written.
    const std::vector<Case> cases{
        {" \tcam1 , cam2\n ", "", true, true},
        {"cam1,,cam2", "", true, true},
        {",cam1,", "", true, false},
        {"cam2,cam2", "", false, true},
        {",,,", mustContain, false, false},
        {"  ", mustContain, false, false},
        {"cam1, \t,cam2", "Empty module name in 'syncWith' field.", false, false},
        {"cam1,cam0", "Invalid module name in 'syncWith' field.", false, false},
        {"cam1,ghost", "Secondary camera module with name 'ghost' does not exist. Add it first.", false, false},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.syncWith);
        // The cases share the same three cameras, so logs and recorded writes of the previous case
        // must go first; an old success line could otherwise satisfy the wait below.
        cam1.clearLogs();
        cam2.clearLogs();
        cam1Writes.clear();
        cam2Writes.clear();
        press(master, entry.syncWith);

        if (!entry.error.empty()) {
            EXPECT_EQ(master.messages(logLevel::ERROR), std::vector<std::string>{entry.error});
        } else {
            EXPECT_TRUE(master.messages(logLevel::ERROR).empty());
            EXPECT_EQ(status(master), "SYNC_OK");
            EXPECT_TRUE(master.contains(logLevel::INFO, successLine(offset(master))));
        }
        for (auto [module, writes, started] :
             {std::tuple{&cam1, &cam1Writes, entry.startsCam1}, std::tuple{&cam2, &cam2Writes, entry.startsCam2}}) {
            if (!started) {
                // The message is evaluated only when the check fails, so front() is never called
                // on an empty list.
                EXPECT_TRUE(writes->events().empty()) << module->name() << " was written: " << writes->events().front();
                continue;
            }
            // The secondary finishes once it has taken the master's offset.
            EXPECT_TRUE(waitForSuccess(*module, offset(master))) << module->name();
            EXPECT_EQ(status(*module), "SYNC_OK");
            EXPECT_EQ(offset(*module), offset(master));
            // The node alone would not prove that the offset reached the device, so the device is
            // asked as well.
            EXPECT_EQ(object(*module).device.getTimestampOffset().count(), offset(master));
            EXPECT_EQ(object(*module).device.timestampResetState.load(),
                      ek::io::camera::SyncCameraInputBase::SYNCHRONISED);
            EXPECT_FALSE(module->node().get<BOOL>("syncTime"));
            EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
        }
    }

    // The event logs are locals and end with this body, while the cameras live on until TearDown,
    // so the listeners must be taken off here.
    cam1.node().removeAttributeListener(&cam1Writes, &ek::test::EventLog::attributeListener);
    cam2.node().removeAttributeListener(&cam2Writes, &ek::test::EventLog::attributeListener);
}

TEST_F(TimeSyncTest, WithoutThePressAnUpdateReadsTheButtonAndWritesNothing) {
    ModuleHarness &master = camera("cam0", true, false);
    // No module cam1 exists in this test, so an update that worked through the list would log an
    // error. The step that follows uses up the update this write may have caused.
    ASSERT_TRUE(master.node().put<STRING>("syncWith", "cam1"));
    master.step();

    ek::test::EventLog writes;
    ekConfigTreeGlobalAttributeListenerSet(ek::Config::GLOBAL, &ek::test::EventLog::attributeListener, &writes);
    // The step under test needs an update to carry out. If none is pending, a write to `logLevel`
    // asks for one; that write is itself recorded by the global listener, hence the clear() after
    // it.
    ASSERT_TRUE(master.configPending() || master.node().put<STRING>("logLevel", "DEBUG"));
    writes.clear();
    master.step();
    // The listener is global and points at a local, so it is unset before the checks and before
    // `writes` ends.
    ekConfigTreeGlobalAttributeListenerSet(ek::Config::GLOBAL, nullptr, nullptr);

    EXPECT_TRUE(writes.events().empty()) << writes.events().front();
    EXPECT_EQ(status(master), "NO_SYNC");
    EXPECT_TRUE(master.messages(logLevel::ERROR).empty());
}

TEST_F(TimeSyncTest, ListedModulesThatCannotTakePartAreRefusedBeforeAnyIsStarted) {
    using namespace ek::Config;
    ModuleHarness &master = camera("cam0", true, false);
    ModuleHarness &good = camera("good", false);
    camera("otherMaster", true);
    // Static initialisation made its node; it never runs.
    auto stopped = std::make_unique<ModuleHarness>("stopped", ek::ModuleStatics<SyncTestCamera>::info);

    // The hand-made nodes each get one stage further through the master's checks: plain has no
    // `syncTime`, noSourceInfo has the button but no `sourceInfo/`, and noRole has everything
    // except `deviceIsMaster`. A missing role is refused with the same text as a real master.
    plainNode("plain").create<BOOL>("isRunning", true, {}, NORMAL, "Running.");
    const Node noSourceInfo = plainNode("noSourceInfo");
    noSourceInfo.create<BOOL>("isRunning", true, {}, NORMAL, "Running.");
    noSourceInfo.create<BOOL>("syncTime", false, {}, READ_ONLY, "Button.");
    const Node noRole = plainNode("noRole");
    noRole.create<BOOL>("isRunning", true, {}, NORMAL, "Running.");
    noRole.create<BOOL>("syncTime", false, {}, READ_ONLY, "Button.");
    noRole.getRelativeNode("sourceInfo/").create<LONG>("tsOffset", 1, {0, 10}, READ_ONLY, "Offset.");
    noRole.getRelativeNode("sourceInfo/").create<STRING>("syncStatus", "NO_SYNC", {1, 10}, READ_ONLY, "Status.");

    ek::test::EventLog goodWrites;
    good.node().addAttributeListener(&goodWrites, &ek::test::EventLog::attributeListener);
    const std::string prefix = "Secondary camera module with name '";
    const std::string invalid = "' is invalid, no time sync possible. Wrong name?";
    const std::string isMaster = "' is a master clock device, no time sync possible. Sync cable disconnected?";
    for (const auto &[listed, error] : std::vector<std::pair<std::string, std::string>>{
             {"stopped", prefix + "stopped' is not running. Start it first."},
             {"plain", prefix + "plain" + invalid},
             {"noSourceInfo", prefix + "noSourceInfo" + invalid},
             {"noRole", prefix + "noRole" + isMaster},
             {"otherMaster", prefix + "otherMaster" + isMaster},
         }) {
        SCOPED_TRACE(listed);
        // The usable module comes first in the list, so a master that started secondaries while
        // still checking names would already have written to it.
        press(master, "good," + listed);
        EXPECT_EQ(master.messages(logLevel::ERROR), std::vector<std::string>{error});
        EXPECT_TRUE(goodWrites.events().empty());
        EXPECT_FALSE(noRole.get<BOOL>("syncTime"));
    }
    EXPECT_EQ(status(master), "NO_SYNC");
    good.node().removeAttributeListener(&goodWrites, &ek::test::EventLog::attributeListener);
}

TEST_F(TimeSyncTest, ASecondaryKeepsItsSyncFieldsReadOnlyWhileItExists) {
    ModuleHarness secondary("cam1", ek::ModuleStatics<SyncTestCamera>::info);
    const ek::Config::Node node = secondary.node();
    ASSERT_TRUE(node.put<STRING>("syncWith", "cam0"));
    // A secondary with a filled `syncWith` fails in its constructor. The message carries doubled
    // quotes because the error text, which begins with a quoted field name, is quoted again.
    EXPECT_FALSE(secondary.start());
    EXPECT_EQ(secondary.messages(logLevel::ERROR),
              std::vector<std::string>{
                  "moduleInit(): ''syncWith' field must be empty on secondary cameras.', disabling module."});

    ASSERT_TRUE(node.put<STRING>("syncWith", ""));
    ASSERT_TRUE(secondary.start());
    // Both fields are taken from clients by flags on the attributes, so the put() calls below
    // return false and leave the values alone.
    const int readOnly = EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_NO_EXPORT;
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(node, "syncWith", EK_CONFIG_STRING), readOnly);
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(node, "syncTime", EK_CONFIG_BOOL), readOnly);
    EXPECT_FALSE(node.put<STRING>("syncWith", "cam0"));
    EXPECT_FALSE(node.put<BOOL>("syncTime", true));
    EXPECT_EQ(node.getDescription<BOOL>("syncTime"), "Synchronize timestamps with secondary cameras.");
    EXPECT_FALSE(sourceInfo(secondary).get<BOOL>("deviceIsMaster"));

    secondary.stop();
    // Stopping destroys the module, whose destructor resets the fields: the flags are back to 0,
    // the descriptions are in place and a client can write both again.
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(node, "syncWith", EK_CONFIG_STRING), 0);
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(node, "syncTime", EK_CONFIG_BOOL), 0);
    EXPECT_EQ(node.get<STRING>("syncWith"), "");
    EXPECT_EQ(node.getDescription<STRING>("syncWith"),
              "Module name(s) of all the secondary cameras to sync timestamps with (comma-separated).");
    EXPECT_TRUE(node.put<STRING>("syncWith", "cam0"));
    EXPECT_TRUE(node.put<BOOL>("syncTime", true));
}

// A secondary that goes away once the master has begun its handshake (its module stopping at the same moment): the
// handshake ends with a log line, as any other refusal, and the master keeps running. The master's press of the
// secondary's button is the moment: either its sync status goes at once, or its `sourceInfo/` node goes from another
// thread while the master waits.
TEST_F(TimeSyncTest, ASecondaryGoingAwayDuringTheHandshakeEndsItWithALogLine) {
    using namespace ek::Config;
    ModuleHarness &master = camera("cam0", true, false);

    struct Vanishing {
        Node sourceInfo;
        bool removeNode = false;
        std::atomic<bool> pressed{false};

        static void listener(ekConfigNode, void *userData, enum ekConfigAttributeEvents, const char *changeKey,
                             enum ekConfigAttributeType, union ekConfigAttributeValue value) {
            auto *self = static_cast<Vanishing *>(userData);
            // Other attributes and the release of the button are ignored. The key is compared
            // first, so the union is read as a bool only for `syncTime`.
            if (std::string_view(changeKey) != "syncTime" || !value.boolValue) {
                return;
            }
            // The status goes inside the master's own write of the button, before the master can
            // look at it. The node is left to the other thread, which waits for `pressed`.
            if (!self->removeNode) {
                self->sourceInfo.remove<STRING>("syncStatus");
            }
            self->pressed.store(true);
        }
    };

    for (const bool removeNode : {false, true}) {
        SCOPED_TRACE(removeNode ? "sourceInfo/ removed" : "syncStatus removed");
        // Each round needs a name of its own, because plain nodes stay in the tree until TearDown.
        const std::string name = removeNode ? "goneNode" : "goneStatus";
        const Node secondary = plainNode(name);
        secondary.create<BOOL>("isRunning", true, {}, NORMAL, "Running.");
        secondary.create<BOOL>("syncTime", false, {}, READ_ONLY, "Button.");
        const Node info = secondary.getRelativeNode("sourceInfo/");
        info.create<LONG>("tsOffset", 1, {0, 10}, READ_ONLY, "Offset.");
        info.create<STRING>("syncStatus", "NO_SYNC", {1, 10}, READ_ONLY, "Status.");
        info.create<BOOL>("deviceIsMaster", false, {}, READ_ONLY, "Master.");

        Vanishing vanishing{info, removeNode};
        secondary.addAttributeListener(&vanishing, &Vanishing::listener);
        std::thread remover([&] {
            // In the status round the condition is false at once and the thread ends without doing
            // anything, so the join below serves both rounds. No module stands behind this node,
            // so its status stays NO_SYNC and the master is kept waiting until the node is
            // removed.
            if (removeNode && ek::test::waitUntil([&] { return vanishing.pressed.load(); }, SYNC_TIMEOUT)) {
                info.removeNode();
            }
        });
        press(master, name);
        // The thread uses `vanishing` and `info` by reference, so it must end before this round's
        // locals do. Only `sourceInfo/` was removed, so the listener can still be taken off the
        // secondary's node.
        remover.join();
        secondary.removeAttributeListener(&vanishing, &Vanishing::listener);

        EXPECT_TRUE(vanishing.pressed.load());
        EXPECT_EQ(master.messages(logLevel::ERROR),
                  std::vector<std::string>{"Secondary camera module with name '" + name +
                                           "' went away during time synchronization, no time sync possible."});
        EXPECT_TRUE(master.isRunning());
        EXPECT_EQ(status(master), "NO_SYNC");
    }
}

// A module that last acted as master still has its flag set from its own offset write; as secondary it must wait
// for the master's offset instead of taking the one it holds.
TEST_F(TimeSyncTest, ASecondaryWithAStaleOffsetFlagWaitsForTheMastersOffset) {
    ModuleHarness &master = camera("cam0", true, false);
    ModuleHarness &secondary = camera("cam1", false);
    // The write reaches the module's own listener, which sets the flag just as a master's offset
    // would. The value cannot be mistaken for a real offset, since those count microseconds since
    // 1970.
    ASSERT_TRUE(sourceInfo(secondary).updateReadOnly<LONG>("tsOffset", 12345));
    ASSERT_TRUE(object(secondary).tsOffsetChanged.load());

    press(master, "cam1");
    EXPECT_TRUE(master.messages(logLevel::ERROR).empty());
    ASSERT_TRUE(waitForSuccess(secondary, offset(master)));
    // Checked after the secondary has finished, when a wrongly taken 12345 would already be in its
    // log.
    EXPECT_FALSE(secondary.contains(logLevel::INFO, successLine(12345)));
    EXPECT_EQ(object(secondary).device.getTimestampOffset().count(), offset(master));
}

} // namespace
