// The option groups of camera modules, on the node of a module that is not started: a start that fails leaves no
// listener behind, a group changed while the groups are first applied is applied again, and a listener's failure is
// logged and reaches the writer.

#include "module_harness.hpp"
#include "sync_test_camera.hpp"

#include "cameras/common/option_groups.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module_statics.hpp"
#include "ek-sdk/mutex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ek::Config::INT;
using ek::test::ModuleHarness;
using Groups = ek_runtime::OptionGroups<2>;

class OptionGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *group : {"a/", "b/"}) {
            node(group).create<INT>("x", 0, {0, 100}, ek::Config::NORMAL, "A setting.");
        }
    }

    [[nodiscard]] ek::Config::Node node(const std::string &group) const { return module.node().getRelativeNode(group); }

    std::unique_ptr<Groups> groups() {
        return std::make_unique<Groups>(module.node(), std::array<Groups::Group, 2>{{{"a/", "A"}, {"b/", "B"}}},
                                        ek::SharedLog(module.moduleData()), configLock,
                                        [this](const size_t group, const ek_runtime::GroupSnapshot &values) {
                                            applied.push_back(group);
                                            sent.push_back(values.get<INT>("x"));
                                            if (onApply) {
                                                onApply(group);
                                            }
                                        });
    }

    static bool put(const ek::Config::Node &node, const int32_t value) {
        try {
            return node.put<INT>("x", value);
        } catch (const std::exception &) {
            return false;
        }
    }

    ModuleHarness module{"groups", ek::ModuleStatics<ek::test::SyncTestCamera>::info};
    ek::Mutex configLock;
    std::vector<size_t> applied;
    // The values of `x` each application was given.
    std::vector<int32_t> sent;
    std::function<void(size_t)> onApply;
};

TEST_F(OptionGroupsTest, AFailedStartLeavesNoListener) {
    onApply = [](const size_t group) {
        if (group == 1) {
            throw std::runtime_error("the camera refused");
        }
    };
    auto made = groups();
    EXPECT_THROW(made->attach(), std::runtime_error);
    // Gone with its listeners: a write that still found one would reach freed memory.
    made.reset();
    applied.clear();
    EXPECT_TRUE(put(node("a/"), 1));
    EXPECT_TRUE(put(node("b/"), 1));
    EXPECT_TRUE(applied.empty());
}

TEST_F(OptionGroupsTest, AGroupChangedDuringTheFirstApplicationIsAppliedAgain) {
    int written = 0;
    onApply = [&](const size_t group) {
        // As another thread changing group b while group a is being sent.
        if (group == 0 && written++ == 0) {
            ASSERT_TRUE(node("b/").put<INT>("x", 7));
        }
    };
    auto made = groups();
    made->attach();
    EXPECT_EQ(applied, (std::vector<size_t>{0, 1, 1}));
    EXPECT_EQ(sent, (std::vector<int32_t>{0, 7, 7}));

    applied.clear();
    sent.clear();
    EXPECT_TRUE(put(node("a/"), 2));
    EXPECT_EQ(applied, (std::vector<size_t>{0}));
    EXPECT_EQ(sent, (std::vector<int32_t>{2}));
}

TEST_F(OptionGroupsTest, AListenerFailureIsLoggedAndReachesTheWriter) {
    auto made = groups();
    made->attach();
    onApply = [](const size_t group) {
        if (group == 1) {
            throw std::runtime_error("the camera refused");
        }
    };
    EXPECT_FALSE(put(node("b/"), 3));
    const auto logs = module.logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto &entry) {
        return entry.message.find("B configuration failed: the camera refused") != std::string::npos;
    }));
    made->detach();
    applied.clear();
    EXPECT_TRUE(put(node("b/"), 4));
    EXPECT_TRUE(applied.empty());
}

} // namespace
