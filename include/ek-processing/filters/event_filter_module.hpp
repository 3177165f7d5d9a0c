#pragma once

// The data path the event filter modules share: the current packet of their "events" input goes through the filter
// into the pending packet of their "events" output, which is committed when it holds an event. And the skeleton of
// the modules whose filter keeps state per pixel of the input's array.

#include "ek-processing/data/event.hpp"
#include "ek-processing/filters/pixel_array.hpp"

#include "ek-sdk/inputs_outputs.hpp"
#include "ek-sdk/io_definitions.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/module_base.hpp"
#include "ek-sdk/repeated_report.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ek {

// `apply(events, kept)` appends the events it keeps to `kept`; without a packet it sees no events.
template <typename Apply>
void filterEventPacket(const RuntimeVectorInput<EventPacket, Event> &input,
                       const RuntimeVectorOutput<EventPacket, Event> &output, Apply &&apply) {
    const std::shared_ptr<const EventPacket> packet = input.getUnwrapped();
    auto kept = output.data();
    apply(packet ? std::span<const Event>(packet->elements) : std::span<const Event>(), kept.getPacket()->elements);
    kept.commit();
}

// The warning about events outside the declared pixel array: once per start, and counted from the second start on
// (a looping source restarts the filter on every pass), for one array size.
inline void warnAboutEventsOutside(PixelArray &array, ekModuleData moduleData) {
    if (const std::optional<std::string> warning = array.warningOnce()) {
        RepeatedReport(moduleData, logLevel::WARNING, "events outside the pixel array")
            .write(std::to_string(array.sizeX()) + "x" + std::to_string(array.sizeY()), *warning);
    }
}

// A module that filters the "events" input into the "events" output, which describes the same pixel array and
// origin, through a `Filter` made for the input's declared array: its `filter(events, kept)` appends the events it
// keeps and its `pixelArray()` refuses events outside the array, of which the module warns once
// (warnAboutEventsOutside), and its `startAnew()` forgets the events seen when their time starts anew. The module class
// adds its description, its options and, to load them into the filter, its configUpdate.
template <typename Filter>
class PixelFilterModule : public ModuleBase {
public:
    static void initInputs(InputDefinitionList &in) { in.addEventInput("events"); }

    static void initOutputs(OutputDefinitionList &out) { out.addEventOutput("events"); }

    void run() override {
        filterEventPacket(eventsInput_, eventsOutput_, [this](std::span<const Event> events, std::vector<Event> &kept) {
            filter_.filter(events, kept);
        });
        warnAboutEventsOutside(filter_.pixelArray(), moduleData);
    }

    // The events of the earlier time support none of the new one.
    void timeStartsAnew() override { filter_.startAnew(); }

protected:
    // `Filter(sizeX, sizeY)`.
    PixelFilterModule()
        : PixelFilterModule([](int32_t sizeX, int32_t sizeY, const RuntimeConfig &) { return Filter(sizeX, sizeY); }) {}

    // `make(sizeX, sizeY, config)` returns the filter, for one that takes an option at construction.
    template <typename Make>
    explicit PixelFilterModule(Make &&make)
        : eventsInput_(inputs.getEventInput("events")), eventsOutput_(outputs.getEventOutput("events")),
          filter_(make(eventsInput_.sizeX(), eventsInput_.sizeY(), config)) {
        eventsOutput_.setup(eventsInput_);
    }

    RuntimeVectorInput<EventPacket, Event> eventsInput_;
    RuntimeVectorOutput<EventPacket, Event> eventsOutput_;
    Filter filter_;
};

} // namespace ek
