// The QUARL device on the simulated QUARL camera: the start-up requests, biases, crop areas, flatten modes and flips
// on streamed events, triggers of master and secondary, the timestamp offset, and a camera whose reset never comes.

#include "camera_device_fixture.hpp"
#include "failure_text.hpp"
#include "quarl_camera_model.hpp"
#include "simulated_bus.hpp"

#include "ek-processing/io/camera/quarl.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarl_device_test {

using ek::Event;
using ek::io::camera::QUARL;
using ek::test::eventually;
using ek::test::usb::BusRecord;
using ek::test::usb::DeviceSpec;
using ek::test::usb::QuarlCameraModel;
using ek::test::usb::SimulatedBus;
using Flatten = QUARL::Flatten;
using LogLevel = ek::io::camera::USBDevice::LogLevel;

// Vendor requests of a request log, one a line: "0xBE 1", "0xB8 00 07 C8 ...".
std::vector<std::string> requests(const std::vector<BusRecord> &records) {
    std::vector<std::string> lines;
    for (const BusRecord &entry : records) {
        // Only control records become lines, so a comparison with the result checks vendor
        // requests and their order and ignores whatever else the bus recorded.
        if (entry.kind != BusRecord::Kind::CONTROL) {
            continue;
        }
        // A request with data is shown by its bytes and not by its wValue, so these lines cannot
        // tell two data requests with different wValues apart. The format applies to every joined
        // byte: 0, 7 and 200 become "00 07 C8".
        lines.push_back(entry.data.empty()
                            ? fmt::format("0x{:02X} {}", entry.bRequest, entry.wValue)
                            : fmt::format("0x{:02X} {:02X}", entry.bRequest, fmt::join(entry.data, " ")));
    }
    return lines;
}

// Twelve biases of three bytes, most significant byte first, 36 bytes in all. Bias number k starts
// at byte 3k, so the leading 00 07 C8 is the value 1992.
const std::string DEFAULT_BLOCK =
    "0xB8 00 07 C8 10 E9 8C FF FF FF 7C 7F F5 00 00 84 04 B9 56 00 03 C9 FF FF FF 03 34 4C 00 33 45 00 01 0F 00 00 D9";

class QuarlDeviceTest : public ek::test::CameraDeviceTest<QUARL, QuarlCameraModel> {
protected:
    SimulatedBus::DeviceId plug(const std::function<void(QuarlCameraModel &)> &setup = nullptr) {
        return plugCamera(QuarlCameraModel::spec(), setup);
    }

    // Events delivered from now on, until `enough` says so.
    std::vector<Event> collectEvents(const std::function<bool(const std::vector<Event> &)> &enough) {
        std::vector<Event> events;
        // The vector outlives the single polls, so `enough` judges everything gathered so far, not
        // one batch. On a timeout the expectation fails but the caller still gets what has
        // arrived.
        EXPECT_TRUE(eventually([&] {
            while (const auto batch = device->getNextEventBatch()) {
                events.insert(events.end(), batch->begin(), batch->end());
            }
            return enough(events);
        }));
        return events;
    }

    // Drops what is queued and the next batch, which may have been filtered before a change that the test just made.
    void packetsFromNowOn() {
        // Call this after changing a setting and before injecting input, since it throws away
        // queued events and triggers alike.
        while (device->getNextEventBatch()) {
        }
        // The batch taken here is discarded on purpose: it may have been in the making while the
        // setting changed, so it can mix old and new filtering.
        ASSERT_TRUE(eventually([&] { return device->getNextEventBatch().has_value(); }));
        while (device->getNextTriggerBatch()) {
        }
    }
};

