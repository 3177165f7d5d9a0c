// Typed inputs and outputs over the gateway: one dismissal per reference handed out, frames
// bounded by the output's size, empty packets not published, the pixel arrangement read from the
// producer's description, and the description attributes of outputs.

#include "module_harness.hpp"
#include "probe_module.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"

#include "ek-sdk/config_node.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ek::Event;
using ek::EventPacket;
using ek::PixelArrangement;
using ek::test::ModuleHarness;
using ek::test::ProbeModule;
using namespace ek::Config;

// Compares the whole text of what(), so a message that differs in one character fails. The catch
// takes Exception and what derives from it; another kind, such as a std::logic_error where
// std::runtime_error is expected, passes through and fails the calling test.
template <typename Exception>
void expectThrowText(const std::function<void()> &statement, const std::string &text) {
    try {
        statement();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const Exception &error) {
        EXPECT_EQ(std::string(error.what()), text);
    }
}

// A probe with an event input linked to a stand-in camera (10 x 8), an optional one left
// unlinked, a frame output of 4 x 3 and an event output set up from the event input.
class IoTest : public ek::test::ProbeTest {
protected:
    // The hooks are filled before the harness is built on them, and the camera's attributes exist
    // before a test calls start(). The construct hook copies them into the event output, and
    // without a sizeY, for example, setup() throws.
    void SetUp() override {
        ProbeTest::SetUp();
        auto &hooks = ek::test::probeHooks();
        hooks.inputs = [](ek::InputDefinitionList &inputs) {
            inputs.addEventInput("events");
            // The true makes this input optional: start() succeeds in the tests below although
            // nothing is linked to it.
            inputs.addEventInput("spare", true);
        };
        hooks.outputs = [](ek::OutputDefinitionList &outputs) {
            outputs.addFrameOutput("frames");
            outputs.addEventOutput("events");
        };
        hooks.construct = [](ProbeModule &module) {
            const auto frames = module.outputs.getFrameOutput("frames");
            frames.createSizeAttributes(4, 3);
            frames.createSourceAttribute("probe");
            // Gives the event output the camera's 10 x 8 and its source "camera", while the frame
            // output keeps its own 4 x 3 and "probe".
            module.outputs.getEventOutput("events").setup(module.inputs.getEventInput("events"));
        };

        harness = std::make_unique<ModuleHarness>("io", probeInfo());
        camera = harness->connectInput("events");
        camera.create<INT>("sizeX", 10, {10, 10}, READ_ONLY | NO_EXPORT, "Width.");
        camera.create<INT>("sizeY", 8, {8, 8}, READ_ONLY | NO_EXPORT, "Height.");
        camera.create<STRING>("source", "camera", {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");
        // The count is static, not kept by this harness, so TearDown() compares against this
        // baseline and not against zero.
        liveBefore = ModuleHarness::livePackets();
    }

    // Wrappers local to a test body are gone by now. The harness goes next, before the count is
    // read, since packets it still holds, pending or queued, would otherwise be counted as left
    // over.
    void TearDown() override {
        harness.reset();
        EXPECT_EQ(ModuleHarness::livePackets(), liveBefore);
        ProbeTest::TearDown();
    }

    // Built anew on each call from the module's data, these let a test body reach the same inputs
    // and outputs as the running module, without going through a hook.
    ek::RuntimeInputs inputs() { return ek::RuntimeInputs(harness->moduleData()); }
    ek::RuntimeOutputs outputs() { return ek::RuntimeOutputs(harness->moduleData()); }

    // One event per packet, so its timestamp is enough to tell which packet a test is holding.
    static EventPacket packet(int64_t timestamp) { return EventPacket{{Event{timestamp, 1, 2, true}}}; }

    std::unique_ptr<ModuleHarness> harness;
    // The producer's side of the link. Attributes changed here after the start are seen by the
    // next query on the input, which the tests of the description rely on.
    Node camera;
    int64_t liveBefore = 0;
};

// Three runs with two data() calls each make 6 gets. The reference in "second" ends with its run,
// giving 3 dismissals, while the one in "first" lives on in "kept", giving 3 outstanding.
TEST_F(IoTest, EveryReferenceHandedOutIsDismissedOnce) {
    std::vector<ek::InputVectorDataWrapper<EventPacket, Event>> kept;
    ek::test::probeHooks().run = [&kept](ProbeModule &module) {
        const auto first = module.inputs.getEventInput("events").data();
        const auto second = module.inputs.getEventInput("events").data();
        // Both calls within a cycle yield the same packet, yet each counts as a reference of its
        // own.
        EXPECT_EQ(first.getBasePointer(), second.getBasePointer());
        // Copying a wrapper shares its reference and is not another get: the total stays at 6, not
        // 9. The dismissal comes when the last copy goes.
        kept.push_back(first);
    };
    ASSERT_TRUE(harness->start());
    for (int64_t timestamp = 1; timestamp <= 3; timestamp++) {
        harness->feed("events", packet(timestamp));
    }
    // The fourth cycle finds no packet left and is not counted.
    EXPECT_EQ(harness->runCycles(4), 3);

    auto counters = harness->counters("events");
    EXPECT_EQ(counters.gets, 6U);
    EXPECT_EQ(counters.dismissals, 3U);
    EXPECT_EQ(counters.outstanding, 3U);
    // Packets kept across cycles outlive the advances that replaced them.
    ASSERT_EQ(kept.size(), 3U);
    EXPECT_EQ(kept.front().front().timestamp, 1);
    EXPECT_EQ(kept.back().front().timestamp, 3);
    // A lower bound, as packets other than the three kept ones may be alive too.
    EXPECT_GE(ModuleHarness::livePackets(), liveBefore + 3);
    kept.clear();
    EXPECT_EQ(harness->counters("events").dismissals, 6U);

    // No packet this cycle: an empty wrapper over no elements, and nothing to give back.
    ekModuleInputAdvance(harness->moduleData(), "");
    const auto nothing = inputs().getEventInput("events").data();
    EXPECT_FALSE(nothing);
    EXPECT_TRUE(nothing.empty());
    EXPECT_EQ(nothing.begin(), nothing.end());
    EXPECT_EQ(inputs().getEventInput("events").getUnwrapped(), nullptr);

    harness->stop();
    // The counters are a snapshot, so they are fetched again after the stop.
    counters = harness->counters("events");
    EXPECT_EQ(counters.gets, counters.dismissals);
}

// The output is 4 wide and 3 high, whereas cv::Mat takes rows first: 3 x 4 fits exactly, 3 x 5 is
// one column too wide and 4 x 4 one row too high.
TEST_F(IoTest, FramesMayBeExactlyAsLargeAsTheOutput) {
    ASSERT_TRUE(harness->start());
    const auto frames = outputs().getFrameOutput("frames");
    const std::string setMatText = "Output setMat: cv::Mat is bigger than maximum output frame size.";

    struct Size {
        int rows;
        int cols;
        bool fits;
    };
    for (const Size size : {Size{3, 4, true}, Size{3, 5, false}, Size{4, 4, false}, Size{1, 1, true}}) {
        SCOPED_TRACE(std::to_string(size.rows) + " x " + std::to_string(size.cols));
        const cv::Mat image(size.rows, size.cols, CV_8UC1, cv::Scalar(7));
        if (size.fits) {
            auto frame = frames.data();
            EXPECT_NO_THROW(frame.setMat(image));
            // Like setMat(), operator<< only fills the pending frame. Nothing is published until a
            // commit, which is why the list of committed packets is still empty after this loop.
            EXPECT_NO_THROW(frames << image);
        } else {
            expectThrowText<std::runtime_error>([&] { frames.data().setMat(image); }, setMatText);
            expectThrowText<std::runtime_error>([&] { frames << image; }, setMatText);
        }
    }

    auto frame = frames.data();
    // Assigning the image directly goes around the check in setMat(), so commit() has to check the
    // size again. The refused frame stays in the wrapper and can be given a fitting image.
    frame->image = cv::Mat(3, 5, CV_8UC1, cv::Scalar(1));
    expectThrowText<std::runtime_error>([&] { frame.commit(); },
                                        "Frame Output commit: output frame is bigger than maximum output frame size.");
    EXPECT_TRUE(harness->committedPackets("frames").empty());

    frame->image = cv::Mat(3, 4, CV_8UC1, cv::Scalar(1));
    frame->timestamp = 42;
    frame.commit();
    const auto committed = harness->committed<ek::Frame>("frames");
    ASSERT_EQ(committed.size(), 1U);
    EXPECT_EQ(committed.front()->timestamp, 42);
    // The wrapper moved on to the next pending frame.
    EXPECT_TRUE(frame->image.empty());
    // Allocating while a frame is pending returns that frame, not a second one.
    EXPECT_EQ(frame.get(), frames.allocateUnwrapped());

    // A frame without image is not published, and stays pending.
    ek::Frame *pending = frames.allocateUnwrapped();
    frames.commit();
    EXPECT_EQ(harness->committedPackets("frames").size(), 1U);
    EXPECT_EQ(frames.allocateUnwrapped(), pending);

    // The deep copy of operator<< is independent of the caller's image.
    cv::Mat source(3, 4, CV_8UC1, cv::Scalar(9));
    frames << source;
    // cv::Mat copies share their pixels, so had operator<< merely assigned the image, the
    // committed frame would read 0 here and not 9.
    source.setTo(cv::Scalar(0));
    frames.commit();
    EXPECT_EQ(harness->committed<ek::Frame>("frames").back()->image.at<uint8_t>(0, 0), 9);
}

// Three commits leave two packets, of 2 and 3 elements: the first commit finds no elements and
// publishes nothing.
TEST_F(IoTest, EmptyVectorsArePublishedNeverAndVectorsMayBeReplacedWhole) {
    ASSERT_TRUE(harness->start());
    auto events = outputs().getEventOutput("events").data();
    EXPECT_EQ(events.sizeX(), 10);
    EXPECT_EQ(events.sizeY(), 8);

    events.commit();
    EXPECT_TRUE(harness->committedPackets("events").empty());

    events.emplace_back(Event{5, 1, 1, false});
    events.push_back(Event{6, 2, 2, true});
    events.commit();
    // After a commit the wrapper stands on a new, empty packet, so the same object serves for the
    // next one.
    EXPECT_TRUE(events.empty());

    // Assigning a vector replaces the elements of the pending packet as a whole, here with three
    // equal events.
    events = std::vector<Event>(3, Event{7, 0, 0, true});
    events.commit();

    const auto committed = harness->committed<EventPacket>("events");
    ASSERT_EQ(committed.size(), 2U);
    EXPECT_EQ(committed[0]->elements.size(), 2U);
    EXPECT_EQ(committed[0]->elements[1].timestamp, 6);
    EXPECT_EQ(committed[1]->elements.size(), 3U);
}

TEST_F(IoTest, PixelArrangementFollowsTheProducersDescription) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, int32_t>> attributes;
        PixelArrangement expected;
    };
    // The two attributes count differently: colorFilter starts its patterns at 0,
    // eventsPixelArrangement at 1 with 0 for MONO, so BGRG is 3 in the one and 4 in the other.
    // When both are present the latter decides, even with 0. Values outside the patterns, 7 and 9
    // here, give MONO.
    const std::vector<Case> cases{
        {"none", {}, PixelArrangement::MONO},
        {"colorFilter0", {{"colorFilter", 0}}, PixelArrangement::RGBG},
        {"colorFilter1", {{"colorFilter", 1}}, PixelArrangement::GRGB},
        {"colorFilter2", {{"colorFilter", 2}}, PixelArrangement::GBGR},
        {"colorFilter3", {{"colorFilter", 3}}, PixelArrangement::BGRG},
        {"colorFilterOther", {{"colorFilter", 7}}, PixelArrangement::MONO},
        {"newWins", {{"colorFilter", 2}, {"eventsPixelArrangement", 4}}, PixelArrangement::BGRG},
        {"newMono", {{"colorFilter", 2}, {"eventsPixelArrangement", 0}}, PixelArrangement::MONO},
        {"newInvalid", {{"eventsPixelArrangement", 9}}, PixelArrangement::MONO},
    };

