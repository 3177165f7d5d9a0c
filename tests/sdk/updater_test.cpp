// Attribute updaters: registration and removal rules, the run and its result, button resets,
// stale records and nodes busy on another thread.

#include "config_fixture.hpp"

#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"
#include "node.hpp"
#include "tree.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives each test a node /n/ with an int attribute x of range 0 to 100, and an updater that logs
// its calls. Tests look at the tree's own record list besides the public results, since a run's
// return value does not tell which records remain.
class UpdaterTest : public ek::test::ConfigFixture {
protected:
    void SetUp() override {
        // The base sets up first, because node() below works on the fixture's tree.
        ConfigFixture::SetUp();
        n_ = node("/n/");
        ekConfigNodeCreateInt(n_, "x", 0, 0, 100, 0, "d");
        // The list is static and outlives each fixture object, so calls of an earlier test would
        // still be in it.
        calls_.clear();
    }

    // Returns the int its user data points at, and records which user data it was called with.
    static union ekConfigAttributeValue intFrom(void *userData, const char *key, enum ekConfigAttributeType type) {
        // With user data pointing at 2 and key x this logs "x:2", which shows both the order of
        // calls and which record made them.
        calls_.push_back(std::string(key) + ":" + std::to_string(*static_cast<int32_t *>(userData)));
        EXPECT_EQ(type, EK_CONFIG_INT);
        union ekConfigAttributeValue value;
        value.intValue = *static_cast<int32_t *>(userData);
        return value;
    }

    size_t recordCount() {
        // The list is shared with updater runs and registrations, so even its size is read under
        // its lock.
        std::lock_guard lock(tree()->updaterLock);
        return tree()->updaters.size();
    }

    ekConfigNode n_ = nullptr;
    // Static because intFrom is a plain callback without a fixture object to reach.
    static inline std::vector<std::string> calls_;
};

// A record equal in key, type, function and user data is added once. Other user data makes another
// record, so &one and &two both run, in order of registration, and the later write of 2 is the
// value that stays.
TEST_F(UpdaterTest, DuplicatesAreSkippedAndOthersRunInOrder) {
    int32_t one = 1;
    int32_t two = 2;
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &one, false);
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &one, false);
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &two, false);
    ASSERT_EQ(recordCount(), 2U);

    EXPECT_TRUE(ekConfigTreeAttributeUpdaterRun(tree()));
    EXPECT_EQ(calls_, (std::vector<std::string>{"x:1", "x:2"}));
    EXPECT_EQ(ekConfigNodeGetInt(n_, "x"), 2);
}

TEST_F(UpdaterTest, RemovalByFunctionSparesRunOnceRecordsRemovalWithoutTakesAll) {
    int32_t one = 1;
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &one, false);
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &one, true);
    // Two records match this call in function and user data, but the run-once one survives it.
    ekConfigNodeAttributeUpdaterRemove(n_, "x", EK_CONFIG_INT, &intFrom, &one);
    EXPECT_EQ(recordCount(), 1U);

    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &one, false);
    // Without a function the removal takes the run-once record left above as well as the repeating
    // one just added.
    ekConfigNodeAttributeUpdaterRemove(n_, "x", EK_CONFIG_INT, nullptr, nullptr);
    EXPECT_EQ(recordCount(), 0U);
    // A run with no records has nothing that could fail, so it is true.
    EXPECT_TRUE(ekConfigTreeAttributeUpdaterRun(tree()));

    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &one, false);
    ekConfigNodeAttributeUpdaterRemoveAll(n_);
    EXPECT_EQ(recordCount(), 0U);
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &one, false);
    ekConfigTreeAttributeUpdaterRemoveAll(tree());
    EXPECT_EQ(recordCount(), 0U);
}

TEST_F(UpdaterTest, FailedWritesMakeTheRunFalse) {
    // 1000 lies outside the 0 to 100 of x, so the write is refused and the 7 put below must
    // survive the run.
    int32_t outOfRange = 1000;
    ekConfigNodePutInt(n_, "x", 7);

    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &outOfRange, false);
    EXPECT_FALSE(ekConfigTreeAttributeUpdaterRun(tree()));
    EXPECT_EQ(ekConfigNodeGetInt(n_, "x"), 7);
    EXPECT_EQ(recordCount(), 1U); // repeating: stays

    ekConfigTreeAttributeUpdaterRemoveAll(tree());
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &outOfRange, true);
    EXPECT_FALSE(ekConfigTreeAttributeUpdaterRun(tree()));
    EXPECT_EQ(recordCount(), 0U); // run-once: gone whatever the outcome
}

TEST_F(UpdaterTest, ReadOnlyAttributesAreWrittenWithTheForcedWrite) {
    ekConfigNodeCreateInt(n_, "ro", 0, 0, 100, EK_CONFIG_FLAGS_READ_ONLY, "d");
    int32_t value = 42;
    ekConfigNodeAttributeUpdaterAdd(n_, "ro", EK_CONFIG_INT, &intFrom, &value, false);
    EXPECT_TRUE(ekConfigTreeAttributeUpdaterRun(tree()));
    EXPECT_EQ(ekConfigNodeGetInt(n_, "ro"), 42);
}

