#pragma once

// Cuts a stream of event stores, arriving in pieces of any size, into slices by rules: every fixed time
// interval or every fixed number of events. Complete slices go to their rule's callback at once, on the thread
// that feeds the stream; the slicer keeps only the events some rule still needs.

#include "ek-processing/core/addressable_event_storage.hpp"
#include "ek-processing/core/packet_time.hpp"
#include "ek-processing/core/time_window.hpp"
#include "ek-processing/exception.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

namespace ek {

template <class PacketType = EventStore>
class StreamSlicer {
public:
    // One rule: a callback and how far it has been served.
    class SliceJob {
    public:
        enum class SliceType : int32_t { NUMBER = 0, TIME = 1 };
        using Callback = std::function<void(const TimeWindow &, PacketType &)>;

        // Hands over every slice that `store` completes. Progress is advanced before each callback, so a
        // throwing callback has still been served its slice.
        void run(const PacketType &store) {
            if (store.isEmpty()) {
                return;
            }
            if (type_ == SliceType::NUMBER) {
                runByNumber(store);
            } else {
                runByTime(store);
            }
        }

        [[nodiscard]] SliceType type() const noexcept { return type_; }
        // Store index from which the job still needs events.
        [[nodiscard]] uint64_t consumedIndex() const noexcept { return consumedIndex_; }
        [[nodiscard]] std::chrono::microseconds timeInterval() const noexcept {
            return std::chrono::microseconds(timeInterval_);
        }
        [[nodiscard]] uint64_t numberInterval() const noexcept { return numberInterval_; }

    private:
        friend class StreamSlicer;

        // Made only by the slicer, which checks the intervals.
        SliceJob(SliceType type, Callback callback, std::chrono::microseconds timeInterval, uint64_t numberInterval)
            : type_(type), callback_(std::move(callback)), timeInterval_(timeInterval.count()),
              numberInterval_(numberInterval) {}

        void runByNumber(const PacketType &store) {
            while (store.size() - consumedIndex_ >= numberInterval_) {
                PacketType slice = store.slice(consumedIndex_, numberInterval_);
                consumedIndex_ += numberInterval_;
                const TimeWindow window = packets::getPacketTimeWindow(slice);
                callback_(window, slice);
            }
        }

        void runByTime(const PacketType &store) {
            // The first window starts at the first event the job sees, not at a multiple of the interval.
            if (timeProgress_ == 0) {
                timeProgress_ = packets::getPacketTimestamp<packets::Timestamp::START>(store);
            }
            // Unsigned distance: timestamps far apart must not overflow the comparison. The window's end is
            // only computed once an event at or after it exists, so it is representable.
            while (store.highestTime() >= timeProgress_ &&
                   static_cast<uint64_t>(store.highestTime()) - static_cast<uint64_t>(timeProgress_) >=
                       static_cast<uint64_t>(timeInterval_)) {
                const int64_t windowStart = timeProgress_;
                const int64_t windowEnd = windowStart + timeInterval_;
                uint64_t endIndex = 0;
                PacketType slice = store.sliceByTime(windowStart, windowEnd, endIndex);
                // An empty window in a gap between views reports index 0; the events before the window's end
                // are nevertheless done with, and falling back to 0 would keep a sparse stream forever.
                if (slice.isEmpty()) {
                    endIndex = store.firstIndexAtOrAfter(windowEnd);
                }
                consumedIndex_ = std::max(consumedIndex_, endIndex);
                timeProgress_ = windowEnd;
                callback_(TimeWindow{windowStart, windowEnd}, slice);
            }
        }

        uint64_t consumedIndex_{0};
        SliceType type_;
        Callback callback_;
        // Microseconds; 0 in a job by number.
        int64_t timeInterval_{0};
        // 0 in a job by time.
        uint64_t numberInterval_{0};
        // End of the last window handed over, 0 before the first: an absolute timestamp, untouched when the
        // slicer drops events.
        int64_t timeProgress_{0};
    };

