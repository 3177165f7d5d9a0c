#pragma once

// Observation and steering points shared by the engine tests (and the engine benchmark) and the test-only
// module libraries. It lives in a small shared library that both link, so a module loaded with local
// symbols and the test program see the same objects. Each module instance has its probe, keyed by its
// instance name; everything is atomic, as modules and tests touch it from different threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#define EK_ENGINE_PROBE_EXPORT __attribute__((visibility("default")))

namespace ek::test::engine {

// Where the failing test module (engine_failing) fails or stops.
enum class FailIn : int { NOWHERE, STATIC_INIT, INIT, CONFIG, RUN };

// How it does: each way a module can end a call that it cannot go on after, and the two ways of stopping itself that
// are no failure.
enum class FailHow : int {
    // The function throws.
    THROW,
    // Logs the reason at ERROR or WARNING and reports the failure with it (ekModuleFailed).
    REPORT_ERROR,
    REPORT_WARNING,
    // Reports the failure without a reason and logs nothing.
    REPORT_SILENT,
    // Logs an unrelated ERROR, then writes its own `running` false without reporting a failure (init: returns false).
    LOG_AND_STOP,
    // Writes its own `running` false, as a module whose work is done (init: returns false).
    STOP,
};

struct EK_ENGINE_PROBE_EXPORT Probe {
    // ---- Steering, set by tests ----
    // Source: packets to send in all (-1: no limit); afterwards it idles.
    std::atomic<int64_t> packetLimit{-1};
    // Source: events per EVTS packet (at least 2: sequence number and commit time ride in the first two).
    std::atomic<int32_t> eventsPerPacket{2};
    // Source: write every event of a packet (a producer slower than a trivial consumer), not just the first two.
    std::atomic<bool> fillEvents{false};
    // Source: pause after each packet.
    std::atomic<int64_t> periodUs{0};
    // Sink: pause per packet; -1 leaves the module's own default (0, or 10 ms for the slow sink).
    std::atomic<int64_t> delayUs{-1};
    // Sink: while set, run keeps the packet it took (after its pause) and waits; `holding` shows it waits.
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    // Sink: holds as for `hold` in this call of run too, until the test sets it to 0 (0: in none).
    std::atomic<int64_t> holdAtRun{0};
    // Sink: packets received before the one that starts the timed stretch (firstArrivalNs, firstPacketEvents).
    std::atomic<int64_t> untimedPackets{0};
    // Source: marks a new time on its outputs after every this many packets (0: never).
    std::atomic<int64_t> newTimeEvery{0};
    // Source: its exit asks it to run again, as a player that loops does at the end of its file.
    std::atomic<bool> runAgainAtExit{false};
    // Failing module: where and how it fails, and in which call of run.
    std::atomic<FailIn> failIn{FailIn::NOWHERE};
    std::atomic<FailHow> failHow{FailHow::THROW};
    std::atomic<int64_t> failAtRun{1};

    // ---- Observations ----
    std::atomic<int64_t> sent{0};
    // Source: packets that held elements when allocated (a new packet must be empty).
    std::atomic<int64_t> dirtyAllocations{0};
    std::atomic<int64_t> received{0};
    // Sink: packets whose sequence number did not increase, and increases by more than one.
    std::atomic<int64_t> orderErrors{0};
    std::atomic<int64_t> gaps{0};
    std::atomic<int64_t> lastSeq{-1};
    // Sink: steady-clock nanoseconds at which the first timed and the latest packet arrived (0: none yet).
    std::atomic<int64_t> firstArrivalNs{0};
    std::atomic<int64_t> lastArrivalNs{0};
    // Sink: events received in all, and up to the first timed packet (that one included).
    std::atomic<int64_t> receivedEvents{0};
    std::atomic<int64_t> firstPacketEvents{0};
    std::atomic<int64_t> initCalls{0};
    std::atomic<int64_t> configCalls{0};
    std::atomic<int64_t> runCalls{0};
    std::atomic<int64_t> exitCalls{0};
    // 'c' or 'r': which of config and run came first after the last init.
    std::atomic<char> firstCallAfterInit{0};
    // Sink: the sequence number last taken on its second input (-1: none).
    std::atomic<int64_t> auxLastSeq{-1};
    // Sink: marks of a new time it was told of, and those told while a packet sent before the mark was still to come
    // on one of its inputs (a source with `newTimeEvery` N marks after packets N m - 1, and sends the even ones on
    // its second output too).
    std::atomic<int64_t> newTimesTold{0};
    std::atomic<int64_t> newTimeErrors{0};
    // Sink: the sizeX its input's information node showed at init (-1: none).
    std::atomic<int32_t> inputSizeX{-1};

    // Commit-to-run latencies in ns, written by the consuming module's thread while `latencies` has room
    // (size it before the modules run), read once they have stopped.
    std::vector<int64_t> latencies;
    std::atomic<std::size_t> latencyCount{0};

    void reset();
};

// The probe of a module instance; the same object for the whole process.
EK_ENGINE_PROBE_EXPORT Probe &probe(std::string_view instanceName);

// Objects of the test data type "UTST" made and destroyed, by any module.
struct EK_ENGINE_PROBE_EXPORT TypeCounters {
    std::atomic<int64_t> constructed{0};
    std::atomic<int64_t> destructed{0};
};

EK_ENGINE_PROBE_EXPORT TypeCounters &testTypeCounters();

inline int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace ek::test::engine