TEST_F(UpdaterTest, ButtonResetWritesFalseAtTheNextRunOnly) {
    ekConfigNodeCreateBool(n_, "button", false, 0, "d");
    ekConfigNodePutBool(n_, "button", true);
    // The reset only queues a record; the button stays true until the next run writes false and
    // drops that record.
    ekConfigNodeAttributeBooleanReset(n_, "button");
    EXPECT_TRUE(ekConfigNodeGetBool(n_, "button"));

    EXPECT_TRUE(ekConfigTreeAttributeUpdaterRun(tree()));
    EXPECT_FALSE(ekConfigNodeGetBool(n_, "button"));
    EXPECT_EQ(recordCount(), 0U);

    // The type is part of the lookup: x exists, but as an int, so no bool of that name is found.
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeAttributeBooleanReset(n_, "x"),
        "ekConfigNodeAttributeBooleanReset(): attribute 'x' (type 'bool'): attribute doesn't exist, you must "
        "create it first.");
}

TEST_F(UpdaterTest, AddingWithoutFunctionOrAttributeIsFatal) {
    EK_EXPECT_FATAL_REPORT(ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, nullptr, nullptr, false),
                           "ekConfigNodeAttributeUpdaterAdd(): attribute 'x' (type 'int'): updater not specified.");
    int32_t value = 1;
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_LONG, &intFrom, &value, false),
        "ekConfigNodeAttributeUpdaterAdd(): attribute 'x' (type 'long'): attribute doesn't exist, you must create "
        "it first.");
    // Both refusals come before anything is recorded.
    EXPECT_EQ(recordCount(), 0U);
}

TEST_F(UpdaterTest, StaleRecordsAreDroppedSilently) {
    int32_t value = 5;
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, &intFrom, &value, false);

    // Records that outlived their attribute (made while it went) or their node (a subtree
    // removed without clearing it first).
    ek_config_node *other = node("/p/o/");
    ekConfigNodeCreateInt(other, "y", 0, 0, 100, 0, "d");
    ekConfigNodeAttributeUpdaterAdd(other, "y", EK_CONFIG_INT, &intFrom, &value, false);
    {
        // Pushed straight into the list, because the public call refuses an attribute that does
        // not exist.
        std::lock_guard lock(tree()->updaterLock);
        tree()->updaters.push_back(ek_attribute_updater{n_, "gone", EK_CONFIG_INT, &intFrom, &value, true});
    }
    ekConfigNodeRemoveSubTree(node("/p/"));

    // Dropping a stale record is no failure, so the run is still true; only the function for x is
    // called.
    EXPECT_TRUE(ekConfigTreeAttributeUpdaterRun(tree()));
    EXPECT_EQ(calls_, std::vector<std::string>{"x:5"});
    EXPECT_EQ(recordCount(), 1U);
    EXPECT_TRUE(reports().empty());
}

TEST_F(UpdaterTest, BusyNodeKeepsItsRecordsForTheNextRun) {
    ekConfigNodeCreateBool(n_, "button", true, 0, "d");
    ekConfigNodeAttributeBooleanReset(n_, "button");

    std::mutex m;
    // Taken before the thread starts, so that the holder is sure to block on it while it keeps the
    // node locked.
    std::unique_lock holdMain(m);
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        std::lock_guard nodeLock(n_->attributeLock);
        holding = true;
        std::lock_guard waitForMain(m);
    });
    // The run below must not start before the node is really locked, or it would simply succeed.
    while (!holding) {
        std::this_thread::yield();
    }

    EXPECT_FALSE(ekConfigTreeAttributeUpdaterRun(tree())); // skipped, not waited for
    EXPECT_EQ(recordCount(), 1U);

    // Must come before the join: the holder waits for this mutex and would never end.
    holdMain.unlock();
    holder.join();

    EXPECT_TRUE(ekConfigTreeAttributeUpdaterRun(tree()));
    EXPECT_FALSE(ekConfigNodeGetBool(n_, "button"));
    EXPECT_EQ(recordCount(), 0U);
}

TEST_F(UpdaterTest, ThrowingUpdaterLeavesItsRunOnceRecord) {
    // The return type is spelled out because the body only throws and would otherwise be deduced
    // as void, which does not fit the updater's signature.
    auto throwing = [](void *, const char *, enum ekConfigAttributeType) -> union ekConfigAttributeValue {
        throw std::runtime_error("updater failed");
    };
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, throwing, nullptr, true);
    EXPECT_THROW(ekConfigTreeAttributeUpdaterRun(tree()), std::runtime_error);
    // The exception leaves the run before the record is dropped, unlike a refused write, which
    // uses a run-once record up.
    EXPECT_EQ(recordCount(), 1U);
    // Neither lock is left held.
    ekConfigNodeAttributeUpdaterRemoveAll(n_);
    EXPECT_TRUE(ekConfigNodePutInt(n_, "x", 3));
}

} // namespace
