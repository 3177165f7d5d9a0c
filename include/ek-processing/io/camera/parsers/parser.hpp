#pragma once

// The part every camera stream parser shares: device timestamps become host time (device time + the Unix time in µs
// of device time 0), decoded elements gather in the batch of the current time interval, and a batch is handed to the
// device once a timestamp passes the interval's end on the grid offset + k × interval − 1. A concrete parser decodes
// bytes and calls the base for every timestamp it reads.
//
// A stream from outside may never move its time on: what comes after the last timestamp that moved the device time on
// is bounded by what a camera can send before its format needs the next timestamp, whatever the time interval, and what
// comes beyond the bound is dropped until a timestamp moves the time on. Elements are counted as they are added and
// the bound is checked where a buffer ends, so that the timestamps of a sparse stream pay nothing for it. Error lines
// about the stream's words are rate-limited per kind, so that a camera sending garbage costs a handful of counted lines
// rather than one per word.
//
// Threads: parsing, timestamp updates and commits run on the device's USB thread only; the interval, the offset
// with its generation, the pending adjustment and the reset request are atomics the module thread writes.

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/power_measurement.hpp"
#include "ek-processing/data/trigger.hpp"
#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/repeated_lines.hpp"

#include "ek-sdk/rate_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ek::io::camera::parser {

// One committed batch: the elements of one time interval, moved whole from the parser to the device.
struct ParsedData {
    std::vector<Event> events;
    std::vector<Frame> frames;
    std::vector<IMU> imu;
    std::vector<Trigger> triggers;
    std::vector<PowerMeasurement> powerMeasurements;
    std::vector<std::any> custom;

    // The offset generation the timestamps were built on and the committing parser's current one: once the owner
    // sets a new offset, a batch still on its way from the USB thread is stale and must not be stored.
    uint64_t offsetGeneration = 0;
    std::shared_ptr<const std::atomic<uint64_t>> currentOffsetGeneration;

    [[nodiscard]] bool empty() const noexcept {
        return events.empty() && frames.empty() && imu.empty() && triggers.empty() && powerMeasurements.empty() &&
               custom.empty();
    }

    [[nodiscard]] bool stale() const noexcept {
        return currentOffsetGeneration && currentOffsetGeneration->load() != offsetGeneration;
    }

    void clear() noexcept {
        events.clear();
        frames.clear();
        imu.clear();
        triggers.clear();
        powerMeasurements.clear();
        custom.clear();
    }
};

class ParserBase {
public:
    using LogCallback = std::function<void(bool debug, std::string_view text)>;
    using DataCommitCallback = std::function<void(ParsedData)>;
    using TimestampInitCallback = std::function<void()>;
    // Microseconds since the Unix epoch; tests pass their own.
    using WallClock = int64_t (*)() noexcept;

    static constexpr int64_t DEFAULT_TIME_INTERVAL = 10000;

    // Bounds of what the batch takes between two timestamps that move the device time on, per kind of element: what a
    // camera sends at the highest rate any of them reaches over the longest stretch of device time its timestamp
    // format lets pass between two timestamps, and never less than a few full pixel arrays stamped with one
    // timestamp. Frames (and records that hold images) count by a frame rate of their own. The time interval plays
    // no part: a batch of a long interval holds every element its timestamps place in time.
    static constexpr int64_t MAX_ELEMENTS_PER_MICROSECOND = 100;
    static constexpr size_t MIN_PENDING_ELEMENTS = size_t{1} << 21;
    static constexpr int64_t MAX_FRAMES_PER_SECOND = 10000;
    static constexpr size_t MIN_PENDING_FRAMES = 64;

    struct PendingLimits {
        size_t elements = 0;
        size_t frames = 0;
    };

    // The bounds of a format that lets at most `longestGap` of device time pass between two timestamps.
    static constexpr PendingLimits pendingLimitsFor(const std::chrono::microseconds longestGap) noexcept {
        const int64_t gap = std::max<int64_t>(longestGap.count(), 0);
        const auto elements = static_cast<size_t>(gap * MAX_ELEMENTS_PER_MICROSECOND);
        const auto frames = static_cast<size_t>(gap * MAX_FRAMES_PER_SECOND / 1000000);
        return {std::max(elements, MIN_PENDING_ELEMENTS), std::max(frames, MIN_PENDING_FRAMES)};
    }

