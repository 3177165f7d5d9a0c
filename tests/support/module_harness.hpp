#pragma once

// Test support for module libraries: plays ek-runtime's part for one module instance, in-process
// and on the calling thread. It hands libeksdk a callback table, builds /mainloop/<name>/ with the
// runtime's attributes (`moduleLibrary`, `logLevel`, `running`, `isRunning`, ...), runs the
// module's static initialisation, and then steps the runtime's own run-state machine
// (ModuleRunState) on demand: start (zero-filled state block, inputs activated, init, output
// information nodes checked, `isRunning`), running cycles (config when an attribute of the
// module's node changed, then run when an input has data, or always for a module without linked
// inputs) and stop (running consumer harnesses stopped, exit, state freed, output information nodes
// emptied; queued packets dropped and counted in one line). A consumer stopped with its producer keeps
// `running` true and starts again once the producer runs, as in the runtime; its stop first drains its
// queue through run (after config when no cycle has called it since the start) unless it failed. Its inputs
// from other producer harnesses that go on running are held meanwhile, as in the runtime: what those send waits
// for the next start, and is dropped and counted when the module is stopped instead, or when its start finds
// that the producer which stopped it no longer asks to run. A module that keeps what it takes parks in such a stop
// instead, as in the runtime, and its next step decides what became of the producer that stopped.
//
// Inputs are fed by the test (feed), or linked to an output of another harness; committed output
// packets are collected for the test. Marks of a new time (ekModuleOutputsNewTime) travel through the
// queues as in the runtime, once the consumer harnesses, stepped on this thread, have taken what they
// were sent before. Types resolve through the runtime's real type system.
// Every message the module logs is recorded with its source and whether the module's log level
// would show it. Gateway errors behave as in the runtime: the gateway logs them at ERROR.
//
//     ek::test::ModuleHarness module("filter", EK_TEST_MODULE_PATH);
//     ek::Config::Node info = module.connectInput("events");   // a stand-in producer
//     info.create<ek::Config::INT>("sizeX", 346, {346, 346}, ek::Config::READ_ONLY, "Width.");
//     ...
//     ASSERT_TRUE(module.start());
//     module.feed("events", ek::EventPacket{...});
//     module.step();                                             // config, then run
//     auto frames = module.committed<ek::Frame>("frames");
//
// Several harnesses may exist at once; they share the one callback table. Not thread-safe: one
// thread drives all of them (modules may log from threads of their own).

#include "module_run_state.hpp"
#include "new_time_marks.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/rate_limiter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ek {
namespace Types {
class TypeSystem;
}
} // namespace ek

namespace ek::test {

struct HarnessLogEntry {
    // The module's name for messages of its init, config, run and exit and for those it logs through its
    // shared log from any thread; "Runtime" for the rest (static initialisation, the harness's own
    // messages), as in the runtime's log.
    std::string source;
    logLevel level;
    std::string message;
    // Whether the runtime would show it: at or below the module's `logLevel` for the module's
    // messages, INFO for the runtime's.
    bool shown;
};

class ModuleHarness final : private ModuleRunHost {
public:
    using Packet = std::shared_ptr<ekTypedObject>;

    struct InputCounters {
        // Successful inputGet calls (each hands out one reference).
        uint64_t gets = 0;
        uint64_t dismissals = 0;
        // References handed out and not yet dismissed.
        size_t outstanding = 0;
        // Packets taken from the queue by advances.
        uint64_t packetsRead = 0;
    };

    // Loads a module library file; the instance is named `name`.
    ModuleHarness(std::string name, const std::string &libraryPath);

    // A module class linked into the test itself (ek::ModuleStatics<T>::info).
    ModuleHarness(std::string name, const ekModuleInfoS &info);

    // Stops the module if it runs, removes its node, inputs, outputs and user types, and unloads
    // its library after the last packet of its types is gone.
    ~ModuleHarness();

    ModuleHarness(const ModuleHarness &) = delete;
    ModuleHarness &operator=(const ModuleHarness &) = delete;

    const std::string &name() const noexcept { return name_; }
    Config::Node node() const noexcept { return node_; }
    ekModuleData moduleData() noexcept override;
    const ekModuleInfoS &info() const noexcept { return *info_; }
    bool staticInitSucceeded() const noexcept { return staticInitSucceeded_; }
    // The module object while the module runs (the state block), else null.
    void *moduleState() noexcept;

    // ---- Run-state machine ----

    // Writes `running` true and takes one step; true when the module runs afterwards.
    bool start();
    // Writes `running` false and takes one step.
    void stop();
    // The stop that a source forces when it stops (a player at the end of its file): `running` stays true, and the
    // queued packets are passed to run first. The next step starts the module again.
    void forcedStop();
    // One step of the module's thread: start when `running` is true and the module is stopped,
    // stop when it is false and the module runs, else one running cycle. True when run was called.
    // Unlike the runtime's thread, a failed start is not retried by itself: the next step does.
    bool step();
    // Steps `count` times; the number of run calls.
    int runCycles(int count);
    bool isRunning() const noexcept { return isRunning_; }
    // Whether the module's last start or run ended in a failure (one it reported, or one the runtime found), as
    // opposed to a stop it asked for itself.
    bool failed() const { return runState_.failed(); }
    // Whether the next cycle calls config first.
    bool configPending() const noexcept { return configUpdated_; }

