#pragma once

// What a camera module says of the data its camera's queues overwrote because the module did not take it in time
// (the queues keep the newest entries and never hold the USB thread up): while the module runs, a WARNING with what
// was overwritten since the previous one, at most one a second, and when it closes a summary of all of it.

#include "ek-processing/io/camera/sorted_packet_buffers.hpp"

#include "ek-sdk/rate_limiter.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ek_runtime {

// Entries overwritten, per queue, since the camera opened.
struct OverwriteCounts {
    // The sorted packet buffers' four rings.
    ek::io::camera::SortedPacketBuffers::Overwrites rings;
    // Queues a device keeps beside the rings (Orlith: its decoded frames and power measurements).
    uint64_t decodedFrames = 0;
    uint64_t powerBatches = 0;

    [[nodiscard]] uint64_t total() const noexcept { return rings.total() + decodedFrames + powerBatches; }

    [[nodiscard]] OverwriteCounts since(const OverwriteCounts &earlier) const noexcept {
        return {rings.since(earlier.rings), decodedFrames - earlier.decodedFrames, powerBatches - earlier.powerBatches};
    }

    // "3 event batches, 0 frames, 1 IMU batches, 0 trigger batches", the device's own queues after when they lost any.
    [[nodiscard]] std::string text() const {
        std::string out = fmt::format("{} event batches, {} frames, {} IMU batches, {} trigger batches", rings.events,
                                      rings.frames, rings.imu, rings.triggers);
        if (decodedFrames + powerBatches != 0) {
            out += fmt::format(", {} decoded frames, {} power measurement batches", decodedFrames, powerBatches);
        }
        return out;
    }
};

class OverwriteReport {
public:
    explicit OverwriteReport(const ek::RateLimiter::Clock clock = &ek::RateLimiter::steadyNanoseconds)
        : limiter_(1.0F / 1000.0F, 1.0F, clock) {}

    // Whether the counts are to be looked at now: at most once a second, the first time at once.
    [[nodiscard]] bool due() noexcept { return limiter_.take(); }

    // The WARNING to log for the counts now, when they grew since the last one.
    std::optional<std::string> update(const OverwriteCounts &counts) {
        const OverwriteCounts added = counts.since(reported_);
        if (added.total() == 0) {
            return std::nullopt;
        }
        reported_ = counts;
        return fmt::format("Data overwritten before it was sent on, since the last report: {} (the module falls "
                           "behind the camera).",
                           added.text());
    }

    // The summary to log when the module closes, when anything was overwritten.
    static std::optional<std::string> summary(const OverwriteCounts &counts) {
        if (counts.total() == 0) {
            return std::nullopt;
        }
        return fmt::format("Data overwritten before it was sent on: {}.", counts.text());
    }

private:
    ek::RateLimiter limiter_;
    OverwriteCounts reported_;
};

} // namespace ek_runtime