    ASSERT_TRUE(harness->start());
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // Clears what the previous case set; a leftover colorFilter would otherwise decide cases
        // that don't set one.
        camera.removeAllAttributes();
        camera.create<STRING>("source", "camera", {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");
        for (const auto &[key, value] : test.attributes) {
            // The range is wider than the known patterns so that 7 and 9 can be stored at all.
            camera.create<INT>(key, value, {0, 100}, READ_ONLY | NO_EXPORT, "Pattern.");
        }
        EXPECT_EQ(inputs().getEventInput("events").getPixelArrangement(), test.expected);
    }
    // An unlinked input answers MONO here, whereas asking it for its size throws.
    EXPECT_EQ(inputs().getEventInput("spare").getPixelArrangement(), PixelArrangement::MONO);
}

TEST_F(IoTest, OutputsDescribeTheirDataReadOnly) {
    ASSERT_TRUE(harness->start());
    const auto frames = outputs().getFrameOutput("frames");
    // Replaces the 4 x 3 set at construction. Each size gets a range of just its own value, so
    // minimum and maximum are both 346 for sizeX.
    frames.createSizeAttributes(346, 260);
    const Node info = harness->outputInfoNode("frames");

    EXPECT_EQ(info.get<INT>("sizeX"), 346);
    EXPECT_EQ(info.get<INT>("sizeY"), 260);
    EXPECT_EQ(info.getRanges<INT>("sizeX").min, 346);
    EXPECT_EQ(info.getRanges<INT>("sizeX").max, 346);
    EXPECT_EQ(info.getRanges<INT>("sizeY").max, 260);
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(info, "sizeX", EK_CONFIG_INT), READ_ONLY | NO_EXPORT);
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(info, "source", EK_CONFIG_STRING), READ_ONLY | NO_EXPORT);
    EXPECT_EQ(info.getDescription<STRING>("source"), "Description of the first origin of the data");
    // Refused because the attribute is read-only, even though the value is the one it already has.
    EXPECT_FALSE(info.put<INT>("sizeX", 346));
    EXPECT_EQ(frames.sizeX(), 346);

    // The event output copied its input's description at construction.
    const auto events = outputs().getEventOutput("events");
    EXPECT_EQ(events.sizeX(), 10);
    EXPECT_EQ(events.infoNode().get<STRING>("source"), "camera");
}