    // ---- Inputs ----

    // Links the input to a stand-in producer and returns that producer's information node, in
    // which the test describes the data (`sizeX`, `sizeY`, `source`, ...).
    Config::Node connectInput(const std::string &input);
    // Links the input to another harness's output: that module must run when this one starts,
    // and its commits reach this input while this module runs.
    void connectInput(const std::string &input, ModuleHarness &producer, const std::string &output);
    void disconnectInput(const std::string &input);

    // Queues a packet of the input's type (or of `typeIdentifier`, which an "ANYT" input needs).
    // Queued packets wait for the module's advances; a stop drops them (a stop forced by the
    // producer harness drains them through run first), so does a failed start.
    template <typename T>
    void feed(const std::string &input, T packet, const std::string &typeIdentifier = "") {
        const ekType type = feedType(input, typeIdentifier, sizeof(T));
        Packet made = makePacket(type);
        *static_cast<T *>(made->object) = std::move(packet);
        feedPacket(input, std::move(made));
    }

    void feedPacket(const std::string &input, Packet packet);
    // Queues the mark of a new time, as a producer's ekModuleOutputsNewTime does.
    void feedNewTime(const std::string &input, uint64_t mark);
    size_t queued(const std::string &input) const;
    InputCounters counters(const std::string &input) const;
    // From now on every packet the input's advances take is kept, in order, for the test to compare.
    void keepTaken(const std::string &input);
    std::vector<Packet> taken(const std::string &input) const;

    // ---- Outputs ----

    // What the module committed since the last clearCommitted, oldest first.
    std::vector<Packet> committedPackets(const std::string &output) const;

    template <typename T>
    std::vector<std::shared_ptr<const T>> committed(const std::string &output) const {
        std::vector<std::shared_ptr<const T>> objects;
        for (const Packet &packet : committedPackets(output)) {
            objects.emplace_back(packet, static_cast<const T *>(packet->object));
        }
        return objects;
    }

    // A mark of a new time the module sent on its outputs, and how many packets the output had committed before it
    // (counted as committedPackets counts them).
    struct NewTimeSent {
        size_t after;
        uint64_t mark;
    };
    std::vector<NewTimeSent> newTimesSent(const std::string &output) const;

    void clearCommitted();
    // Whether a packet was allocated and not yet committed.
    bool hasPending(const std::string &output) const;
    Config::Node outputInfoNode(const std::string &output) const;
    std::vector<std::string> inputNames() const;
    std::vector<std::string> outputNames() const;

    // ---- Log ----

    std::vector<HarnessLogEntry> logs() const;
    // The shown messages of one level, in the order logged.
    std::vector<std::string> messages(logLevel level) const;
    // Whether a shown message of the level contains the text.
    bool contains(logLevel level, std::string_view text) const;
    // The same for every message, shown or not (a DEBUG line of a module at INFO).
    bool recorded(logLevel level, std::string_view text) const;
    // The last shown message at WARNING or ERROR, the line a user reads as the reason; empty when there is none.
    std::string lastProblem() const;
    void clearLogs();
    // Hands the whole log to `sink` when the harness is destroyed, after the module's node is gone: what a module's
    // removal logs (the counts of its repeated messages) is seen there. Null: none.
    void keepLogsAfterRemoval(std::vector<HarnessLogEntry> *sink) noexcept { removalSink_ = sink; }

    // ---- Packets and types ----

    // A packet made with the type's construct function; destroyed with its destruct function when
    // the last reference goes.
    static Packet makePacket(const ekType &type);
    // The clock on which libeksdk measures the long interval between the summaries of a module's repeated lines, for
    // the runs of repeats that begin from now on (null: the steady clock): a test that holds it still sees no
    // summary that a slow machine's passing time would add.
    static void setSummaryClock(RateLimiter::Clock clock) noexcept;
    // Packets made by any harness and not yet destroyed.
    static int64_t livePackets() noexcept;
    // The runtime's type system.
    static Types::TypeSystem &typeSystem();

private:
    struct Instance;
    class Runtime;
    class ActiveCall;
    friend class Runtime;

    struct InputRecord {
        ekType type{};
        bool optional = false;
        Config::Node node;
        // Linked to a stand-in (standInInfo) or to another harness's output.
        bool linked = false;
        Config::Node standInInfo;
        ModuleHarness *producer = nullptr;
        std::string producerOutput;
        // Activated by the last start.
        bool connected = false;
        // Kept active while the module is forced off by another source, as the runtime holds it for the next start;
        // the stop's drain takes the queue up to `heldDrainUntil` packets taken (`advances`).
        bool held = false;
        uint64_t heldDrainUntil = 0;
        // Its producer ended while the module was parked, and the module runs on without it until its next start.
        bool ended = false;
        uint64_t advances = 0;
        std::deque<Packet> queue;
        Packet current;
        std::vector<Packet> handedOut;
        InputCounters counters;
        bool keepTaken = false;
        std::vector<Packet> taken;
    };

