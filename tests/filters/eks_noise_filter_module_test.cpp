// The event noise filter module in-process: hot-pixel learning through its button (the strict end, the list it
// writes, the table change at the next packet, empty packets, origins with colons), list loading and its failures,
// and the statistics the tree ends on.

#include "filter_test_events.hpp"
#include "module_harness.hpp"

#include <ek-processing/data/event.hpp>

#include <ek-sdk/config.hpp>
#include <ek-sdk/log.hpp>

#include <ek-net/config_protocol.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using ek::Event;
using ek::EventPacket;
using ek::logLevel;
using ek::test::ModuleHarness;
using ek::test::off;
using ek::test::on;
using namespace ek::Config;

constexpr int32_t WIDTH = 8;
constexpr int32_t HEIGHT = 6;

class EksNoiseFilterModuleTest : public ::testing::Test {
protected:
    void SetUp() override { makeModule("cam", WIDTH, HEIGHT); }

    void TearDown() override {
        if (module->isRunning()) {
            module->stop();
        }
    }

    void makeModule(const std::string &origin, const int32_t width, const int32_t height,
                    const std::string &name = "noise") {
        module.reset();
        module = std::make_unique<ModuleHarness>(name, EK_EKSNOISEFILTER_MODULE);
        ASSERT_TRUE(module->staticInitSucceeded());
        Node camera = module->connectInput("events");
        camera.create<INT>("sizeX", width, {width, width}, READ_ONLY | NO_EXPORT, "Width.");
        camera.create<INT>("sizeY", height, {height, height}, READ_ONLY | NO_EXPORT, "Height.");
        camera.create<STRING>("source", origin, {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");
        // Only the hot-pixel filter, so that what passes shows the table in force.
        module->node().put<BOOL>("refractoryPeriodEnable", false);
        module->node().put<BOOL>("backgroundActivityEnable", false);
        module->node().put<STRING>("logLevel", "DEBUG");
    }

    void feed(const std::vector<Event> &events) {
        module->feed("events", EventPacket{events});
        module->step();
    }

    std::vector<Event> takeOutput() {
        std::vector<Event> events;
        for (const auto &packet : module->committed<EventPacket>("events")) {
            events.insert(events.end(), packet->elements.begin(), packet->elements.end());
        }
        module->clearCommitted();
        return events;
    }

    std::string list() const { return module->node().get<STRING>("hotPixelList"); }
    bool learnButton() const { return module->node().get<BOOL>("hotPixelLearn"); }
    int64_t statistic(const std::string &key) const {
        return module->node().getRelativeNode("statistics/").get<LONG>(key);
    }

    std::unique_ptr<ModuleHarness> module;
};

TEST_F(EksNoiseFilterModuleTest, LearningEndsStrictlyAfterItsTimeAndTheNextPacketUsesTheList) {
    module->node().put<BOOL>("hotPixelEnable", true);
    module->node().put<INT>("hotPixelTime", 100);
    module->node().put<INT>("hotPixelCount", 3);
    ASSERT_TRUE(module->start());
    module->node().put<BOOL>("hotPixelLearn", true);

    // Start at 1000; the event at exactly 1100 does not end learning.
    feed({on(1000, 1, 1), on(1010, 5, 2), on(1020, 1, 1), on(1030, 5, 2), on(1040, 5, 2), on(1100, 1, 1)});
    EXPECT_TRUE(learnButton());
    EXPECT_TRUE(module->contains(logLevel::DEBUG, "HotPixel Learning: started on ts=1000."));

    // The ending event is counted, and still filtered by the old (empty) table.
    feed({on(1101, 5, 2), off(1102, 0, 0)});
    EXPECT_FALSE(learnButton());
    EXPECT_EQ(list(), "cam:5,2|1,1|");
    EXPECT_TRUE(module->contains(logLevel::DEBUG, "HotPixel Learning: completed on ts=1101."));
    EXPECT_TRUE(module->contains(logLevel::DEBUG, "HotPixel found 0: X=5, Y=2, count=4."));
    EXPECT_EQ(takeOutput().size(), 8U);

    feed({on(1200, 5, 2), off(1201, 1, 1), on(1202, 2, 2)});
    EXPECT_EQ(takeOutput(), (std::vector<Event>{on(1202, 2, 2)}));
    EXPECT_TRUE(module->contains(logLevel::DEBUG, "HotPixel loaded 1: X=1, Y=1."));

    // The tree ends on the totals once the module stops, whatever the rate limit held back.
    module->stop();
    EXPECT_EQ(statistic("hotPixelFilteredOn"), 1);
    EXPECT_EQ(statistic("hotPixelFilteredOff"), 1);
    EXPECT_EQ(statistic("refractoryPeriodFilteredOn"), 0);
}

TEST_F(EksNoiseFilterModuleTest, CountZeroListsEveryPixelAndEmptyPacketsWaitForAnEvent) {
    module->node().put<INT>("hotPixelTime", 0);
    module->node().put<INT>("hotPixelCount", 0);
    ASSERT_TRUE(module->start());
    module->node().put<BOOL>("hotPixelLearn", true);

    // An empty packet cannot open a learning period: nothing fails, the button stays pressed.
    feed({});
    EXPECT_TRUE(module->isRunning());
    EXPECT_TRUE(learnButton());
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());

    feed({on(1000, 0, 0), on(1001, 0, 0)});
    EXPECT_FALSE(learnButton());
    const std::string learned = list();
    EXPECT_TRUE(learned.starts_with("cam:0,0|"));
    EXPECT_EQ(std::count(learned.begin(), learned.end(), '|'), WIDTH * HEIGHT);
}

TEST_F(EksNoiseFilterModuleTest, AListLearnedOnAnOriginWithColonsLoadsAfterARestart) {
    makeModule("cam:1", WIDTH, HEIGHT);
    module->node().put<BOOL>("hotPixelEnable", true);
    module->node().put<INT>("hotPixelTime", 10);
    module->node().put<INT>("hotPixelCount", 2);
    module->node().put<BOOL>("hotPixelLearn", true);
    ASSERT_TRUE(module->start());
    feed({on(100, 3, 4), on(105, 3, 4), on(111, 3, 4)});
    EXPECT_EQ(list(), "cam:1:3,4|");
    EXPECT_EQ(takeOutput().size(), 3U);

    module->stop();
    ASSERT_TRUE(module->start());
    feed({on(100, 3, 4), on(101, 2, 4)});
    EXPECT_EQ(takeOutput(), (std::vector<Event>{on(101, 2, 4)}));
    EXPECT_TRUE(module->messages(logLevel::INFO).empty());
}

TEST_F(EksNoiseFilterModuleTest, ListsOfOtherOriginsAreRefusedAndMalformedOnesStopTheModule) {
    module->node().put<BOOL>("hotPixelEnable", true);
    module->node().put<STRING>("hotPixelList", "other:3,4|");
    ASSERT_TRUE(module->start());
    feed({on(100, 3, 4)});
    EXPECT_EQ(takeOutput().size(), 1U);
    EXPECT_TRUE(module->contains(logLevel::INFO, "Hot-pixels list origin 'other' differs from current origin 'cam', "
                                                 "not loading hot-pixels list. Please learn new hot-pixels."));

    // A list without origin loads with no check.
    module->node().put<STRING>("hotPixelList", "3,4|");
    feed({on(200, 3, 4)});
    EXPECT_TRUE(takeOutput().empty());

    // Pieces without a comma name no pixel: skipped, with a warning.
    module->node().put<STRING>("hotPixelList", "cam:3,4|oops|x|");
    feed({on(250, 3, 4), on(251, 2, 4)});
    EXPECT_EQ(takeOutput(), (std::vector<Event>{on(251, 2, 4)}));
    EXPECT_TRUE(module->contains(logLevel::WARNING,
                                 "Option hotPixelList: skipped 2 entries without a comma, the first 'oops'."));

    // One line, the reason in it.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"3000000000,1",
         "moduleConfig(): 'Option hotPixelList: cannot read '3000000000' in the entry "
         "'3000000000,1' as a coordinate (a number from -2147483648 to 2147483647 is needed).', disabling module."},
        {"cam:abc,def", "moduleConfig(): 'Option hotPixelList: cannot read 'abc' in the entry "
                        "'abc,def' as a coordinate (not a number).', disabling module."},
        // Text after a number is ignored; reading stops at the first entry without one.
        {"1,2|3,4x|5,y", "moduleConfig(): 'Option hotPixelList: cannot read 'y' in the "
                         "entry '5,y' as a coordinate (not a number).', disabling module."},
    };
    for (const auto &[text, error] : cases) {
        SCOPED_TRACE(text);
        if (!module->isRunning()) {
            ASSERT_TRUE(module->start());
        }
        module->clearLogs();
        module->node().put<STRING>("hotPixelList", text);
        feed({on(300, 1, 1)});
        EXPECT_EQ(module->messages(logLevel::ERROR), std::vector<std::string>{error});
        EXPECT_FALSE(module->node().get<BOOL>("running"));
        module->step();
        EXPECT_FALSE(module->isRunning());
        module->node().put<STRING>("hotPixelList", "");
    }
}

