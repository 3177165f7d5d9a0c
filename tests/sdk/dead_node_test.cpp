// Handles of removed nodes stay safe to use: every call behaves as on a missing node.

#include "config_fixture.hpp"

#include "ek-sdk/config_modifiers.h"
#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"
#include "node.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using ek::test::EventLog;

// The fixture builds a node with three attributes and a child, then removes the node and keeps
// both handles. The first test runs a table of calls on these stale handles, checking result and
// errno after each, and then looks at the tree for side effects. The second shows that asking for
// the removed path yields a separate, working node. The third leaves the fixture's handles alone
// and sets the dead flag by hand, to hold a node in the middle of its removal.
class DeadNodeTest : public ek::test::ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        dead_ = node("/m/module/");
        ekConfigNodeCreateInt(dead_, "x", 1, 0, 10, 0, "d");
        ekConfigNodeCreateString(dead_, "s", "text", 0, 10, 0, "d");
        ekConfigNodeCreateBool(dead_, "b", false, 0, "d");
        // The child's handle has to be taken before the removal: looking up a removed path gives a
        // new, live node instead.
        child_ = node("/m/module/child/");
        ekConfigNodeRemoveNode(dead_);
        // Starts the list of reports afresh, so that the check for no reports covers the calls
        // under test and not the setup.
        clearReports();
    }

    ekConfigNode dead_ = nullptr;
    ekConfigNode child_ = nullptr;
};

TEST_F(DeadNodeTest, EveryCallFailsWithENOENTAndReportsNothing) {
    union ekConfigAttributeValue v;
    // 2 fits the type and the range 0 to 10 of "x", so neither can be the reason a put fails.
    v.intValue = 2;
    // Starts away from zero, so that the "keys" entry proves the call itself writes 0.
    size_t count = 7;
    int32_t forUpdater = 3;

    // Each entry returns true when its result is the one expected of a missing node. Entries that
    // just return true have no result to check, so errno alone decides them.
    const std::vector<std::pair<const char *, std::function<bool()>>> calls = {
        {"put", [&] { return !ekConfigNodePutInt(dead_, "x", 2); }},
        {"put attribute", [&] { return !ekConfigNodePutAttribute(dead_, "x", EK_CONFIG_INT, v); }},
        {"forced put", [&] { return !ekConfigNodeUpdateReadOnlyAttribute(dead_, "x", EK_CONFIG_INT, v); }},
        {"get int", [&] { return ekConfigNodeGetInt(dead_, "x") == 0; }},
        {"get string",
         [&] {
             // The caller owns the returned text and must free it, so its first character is read
             // before that.
             char *text = ekConfigNodeGetString(dead_, "s");
             const bool empty = text != nullptr && text[0] == '\0';
             std::free(text);
             return empty;
         }},
        {"exists", [&] { return !ekConfigNodeExistsAttribute(dead_, "x", EK_CONFIG_INT); }},
        {"type", [&] { return ekConfigNodeGetAttributeType(dead_, "x") == EK_CONFIG_UNKNOWN; }},
        {"flags", [&] { return ekConfigNodeGetAttributeFlags(dead_, "x", EK_CONFIG_INT) == 0; }},
        {"ranges", [&] { return ekConfigNodeGetAttributeRanges(dead_, "x", EK_CONFIG_INT).max.intValue == 0; }},
        {"description",
         [&] {
             char *text = ekConfigNodeGetAttributeDescription(dead_, "x", EK_CONFIG_INT);
             std::free(text);
             return text != nullptr;
         }},
        {"keys", [&] { return ekConfigNodeGetAttributeKeys(dead_, &count) == nullptr && count == 0; }},
        {"create",
         [&] {
             ekConfigNodeCreateInt(dead_, "y", 1, 0, 10, 0, "d");
             return true;
         }},
        {"create bad key",
         [&] {
             // "1y" is no valid key as it starts with a digit, yet ENOENT and no report are
             // expected: the dead node has to be noticed before the key is complained about.
             ekConfigNodeCreateInt(dead_, "1y", 1, 0, 10, 0, "d");
             return true;
         }},
        {"button reset",
         [&] {
             ekConfigNodeAttributeBooleanReset(dead_, "b");
             return true;
         }},
        {"updater add",
         [&] {
             ekConfigNodeAttributeUpdaterAdd(
                 dead_, "x", EK_CONFIG_INT,
                 [](void *u, const char *, enum ekConfigAttributeType) {
                     union ekConfigAttributeValue r;
                     r.intValue = *static_cast<int32_t *>(u);
                     return r;
                 },
                 &forUpdater, false);
             return true;
         }},
        {"modifier",
         [&] {
             ekConfigNodeAttributeModifierButton(dead_, "b", "Press");
             return true;
         }},
        {"parent", [&] { return ekConfigNodeGetParent(dead_) == nullptr; }},
        {"children", [&] { return ekConfigNodeGetChildNames(dead_, &count) == nullptr; }},
        {"relative get", [&] { return ekConfigNodeGetRelativeNode(dead_, "new/") == nullptr; }},
        {"relative get self", [&] { return ekConfigNodeGetRelativeNode(dead_, "./") == nullptr; }},
        {"relative exists", [&] { return !ekConfigNodeExistsRelativeNode(dead_, "./"); }},
        {"relative from dead child", [&] { return ekConfigNodeGetRelativeNode(child_, "../x/") == nullptr; }},
        {"listener add",
         [&] {
             ekConfigNodeAddAttributeListener(dead_, nullptr, &EventLog::attributeListener);
             return true;
         }},
        {"clear",
         [&] {
             ekConfigNodeClearSubTree(dead_, true);
             return true;
         }},
        {"remove",
         [&] {
             ekConfigNodeRemoveNode(dead_);
             return true;
         }},
        {"copy from",
         [&] {
             // The lookup creates "/other/" as a live node, which is checked for attributes after
             // the loop.
             ekConfigNodeCopy(dead_, node("/other/"));
             return true;
         }},
    };

    for (const auto &[name, call] : calls) {
        // Without this reset, the ENOENT left by one entry would let the next pass.
        errno = 0;
        EXPECT_TRUE(call()) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }

    EXPECT_TRUE(reports().empty());
    // Shows that none of the create calls brought the path back.
    EXPECT_FALSE(ekConfigTreeExistsNode(tree(), "/m/module/"));
    EXPECT_TRUE(ekConfigTreeAttributeUpdaterRun(tree()));
    size_t otherKeys = 0;
    EXPECT_EQ(ekConfigNodeGetAttributeKeys(node("/other/"), &otherKeys), nullptr);
    // Names and paths stay readable.
    EXPECT_STREQ(ekConfigNodeGetPath(dead_), "/m/module/");
}

