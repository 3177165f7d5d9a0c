// The module engine under concurrent changes: while sources stream through a pass-through into sinks,
// client threads keep flipping `from` links and `running` requests, and modules are added and removed. Nothing
// may deadlock, no packet of the test type may leak, and every module must be removable at the end. Also
// built with ThreadSanitizer.

#include "engine_fixture.hpp"

#include "engine_probe.hpp"
#include "stress_watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ek::test {
namespace {

using namespace std::chrono_literals;

class EngineStressTest : public EngineFixture {};

// Registers and describes the output "spare" of the module whose BOOL "spare" turns true and removes it when it
// turns false, from the listener, as a module regenerating its outputs when an option changes does.
void spareOutputListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event, const char *changeKey,
                         enum ekConfigAttributeType changeType, union ekConfigAttributeValue changeValue) {
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || changeType != EK_CONFIG_BOOL || std::strcmp(changeKey, "spare") != 0) {
        return;
    }
    auto *module = static_cast<ekModuleData>(userData);
    if (!changeValue.boolValue) {
        ekModuleRegisterOutput(module, "spare", "REMOVE");
        return;
    }
    ekModuleRegisterOutput(module, "spare", "EVTS");
    Config::Node(node)
        .getRelativeNode("outputs/spare/info/")
        .create<Config::STRING>("source", "spare", {0, 256}, Config::READ_ONLY | Config::NO_EXPORT,
                                "Description of the first origin of the data");
}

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

    // The sources' modules stop and start (taking the global lock, then writing their own nodes) while "first"
    // changes its outputs from a listener on its node.
    moduleNode("first").create<Config::BOOL>("spare", false, {}, Config::NORMAL, "Test trigger.");
    moduleNode("first").addAttributeListener(static_cast<ekModuleData>(&module("first")), &spareOutputListener);

    const std::vector<std::string> modules{"first", "second", "typed", "middle", "sink", "direct", "typedSink"};
    for (const std::string &name : modules) {
        setRunning(name, true);
    }

    // Each client makes a fixed number of changes, paced so that they overlap; the deferred requests are applied
    // until all have finished. A watchdog ends the program once no change comes any more.
    constexpr int RELINKS = 300;
    constexpr int RUN_REQUESTS = 450;
    constexpr int VISITS = 60;
    constexpr int SPARE_FLIPS = 400;
    constexpr size_t CLIENTS = 4;
    const EngineLog &log = EngineLog::instance();
    std::atomic<uint64_t> changes{0};
    std::atomic<bool> done{false};
    // A deque: where a vector of threads grows, GCC 12 at -O3 reports a false out-of-bounds access.
    std::deque<std::thread> clients;

    // Relinks the pass-through and the slow sink between the sources (and nothing) while they run. A listener that
    // finds the global lock taken leaves its change to the deferred requests, which apply only the last of several:
    // how many relinks make a link depends on the timing, so it goes on (up to a bound) until fifty links were made.
    clients.emplace_back([&] {
        std::mt19937 random(1);
        const std::vector<std::string> sources{"first[out]", "second[out]", "", "nowhere[out]", "first[spare]"};
        for (int i = 0;
             i < RELINKS || (i < 10 * RELINKS && log.count(logLevel::DEBUG, "Connected input in to module") <= 50);
             i++) {
            inputNode("middle").put<Config::STRING>("from", sources[random() % 4]);
            inputNode("direct").put<Config::STRING>("from", sources[(random() % 2 == 0) ? 1 : 4]);
            changes++;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
    });

    // Starts and stops modules at random.
    clients.emplace_back([&] {
        std::mt19937 random(2);
        for (int i = 0; i < RUN_REQUESTS; i++) {
            setRunning(modules[random() % modules.size()], (random() % 3) != 0);
            changes++;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    });

    // Adds and removes a consumer of the typed source.
    clients.emplace_back([&] {
        for (int i = 0; i < VISITS; i++) {
            addModule("visitor", "engine_any_sink", true);
            inputNode("visitor").put<Config::STRING>("from", "typed[out]");
            moduleNode("visitor").put<Config::BOOL>("running", true);
            std::this_thread::sleep_for(5ms);
            removeModule("visitor");
            changes++;
        }
    });

    // Adds and removes the spare output of "first".
    clients.emplace_back([&] {
        std::mt19937 random(3);
        for (int i = 0; i < SPARE_FLIPS; i++) {
            moduleNode("first").put<Config::BOOL>("spare", i % 2 == 0);
            changes++;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    });

    // Applies what the listeners had to defer, as the main loop does.
    clients.emplace_back([&] {
        while (!done.load()) {
            DeferredRequests::flush();
            std::this_thread::sleep_for(10ms);
        }
    });

    {
        const StressWatchdog watchdog(
            "EngineStressTest", [&] { return changes.load(); }, STUCK_AFTER);
        for (size_t client = 0; client < CLIENTS; client++) {
            clients[client].join();
        }
        done = true;
        clients.back().join();
    }

    // The changes really met running modules.
    EXPECT_GT(log.count(logLevel::DEBUG, "Connected input in to module"), 50U);
    EXPECT_GT(log.count(logLevel::DEBUG, "Module destroyed."), 5U);
    EXPECT_GT(log.count(logLevel::DEBUG, "Output 'spare' registered with type 'EVTS'."), 50U);
    // The source describes only "out" when it starts, and every stop empties the descriptions, so a start while
    // "spare" exists is refused; registration itself never fails.
    EXPECT_EQ(log.count(logLevel::ERROR, "output 'spare'"), 0U);
    EXPECT_EQ(log.count(logLevel::ERROR, "Output with name 'spare'"), 0U);

    // Everything runs again, the typed line delivers, and then everything goes, within a bounded time.
    for (const std::string &name : modules) {
        setRunning(name, true);
    }
    link("middle", "first[out]");
    EXPECT_TRUE(eventually([] { return engine::probe("typedSink").received.load() > 0; }, STUCK_AFTER));
    auto removal = std::async(std::launch::async, [] { removeAllModules(); });
    ASSERT_EQ(removal.wait_for(STUCK_AFTER), std::future_status::ready) << "removing the modules hangs";
    removal.get();

    EXPECT_TRUE(moduleNames().empty());
    // The typed sink only ever reads the typed source, whose numbering runs on across restarts.
    EXPECT_EQ(engine::probe("typedSink").orderErrors.load(), 0);
    EXPECT_EQ(counters.constructed.load() - constructedBefore, counters.destructed.load() - destructedBefore);
    EXPECT_GT(counters.constructed.load() - constructedBefore, 0);
}

// Two consumers of two sources, one that computes and one that keeps what it takes, while one source loops or ends
// and is started again, over and over, and the other streams on: both hold what the steady source sends while the
// other restarts them, and the one that keeps what it takes also runs on while the other source is gone and starts
// again with it when it comes back. It loses nothing of the steady source; the other takes it in order (what waited
// for a start that the ended source did not bring is dropped, and counted). Everything is removable at the end.
TEST_F(EngineStressTest, ConsumersOfTwoSourcesKeepOneWhileTheOtherRestartsOrEnds) {
    constexpr int CHANGES = 24;
    engine::Probe &steady = add("steady", "engine_source");
    engine::Probe &other = add("other", "engine_source");
    steady.periodUs = 50;
    other.periodUs = 50;
    engine::Probe &computing = add("computing", "engine_dual_sink", "steady[out]");
    engine::Probe &keeping = add("keeping", "engine_dual_keeping_sink", "steady[out]");
    link("computing", "other[out]", "aux");
    link("keeping", "other[out]", "aux");
    for (const char *name : {"computing", "keeping", "other", "steady"}) {
        setRunning(name, true);
    }
    ASSERT_TRUE(eventually([] { return isRunning("computing") && isRunning("keeping"); }, STUCK_AFTER));

    std::mt19937 random(4);
    std::atomic<uint64_t> changes{0};
    {
        const StressWatchdog watchdog(
            "EngineStressTest", [&] { return changes.load(); }, STUCK_AFTER);
        for (int change = 0; change < CHANGES; change++) {
            // Each change meets both consumers running (one that waits to start again when the source ends gives up
            // what it held for that start).
            ASSERT_TRUE(eventually([] { return isRunning("computing") && isRunning("keeping"); }, STUCK_AFTER));
            // A loop's pass, or an end and a start again.
            const bool loops = random() % 2 == 0;
            const int64_t starts = other.initCalls.load();
            other.runAgainAtExit = loops;
            setRunning("other", false);
            if (!loops) {
                ASSERT_TRUE(eventually([] { return !isRunning("other"); }, STUCK_AFTER));
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                setRunning("other", true);
            }
            // Its first cycle comes once the consumers have started with it.
            ASSERT_TRUE(eventually([&] { return other.initCalls.load() > starts; }, STUCK_AFTER));
            const int64_t runs = other.runCalls.load();
            ASSERT_TRUE(eventually([&] { return other.runCalls.load() > runs; }, STUCK_AFTER));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            changes++;
        }
    }

    steady.packetLimit = steady.sent.load() + 100;
    ASSERT_TRUE(eventually([&] { return keeping.received.load() == steady.packetLimit.load(); }, STUCK_AFTER))
        << keeping.received.load() << " of " << steady.packetLimit.load();
    EXPECT_EQ(keeping.gaps.load(), 0);
    EXPECT_EQ(keeping.orderErrors.load(), 0);
    EXPECT_EQ(computing.orderErrors.load(), 0);
    EXPECT_GT(keeping.initCalls.load(), CHANGES / 4);

    auto removal = std::async(std::launch::async, [] { removeAllModules(); });
    ASSERT_EQ(removal.wait_for(STUCK_AFTER), std::future_status::ready) << "removing the modules hangs";
    removal.get();
}

// Recycled packets come back from whichever consumer lets go last, producers sleep on full queues and wake
// sleeping consumers: a source at full speed feeding three free-running sinks and a slow one (whose full queue holds
// the source back) delivers every packet to each, in order, and is handed only empty packets. The slow sink's queue
// fills within the first few hundred packets; from there on every packet meets back-pressure.
TEST_F(EngineStressTest, FanOutAtFullSpeedWithBackPressureLosesNothing) {
    constexpr int64_t PACKETS = 2000;
    engine::Probe &source = add("source", "engine_source");
    source.packetLimit = PACKETS;
    source.eventsPerPacket = 50;
    const std::vector<std::string> sinks{"sink1", "sink2", "sink3", "slow"};
    for (const std::string &name : sinks) {
        add(name, name == "slow" ? "engine_slow_sink" : "engine_sink", "source[out]").delayUs = 0;
    }
    engine::probe("slow").delayUs = 20;
    for (const std::string &name : sinks) {
        setRunning(name, true);
    }
    setRunning("source", true);

    const auto received = [&] {
        int64_t packets = 0;
        for (const std::string &name : sinks) {
            packets += engine::probe(name).received.load();
        }
        return packets;
    };
    ASSERT_TRUE(eventuallyWhileProgressing(
        [&] {
            return std::all_of(sinks.begin(), sinks.end(),
                               [](const std::string &name) { return engine::probe(name).received.load() == PACKETS; });
        },
        received, STUCK_AFTER))
        << received() << " of " << PACKETS * 4 << " deliveries";
    for (const std::string &name : sinks) {
        EXPECT_EQ(engine::probe(name).gaps.load(), 0) << name;
        EXPECT_EQ(engine::probe(name).orderErrors.load(), 0) << name;
        EXPECT_EQ(engine::probe(name).receivedEvents.load(), PACKETS * 50) << name;
    }
    EXPECT_EQ(source.dirtyAllocations.load(), 0);
    removeAllModules();
}

// A client keeps changing the queue limits of a line (source, pass-through, slow sink) while its queues are full:
// producers stopped at one limit and woken at another, or by the consumer's take, deliver every packet in order.
TEST_F(EngineStressTest, QueueLimitChangesWhileQueuesAreFullLoseNothing) {
    constexpr int64_t PACKETS = 2000;
    engine::Probe &source = add("source", "engine_source");
    source.packetLimit = PACKETS;
    source.eventsPerPacket = 50;
    add("pass", "engine_passthrough", "source[out]");
    engine::Probe &sink = add("sink", "engine_slow_sink", "pass[out]");
    sink.delayUs = 20;
    setRunning("sink", true);
    setRunning("pass", true);
    setRunning("source", true);

    std::atomic<bool> done{false};
    std::thread client([&done] {
        const int32_t limits[] = {1, 16, 256, 2, 255, 64};
        for (size_t round = 0; !done.load(); round++) {
            inputNode(round % 2 == 0 ? "sink" : "pass").put<Config::INT>("queueLimit", limits[round % 6]);
            std::this_thread::sleep_for(200us);
        }
    });
    const bool delivered = eventuallyWhileProgressing([&] { return sink.received.load() == PACKETS; },
                                                      [&] { return sink.received.load(); }, STUCK_AFTER);
    done = true;
    client.join();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(sink.gaps.load(), 0);
    EXPECT_EQ(sink.orderErrors.load(), 0);
    EXPECT_EQ(sink.receivedEvents.load(), PACKETS * 50);
    removeAllModules();
}

} // namespace
} // namespace ek::test