TEST_F(QuarlDeviceTest, StartsWithTheRecordedRequestsAndStopsAtDestruction) {
    const SimulatedBus::DeviceId id = plug();
    // Differs from a real match in its product ID, with its own address and serial number, so it
    // must stay out of every search below.
    DeviceSpec other = QuarlCameraModel::spec(9, std::string("Q0000002"));
    other.productId = 0x8401;
    bus.plug(other);
    // "Q000000" is the beginning of both serial numbers on the bus, so an empty result shows that
    // the serial number has to match as a whole.
    EXPECT_TRUE(QUARL::findDevices("Q000000", {}).empty());
    EXPECT_EQ(QUARL::findDevices("Q0000001", {}).size(), 1U);
    // Two compatible cameras: both listed, in bus order, and the serial number picks one.
    const SimulatedBus::DeviceId third = bus.plug(QuarlCameraModel::spec(10, std::string("Q0000003")));
    const auto both = QUARL::findDevices("", {});
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(both[0].serialNumber, "Q0000001");
    EXPECT_EQ(both[1].serialNumber, "Q0000003");
    ASSERT_EQ(QUARL::findDevices("Q0000003", {}).size(), 1U);
    EXPECT_EQ(QUARL::findDevices("Q0000003", {})[0].deviceAddress, 10);
    // Leaves the first camera as the only compatible one on the bus when the device is opened.
    bus.unplug(third);

    QUARL &quarl = open();
    EXPECT_EQ(quarl.getCameraName(), "QUARL_Q0000001");
    EXPECT_EQ(*quarl.getEventResolution(), cv::Size(128, 128));
    EXPECT_FALSE(quarl.getFrameResolution());
    EXPECT_TRUE(quarl.isRunning("events"));
    EXPECT_TRUE(quarl.isRunning("triggers"));
    EXPECT_TRUE(quarl.isMaster());
    EXPECT_EQ(quarl.getCropArea(), cv::Rect(0, 0, 128, 128));
    // Opening fails if no timestamp reset arrives, as the last test shows, so by now the offset
    // has been set and must be positive.
    EXPECT_EQ(quarl.getTimestampOffset().count() > 0, true);
    // Compares the complete list, so an added, missing or reordered start-up request fails here.
    // The bias block goes out before 0xB3, the request whose refusal makes opening fail in the
    // last test.
    EXPECT_EQ(requests(bus.records(id)),
              (std::vector<std::string>{"0xB1 2", "0xC6 0", "0xBE 1", DEFAULT_BLOCK, "0xB3 0", "0xBB 0"}));
    device.reset();
    EXPECT_EQ(requests(bus.records(id)).back(), "0xB4 0");
}