    static int64_t systemMicroseconds() noexcept {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // `longestTimestampGap`: the most device time the parser's format lets pass between two timestamps.
    explicit ParserBase(const std::chrono::microseconds longestTimestampGap = std::chrono::microseconds(0))
        : pendingLimits_(pendingLimitsFor(longestTimestampGap)) {}
    ParserBase(const ParserBase &) = delete;
    ParserBase &operator=(const ParserBase &) = delete;

    // An unfinished interval is dropped, never committed; the callbacks go first so nothing is reported while the
    // batch is released.
    virtual ~ParserBase() {
        timestampInitCallback = nullptr;
        dataCommitCallback = nullptr;
        clearBatch();
        debugLogEnabled = nullptr;
        logCallback = nullptr;
    }

    // Decodes one USB buffer. The flag is not used by the parsers of this layer.
    virtual void parseData(std::span<const uint8_t> data, bool flag) = 0;

    // An interval of 0 would never move the commit grid forward.
    void setTimeInterval(const std::chrono::microseconds interval) {
        if (interval.count() < 0) {
            throw exceptions::RuntimeError("Time interval cannot be negative.");
        }
        if (interval.count() == 0) {
            throw exceptions::RuntimeError("Time interval must be positive.");
        }
        timeInterval.store(interval.count());
    }

    [[nodiscard]] std::chrono::microseconds getTimeInterval() const noexcept {
        return std::chrono::microseconds(timeInterval.load());
    }

    [[nodiscard]] std::chrono::microseconds getTimestampOffset() const noexcept {
        return std::chrono::microseconds(timestampOffset.load());
    }

    // A new host time of device time 0, given by the owner (timestamp synchronisation): the next timestamp restarts
    // the time base on it and drops the unfinished interval; batches built on the old offset are stale from here on.
    void setSystemOffset(const std::chrono::microseconds offset) {
        if (offset.count() < 0) {
            throw exceptions::RuntimeError("System offset cannot be negative.");
        }
        // Offset before generation before request: whoever sees the request or the new generation sees the offset.
        timestampOffset.store(offset.count());
        offsetGeneration_->fetch_add(1);
        timestampResetPending.store(true);
    }

    void setWallClock(const WallClock clock) noexcept { wallClock_ = clock; }

    // What the batch takes after the last timestamp that moved the device time on.
    [[nodiscard]] PendingLimits pendingLimits() const noexcept { return pendingLimits_; }

    // Elements dropped because no timestamp moved the batch on in time, since construction.
    [[nodiscard]] uint64_t droppedPendingElements() const noexcept {
        return droppedPending_.load(std::memory_order_relaxed);
    }

    // Logs the counted summary of every error line that came again since its last report. The owner calls it once
    // it has stopped feeding the parser (the USB thread no longer parses).
    void flushRepeatedErrors() {
        errorLines_.flush([this](const std::string_view line) {
            if (logCallback) {
                logCallback(false, line);
            }
        });
    }

    // The clock of the error lines' report intervals; tests pass their own, before the first error.
    void setMessageClock(const RateLimiter::Clock clock) noexcept { errorLines_.setClock(clock); }

    // The host time of the newest element, and readings of the camera's other channels (IMU, power monitor) that
    // join the interval being filled. USB thread only, like parsing. A reading may come with no buffer to end: the
    // one that crosses the bound bounds the batch at once.
    [[nodiscard]] int64_t currentHostTimestamp() const noexcept { return currentTimestamp; }

    void addImu(const IMU &sample) {
        currentData.imu.push_back(sample);
        if (++unplaced_.imu > pendingLimits_.elements) [[unlikely]] {
            boundPendingBatch();
        }
    }

    void addPowerMeasurement(PowerMeasurement measurement) {
        currentData.powerMeasurements.push_back(std::move(measurement));
        if (++unplaced_.powerMeasurements > pendingLimits_.elements) [[unlikely]] {
            boundPendingBatch();
        }
    }

    // Starts a new time base: device time `firstTimestamp` is now.
    void timestampInit(const std::chrono::microseconds firstTimestamp) {
        if (firstTimestamp.count() < 0) {
            throw exceptions::RuntimeError("First timestamp cannot be negative.");
        }
        const int64_t offset = wallClock_() - firstTimestamp.count();
        timestampOffset.store(offset);
        pendingOffsetAdjustment.store(0);
        restartTimeBase(offset);
        timestampResetPending.store(false);
        // Read last: an owner's offset set meanwhile has bumped it already, and batches of this base stay current.
        baseGeneration_ = offsetGeneration_->load();
        if (firstTimestamp.count() != 0) {
            lastTimestamp = firstTimestamp.count();
            currentTimestamp = firstTimestamp.count() + offset;
        }
        if (timestampInitCallback) {
            timestampInitCallback();
        }
    }

    // Takes the next device timestamp (µs, already extended to 64 bits). The strict form refuses a timestamp that
    // does not grow; the other accepts equal ones.
    template <bool STRICT_MONOTONIC_TIMESTAMP>
    void updateTimestamp(const int64_t timestamp) {
        if (timestampResetPending.load(std::memory_order_relaxed) && timestampResetPending.exchange(false)) {
            baseGeneration_ = offsetGeneration_->load();
            pendingOffsetAdjustment.store(0);
            restartTimeBase(timestampOffset.load());
        }

        if constexpr (STRICT_MONOTONIC_TIMESTAMP) {
            if (lastTimestamp >= timestamp) {
                throw exceptions::RuntimeError(fmt::format(
                    "non strictly-monotonic device timestamp detected: lastTimestamp={}, currentTimestamp={}, "
                    "difference={}",
                    lastTimestamp, timestamp, lastTimestamp - timestamp));
            }
        } else {
            if (timestamp < lastTimestamp) {
                throw exceptions::RuntimeError(fmt::format(
                    "non monotonic device timestamp detected: lastTimestamp={}, currentTimestamp={}, difference={}",
                    lastTimestamp, timestamp, lastTimestamp - timestamp));
            }
        }

        const int64_t previous = lastTimestamp;
        lastTimestamp = timestamp;
        if (pendingOffsetAdjustment.load(std::memory_order_relaxed) != 0) {
            foldOffsetAdjustment<STRICT_MONOTONIC_TIMESTAMP>(timestamp != previous);
        }
        currentTimestamp = timestamp + timestampOffset.load(std::memory_order_relaxed);

        if (nextCommitTimestamp == -1 || timestampResetPending.load(std::memory_order_relaxed)) {
            clearBatch();
            return;
        }
        commitStep();
        // Equal timestamps (the lax form) place nothing further in time: the bound counts on across them.
        if (timestamp != previous) {
            unplaced_ = Unplaced();
        }
    }

    // Commits the current batch if its interval has ended; parsers call it after a frame, so a frame goes out
    // without waiting for the next timestamp.
    void dataCommit() {
        if (nextCommitTimestamp == -1 || timestampResetPending.load()) {
            clearBatch();
            return;
        }
        commitStep();
    }

    // The owner's callbacks, set once when it creates the parser.
    LogCallback logCallback;
    DataCommitCallback dataCommitCallback;
    TimestampInitCallback timestampInitCallback;
    // Whether debug lines would be shown at all; empty means they would whenever there is a log callback. Parsers
    // then skip formatting the lines of every IMU byte and wrap that nobody reads.
    std::function<bool()> debugLogEnabled;

protected:
    [[nodiscard]] bool logsDebug() const { return logCallback && (!debugLogEnabled || debugLogEnabled()); }

    void logDebug(const std::string_view text) const {
        if (logsDebug()) {
            logCallback(true, text);
        }
    }

    template <typename... Args>
    requires(sizeof...(Args) > 0) void logDebug(fmt::format_string<Args...> format, Args &&...args) const {
        if (logsDebug()) {
            logCallback(true, fmt::format(format, std::forward<Args>(args)...));
        }
    }

    // An error line about the stream. Each kind (its format) is logged as it is the first time; later ones are
    // counted and reported, with the latest values, at most once per interval.
    template <typename... Args>
    void logError(fmt::format_string<Args...> format, Args &&...args) {
        if (!logCallback) {
            return;
        }
        const fmt::string_view kind = format;
        errorText_.clear();
        fmt::format_to(std::back_inserter(errorText_), format, std::forward<Args>(args)...);
        const std::optional<std::string> line =
            errorLines_.occur(std::string_view(kind.data(), kind.size()), errorText_);
        if (line) {
            logCallback(false, *line);
        }
    }

    // Elements of the interval being filled are added here, or counted by the parser that writes them in place
    // (`countWrittenEvents`): the bound of the batch counts them as they come, so that a timestamp costs it nothing.
    void addEvent(const Event &event) {
        currentData.events.push_back(event);
        ++unplaced_.events;
    }

    void addTrigger(const Trigger &trigger) {
        currentData.triggers.push_back(trigger);
        ++unplaced_.triggers;
    }

    void addFrame(Frame frame) {
        currentData.frames.push_back(std::move(frame));
        ++unplaced_.frames;
    }

    void addCustom(std::any record) {
        currentData.custom.push_back(std::move(record));
        ++unplaced_.custom;
    }

    // Events a parser wrote at the end of the event list itself, and events it cut from that end again.
    void countWrittenEvents(const size_t count) noexcept { unplaced_.events += count; }
    void countCutEvents(const size_t count) noexcept { unplaced_.events -= std::min(unplaced_.events, count); }

    // Events written in place. The event list of the batch may end in room: events not parsed yet, which a parser
    // fills and then claims, so that a group of events costs one check instead of a growth check and a size update
    // per event. The room is given back before the batch is committed or cleared; a parser that uses it gives it
    // back before anything else reads or cuts the list, and at the end of every buffer (BufferGuard), whether the
    // buffer ends or throws.

    // Where `count` events can be written; they count once claimed.
    Event *eventRoom(const size_t count) {
        if (eventRoom_ < count) [[unlikely]] {
            growEventRoom(count);
        }
        return currentData.events.data() + (currentData.events.size() - eventRoom_);
    }

    // The first `count` events of the room are parsed events now.
    void claimEvents(const size_t count) noexcept {
        eventRoom_ -= count;
        unplaced_.events += count;
    }

    void closeEventRoom() noexcept {
        if (eventRoom_ != 0) {
            currentData.events.erase(currentData.events.end() - static_cast<std::ptrdiff_t>(eventRoom_),
                                     currentData.events.end());
            eventRoom_ = 0;
        }
    }

    // Held by every parseData: at the end of the buffer, whether it ends or throws, the event room is given back and
    // the batch is bounded.
    class BufferGuard {
    public:
        explicit BufferGuard(ParserBase &parser) noexcept : parser_(parser) {}
        BufferGuard(const BufferGuard &) = delete;
        BufferGuard &operator=(const BufferGuard &) = delete;
        ~BufferGuard() { parser_.boundPendingBatch(); }

    private:
        ParserBase &parser_;
    };

    // Gives the event room back, then drops the newest elements of each kind that came after the last timestamp that
    // moved the device time on beyond the pending limits (they would otherwise pile up for as long as the stream
    // sends no such timestamp) and says so, rate-limited. Never throws: it ends buffers that throw.
    void boundPendingBatch() noexcept {
        const PendingLimits limits = pendingLimits_;
        closeEventRoom();
        const size_t dropped = trim(currentData.events, unplaced_.events, limits.elements) +
                               trim(currentData.imu, unplaced_.imu, limits.elements) +
                               trim(currentData.triggers, unplaced_.triggers, limits.elements) +
                               trim(currentData.powerMeasurements, unplaced_.powerMeasurements, limits.elements) +
                               trim(currentData.frames, unplaced_.frames, limits.frames) +
                               trim(currentData.custom, unplaced_.custom, limits.frames);
        if (dropped == 0) [[likely]] {
            return;
        }
        const uint64_t total = droppedPending_.fetch_add(dropped, std::memory_order_relaxed) + dropped;
        pendingTrimmed();
        try {
            logError("Camera data dropped: more than {} elements or {} frames of one kind came without a timestamp "
                     "that moved the device time on; {} dropped so far.",
                     limits.elements, limits.frames, total);
        } catch (...) {
            // The count above still tells.
        }
    }

    // Told when the batch was cut, for parsers that keep positions in it.
    virtual void pendingTrimmed() noexcept {}

    // Elements of the interval being filled.
    ParsedData currentData;

    std::atomic<int64_t> timeInterval{DEFAULT_TIME_INTERVAL};
    // Host time (Unix µs) of device time 0.
    std::atomic<int64_t> timestampOffset{0};
    // Microseconds still to fold into the offset, one per timestamp update.
    std::atomic<int64_t> pendingOffsetAdjustment{0};
    int64_t lastTimestamp = 0;
    // Host time of the newest element: parsers stamp every element with it.
    int64_t currentTimestamp = 0;
    // The batch is committed once a timestamp passes this; -1 until a time base starts.
    int64_t nextCommitTimestamp = -1;
    std::atomic<bool> timestampResetPending{false};

private:
    void restartTimeBase(const int64_t offset) noexcept {
        lastTimestamp = 0;
        currentTimestamp = offset;
        nextCommitTimestamp = offset + timeInterval.load() - 1;
        clearBatch();
    }

    void clearBatch() noexcept {
        currentData.clear();
        eventRoom_ = 0;
        unplaced_ = Unplaced();
    }

    // Drops the newest of the `unplaced` elements at the end of the list beyond the first `limit` of them.
    template <typename T>
    static size_t trim(std::vector<T> &list, size_t &unplaced, const size_t limit) noexcept {
        if (unplaced <= limit) {
            return 0;
        }
        const size_t excess = std::min(unplaced - limit, list.size());
        list.erase(list.end() - static_cast<std::ptrdiff_t>(excess), list.end());
        unplaced = limit;
        return excess;
    }

    // Room is added in blocks that stay in the core's first-level cache while they are filled (8 KB).
    static constexpr size_t EVENT_ROOM_BLOCK = 512;

    void growEventRoom(const size_t count) {
        const size_t added = std::max(count - eventRoom_, EVENT_ROOM_BLOCK);
        currentData.events.resize(currentData.events.size() + added);
        eventRoom_ += added;
    }

    // At most one µs per update; a negative step of the lax form waits until the device time moves, so equal device
    // timestamps never give a decreasing host time.
    template <bool STRICT_MONOTONIC_TIMESTAMP>
    void foldOffsetAdjustment(const bool timeMoved) noexcept {
        if (pendingOffsetAdjustment.load() > 0) {
            timestampOffset.fetch_add(1);
            pendingOffsetAdjustment.fetch_sub(1);
        }
        if ((STRICT_MONOTONIC_TIMESTAMP || timeMoved) && pendingOffsetAdjustment.load() < 0) {
            timestampOffset.fetch_sub(1);
            pendingOffsetAdjustment.fetch_add(1);
        }
    }

    void commitStep() {
        if (currentTimestamp <= nextCommitTimestamp) {
            return;
        }
        closeEventRoom();
        // Every list counts: power measurements and custom records may be all a sensor sends while its events and
        // frames are off.
        if (dataCommitCallback && !currentData.empty()) {
            ParsedData batch = std::move(currentData);
            currentData = ParsedData();
            batch.offsetGeneration = baseGeneration_;
            batch.currentOffsetGeneration = offsetGeneration_;
            // The next interval likely holds as much; growing to it again would copy the elements several times. A
            // quarter more spares the copy into twice the memory when it holds a little more: capacity it does not
            // use is never touched and costs no memory.
            currentData.events.reserve(batch.events.size() + batch.events.size() / 4);
            currentData.imu.reserve(batch.imu.size());
            currentData.triggers.reserve(batch.triggers.size());
            dataCommitCallback(std::move(batch));
        }
        clearBatch();
        // The first grid point at or after the current time, in one step however long the gap.
        const int64_t interval = timeInterval.load(std::memory_order_relaxed);
        const int64_t steps = ((currentTimestamp - nextCommitTimestamp) + interval - 1) / interval;
        nextCommitTimestamp += steps * interval;
    }

    // Elements at the end of each list of the batch that came after the last timestamp that moved the device time on.
    struct Unplaced {
        size_t events = 0;
        size_t frames = 0;
        size_t imu = 0;
        size_t triggers = 0;
        size_t powerMeasurements = 0;
        size_t custom = 0;
    };

    const PendingLimits pendingLimits_;
    Unplaced unplaced_;
    WallClock wallClock_ = &systemMicroseconds;
    // Bumped by every new offset from the owner; shared with the batches so that the buffers can tell stale ones.
    std::shared_ptr<std::atomic<uint64_t>> offsetGeneration_ = std::make_shared<std::atomic<uint64_t>>(0);
    // The generation the current time base was started on (USB thread only).
    uint64_t baseGeneration_ = 0;
    // Events of room at the end of the batch's event list.
    size_t eventRoom_ = 0;
    std::atomic<uint64_t> droppedPending_{0};
    RepeatedLines errorLines_;
    // The error line being built, reused from line to line.
    std::string errorText_;
};

} // namespace ek::io::camera::parser