// A client reads and edits the list in one configuration message, with the node's path, the key, the description
// and the range beside it: a learned list keeps the hottest pixels that fit, however long the module's name.
TEST_F(EksNoiseFilterModuleTest, LearnedListFitsIntoOneConfigurationMessage) {
    for (const std::string &name : {std::string("noise"), std::string(300, 'n')}) {
        SCOPED_TRACE(name.size());
        makeModule("cam", 200, 100, name);
        module->node().put<STRING>("logLevel", "INFO");
        module->node().put<INT>("hotPixelTime", 10);
        module->node().put<INT>("hotPixelCount", 2);
        ASSERT_TRUE(module->start());
        module->node().put<BOOL>("hotPixelLearn", true);
        // Every pixel twice, the first 300 three times: those are the hottest.
        std::vector<Event> events;
        for (int round = 0; round < 3; round++) {
            for (int16_t y = 0; y < 100; y++) {
                for (int16_t x = 0; x < 200; x++) {
                    if (round < 2 || y * 200 + x < 300) {
                        events.push_back(on(100 + round, x, y));
                    }
                }
            }
        }
        events.push_back(on(200, 0, 0));
        feed(events);
        ASSERT_FALSE(learnButton());

        const std::string learned = list();
        const std::vector<std::string> warnings = module->messages(logLevel::WARNING);
        ASSERT_EQ(warnings.size(), 1U);
        const size_t kept = static_cast<size_t>(std::count(learned.begin(), learned.end(), '|'));
        EXPECT_EQ(warnings[0], fmt::format("HotPixel Learning: found 20000 hot pixels, hotPixelList keeps the {:d} "
                                           "hottest: a longer list would not fit into one configuration message "
                                           "(8192 bytes).",
                                           kept));
        EXPECT_GT(kept, 300U);
        // The three-count pixels come first.
        EXPECT_TRUE(learned.starts_with("cam:")) << learned.substr(0, 40);
        for (const char *pixel : {"|0,0|", "|199,0|", "|99,1|"}) {
            EXPECT_NE(("|" + learned.substr(4)).find(pixel), std::string::npos) << pixel;
        }

        ek::net::ConfigMessageFields fields;
        fields.action = ek::ConfigAction::PUSH_MESSAGE_ATTR;
        fields.id = std::numeric_limits<uint64_t>::max();
        const std::string path = module->node().getPath();
        const std::string description = module->node().getDescription<STRING>("hotPixelList");
        fields.node = path;
        fields.key = "hotPixelList";
        fields.type = ek::ConfigType::STRING;
        fields.value = learned;
        fields.ranges = "0|2147483647";
        fields.flags = std::numeric_limits<int32_t>::max();
        fields.description = description;
        EXPECT_TRUE(ek::net::configMessageFits(*ek::net::buildConfigMessage(fields)));
        module->stop();
    }
}

} // namespace