TEST_F(QuarlDeviceTest, BiasesGoOutAsTheWholeBlock) {
    const SimulatedBus::DeviceId id = plug();
    QUARL &quarl = open();
    quarl.setBias(QUARL::Bias::DiffOff, 132);
    // Three different bytes reveal the byte order: 0xABCDEF has to appear as AB CD EF in bytes 0
    // to 2 of the block, and 132 as 00 00 84 in bytes 12 to 14.
    quarl.setBias(QUARL::Bias::Cas, 0xABCDEF);
    std::vector<BusRecord> records = bus.records(id);
    ASSERT_EQ(records.back().data.size(), 36U);
    EXPECT_EQ(std::vector<uint8_t>(records.back().data.begin(), records.back().data.begin() + 3),
              (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(std::vector<uint8_t>(records.back().data.begin() + 12, records.back().data.begin() + 15),
              (std::vector<uint8_t>{0x00, 0x00, 0x84}));

    const size_t before = records.size();
    // 16777216 is 2^24, one more than three bytes can hold. The refusal must come before anything
    // changes: no request goes out and the stored bias keeps its earlier value.
    EXPECT_EQ(ek::test::failureText([&] { quarl.setBias(QUARL::Bias::Cas, 16777216); }),
              "InvalidArgument<unsigned int>: The bias value is invalid. - Error info: Value: 16777216");
    EXPECT_EQ(bus.records(id).size(), before);
    EXPECT_EQ(quarl.getBias(QUARL::Bias::Cas), 0xABCDEFU);
}

TEST_F(QuarlDeviceTest, CropAreasAndStreamNames) {
    plug();
    QUARL &quarl = open();
    struct Case {
        cv::Rect area;
        bool valid;
    };
    // The area must end within 128 columns and rows: 127 + 1 fits, 127 + 2 does not. Zero width
    // and negative positions are refused. In the last case 10 + 0x7FFFFFFF exceeds a 32-bit int,
    // so a check that simply adds the two could be fooled by the overflow.
    for (const Case &c : std::vector<Case>{{{0, 0, 128, 128}, true},
                                           {{127, 0, 1, 128}, true},
                                           {{127, 0, 2, 128}, false},
                                           {{128, 0, 0, 128}, false},
                                           {{0, 127, 128, 2}, false},
                                           {{-1, 0, 10, 10}, false},
                                           {{10, 0, 0x7FFFFFFF, 10}, false}}) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", c.area.x, c.area.y, c.area.width, c.area.height));
        // Puts a known area in place before each case, so a refused area can be seen to leave the
        // setting untouched rather than keep a remnant of the previous case.
        quarl.setCropArea(cv::Rect(1, 2, 3, 4));
        const std::string error = ek::test::failureText([&] { quarl.setCropArea(c.area); });
        EXPECT_EQ(error == "no exception", c.valid) << error;
        EXPECT_EQ(quarl.getCropArea(), c.valid ? c.area : cv::Rect(1, 2, 3, 4));
    }
    // Standard libraries spell the full type name of a string differently, so the comparison stops
    // after the common beginning.
    EXPECT_TRUE(
        ek::test::failureText([&] { static_cast<void>(quarl.isRunning("imu")); }).starts_with("InvalidArgument<std::"));
    EXPECT_EQ(ek::test::failureText([&] { quarl.setTimestampOffset(std::chrono::microseconds(-1)); }),
              "RuntimeError: System offset cannot be negative.");
}

TEST_F(QuarlDeviceTest, FilterKeepsTheCropAreaAndTheFlattenedPolarity) {
    // The points lie on the edges of the crop area used first, which covers columns 10 to 14 and
    // rows 20 to 24: (14,24) and (10,20) are its outermost corners, (15,24) and (9,20) are one
    // column outside.
    const std::vector<Event> events{{1, 14, 24, true}, {2, 15, 24, true}, {3, 10, 20, false}, {4, 9, 20, true}};
    struct Case {
        Flatten flatten;
        cv::Rect crop;
        std::vector<Event> kept;
    };
    // ALL_ON expects the input unchanged, including the OFF event: this filter drops events but
    // does not rewrite polarity. Turning OFF into ON is done by the parser's flatten flag.
    for (const Case &c : std::vector<Case>{
             {Flatten::NONE, {10, 20, 5, 5}, {{1, 14, 24, true}, {3, 10, 20, false}}},
             {Flatten::ON_ONLY, {0, 0, 128, 128}, {{1, 14, 24, true}, {2, 15, 24, true}, {4, 9, 20, true}}},
             {Flatten::OFF_ONLY, {0, 0, 128, 128}, {{3, 10, 20, false}}},
             {Flatten::ALL_ON, {0, 0, 128, 128}, events}}) {
        std::vector<Event> filtered = events;
        QUARL::filterEvents(filtered, c.flatten, c.crop);
        EXPECT_EQ(filtered, c.kept);
    }
}

TEST_F(QuarlDeviceTest, StreamHonoursCropFlattenFlipAndTriggers) {
    const SimulatedBus::DeviceId id = plug();
    QUARL &quarl = open();
    quarl.setCropArea(cv::Rect(10, 20, 5, 5));
    quarl.setFlatten(Flatten::ON_ONLY);
    packetsFromNowOn();
    // Injected after the queues were emptied, because packetsFromNowOn() would otherwise throw the
    // resulting trigger away.
    bus.withModel<QuarlCameraModel>(id, [](QuarlCameraModel &model) { model.injectInput(); });
    // Five events are enough to ask for here: the area has 25 of the 16384 pixels, so few of the
    // streamed events pass.
    const std::vector<Event> cropped = collectEvents([](const std::vector<Event> &e) { return e.size() >= 5; });
    for (const Event &event : cropped) {
        EXPECT_TRUE(event.x >= 10 && event.x < 15 && event.y >= 20 && event.y < 25 && event.polarity);
    }
    EXPECT_TRUE(eventually([&] { return quarl.getNextTriggerBatch().has_value(); }));

    quarl.setCropArea(cv::Rect(0, 0, 128, 128));
    quarl.setFlatten(Flatten::ALL_ON);
    quarl.setFlipHorizontal(false);
    EXPECT_FALSE(quarl.getFlipHorizontal());
    EXPECT_EQ(quarl.getFlatten(), Flatten::ALL_ON);
    packetsFromNowOn();
    // The simulated scene alternates polarity from event to event, so a hundred events without an
    // OFF one cannot come about by chance.
    const std::vector<Event> all = collectEvents([](const std::vector<Event> &e) { return e.size() >= 100; });
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const Event &e) { return e.polarity; }));

    // A secondary camera reports its trigger stream as not running, while its events go on.
    quarl.setMaster(false);
    EXPECT_FALSE(quarl.isRunning("triggers"));
    EXPECT_TRUE(quarl.isRunning("events"));
}

