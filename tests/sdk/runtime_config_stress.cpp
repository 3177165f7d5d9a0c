// A module's option table refreshed from two sides at once, as in a camera module: a server-like thread changes
// attributes of an option group, whose listener refreshes the table and reads it while the group's node is locked,
// and changes options of the module node; the module's thread refreshes, reads and sets its own options meanwhile.
// Nothing may hang or race, and once the writes stop one refresh leaves every cached value equal to the tree's.
//
// One group listens, and no option lives on the module node: a refreshing listener takes the locks of the other
// options' nodes while holding its own, so two such listeners, or a listener below a node whose options it reads,
// order node locks against each other and against the tree's parent-before-child order (docs/locking.md).

#include "config_fixture.hpp"
#include "stress_watchdog.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::ConfigOption;
using ek::RuntimeConfig;
using namespace ek::Config;

constexpr int refreshOptionsPerGroup = 6;
constexpr int refreshRounds = 15000;
// Only a deadlock catcher: no round for this long.
constexpr auto refreshDeadline = std::chrono::seconds(120);

struct RefreshListenerContext {
    RuntimeConfig *config;
    std::atomic<uint64_t> refreshes{0};
};

std::string refreshOptionKey(int option) {
    return "settings/o" + std::to_string(option);
}

// A camera module's group listener: refreshes the table on the writer's thread and reads the group's values.
void refreshingGroupListener(ekConfigNode, void *userData, enum ekConfigAttributeEvents event, const char *,
                             enum ekConfigAttributeType, union ekConfigAttributeValue) {
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED) {
        return;
    }
    auto &context = *static_cast<RefreshListenerContext *>(userData);
    context.config->update();
    int32_t sum = context.config->getCopy<INT>("state/exposure");
    for (int option = 0; option < refreshOptionsPerGroup; option++) {
        sum += context.config->getCopy<INT>(refreshOptionKey(option));
    }
    if (sum >= 0) {
        context.refreshes++;
    }
}

class RuntimeConfigStress : public ek::test::ConfigFixture {};

TEST_F(RuntimeConfigStress, ListenersAndTheModuleThreadRefreshTogetherWithoutDeadlock) {
    const Node module = node("/mainloop/camera/");
    RuntimeConfig config(module);
    for (int option = 0; option < refreshOptionsPerGroup; option++) {
        config.add(refreshOptionKey(option), ConfigOption::intOption("Group option.", 0, 0, 1000000));
    }
    config.add("state/exposure", ConfigOption::intOption("Module option.", 0, 0, 1000000));
    config.add("state/status", ConfigOption::stringOption("Module text.", "idle"));
    config.add("state/frames", ConfigOption::intOption("Set by the module.", 0, 0, 1000000));

    RefreshListenerContext context{&config};
    const Node settings = module.getRelativeNode("settings/");
    const Node state = module.getRelativeNode("state/");
    settings.addAttributeListener(&context, &refreshingGroupListener);

    std::atomic<int> serverRounds{0};
    uint64_t moduleRefreshes = 0;
    {
        const ek::test::StressWatchdog watchdog(
            "RuntimeConfigStress", [&] { return static_cast<uint64_t>(serverRounds.load()); }, refreshDeadline);
        std::thread server([&] {
            for (int round = 1; round <= refreshRounds; round++) {
                settings.put<INT>(std::string("o") + std::to_string(round % refreshOptionsPerGroup), round);
                state.put<INT>("exposure", round);
                state.put<STRING>("status", (round % 2 == 0) ? "even" : "odd");
                serverRounds = round;
            }
        });

        std::thread moduleThread([&] {
            for (int32_t frames = 0; serverRounds.load() < refreshRounds; frames++) {
                config.update();
                // Listeners refresh this table on the server's thread: the module reads copies.
                const int32_t exposure = config.getCopy<INT>("state/exposure");
                const std::string status = config.getCopy<STRING>("state/status");
                config.set<INT>("state/frames", frames % 1000000);
                if (exposure >= 0 && !status.empty()) {
                    moduleRefreshes++;
                }
            }
        });

        server.join();
        moduleThread.join();
    }

    std::printf("module refreshes %llu, listener refreshes %llu\n", static_cast<unsigned long long>(moduleRefreshes),
                static_cast<unsigned long long>(context.refreshes.load()));
    EXPECT_EQ(context.refreshes.load(), static_cast<uint64_t>(refreshRounds));
    EXPECT_GT(moduleRefreshes, 0U);

    // The group's last change was refreshed by its listener, and no refresh the module's thread started earlier may
    // have taken its values back.
    for (int option = 0; option < refreshOptionsPerGroup; option++) {
        EXPECT_EQ(config.getCopy<INT>(refreshOptionKey(option)),
                  settings.get<INT>(std::string("o") + std::to_string(option)));
    }

    config.update();
    for (int option = 0; option < refreshOptionsPerGroup; option++) {
        EXPECT_EQ(config.get<INT>(refreshOptionKey(option)),
                  settings.get<INT>(std::string("o") + std::to_string(option)));
    }
    settings.removeAttributeListener(&context, &refreshingGroupListener);
    EXPECT_EQ(config.get<INT>("state/exposure"), refreshRounds);
    EXPECT_EQ(config.get<STRING>("state/status"), state.get<STRING>("status"));
    EXPECT_TRUE(reports().empty()) << reports().front().message;
}

} // namespace
