// A stand-in camera for the visualisation runs inside ek-runtime: every 10 ms it sends 10 ms worth of events
// drawing a fixed picture, ON events over the top-left quarter and OFF events over the bottom-right quarter, so a
// screen showing the stream can be checked pixel by pixel.

#include "ek-processing/data/event.hpp"
#include "ek-processing/module.hpp"

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

constexpr int16_t SIZE_X = 160;
constexpr int16_t SIZE_Y = 60;
constexpr int64_t PACKET_TIME_US = 10000;

} // namespace

class VisualizationTestSource : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Stand-in camera for the visualization tests."; }

    static void initOutputs(ek::OutputDefinitionList &out) { out.addEventOutput("events"); }

    static void initConfigOptions(ek::RuntimeConfig &) {}

    VisualizationTestSource() {
        const auto events = outputs.getEventOutput("events");
        events.createSizeAttributes(SIZE_X, SIZE_Y);
        events.createSourceAttribute("Visualization test camera");
    }

    void run() override {
        packetTime_ += PACKET_TIME_US;
        auto packet = outputs.getEventOutput("events").data();
        for (int16_t y = 0; y < SIZE_Y / 2; y++) {
            for (int16_t x = 0; x < SIZE_X / 2; x++) {
                packet.emplace_back(ek::Event{packetTime_, x, y, true, {}});
            }
        }
        for (int16_t y = SIZE_Y / 2; y < SIZE_Y; y++) {
            for (int16_t x = SIZE_X / 2; x < SIZE_X; x++) {
                packet.emplace_back(ek::Event{packetTime_, x, y, false, {}});
            }
        }
        packet.commit();
        std::this_thread::sleep_for(std::chrono::microseconds(PACKET_TIME_US));
    }

private:
    int64_t packetTime_{0};
};

EK_REGISTER_MODULE_CLASS(VisualizationTestSource)
