#pragma once

// `ek::forEachRecordedPart`: how a packet goes into a recording. A player cuts element packets into time windows by
// searching their timestamps, and skips a packet larger than it takes (256 MiB by default); so that whatever a module
// commits plays back, a system element packet whose timestamps go back is recorded in time order, and one whose
// elements would pack into more than MAX_RECORDED_PART_BYTES is recorded as several consecutive packets. Single
// objects (frames, poses) and the types of modules go in as they are.

#include "ek-processing/data/bounding_box.hpp"
#include "ek-processing/data/depth_event.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/landmark.hpp"
#include "ek-processing/data/power_measurement.hpp"
#include "ek-processing/data/timed_key_point.hpp"
#include "ek-processing/data/trigger.hpp"

#include "ek-sdk/module.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ek {

// Bytes of elements one recorded packet holds at most, their texts and arrays included (about their packed size): far
// below what a player takes in one packet, and more than a camera's packets of 10 ms hold.
inline constexpr size_t MAX_RECORDED_PART_BYTES = size_t{16} << 20;

namespace detail {

// Bytes an element holds outside itself, which its packed form holds too: nothing for an element of plain values,
// and an element type with texts or arrays has its own overload (without one it does not compile).
template <typename E>
requires std::is_trivially_copyable_v<E>
constexpr size_t heldBytes(const E &) noexcept {
    return 0;
}

inline size_t heldBytes(const BoundingBox &box) noexcept {
    return box.label.size();
}

inline size_t heldBytes(const PowerMeasurement &measurement) noexcept {
    return measurement.rail.size();
}

inline size_t heldBytes(const Landmark &landmark) noexcept {
    size_t bytes = landmark.descriptor.size() + landmark.descriptorType.size() +
                   (landmark.covariance.size() * sizeof(float)) + (landmark.observations.size() * sizeof(Observation));
    for (const Observation &observation : landmark.observations) {
        bytes += observation.name.size();
    }
    return bytes;
}

template <typename E>
size_t elementBytes(const E &element) noexcept {
    return sizeof(E) + heldBytes(element);
}

// A packet holding what `packet` holds besides its elements.
template <typename T>
T packetWithoutElements(const T &) {
    return T{};
}

inline LandmarksPacket packetWithoutElements(const LandmarksPacket &packet) {
    LandmarksPacket shell;
    shell.referenceFrame = packet.referenceFrame;
    return shell;
}

// Hands each part of one packet on to `write`.
using PartWriter = std::function<bool(const void *object)>;

template <typename T>
bool recordElementPacket(const T &packet, const size_t maxPartBytes, const PartWriter &write) {
    using Element = typename decltype(packet.elements)::value_type;
    const auto earlier = [](const Element &a, const Element &b) { return a.timestamp < b.timestamp; };
    const bool ordered = std::is_sorted(packet.elements.begin(), packet.elements.end(), earlier);
    size_t total = packet.elements.size() * sizeof(Element);
    if constexpr (!std::is_trivially_copyable_v<Element>) {
        for (const Element &element : packet.elements) {
            total += heldBytes(element);
        }
    }
    if (ordered && total <= maxPartBytes) {
        return write(static_cast<const void *>(&packet));
    }

    const std::vector<Element> *elements = &packet.elements;
    std::vector<Element> sorted;
    if (!ordered) {
        // Stable: elements of one timestamp keep the order they were committed in.
        sorted = packet.elements;
        std::stable_sort(sorted.begin(), sorted.end(), earlier);
        elements = &sorted;
    }
    T part = packetWithoutElements(packet);
    for (size_t first = 0; first < elements->size();) {
        // One element at least, however large.
        size_t last = first + 1;
        size_t bytes = elementBytes((*elements)[first]);
        while (last < elements->size() && bytes + elementBytes((*elements)[last]) <= maxPartBytes) {
            bytes += elementBytes((*elements)[last]);
            last++;
        }
        part.elements.assign(elements->begin() + static_cast<ptrdiff_t>(first),
                             elements->begin() + static_cast<ptrdiff_t>(last));
        if (!write(static_cast<const void *>(&part))) {
            return false;
        }
        first = last;
    }
    return true;
}

} // namespace detail

// Calls `write(const void *object)` for each packet that records `object`, a packet of `type`, in file order; each
// object is valid during its call only. Stops when `write` returns false, and returns whether every call succeeded.
// One function for every writer (a call per part costs nothing beside the part's packing), so that each element type's
// sort and cut is compiled once.
inline bool forEachRecordedPart(const ekType &type, const void *object, const detail::PartWriter &write,
                                const size_t maxPartBytes = MAX_RECORDED_PART_BYTES) {
    const std::string_view identifier = (type.identifier != nullptr) ? type.identifier : "";
    const auto as = [&](const auto *typed) { return detail::recordElementPacket(*typed, maxPartBytes, write); };
    if (identifier == "EVTS") {
        return as(static_cast<const EventPacket *>(object));
    }
    if (identifier == "IMUS") {
        return as(static_cast<const IMUPacket *>(object));
    }
    if (identifier == "TRIG") {
        return as(static_cast<const TriggerPacket *>(object));
    }
    if (identifier == "BBOX") {
        return as(static_cast<const BoundingBoxPacket *>(object));
    }
    if (identifier == "DEVT") {
        return as(static_cast<const DepthEventPacket *>(object));
    }
    if (identifier == "LMRS") {
        return as(static_cast<const LandmarksPacket *>(object));
    }
    if (identifier == "TKPS") {
        return as(static_cast<const TimedKeyPointPacket *>(object));
    }
    if (identifier == "PWRM") {
        return as(static_cast<const PowerMeasurementPacket *>(object));
    }
    return write(object);
}

} // namespace ek