TEST_F(IoTest, SetupNeedsAConnectedAndDescribedInput) {
    ASSERT_TRUE(harness->start());
    const auto events = outputs().getEventOutput("events");
    // Kept to show that a setup() which fails on an unconnected input adds or removes no attribute
    // of the output.
    const std::vector<std::string> before = events.infoNode().getAttributeKeys();

    expectThrowText<std::out_of_range>([&] { events.setup(inputs().getEventInput("spare")); },
                                       "Unconnected input 'spare': cannot get info node.");
    EXPECT_EQ(events.infoNode().getAttributeKeys(), before);

    // A producer that gives its sizes but not its origin (a recording of another writer): the origin reads empty
    // and is handed down empty.
    camera.removeAllAttributes();
    camera.create<INT>("sizeX", 10, {10, 10}, READ_ONLY | NO_EXPORT, "Width.");
    camera.create<INT>("sizeY", 8, {8, 8}, READ_ONLY | NO_EXPORT, "Height.");
    const auto frames = outputs().getFrameOutput("frames");
    // Removes the "probe" and 4 x 3 from construction, so that the empty source and the height of
    // 8 checked below can only come from setup().
    harness->outputInfoNode("frames").removeAllAttributes();
    frames.setup(inputs().getEventInput("events"));
    EXPECT_EQ(frames.infoNode().get<STRING>("source"), "");
    EXPECT_EQ(frames.sizeY(), 8);
    EXPECT_EQ(inputs().getEventInput("events").getOriginDescription(), "");

    // A producer that never gave its sizes: the copy is made, reading it back fails.
    camera.removeAllAttributes();
    camera.create<INT>("sizeX", 10, {10, 10}, READ_ONLY | NO_EXPORT, "Width.");
    // Drops the sizeY of 8 copied just before, which would otherwise still be there to be read
    // back.
    harness->outputInfoNode("frames").removeAllAttributes();
    EXPECT_THROW(frames.setup(inputs().getEventInput("events")), std::runtime_error);
}

