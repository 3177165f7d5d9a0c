#pragma once

// A producer for the recording and playback tests: it has an output of each of a few system types, described as a
// camera would describe them, so the recorder copies real output and information nodes into its stream description.
// Linked into the test program and run by the module harness, it sends nothing (the tests feed the recorder
// themselves); built as a module library for ek-runtime, it sends a packet of `eventsPerPacket` events about every
// millisecond, `packets` of them when that is not 0 (then it logs "All packets sent." and idles).

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"

#include <chrono>
#include <cstdint>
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
    }

    RecordingTestSource() {
        outputs.getEventOutput("events").createSizeAttributes(SIZE_X, SIZE_Y);
        outputs.getEventOutput("events").createSourceAttribute("Test camera");
        outputs.getFrameOutput("frames").createSizeAttributes(SIZE_X, SIZE_Y);
        outputs.getFrameOutput("frames").createSourceAttribute("Test camera");
        outputs.getIMUOutput("imu").createSourceAttribute("Test camera");
        outputs.getTriggerOutput("triggers").createSourceAttribute("Test camera");
    }

    void run() override {
        const int32_t count = config.get<Config::INT>("eventsPerPacket");
        const int32_t limit = config.get<Config::INT>("packets");
        if (count == 0 || (limit != 0 && sent >= limit)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
};

} // namespace ek::test
