// The option table's refresh against an attribute listener that refreshes it too: the listener holds its node's lock
// while the module's thread is inside update() waiting for that very node.

#include "config_fixture.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace {

using ek::ConfigOption;
using ek::RuntimeConfig;
using namespace ek::Config;

constexpr std::chrono::seconds REFRESH_LIMIT{30};

// Whether the thread sleeps in the kernel (on a lock, here): the third field of its stat line.
bool threadSleeps(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t nameEnd = line.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S';
}

bool pollUntil(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + REFRESH_LIMIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class OptionRefreshTest : public ek::test::ConfigFixture {
protected:
    struct Shared {
        RuntimeConfig *config = nullptr;
        std::atomic<bool> listenerHoldsNode{false};
        std::atomic<pid_t> moduleThread{0};
        std::atomic<int> seenByListener{-1};
    };

    // Runs on the writer's thread with the group node locked; refreshes once the module's thread waits in update().
    static void groupListener(ekConfigNode, void *userData, enum ekConfigAttributeEvents event, const char *key,
                              enum ekConfigAttributeType, union ekConfigAttributeValue) {
        auto &shared = *static_cast<Shared *>(userData);
        if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || std::string(key) != "b") {
            return;
        }
        shared.listenerHoldsNode.store(true);
        pollUntil([&] { return shared.moduleThread.load() != 0 && threadSleeps(shared.moduleThread.load()); });
        shared.config->update();
        shared.seenByListener.store(shared.config->getCopy<INT>("group/b"));
    }
};

TEST_F(OptionRefreshTest, AListenerHoldingItsNodeAndTheModuleThreadBothFinishTheirRefresh) {
    const Node module = node("/mainloop/refresh/");
    RuntimeConfig config(module);
    config.add("a", ConfigOption::intOption("On the module node.", 1, 0, 100));
    config.add("group/b", ConfigOption::intOption("On the group node.", 2, 0, 100));
    Shared shared;
    shared.config = &config;
    const Node group = module.getRelativeNode("group/");
    group.addAttributeListener(&shared, &groupListener);

    // The client's write, as the configuration server makes it.
    auto writer = std::async(std::launch::async, [&] {
        module.put<INT>("a", 10);
        group.put<INT>("b", 20);
    });
    auto moduleThread = std::async(std::launch::async, [&] {
        pollUntil([&] { return shared.listenerHoldsNode.load(); });
        shared.moduleThread.store(::gettid());
        config.update();
        return config.get<INT>("group/b");
    });

    const bool finished = writer.wait_for(REFRESH_LIMIT) == std::future_status::ready &&
                          moduleThread.wait_for(REFRESH_LIMIT) == std::future_status::ready;
    if (!finished) {
        // The threads wait on each other for good: nothing can end them.
        ADD_FAILURE() << "the refreshes deadlocked";
        std::_Exit(1);
    }
    EXPECT_EQ(moduleThread.get(), 20);
    EXPECT_EQ(shared.seenByListener.load(), 20);
    EXPECT_EQ(config.get<INT>("a"), 10);
    group.removeAttributeListener(&shared, &groupListener);
}

} // namespace
