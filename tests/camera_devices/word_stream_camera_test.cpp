// The word-stream rules of the simulated cameras, read straight off a model's data endpoint: the reset word and the
// first timestamp after it, wrap words in place of timestamps on a wrap, multiple writes applied in order, and a
// stalled entry failing its whole request.

#include "tarin_camera_model.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace word_stream_camera_test {

using ek::test::usb::Clock;
using ek::test::usb::ControlSetup;
using ek::test::usb::TarinCameraModel;

struct Entry {
    uint8_t module;
    uint8_t parameter;
    uint32_t value;
};

libusb_transfer_status writeMultiple(TarinCameraModel &model, const std::vector<Entry> &entries) {
    std::vector<uint8_t> data;
    for (const Entry &entry : entries) {
        data.insert(data.end(), {entry.module, entry.parameter, static_cast<uint8_t>(entry.value >> 24),
                                 static_cast<uint8_t>(entry.value >> 16), static_cast<uint8_t>(entry.value >> 8),
                                 static_cast<uint8_t>(entry.value)});
    }
    const ControlSetup setup{0x40, 0xC2, static_cast<uint16_t>(entries.size()), 0, static_cast<uint16_t>(data.size())};
    return model.control(setup, data).status;
}

// The words of the next data buffer (empty when the camera has none).
std::vector<uint16_t> nextWords(TarinCameraModel &model) {
    std::vector<uint8_t> buffer(8192);
    const size_t length = model.read(0x82, buffer, Clock::now());
    std::vector<uint16_t> words;
    for (size_t at = 0; at + 1 < length; at += 2) {
        words.push_back(static_cast<uint16_t>(buffer[at] | (buffer[at + 1] << 8)));
    }
    return words;
}

// A camera whose data path runs, with nothing but the given generator and trigger registers making data.
std::unique_ptr<TarinCameraModel> streamingCamera() {
    auto model = std::make_unique<TarinCameraModel>(TarinCameraModel::spec());
    model->setPace(0);
    model->setEventsPerStep(0);
    model->setFramesEnabled(false);
    model->setImuSamples(false);
    writeMultiple(*model, {{9, 1, 80000}, {0, 3, 1}, {9, 0, 1}, {0, 1, 1}, {0, 0, 1}});
    return model;
}

TEST(WordStreamCameraTest, ResetWordFirstTimestampAndWraps) {
    const auto camera = streamingCamera();
    TarinCameraModel &model = *camera;
    EXPECT_TRUE(nextWords(model).empty()) << "no data before the first timestamp reset";
    // Generator rising edges every 4096 µs from the reset on: one of them lies exactly on the first wrap.
    writeMultiple(model, {{4, 13, 409600}, {4, 14, 100}, {4, 15, 1}, {4, 0, 1}, {4, 11, 1}, {0, 2, 1}, {0, 2, 0}});
    std::vector<uint16_t> words;
    while (model.deviceTime() < 40000) {
        const std::vector<uint16_t> more = nextWords(model);
        words.insert(words.end(), more.begin(), more.end());
    }
    ASSERT_GE(words.size(), 3U);
    EXPECT_EQ(words[0], 0x0001);
    ASSERT_GE(words[1], 0x8000);
    EXPECT_GE(words[1] & 0x7FFF, 1);

    int64_t wrapBase = 0;
    int64_t last = 0;
    std::vector<int64_t> edges;
    for (size_t i = 1; i < words.size(); ++i) {
        const uint16_t word = words[i];
        if ((word & 0x8000) != 0) {
            EXPECT_NE(word & 0x7FFF, 0) << "a time on a wrap is carried by the wrap word";
            EXPECT_GT(wrapBase + (word & 0x7FFF), last);
            last = wrapBase + (word & 0x7FFF);
        } else if ((word & 0xF000) == 0x7000) {
            EXPECT_EQ(word, 0x7001);
            wrapBase += 32768;
            last = wrapBase;
        } else if (word == 0x0011) {
            edges.push_back(last);
        }
    }
    EXPECT_EQ(wrapBase, 32768);
    ASSERT_GE(edges.size(), 9U);
    for (size_t k = 0; k < 9; ++k) {
        EXPECT_EQ(edges[k], static_cast<int64_t>(k + 1) * 4096);
    }
}

TEST(WordStreamCameraTest, ResetsFollowTheOrderOfWrites) {
    struct Case {
        std::vector<std::vector<Entry>> requests;
        int resets;
    };
    const std::vector<Case> cases{
        {{{{0, 2, 1}, {0, 2, 0}}}, 1},
        {{{{0, 2, 0}, {0, 2, 1}}}, 0},
        {{{{0, 2, 0}, {0, 2, 1}}, {{0, 2, 0}}}, 1},
        {{{{0, 2, 1}, {0, 2, 0}, {0, 2, 1}, {0, 2, 0}}}, 1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto camera = streamingCamera();
        TarinCameraModel &model = *camera;
        for (const auto &request : cases[i].requests) {
            EXPECT_EQ(writeMultiple(model, request), LIBUSB_TRANSFER_COMPLETED);
        }
        (void)nextWords(model);
        EXPECT_EQ(model.timestampResets(), cases[i].resets);
    }

    // A stalled register fails the whole request, and nothing of it is applied.
    const auto camera = streamingCamera();
    TarinCameraModel &model = *camera;
    model.stallRegister(4, 15);
    EXPECT_EQ(writeMultiple(model, {{0, 2, 1}, {4, 15, 1}, {0, 2, 0}}), LIBUSB_TRANSFER_STALL);
    (void)nextWords(model);
    EXPECT_EQ(model.timestampResets(), 0);
    EXPECT_EQ(model.registerValue(0, 2), 0U);
}

} // namespace word_stream_camera_test
