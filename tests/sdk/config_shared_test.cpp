// The flat configuration interface as programs and modules reach it: through libeksdk.so.

#include "ek-sdk/config_modifiers.h"
#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Checks that the global tree exists and keeps its handle, then takes one attribute of a separate
// tree through creation, an accepted and a refused put, and the removal of its node.
TEST(ConfigSharedTest, ProcessWideTreeExistsFromLoadAndWorks) {
    ekConfigTree global = ekConfigTreeGlobal();
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(ekConfigTreeGlobal(), global);

    ekConfigTree tree = ekConfigTreeNew();
    ekConfigNode node = ekConfigTreeGetNode(tree, "/system/logger/");
    ekConfigNodeCreateInt(node, "limit", 5, 0, 10, 0, "Limit.");
    ekConfigNodeAttributeModifierUnit(node, "limit", "lines");
    EXPECT_TRUE(ekConfigNodePutInt(node, "limit", 7));
    errno = 0;
    EXPECT_FALSE(ekConfigNodePutInt(node, "limit", 11));
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(ekConfigNodeGetInt(node, "limit"), 7);

    size_t count = 0;
    const char **keys = ekConfigNodeGetAttributeKeys(node, &count);
    // The second key is the attribute that the unit modifier created beside "limit".
    EXPECT_EQ(count, 2U);
    // The returned array belongs to the caller.
    std::free(keys);

    ekConfigNodeRemoveNode(node);
    EXPECT_FALSE(ekConfigNodePutInt(node, "limit", 8)); // removed handle: as missing
    EXPECT_EQ(errno, ENOENT);
    ekConfigTreeDelete(tree);
}

} // namespace
