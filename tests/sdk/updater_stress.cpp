// Button presses, attribute and node removal and updater runs on several threads at once, as in
// the runtime: button listeners ask for their reset while their node is locked, the main loop
// runs the updaters, modules come and go. Nothing may hang, report or touch freed memory.

#include "config_fixture.hpp"
#include "stress_watchdog.hpp"

#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each presser's rounds; the updaters and the reader run beside them until both are done.
constexpr uint64_t pressRounds = 2000;
constexpr uint64_t helperRounds = 20;
// Only a deadlock catcher: no round for this long.
constexpr auto deadline = 120s;

// What the runtime's buttons do: act on true, then ask for the reset.
void buttonListener(ekConfigNode node, void *, enum ekConfigAttributeEvents event, const char *changeKey,
                    enum ekConfigAttributeType changeType, union ekConfigAttributeValue changeValue) {
    if (event == EK_CONFIG_ATTRIBUTE_MODIFIED && changeType == EK_CONFIG_BOOL && changeValue.boolValue) {
        ekConfigNodeAttributeBooleanReset(node, changeKey);
    }
}

union ekConfigAttributeValue counterUpdater(void *userData, const char *, enum ekConfigAttributeType) {
    union ekConfigAttributeValue value;
    value.longValue = static_cast<std::atomic<int64_t> *>(userData)->fetch_add(1);
    return value;
}

class Stress {
public:
    explicit Stress(ekConfigTree tree) : tree_(tree) {}

    // Runs body `rounds` times, and on until stopped when `untilStopped`; an exception (a fatal report) is counted,
    // not fatal to the process.
    template <typename Body>
    std::thread spawn(const char *name, uint64_t rounds, bool untilStopped, Body body) {
        return std::thread([this, name, rounds, untilStopped, body] {
            try {
                for (uint64_t i = 0; i < rounds || (untilStopped && !stop_.load(std::memory_order_relaxed)); i++) {
                    body(i);
                    rounds_++;
                }
            } catch (const std::exception &error) {
                std::fprintf(stderr, "%s: %s\n", name, error.what());
                failures_++;
            }
        });
    }

    void presser(int button, uint64_t i) {
        const std::string key = std::string("b") + std::to_string(button);
        const std::string path = "/s/n" + std::to_string(i % 2) + "/";

        ekConfigNode node = ekConfigTreeGetNode(tree_, path.c_str());
        ekConfigNodeCreateBool(node, key.c_str(), false, 0, "Button.");
        ekConfigNodeCreateLong(node, "count", 0, 0, INT64_MAX, EK_CONFIG_FLAGS_READ_ONLY, "Counter.");
        ekConfigNodeAddAttributeListener(node, nullptr, &buttonListener);
        ekConfigNodeAttributeUpdaterAdd(node, "count", EK_CONFIG_LONG, &counterUpdater, &counter_, false);

        if (ekConfigNodePutBool(node, key.c_str(), true)) {
            presses_++;
        }

        // Handles kept from an earlier round (their node may be gone by now) stay usable.
        ekConfigNodeCreateBool(stale_[button], key.c_str(), false, 0, "Button.");
        ekConfigNodePutBool(stale_[button], key.c_str(), true);
        stale_[button] = node;

        if (i % 7 == 3) {
            ekConfigNodeRemoveAttribute(node, key.c_str(), EK_CONFIG_BOOL);
        }
        if (i % 11 == static_cast<uint64_t>(5 + button)) {
            ekConfigNodeRemoveNode(node);
            removals_++;
        }
    }

    void reader() {
        ekConfigNode node = ekConfigTreeGetNode(tree_, "/s/n0/");
        size_t count = 0;
        std::free(ekConfigNodeGetAttributeKeys(node, &count));
        std::free(ekConfigNodeGetChildNames(ekConfigTreeGetNode(tree_, "/s/"), &count));
        ekConfigNodeGetAttributeType(node, "b0");
        ekConfigNodeExistsAttribute(node, "b1", EK_CONFIG_BOOL);
    }

    void runUpdaters() {
        ekConfigTreeAttributeUpdaterRun(tree_);
        runs_++;
    }

    void stop() { stop_ = true; }

    // Bodies run so far, by all threads.
    uint64_t rounds() const { return rounds_.load(); }

    int failures() const { return failures_; }

    std::atomic<uint64_t> presses_{0};
    std::atomic<uint64_t> removals_{0};
    std::atomic<uint64_t> runs_{0};

private:
    ekConfigTree tree_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> rounds_{0};
    std::atomic<int> failures_{0};
    std::atomic<int64_t> counter_{0};
    ekConfigNode stale_[2] = {ekConfigTreeGetNode(tree_, "/s/n0/"), ekConfigTreeGetNode(tree_, "/s/n1/")};
};

class UpdaterStress : public ek::test::ConfigFixture {};

TEST_F(UpdaterStress, ButtonsRemovalsAndUpdaterRunsNeverDeadlock) {
    Stress stress(tree());

    {
        const ek::test::StressWatchdog watchdog(
            "UpdaterStress", [&] { return stress.rounds(); }, deadline);
        std::vector<std::thread> pressers;
        pressers.push_back(stress.spawn("presser 0", pressRounds, false, [&](uint64_t i) { stress.presser(0, i); }));
        pressers.push_back(stress.spawn("presser 1", pressRounds, false, [&](uint64_t i) { stress.presser(1, i); }));
        std::vector<std::thread> helpers;
        helpers.push_back(stress.spawn("updaters", helperRounds, true, [&](uint64_t) { stress.runUpdaters(); }));
        helpers.push_back(stress.spawn("reader", helperRounds, true, [&](uint64_t) { stress.reader(); }));

        for (auto &thread : pressers) {
            thread.join();
        }
        stress.stop();
        for (auto &thread : helpers) {
            thread.join();
        }
    }

    std::printf("presses %llu, node removals %llu, updater runs %llu\n",
                static_cast<unsigned long long>(stress.presses_.load()),
                static_cast<unsigned long long>(stress.removals_.load()),
                static_cast<unsigned long long>(stress.runs_.load()));

    EXPECT_EQ(stress.failures(), 0);
    EXPECT_TRUE(reports().empty()) << reports().front().message;
    EXPECT_GT(stress.presses_.load(), 10U);
    EXPECT_GT(stress.removals_.load(), 0U);
    EXPECT_GE(stress.runs_.load(), helperRounds);

    // With nothing busy, one run writes every pending reset: no button stays pressed.
    ekConfigTreeAttributeUpdaterRun(tree());
    for (const char *path : {"/s/n0/", "/s/n1/"}) {
        ekConfigNode node = ekConfigTreeGetNode(tree(), path);
        for (const char *key : {"b0", "b1"}) {
            if (ekConfigNodeExistsAttribute(node, key, EK_CONFIG_BOOL)) {
                EXPECT_FALSE(ekConfigNodeGetBool(node, key)) << path << key;
            }
        }
    }
}

} // namespace
