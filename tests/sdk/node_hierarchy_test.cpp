// Nodes as a hierarchy: children and paths, node listeners, clearing and removal of subtrees
// with the order of their events, and copying.

#include "config_fixture.hpp"

#include "ek-sdk/config_modifiers.h"
#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"
#include "tree.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ek::test::EventLog;

class NodeHierarchyTest : public ek::test::ConfigFixture {
protected:
    // Copies the names into strings before freeing the returned array. That single free is the
    // only release here, so the names are not freed one by one. A null result with count 0 also
    // works: the range is empty and free(nullptr) does nothing.
    std::vector<std::string> childNames(ekConfigNode parent) {
        size_t count = 0;
        const char **names = ekConfigNodeGetChildNames(parent, &count);
        std::vector<std::string> result(names, names + count);
        std::free(names);
        return result;
    }
};

TEST_F(NodeHierarchyTest, ChildrenHavePathsAndComeInByteOrder) {
    ekConfigNode root = node("/");
    // Created out of order on purpose. Names compare byte by byte, not as numbers or letters of a
    // language: '1' (0x31) < '9' (0x39) < 'B' (0x42) < '_' (0x5F) < 'a' (0x61). So "10" precedes
    // "9", and "B" comes well before "b".
    for (const char *name : {"b", "B", "a", "_x", "10", "9"}) {
        ekConfigNodeGetRelativeNode(root, (std::string(name) + "/").c_str());
    }
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"10", "9", "B", "_x", "a", "b"}));

    size_t count = 0;
    ekConfigNode *children = ekConfigNodeGetChildren(root, &count);
    ASSERT_EQ(count, 6U);
    EXPECT_STREQ(ekConfigNodeGetName(children[0]), "10");
    // "b" sorts last of the six. A path carries the leading and the trailing slash, a name
    // neither.
    EXPECT_STREQ(ekConfigNodeGetPath(children[5]), "/b/");
    std::free(children);

    ekConfigNode logger = node("/system/logger/");
    EXPECT_STREQ(ekConfigNodeGetPath(logger), "/system/logger/");
    EXPECT_STREQ(ekConfigNodeGetName(logger), "logger");
    EXPECT_STREQ(ekConfigNodeGetPath(ekConfigNodeGetParent(logger)), "/system/");
    EXPECT_EQ(ekConfigNodeGetParent(root), nullptr);
    EXPECT_STREQ(ekConfigNodeGetPath(root), "/");
    EXPECT_STREQ(ekConfigNodeGetName(root), "");

    // Reset first, because a call that succeeds need not clear errno. The two getters differ on a
    // node without children: both return null, but asking for the nodes leaves errno at 0 while
    // asking for the names sets ENOENT. The order of the calls matters, as the second one changes
    // errno.
    errno = 0;
    EXPECT_EQ(ekConfigNodeGetChildren(logger, &count), nullptr);
    // The 6 from the root's call must be overwritten, so count can be relied on even when the
    // result is null.
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(ekConfigNodeGetChildNames(logger, &count), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(NodeHierarchyTest, NodeListenersAreRegisteredOncePerPair) {
    ekConfigNode parent = node("/p/");
    EventLog first("1");
    EventLog second("2");
    ekConfigNodeAddNodeListener(parent, &first, &EventLog::nodeListener);
    // Same function and same user data as the line before: the pair is already there, and a second
    // entry would show up below as a doubled NODE_ADDED line.
    ekConfigNodeAddNodeListener(parent, &first, &EventLog::nodeListener);
    // Same function with other user data makes a different pair, so it gets its own events.
    ekConfigNodeAddNodeListener(parent, &second, &EventLog::nodeListener);
    // The function matches but the user data does not, so neither registered pair may be removed
    // by this.
    ekConfigNodeRemoveNodeListener(parent, nullptr, &EventLog::nodeListener); // never registered

    ekConfigNode child = node("/p/c/");
    EXPECT_EQ(node("/p/c/"), child); // existing child: same node, no event
    EXPECT_EQ(first.events(), std::vector<std::string>{"1 NODE_ADDED /p/c/"});
    EXPECT_EQ(second.events(), std::vector<std::string>{"2 NODE_ADDED /p/c/"});
}

TEST_F(NodeHierarchyTest, RemovingANodeTellsDescendantsFirst) {
    // N with children A and B, A with child C; every node has two attributes.
    EventLog log;
    // One listener for the attribute events of the whole tree, so the log shows their order across
    // nodes. It takes the function before the user data, the reverse of the per-node calls below.
    ekConfigTreeGlobalAttributeListenerSet(tree(), &EventLog::attributeListener, &log);
    ekConfigNode parent = node("/p/");
    for (const char *path : {"/p/n/", "/p/n/a/", "/p/n/a/c/", "/p/n/b/"}) {
        ekConfigNode n = node(path);
        // "y" is created before "x", so the expected x-then-y order can come from the keys but not
        // from the order of creation.
        ekConfigNodeCreateInt(n, "y", 2, 0, 9, 0, "d");
        ekConfigNodeCreateInt(n, "x", 1, 0, 9, 0, "d");
        // A node listener hears about the children of its node: the one on /p/n/a/ reports
        // /p/n/a/c/. The removal of /p/n/ itself therefore needs the listener on /p/ added after
        // the loop.
        ekConfigNodeAddNodeListener(n, &log, &EventLog::nodeListener);
        // The updater would deliver 5, yet the removal events below carry x=1: removing a node
        // reports the stored value and does not run the updater.
        ekConfigNodeAttributeUpdaterAdd(
            n, "x", EK_CONFIG_INT,
            [](void *, const char *, enum ekConfigAttributeType) {
                union ekConfigAttributeValue v;
                v.intValue = 5;
                return v;
            },
            nullptr, false);
    }
    ekConfigNodeAddNodeListener(parent, &log, &EventLog::nodeListener);
    // Drops the events of the setup, so that the comparison below covers the removal alone.
    log.clear();

    ekConfigNodeRemoveNode(node("/p/n/"));

    // Two passes over the subtree, each with children before their parent and siblings in name
    // order: c, a, b, n. All attributes go in the first pass, and the nodes follow in the second.
    // By the time a node listener is told of a node, the attributes of the whole subtree have been
    // reported as removed.
    EXPECT_EQ(log.events(), (std::vector<std::string>{
                                "REMOVED /p/n/a/c/x=1",
                                "REMOVED /p/n/a/c/y=2",
                                "REMOVED /p/n/a/x=1",
                                "REMOVED /p/n/a/y=2",
                                "REMOVED /p/n/b/x=1",
                                "REMOVED /p/n/b/y=2",
                                "REMOVED /p/n/x=1",
                                "REMOVED /p/n/y=2",
                                "NODE_REMOVED /p/n/a/c/",
                                "NODE_REMOVED /p/n/a/",
                                "NODE_REMOVED /p/n/b/",
                                "NODE_REMOVED /p/n/",
                            }));
    EXPECT_FALSE(ekConfigTreeExistsNode(tree(), "/p/n/"));
    // Each of the four nodes had registered an updater; none may stay behind for an attribute that
    // is gone.
    EXPECT_TRUE(tree()->updaters.empty());

    // The log is a local of this test, so the tree must let go of its address before the body
    // ends.
    ekConfigTreeGlobalAttributeListenerSet(tree(), nullptr, nullptr);
}

TEST_F(NodeHierarchyTest, RemovingTheRootEmptiesTheTree) {
    ekConfigNode root = node("/");
    EventLog log;
    ekConfigNodeAddNodeListener(root, &log, &EventLog::nodeListener);
    ekConfigNodeCreateBool(root, "r", true, 0, "d");
    node("/a/b/");
    log.clear();

    ekConfigNodeRemoveNode(root);
    // The root has no parent to be removed from and stays. /a/b/ goes too, but its removal would
    // be told to listeners on /a/, and there are none, so the root's listener logs just its direct
    // child.
    EXPECT_EQ(log.events(), std::vector<std::string>{"NODE_REMOVED /a/"});
    size_t count = 0;
    EXPECT_EQ(ekConfigNodeGetChildren(root, &count), nullptr);
    // Null here means that "r" went as well: removing the root also takes the root's own
    // attributes.
    EXPECT_EQ(ekConfigNodeGetAttributeKeys(root, &count), nullptr);

    // Still usable; its node listeners went with the removal.
    log.clear();
    EXPECT_NE(node("/a/"), nullptr);
    EXPECT_TRUE(log.events().empty());
}

TEST_F(NodeHierarchyTest, ClearingWithoutTheStartNodeKeepsItsAttributes) {
    ekConfigNode start = node("/s/");
    ekConfigNode child = node("/s/c/");
    EventLog startLog;
    EventLog childLog;
    ekConfigNodeCreateInt(start, "x", 1, 0, 9, 0, "d");
    ekConfigNodeCreateInt(child, "x", 1, 0, 9, 0, "d");
    ekConfigNodeAddAttributeListener(start, &startLog, &EventLog::attributeListener);
    ekConfigNodeAddAttributeListener(child, &childLog, &EventLog::attributeListener);

    // With false the start node is left out: its attribute and listener stay, while those below it
    // go. Clearing takes attributes and not nodes, so /s/c/ still exists afterwards.
    ekConfigNodeClearSubTree(start, false);
    EXPECT_EQ(childLog.events(), std::vector<std::string>{"REMOVED /s/c/x=1"});
    EXPECT_TRUE(ekConfigNodeExistsAttribute(start, "x", EK_CONFIG_INT));
    EXPECT_TRUE(ekConfigTreeExistsNode(tree(), "/s/c/"));

    // The child's listener went with its attributes; the start node's stayed.
    ekConfigNodeCreateInt(child, "y", 1, 0, 9, 0, "d");
    ekConfigNodePutInt(start, "x", 2);
    // Still the one REMOVED entry: creating "y" would have added a second if the child's listener
    // were still registered.
    EXPECT_EQ(childLog.events().size(), 1U);
    EXPECT_EQ(startLog.events(), std::vector<std::string>{"MODIFIED /s/x=2"});
}

TEST_F(NodeHierarchyTest, CopyCreatesOrPutsEachAttributeInKeyOrder) {
    ekConfigNode source = node("/src/");
    ekConfigNode target = node("/dst/");
    ekConfigNodeCreateInt(source, "i", 4, 0, 9, 0, "int");
    ekConfigNodeCreateString(source, "s", "txt", 0, 9, EK_CONFIG_FLAGS_READ_ONLY, "string");
    ekConfigNodeAttributeModifierGUISupport(source);

    EventLog log;
    ekConfigNodeAddAttributeListener(target, &log, &EventLog::attributeListener);
    // The target is empty, so each attribute is created, in byte order of the keys: '_' (0x5F),
    // then 'i', then 's'.
    ekConfigNodeCopy(source, target);
    EXPECT_EQ(log.events(),
              (std::vector<std::string>{"ADDED /dst/_guiSupport=", "ADDED /dst/i=4", "ADDED /dst/s=txt"}));
    // The flags are copied along with the value, so the new "s" is read-only too.
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(target, "s", EK_CONFIG_STRING), EK_CONFIG_FLAGS_READ_ONLY);

    log.clear();
    ekConfigNodeCopy(source, target);
    // The second copy puts values equal to those already there, which counts as no change and
    // sends no MODIFIED event.
    EXPECT_TRUE(log.events().empty());

    // Read-only source value (forced put) into a writable destination: refused, kept.
    ekConfigNode other = node("/other/");
    ekConfigNodeCreateString(other, "s", "mine", 0, 9, 0, "d");
    ekConfigNodeCreateInt(other, "i", 1, 0, 2, 0, "d"); // 4 is out of this range
    // Both shared keys are refused, for different reasons: "i" because 4 lies outside 0 to 2, "s"
    // because of its flags. A refused attribute keeps the destination's value.
    ekConfigNodeCopy(source, other);
    char *text = ekConfigNodeGetString(other, "s");
    EXPECT_STREQ(text, "mine");
    std::free(text);
    EXPECT_EQ(ekConfigNodeGetInt(other, "i"), 1);

    // Into itself: nothing changes.
    ekConfigNodeCopy(source, source);
    EXPECT_EQ(ekConfigNodeGetInt(source, "i"), 4);
    // The refused puts above leave no report either; a copy skips them silently.
    EXPECT_TRUE(reports().empty());
}

} // namespace
