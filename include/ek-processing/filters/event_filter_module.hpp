#pragma once

// The data path the event filter modules share: the current packet of their "events" input goes through the filter
// into the pending packet of their "events" output, which is committed when it holds an event.

#include "ek-processing/data/event.hpp"
#include "ek-processing/filters/pixel_array.hpp"

#include "ek-sdk/inputs_outputs.hpp"
#include "ek-sdk/logger.hpp"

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

// The one warning per start about events outside the declared pixel array.
inline void warnAboutEventsOutside(PixelArray &array, Logger &log) {
    if (const std::optional<std::string> warning = array.warningOnce()) {
        log.warning.write(*warning);
    }
}

} // namespace ek
