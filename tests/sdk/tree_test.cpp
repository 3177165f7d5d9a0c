// Trees, paths, tree-wide listeners and the error-log callback.

#include "config_fixture.hpp"

#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::test::EventLog;

class TreeTest : public ek::test::ConfigFixture {};

// A lookup creates whatever is missing along the path, parent before child, and the listener gets
// one NODE_ADDED for each new node. The root exists from the start, so asking for it adds nothing.
TEST_F(TreeTest, GetNodeCreatesMissingNodesOnce) {
    EventLog log;
    ekConfigTreeGlobalNodeListenerSet(tree(), &EventLog::nodeListener, &log);

    ekConfigNode root = ekConfigTreeGetNode(tree(), "/");
    EXPECT_STREQ(ekConfigNodeGetPath(root), "/");
    EXPECT_TRUE(ekConfigTreeExistsNode(tree(), "/"));
    EXPECT_TRUE(log.events().empty());

    ekConfigNode z = ekConfigTreeGetNode(tree(), "/x/y/z/");
    EXPECT_STREQ(ekConfigNodeGetPath(z), "/x/y/z/");
    EXPECT_EQ(log.events(), (std::vector<std::string>{"NODE_ADDED /x/", "NODE_ADDED /x/y/", "NODE_ADDED /x/y/z/"}));

    log.clear();
    // The second lookup must hand back the very same handle, not merely a node with an equal path.
    EXPECT_EQ(ekConfigTreeGetNode(tree(), "/x/y/z/"), z);
    EXPECT_TRUE(log.events().empty());
    EXPECT_TRUE(ekConfigTreeExistsNode(tree(), "/x/y/"));
    // Library calls leave errno alone on success, so it is cleared first; otherwise an old ENOENT
    // could make the check below pass.
    errno = 0;
    EXPECT_FALSE(ekConfigTreeExistsNode(tree(), "/x/q/"));
    EXPECT_EQ(errno, ENOENT);

    // The log is a local of this test while the tree belongs to the fixture, so the listener is
    // taken off before its user data goes out of scope.
    ekConfigTreeGlobalNodeListenerSet(tree(), nullptr, nullptr);
}