// The simulated scene steps each event's pixel by a fixed amount, so the coordinates of consecutive events of one
// batch tell whether an axis is mirrored: the raw x steps by +s (mod 128), the mirrored one by -s; y likewise with a
// carry of 0 or 1.
TEST_F(QuarlDeviceTest, FlipsChooseBetweenMirroredAndRawCoordinates) {
    plug();
    QUARL &quarl = open();
    // A step in the linear address splits into columns and rows. With a step of 300, x moves by 44
    // and y by 2, or by 3 when x passes 127 and carries.
    constexpr int32_t xStep = QuarlCameraModel::PIXEL_STEP % 128;
    constexpr int32_t yStep = (QuarlCameraModel::PIXEL_STEP / 128) % 128;
    // In C++ the remainder takes the sign of the dividend, so -3 % 128 is -3; adding 128 and
    // reducing again gives 125, which makes differences across the array's edge comparable.
    const auto modulo = [](const int32_t value) { return ((value % 128) + 128) % 128; };

    struct Case {
        bool flipHorizontal;
        bool flipVertical;
    };
    // First as opened: no flip asked for, so the sensor's raw coordinates come mirrored on both axes.
    for (const Case &c : std::vector<Case>{{false, false}, {true, false}, {true, true}, {false, true}}) {
        SCOPED_TRACE(fmt::format("flip horizontal {}, vertical {}", c.flipHorizontal, c.flipVertical));
        quarl.setFlipHorizontal(c.flipHorizontal);
        quarl.setFlipVertical(c.flipVertical);
        EXPECT_EQ(quarl.getFlipHorizontal(), c.flipHorizontal);
        EXPECT_EQ(quarl.getFlipVertical(), c.flipVertical);
        packetsFromNowOn();
        // The signs look inverted because the raw coordinates are the mirrored image: asking for a
        // flip yields the raw direction, and asking for none yields the mirrored one.
        const int32_t xSign = c.flipHorizontal ? 1 : -1;
        const int32_t ySign = c.flipVertical ? 1 : -1;
        size_t pairs = 0;
        ASSERT_TRUE(eventually([&] {
            while (const auto batch = quarl.takeEventBatch()) {
                // Compares neighbours within one batch only, starting at 1, since the step between
                // the last event of a batch and the first of the next is not assured.
                for (size_t i = 1; i < batch->size(); ++i) {
                    const Event &before = (*batch)[i - 1];
                    const Event &after = (*batch)[i];
                    EXPECT_EQ(modulo(after.x - before.x), modulo(xSign * xStep));
                    const int32_t dy = modulo(after.y - before.y);
                    EXPECT_TRUE(dy == modulo(ySign * yStep) || dy == modulo(ySign * (yStep + 1))) << dy;
                    EXPECT_NE(after.polarity, before.polarity);
                    ++pairs;
                }
            }
            // A failed expectation also ends the wait, so a wrong direction stops the test at once
            // instead of reporting thousands of pairs.
            return pairs >= 200 || HasFailure();
        }));
        ASSERT_FALSE(HasFailure());
    }
}

TEST_F(QuarlDeviceTest, OffsetEmptiesTheQueuesAndRestartsTheTimeBase) {
    plug();
    QUARL &quarl = open();
    ASSERT_TRUE(eventually([&] { return quarl.getNextEventBatch().has_value(); }));
    quarl.setTimestampOffset(std::chrono::microseconds(0));
    // Batches of the new base carry device time only, far below any host time.
    const std::vector<Event> events = collectEvents([](const std::vector<Event> &e) { return !e.empty(); });
    // 2^40 microseconds are about 12.7 days, while host time since 1970 is above 10^15
    // microseconds. A batch left over from the old base would therefore exceed the limit.
    EXPECT_LT(events.front().timestamp, int64_t{1} << 40);
}

TEST_F(QuarlDeviceTest, UnplugEndsRunning) {
    const SimulatedBus::DeviceId id = plug();
    QUARL &quarl = open();
    bus.unplug(id);
    // The device learns of the unplugging from its USB thread, so the state is polled rather than
    // read once.
    EXPECT_TRUE(eventually([&] { return !quarl.isRunning(); }));
    EXPECT_FALSE(quarl.isRunningAny());
}

TEST_F(QuarlDeviceTest, NoResetWithinFiveSecondsStopsTheTransfers) {
    const SimulatedBus::DeviceId id = plug();
    bus.withModel<QuarlCameraModel>(id, [](QuarlCameraModel &model) { model.ignoreTimestampResets(); });
    EXPECT_EQ(ek::test::failureText([&] { open(); }), "RuntimeError: Camera time synchronization timeout reached.");
    // The constructor threw, so no destructor will run. Transfers and the device handle must
    // already have been released on the way out.
    EXPECT_EQ(bus.pendingTransfers(id), 0U);
    EXPECT_EQ(bus.openHandles(id), 0U);

    // A refused start fails the same way, at once.
    bus.withModel<QuarlCameraModel>(id, [](QuarlCameraModel &model) { model.ignoreTimestampResets(false); });
    bus.stallRequests(id, 0xB3);
    EXPECT_EQ(ek::test::failureText([&] { open(); }),
              "RuntimeError: Failed USB control transfer OUT Error code: LIBUSB_TRANSFER_STALL.");
    EXPECT_EQ(bus.pendingTransfers(id), 0U);
}

} // namespace quarl_device_test