// Two errors are kept apart: a name the module never defined is an invalid_argument, while a
// defined input without a link is an out_of_range, and only once its description is needed.
TEST_F(IoTest, NamesAreCheckedAndUnconnectedInputsHaveNoDescription) {
    ASSERT_TRUE(harness->start());
    expectThrowText<std::invalid_argument>([&] { inputs().getEventInput("nope"); }, "Invalid input name 'nope'.");
    expectThrowText<std::invalid_argument>([&] { outputs().getFrameOutput("nope"); }, "Invalid output name 'nope'.");
    // An unknown name throws and does not read as "not connected", so a misspelt name can't pass
    // for an unlinked input.
    expectThrowText<std::invalid_argument>([&] { inputs().isConnected("nope"); }, "Invalid input name 'nope'.");

    EXPECT_TRUE(inputs().isConnected("events"));
    EXPECT_FALSE(inputs().isConnected("spare"));
    expectThrowText<std::out_of_range>([&] { inputs().infoNode("spare"); },
                                       "Unconnected input 'spare': cannot get info node.");
    expectThrowText<std::out_of_range>([&] { inputs().getEventInput("spare").sizeX(); },
                                       "Unconnected input 'spare': cannot get info node.");

    const auto events = inputs().getEventInput("events");
    EXPECT_EQ(events.getOriginDescription(), "camera");
    EXPECT_EQ(events.sizeX(), 10);
    EXPECT_EQ(events.sizeY(), 8);
    EXPECT_EQ(inputs().infoNode("events").get<INT>("sizeX"), 10);
}

} // namespace