    struct OutputRecord {
        ekType type{};
        Config::Node node;
        Config::Node infoNode;
        Packet pending;
        std::vector<Packet> committed;
        std::vector<NewTimeSent> newTimes;
    };

    void setUpNode(const std::string &libraryName);
    void runStaticInit();
    bool stepAs(bool shouldRun);

    // The harness's part of the run-state machine.
    const ekModuleInfoS &moduleInfo() const noexcept override { return *info_; }
    Config::Node moduleNode() const noexcept override { return node_; }
    bool moduleRunning() const noexcept override { return isRunning_; }
    void setModuleRunning(bool running) override { isRunning_ = running; }
    bool shouldRun() override;
    bool runStillRequested() override { return shouldRun(); }
    void enterModuleCode() noexcept override;
    void leaveModuleCode() noexcept override;
    bool takeConfigUpdate() noexcept override { return configUpdated_.exchange(false); }
    InputActivation activateInputs() override;
    void deactivateInputs() override { accepting_ = false; }
    bool holdLiveInputs() override;
    HeldRelease releaseHeldInputs() override;
    ParkVerdict parkVerdict() override;
    void takeHeldInputs() override;
    bool endedSourceRuns() override;
    int32_t queuedPackets() override;
    bool awaitData() override;
    std::vector<UnprocessedInput> emptyInputs() override;
    void verifyOutputs() override;
    void emptyOutputs() override;
    void requestDownstreamStop() override;
    void awaitDownstreamStop() override;
    void deliver(const std::string &input, const Packet &packet);
    bool anyQueued() const;
    size_t linkedInputs() const;
    void unlinkAll();
    ekType feedType(const std::string &input, const std::string &typeIdentifier, size_t objectSize) const;
    void record(logLevel level, std::string_view message, bool moduleSource);

    // Callback slots.
    void registerInput(std::string_view name, std::string_view typeIdentifier, bool optional);
    void registerOutput(std::string_view name, std::string_view typeIdentifier);
    void registerType(const ekType &type);
    ekTypedObject *outputAllocate(std::string_view name);
    void outputCommit(std::string_view name);
    void outputsNewTime(uint64_t mark);
    const ekTypedObject *inputGet(std::string_view name);
    void inputAdvance(std::string_view name);
    void inputDismiss(std::string_view name, const ekTypedObject *packet);
    Config::Node outputGetInfoNode(std::string_view name);
    Config::Node inputGetInfoNode(std::string_view name);
    bool inputIsConnected(std::string_view name);

    InputRecord &input(std::string_view name);
    const InputRecord &input(std::string_view name) const;
    OutputRecord &output(std::string_view name);
    const OutputRecord &output(std::string_view name) const;

    static void moduleNodeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                   const char *changeKey, enum ekConfigAttributeType changeType,
                                   union ekConfigAttributeValue changeValue);

    std::string name_;
    std::shared_ptr<void> library_;
    const ekModuleInfoS *info_ = nullptr;
    std::unique_ptr<Instance> instance_;
    Config::Node node_;
    Config::Node standInRoot_;
    bool staticInitSucceeded_ = false;
    bool isRunning_ = false;
    // Producers deliver to this module's inputs: from the activation at a start to the stop; to the held ones also
    // while it is stopped.
    bool accepting_ = false;
    bool holdsInputs_ = false;
    // Set by the module node's listener, so also by tests that write options from threads of their own, as clients
    // of the runtime do.
    std::atomic<bool> configUpdated_{false};
    // Written by the module node's listener, read by log calls from any thread.
    std::atomic<int> logThreshold_{static_cast<int>(logLevel::INFO)};
    std::map<std::string, InputRecord, std::less<>> inputs_;
    std::map<std::string, OutputRecord, std::less<>> outputs_;
    // Per output name, the inputs of other harnesses linked to it; kept across re-registration.
    std::multimap<std::string, std::pair<ModuleHarness *, std::string>, std::less<>> destinations_;
    // Modules may log from threads of their own.
    mutable std::mutex logMutex_;
    std::vector<HarnessLogEntry> logs_;
    std::vector<HarnessLogEntry> *removalSink_ = nullptr;
    // The log context that the module's code interrupts.
    std::pair<ModuleHarness *, bool> callerContext_{nullptr, false};
    // Consumer harnesses that a stop of this module stops first.
    std::vector<ModuleHarness *> stoppedConsumers_;
    NewTimesPassed newTimes_;
    ModuleRunState runState_{*this};
};

// A type the system itself defines (no module's own), by its four-character identifier.
ekType systemType(const char *identifier);

} // namespace ek::test