// An absolute path starts and ends with '/', has no empty part, and takes neither a blank nor a
// dot within a name. Both the lookup and the existence check refuse anything else with EINVAL.
TEST_F(TreeTest, MalformedPathsAreReportedAndCreateNothing) {
    for (const char *path : {"/a", "a/", "//", "/a b/", "/a.b/"}) {
        SCOPED_TRACE(path);
        clearReports();
        errno = 0;
        EXPECT_EQ(ekConfigTreeGetNode(tree(), path), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_FALSE(ekConfigTreeExistsNode(tree(), path));
        EXPECT_EQ(errno, EINVAL);
        // One report comes from the lookup and one from the existence check. The ASSERT guards the
        // indexing below.
        ASSERT_EQ(reports().size(), 2U);
        EXPECT_EQ(reports()[0].message, std::string("Invalid absolute node path format: '") + path + "'.");
        EXPECT_FALSE(reports()[0].fatal);
    }
    // The root still has no child, so a refused path leaves nothing behind, not even for its
    // well-formed beginning such as the 'a' of "/a".
    size_t count = 0;
    EXPECT_EQ(ekConfigNodeGetChildren(node("/"), &count), nullptr);

    clearReports();
    EXPECT_EQ(ekConfigTreeGetNode(tree(), ""), nullptr);
    EXPECT_EQ(lastReport(), "Absolute node path cannot be empty.");
    EXPECT_EQ(ekConfigNodeGetRelativeNode(node("/"), ""), nullptr);
    EXPECT_EQ(lastReport(), "Relative node path cannot be empty.");
    // Going up is refused after a name, and "./" is refused before one, though "./" alone names
    // the node itself.
    EXPECT_EQ(ekConfigNodeGetRelativeNode(node("/"), "a/../"), nullptr);
    EXPECT_EQ(lastReport(), "Invalid relative node path format: 'a/../'.");
    EXPECT_EQ(ekConfigNodeGetRelativeNode(node("/"), "./a/"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(TreeTest, RelativePathsWalkUpAndDown) {
    ekConfigNode root = node("/");
    ekConfigNode a = node("/a/");

    EXPECT_EQ(ekConfigNodeGetRelativeNode(a, "./"), a);
    EXPECT_TRUE(ekConfigNodeExistsRelativeNode(a, "./"));

    ekConfigNode sibling = ekConfigNodeGetRelativeNode(a, "../s/");
    EXPECT_STREQ(ekConfigNodeGetPath(sibling), "/s/");
    EXPECT_EQ(ekConfigNodeGetRelativeNode(sibling, "../a/"), a);
    EXPECT_STREQ(ekConfigNodeGetPath(ekConfigNodeGetRelativeNode(a, "b/c/")), "/a/b/c/");
    // Three steps up from /a/b/c/ pass /a/b/ and /a/ and end exactly at the root.
    EXPECT_EQ(ekConfigNodeGetRelativeNode(node("/a/b/c/"), "../../../"), root);
    EXPECT_TRUE(ekConfigNodeExistsRelativeNode(root, "a/b/"));

    // Climbing above the root is well-formed but leads nowhere: the check says ENOENT, the lookup
    // returns null with EINVAL, and neither writes a report.
    clearReports();
    errno = 0;
    EXPECT_FALSE(ekConfigNodeExistsRelativeNode(root, "../x/"));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(ekConfigNodeGetRelativeNode(root, "../x/"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(ekConfigNodeExistsRelativeNode(a, "missing/"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(reports().empty());
    // Had the climb been cut off at the root, "../x/" would have created /x/ here.
    EXPECT_FALSE(ekConfigTreeExistsNode(tree(), "/x/"));
}

TEST_F(TreeTest, DeletingATreeTellsItsListenersAndIgnoresTheGlobalTree) {
    ekConfigTree scratch = ekConfigTreeNew();
    EventLog log;
    ekConfigTreeGlobalAttributeListenerSet(scratch, &EventLog::attributeListener, &log);
    ekConfigTreeGlobalNodeListenerSet(scratch, &EventLog::nodeListener, &log);
    ekConfigNode n = ekConfigTreeGetNode(scratch, "/a/");
    ekConfigNodeCreateInt(n, "x", 1, 0, 5, 0, "d");
    ekConfigNodeCreateInt(ekConfigTreeGetNode(scratch, "/"), "r", 2, 0, 5, 0, "d");
    // Drops the ADDED events of the setup, so that only the deletion is compared.
    log.clear();

    ekConfigTreeDelete(scratch);
    // All attributes go before any node, those of /a/ ahead of the root's. The root itself gets no
    // NODE_REMOVED.
    EXPECT_EQ(log.events(), (std::vector<std::string>{"REMOVED /a/x=1", "REMOVED /r=2", "NODE_REMOVED /a/"}));

    ekConfigTreeDelete(nullptr);
    ekConfigTreeDelete(ekConfigTreeGlobal());
    EXPECT_EQ(ekConfigTreeGlobal(), ekConfigTreeGlobal());
    EXPECT_TRUE(ekConfigTreeExistsNode(ekConfigTreeGlobal(), "/"));
}

TEST_F(TreeTest, TreeWideListenerSeesEveryNodeAndCanBeSwitchedOff) {
    EventLog log;
    ekConfigTreeGlobalAttributeListenerSet(tree(), &EventLog::attributeListener, &log);
    ekConfigNodeCreateBool(node("/a/b/"), "x", false, 0, "d");
    ekConfigNodeCreateBool(node("/"), "y", false, 0, "d");
    // A null function switches the listener off even though user data is still passed. The write
    // that follows would otherwise log a MODIFIED event for y.
    ekConfigTreeGlobalAttributeListenerSet(tree(), nullptr, &log);
    ekConfigNodePutBool(node("/"), "y", true);

    EXPECT_EQ(log.events(), (std::vector<std::string>{"ADDED /a/b/x=false", "ADDED /y=false"}));
}

TEST_F(TreeTest, ErrorLogCallbackFallsBackToTheDefault) {
    EXPECT_EQ(ekConfigTreeErrorLogCallbackGet(), &ek::test::ConfigErrorLog::callback);
    ekConfigTreeErrorLogCallbackSet(nullptr);
    EXPECT_EQ(ekConfigTreeErrorLogCallbackGet(), &ekConfigDefaultErrorLogCallback);
    // Puts the fixture's callback back, since the default one ends the process on a fatal report.
    ekConfigTreeErrorLogCallbackSet(&ek::test::ConfigErrorLog::callback);
}

TEST(DefaultErrorLogCallbackDeathTest, PrintsAndEndsTheProcessOnlyWhenFatal) {
    // In this style the child process runs the test binary anew instead of going on from a bare
    // fork, which matters when threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    // Exit code 7 proves that the callback returned, because its own exit on a fatal message uses
    // 1.
    EXPECT_EXIT(
        {
            ekConfigDefaultErrorLogCallback("not fatal", false);
            std::exit(7);
        },
        testing::ExitedWithCode(7), "^not fatal\n$");

    EXPECT_EXIT(ekConfigDefaultErrorLogCallback("fatal on main", true), testing::ExitedWithCode(1),
                "^fatal on main\n$");

    // Off the main thread static destructors must not run under the other threads' feet.
    EXPECT_EXIT(
        {
            std::thread worker([] { ekConfigDefaultErrorLogCallback("fatal on worker", true); });
            worker.join();
            std::exit(7);
        },
        testing::ExitedWithCode(1), "^fatal on worker\n$");
}

} // namespace
