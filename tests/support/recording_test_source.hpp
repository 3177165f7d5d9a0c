#pragma once

// A producer for the recording and playback tests: it has an output of each of a few system types, described as a
// camera would describe them, so the recorder copies real output and information nodes into its stream description.
// Linked into the test program and run by the module harness, it sends nothing (the tests feed the recorder
// themselves); built as a module library for ek-runtime, it sends a packet of `eventsPerPacket` events about every
// millisecond, `packets` of them when that is not 0 (then it logs "All packets sent." and idles). With `frameWidth`
// not 0 it also sends a frame of `frameWidth` x `frameHeight` (the size its frames output declares then) every cycle,
// at full speed when it sends no events: the frames share one image of noise, so that sending costs nothing however
// large they are. `camera` is the source its outputs name.

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace ek::test {

class RecordingTestSource : public ModuleBase {
public:
    static constexpr int32_t SIZE_X = 640;
    static constexpr int32_t SIZE_Y = 480;

    static const char *initDescription() { return "Stand-in camera for the recording tests."; }

    static void initOutputs(OutputDefinitionList &out) {
        out.addEventOutput("events");
        out.addFrameOutput("frames");
        out.addIMUOutput("imu");
        out.addTriggerOutput("triggers");
    }

    static void initConfigOptions(RuntimeConfig &config) {
        config.add("eventsPerPacket",
                   ConfigOption::intOption("Events in each packet sent; 0 sends nothing.", 0, 0, 1'000'000));
        config.add("packets", ConfigOption::intOption("Packets to send in all; 0 for no limit.", 0, 0, 1'000'000));
        config.add("frameWidth", ConfigOption::intOption("Width of the frames sent; 0 sends none.", 0, 0, 32767));
        config.add("frameHeight", ConfigOption::intOption("Height of the frames sent.", SIZE_Y, 1, 32767));
        config.add("camera", ConfigOption::stringOption("Source the outputs name.", "Test camera"));
    }

    RecordingTestSource() {
        const std::string camera = config.get<Config::STRING>("camera");
        const cv::Size frameSize(config.get<Config::INT>("frameWidth"), config.get<Config::INT>("frameHeight"));
        if (frameSize.width > 0) {
            image = cv::Mat(frameSize, CV_8UC1);
            cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
        }
        outputs.getEventOutput("events").createSizeAttributes(SIZE_X, SIZE_Y);
        outputs.getEventOutput("events").createSourceAttribute(camera);
        outputs.getFrameOutput("frames").createSizeAttributes(image.empty() ? SIZE_X : frameSize.width,
                                                              image.empty() ? SIZE_Y : frameSize.height);
        outputs.getFrameOutput("frames").createSourceAttribute(camera);
        outputs.getIMUOutput("imu").createSourceAttribute(camera);
        outputs.getTriggerOutput("triggers").createSourceAttribute(camera);
    }

    void run() override {
        if (!image.empty()) {
            auto frame = outputs.getFrameOutput("frames").data();
            frame->timestamp = frameTimestamp++;
            frame->source = FrameSource::SENSOR;
            frame.setMat(image);
            frame.commit();
        }
        const int32_t count = config.get<Config::INT>("eventsPerPacket");
        const int32_t limit = config.get<Config::INT>("packets");
        if (count == 0 || (limit != 0 && sent >= limit)) {
            if (image.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return;
        }
        auto packet = outputs.getEventOutput("events").data();
        for (int32_t i = 0; i < count; i++) {
            packet.emplace_back(Event{timestamp++,
                                      static_cast<int16_t>(i % SIZE_X),
                                      static_cast<int16_t>((i / SIZE_X) % SIZE_Y),
                                      (i % 2) == 0,
                                      {}});
        }
        packet.commit();
        sent++;
        if (sent == limit) {
            log.info.write("All packets sent.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    int64_t timestamp{0};
    int32_t sent{0};
    // The pixels of every frame sent; empty when none are.
    cv::Mat image;
    int64_t frameTimestamp{0};
};

} // namespace ek::test