    // Each returns the new job's id: 1 for the first job, never reused.
    int doEveryTimeInterval(std::chrono::microseconds interval,
                            std::function<void(const TimeWindow &, const PacketType &)> callback) {
        checkTimeInterval(interval);
        return addJob(
            SliceJob(SliceJob::SliceType::TIME, typename SliceJob::Callback(std::move(callback)), interval, 0));
    }

    int doEveryTimeInterval(std::chrono::microseconds interval, std::function<void(const PacketType &)> callback) {
        checkTimeInterval(interval);
        return addJob(SliceJob(
            SliceJob::SliceType::TIME,
            [callback = std::move(callback)](const TimeWindow &, PacketType &slice) { callback(slice); }, interval, 0));
    }

    int doEveryNumberOfElements(uint64_t count, std::function<void(const TimeWindow &, PacketType &)> callback) {
        return addJob(SliceJob(SliceJob::SliceType::NUMBER, std::move(callback), std::chrono::microseconds(0), count));
    }

    int doEveryNumberOfElements(uint64_t count, std::function<void(PacketType &)> callback) {
        return addJob(SliceJob(
            SliceJob::SliceType::NUMBER,
            [callback = std::move(callback)](const TimeWindow &, PacketType &slice) { callback(slice); },
            std::chrono::microseconds(0), count));
    }

    // The next window starts where the last one ended. Unknown ids are ignored.
    void setTimeInterval(int jobId, std::chrono::microseconds interval) {
        const auto job = jobs_.find(jobId);
        if (job == jobs_.end()) {
            return;
        }
        if (job->second.type_ != SliceJob::SliceType::TIME) {
            throw std::invalid_argument("Setting a new time interval to a number based slicing job");
        }
        checkTimeInterval(interval);
        job->second.timeInterval_ = interval.count();
    }

    // Unknown ids are ignored.
    void setNumberInterval(int jobId, uint64_t count) {
        const auto job = jobs_.find(jobId);
        if (job == jobs_.end()) {
            return;
        }
        if (job->second.type_ != SliceJob::SliceType::NUMBER) {
            throw std::invalid_argument("Setting a new number interval to a time based slicing job");
        }
        job->second.numberInterval_ = count;
    }

    // Appends `data` and runs every job on it in ascending id order, then drops the events every job is done
    // with. A store earlier than the newest event held is refused before any job runs.
    void accept(const PacketType &data) {
        store_.add(data);
        for (auto &entry : jobs_) {
            entry.second.run(store_);
        }

        uint64_t done = store_.size();
        for (const auto &entry : jobs_) {
            done = std::min(done, entry.second.consumedIndex_);
        }
        if (done == 0) {
            return;
        }
        store_ = store_.slice(done);
        for (auto &entry : jobs_) {
            entry.second.consumedIndex_ -= done;
        }
    }

    // Time starts anew (a player moved back): the events held are dropped, and every job starts over as after its
    // creation, a job by time with a window at the next event it sees. The jobs keep their intervals and callbacks.
    void startAnew() {
        store_ = PacketType();
        for (auto &entry : jobs_) {
            entry.second.consumedIndex_ = 0;
            entry.second.timeProgress_ = 0;
        }
    }

    // The events still needed by some job.
    [[nodiscard]] const PacketType &store() const noexcept { return store_; }

    [[nodiscard]] bool hasJob(int jobId) const { return jobs_.contains(jobId); }

private:
    // A window of 0 or less would never be complete, and the job would loop forever.
    static void checkTimeInterval(std::chrono::microseconds interval) {
        if (interval.count() <= 0) {
            throw exceptions::InvalidArgument<std::chrono::microseconds>("Time interval must be positive.", interval);
        }
    }

    int addJob(SliceJob job) {
        ++idCounter_;
        jobs_.emplace(idCounter_, std::move(job));
        return idCounter_;
    }

    PacketType store_;
    std::map<int, SliceJob> jobs_;
    int idCounter_{0};
};

} // namespace ek
