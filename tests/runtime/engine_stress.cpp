// The module engine under concurrent changes: while sources stream through a pass-through into sinks,
// client threads keep flipping `from` links and `running` requests, and modules are added and removed. Nothing
// may deadlock, no packet of the test type may leak, and every module must be removable at the end. Also
// built with ThreadSanitizer.

#include "engine_fixture.hpp"

#include "engine_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ek::test {
namespace {

using namespace std::chrono_literals;

class EngineStressTest : public EngineFixture {};

TEST_F(EngineStressTest, FlippingLinksAndRunRequestsWhileStreaming) {
    const engine::TypeCounters &counters = engine::testTypeCounters();
    const int64_t constructedBefore = counters.constructed.load();
    const int64_t destructedBefore = counters.destructed.load();

    for (const char *name : {"first", "second"}) {
        engine::Probe &source = add(name, "engine_source");
        source.periodUs = 50;
        source.eventsPerPacket = 100;
    }
    add("typed", "engine_typed_source").periodUs = 50;
    add("middle", "engine_passthrough", "first[out]");
    add("sink", "engine_sink", "middle[out]");
    add("direct", "engine_slow_sink", "second[out]").delayUs = 100;
    add("typedSink", "engine_any_sink", "typed[out]");

    const std::vector<std::string> modules{"first", "second", "typed", "middle", "sink", "direct", "typedSink"};
    for (const std::string &name : modules) {
        setRunning(name, true);
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> clients;

    // Relinks the pass-through and the slow sink between the sources (and nothing) while they run.
    clients.emplace_back([&] {
        std::mt19937 random(1);
        const std::vector<std::string> sources{"first[out]", "second[out]", "", "nowhere[out]"};
        while (!done.load()) {
            inputNode("middle").put<Config::STRING>("from", sources[random() % sources.size()]);
            inputNode("direct").put<Config::STRING>("from", sources[random() % 2]);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
    });

    // Starts and stops modules at random.
    clients.emplace_back([&] {
        std::mt19937 random(2);
        while (!done.load()) {
            setRunning(modules[random() % modules.size()], (random() % 3) != 0);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    });

    // Adds and removes a consumer of the typed source.
    clients.emplace_back([&] {
        while (!done.load()) {
            addModule("visitor", "engine_any_sink", true);
            inputNode("visitor").put<Config::STRING>("from", "typed[out]");
            moduleNode("visitor").put<Config::BOOL>("running", true);
            std::this_thread::sleep_for(5ms);
            removeModule("visitor");
        }
    });

    // Applies what the listeners had to defer, as the main loop does.
    clients.emplace_back([&] {
        while (!done.load()) {
            DeferredRequests::flush();
            std::this_thread::sleep_for(10ms);
        }
    });

    std::this_thread::sleep_for(4s);
    done = true;
    for (std::thread &client : clients) {
        client.join();
    }

    // The changes really met running modules.
    const EngineLog &log = EngineLog::instance();
    EXPECT_GT(log.count(logLevel::DEBUG, "Connected input in to module"), 50U);
    EXPECT_GT(log.count(logLevel::DEBUG, "Module destroyed."), 5U);
    EXPECT_GT(engine::probe("typedSink").received.load(), 0);

    // Everything runs again and then goes, within a bounded time.
    for (const std::string &name : modules) {
        setRunning(name, true);
    }
    link("middle", "first[out]");
    auto removal = std::async(std::launch::async, [] { removeAllModules(); });
    ASSERT_EQ(removal.wait_for(60s), std::future_status::ready) << "removing the modules hangs";
    removal.get();

    EXPECT_TRUE(moduleNames().empty());
    // The typed sink only ever reads the typed source, whose numbering runs on across restarts.
    EXPECT_EQ(engine::probe("typedSink").orderErrors.load(), 0);
    EXPECT_EQ(counters.constructed.load() - constructedBefore, counters.destructed.load() - destructedBefore);
    EXPECT_GT(counters.constructed.load() - constructedBefore, 0);
}

} // namespace
} // namespace ek::test
