#pragma once

// The pending packets of the converter's four outputs, as the readers fill and commit them.

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"
#include "ek-processing/module.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace ek::converter {

// Elements one committed packet holds at most, whatever a file packs into one of its packets or however long its
// time stands still: 1.6 MB of events or 4 MB of IMU samples, far below the 256 MiB a player takes in one packet,
// and more than a fast camera records in 10 ms.
inline constexpr size_t MAX_PACKET_ELEMENTS = 100'000;

// The pending packet of a vector output as the readers fill it: a packet that reaches MAX_PACKET_ELEMENTS is
// committed before the next element goes in, and a packet whose elements went back in time is put in time order
// before it is committed (a recorder indexes packets by their first and last timestamps, a player cuts them into time
// windows). Elements only come in through the bound, so that no reader can pass it by; the reader that sees time go
// back says so, where it sees it.
template <typename T, typename E>
class BoundedOutput {
public:
    BoundedOutput(T *packet, ekModuleData moduleData, std::string name, int32_t sizeX = 0, int32_t sizeY = 0)
        : output(packet, moduleData, std::move(name), sizeX, sizeY) {}

    void push_back(const E &element) {
        makeRoom();
        output.push_back(element);
    }

    template <typename... Args>
    void emplace_back(Args &&...args) {
        makeRoom();
        output.emplace_back(std::forward<Args>(args)...);
    }

    // Decodes `count` items into elements, at most one element per item: `decode(elements, first, end)` appends what
    // the items [first, end) make to `elements`, the pending packet's own vector, which a decoding loop keeps in a
    // local. The items are handed over in runs that fit the pending packet, which is committed between them.
    template <typename Decode>
    void appendItems(const size_t count, Decode &&decode) {
        for (size_t first = 0; first < count;) {
            makeRoom();
            const size_t end = first + std::min(count - first, MAX_PACKET_ELEMENTS - output.size());
            decode(output.vector(), first, end);
            first = end;
        }
    }

    // An element of the pending packet came before one added earlier.
    void noteTimeWentBack() noexcept { ordered = false; }

    // Room for `count` more elements, as far as the current packet takes them.
    void reserve(const size_t count) {
        const size_t room = MAX_PACKET_ELEMENTS - std::min(output.size(), MAX_PACKET_ELEMENTS);
        output.reserve(output.size() + std::min(count, room));
    }

    size_t size() const noexcept { return output.size(); }
    bool empty() const noexcept { return output.empty(); }
    int32_t sizeX() const noexcept { return output.sizeX(); }
    int32_t sizeY() const noexcept { return output.sizeY(); }

    // Publishes the pending packet, if it holds anything.
    void commit() {
        if (!ordered) [[unlikely]] {
            sortByTime();
        }
        output.commit();
    }

private:
    void makeRoom() {
        if (output.size() >= MAX_PACKET_ELEMENTS) [[unlikely]] {
            commitFull();
        }
    }

    // Out of line, as the sort: the loops that fill a packet stay small.
    [[gnu::noinline]] void commitFull() { commit(); }

    // Stable: elements of one timestamp keep their order.
    [[gnu::noinline]] void sortByTime() {
        std::stable_sort(output.begin(), output.end(),
                         [](const E &a, const E &b) { return a.timestamp < b.timestamp; });
        ordered = true;
    }

    OutputVectorDataWrapper<T, E> output;
    bool ordered{true};
};

using EventOutput = BoundedOutput<EventPacket, Event>;
// A frame is a packet of its own: its size is bounded by its file event's, which the readers check.
using FrameOutput = OutputDataWrapper<Frame>;
using ImuOutput = BoundedOutput<IMUPacket, IMU>;
using TriggerOutput = BoundedOutput<TriggerPacket, Trigger>;

// Timestamps of hostile files may sit anywhere in the 64-bit range: sums saturate instead of overflowing.
inline int64_t saturatedAdd(const int64_t a, const int64_t b) noexcept {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return (b > 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

inline int64_t saturatedSubtract(const int64_t a, const int64_t b) noexcept {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return difference;
}

} // namespace ek::converter
