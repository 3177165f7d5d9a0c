// The count of what a stop leaves unprocessed, and its line.

#include "unprocessed_input.hpp"

#include "main_data.hpp"
#include "new_time_marks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace ek {

// A packet without an object, or whose type lookup throws, still counts as a packet but adds no
// elements.
void UnprocessedInput::add(const ekTypedObject &packet) {
    if (newTimeMarkOf(packet)) {
        return;
    }
    packets++;
    if (packet.object == nullptr) {
        return;
    }
    // An input of any type ("ANYT") holds packets of several: each counts by its own.
    ekType type{};
    try {
        type = MainData::getGlobal().typeSystem.getTypeInfo(packet.typeId, nullptr);
    } catch (const std::exception &) {
        return;
    }
    if (type.timeElementExtractor != nullptr) {
        // A negative count becomes 0 before the cast, which would otherwise turn -1 into a huge
        // unsigned number.
        elements += static_cast<uint64_t>(std::max<int64_t>(type.timeElementExtractor(packet.object).numElements, 0));
    }
}

// Takes the list by value, so filtering and sorting leave the caller's own untouched.
std::string unprocessedText(std::vector<UnprocessedInput> inputs) {
    std::erase_if(inputs, [](const UnprocessedInput &input) { return input.packets == 0; });
    if (inputs.empty()) {
        return {};
    }
    std::sort(inputs.begin(), inputs.end(),
              [](const UnprocessedInput &a, const UnprocessedInput &b) { return a.input < b.input; });
    std::string text = "Stopped with ";
    for (size_t i = 0; i < inputs.size(); i++) {
        if (i > 0) {
            // Three inputs read "a, b and c": the last is joined by " and ", those between by a
            // comma, and only the first spells out "packet(s)".
            text += (i + 1 == inputs.size()) ? " and " : ", ";
        }
        text += fmt::format("{:d}{:s} ({:d} element(s)) of input '{:s}'", inputs[i].packets,
                            (i == 0) ? " packet(s)" : "", inputs[i].elements, inputs[i].input);
    }
    text += " not processed.";
    return text;
}

} // namespace ek