TEST_F(DeadNodeTest, ThePathGivesANewNode) {
    ekConfigNode fresh = node("/m/module/");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, dead_);
    ekConfigNodeCreateInt(fresh, "x", 5, 0, 10, 0, "d");
    EXPECT_EQ(ekConfigNodeGetInt(fresh, "x"), 5);
    errno = 0;
    // 6 lies within the range of the new "x", so the refusal comes from the stale handle; the
    // value must stay 5.
    EXPECT_FALSE(ekConfigNodePutInt(dead_, "x", 6));
    EXPECT_EQ(ekConfigNodeGetInt(fresh, "x"), 5);
}

TEST_F(DeadNodeTest, ANodeBeingRemovedCountsAsGoneAndItsNameIsFree) {
    // A removal marks its node dead before it takes the parent's locks to unlink it. In that
    // window the node counts as gone, and asking for its path gives a new node at once.
    ekConfigNode parent = node("/q/");
    ekConfigNode victim = node("/q/v/");
    EventLog log;
    // Added once both nodes exist, so their creation is not in the log.
    ekConfigNodeAddNodeListener(parent, &log, &EventLog::nodeListener);
    // Sets only the flag, without a call to remove the node, which keeps the window open for the
    // checks below.
    victim->dead = true;

    EXPECT_FALSE(ekConfigTreeExistsNode(tree(), "/q/v/"));
    size_t count = 0;
    EXPECT_EQ(ekConfigNodeGetChildNames(parent, &count), nullptr);

    ekConfigNode fresh = node("/q/v/");
    EXPECT_NE(fresh, victim);
    // The removal has to be told before the addition, so that a listener never sees two nodes
    // under one path.
    EXPECT_EQ(log.events(), (std::vector<std::string>{"NODE_REMOVED /q/v/", "NODE_ADDED /q/v/"}));

    // The stale handle stays dead; removing it again changes nothing.
    ekConfigNodeRemoveNode(victim);
    // Removal must go by the handle and not by its path, or the new node would be lost here.
    EXPECT_TRUE(ekConfigTreeExistsNode(tree(), "/q/v/"));
    EXPECT_EQ(log.events().size(), 2U);
}

} // namespace
