#pragma once

// One running instance of a module: its node under /mainloop/, the library it was made from, the thread
// that runs its run-state machine, its typed inputs and outputs with the lock-free queues between modules,
// and its statistics. The instance is the ekModuleDataS every module function receives.
//
// Locks and their order: docs/locking.md.
//
// Threads: a module's own thread calls all its module functions (static initialisation excepted) and owns
// the consuming end of its input queues, its pending packets and its input statistics. Other threads reach
// an instance only under the global lock (linking, forced stops, packet delivery under the read side) or
// through its run-state mutex.

#include "logger.hpp"
#include "main_data.hpp"
#include "module_run_state.hpp"
#include "new_time_marks.hpp"
#include "packet_pool.hpp"
#include "statistics.hpp"
#include "unknown_port.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/rate_limiter.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ek {

class Module;
struct ModuleInput;

// Packets an input queue holds when full. Boost's fixed-size ring adds the slot it keeps free itself: its
// compile-time capacity is the number of packets it holds.
inline constexpr std::size_t INPUT_QUEUE_CAPACITY = 256;

using PacketQueue =
    boost::lockfree::spsc_queue<std::shared_ptr<ekTypedObject>, boost::lockfree::capacity<INPUT_QUEUE_CAPACITY>>;

// Packets waiting on all active input queues of one module; producers count up, the consumer's advance counts
// down, the run-state machine waits on it. A producer takes the mutex and signals only while the consumer
// sleeps: a busy consumer costs its producers no lock and no system call.
struct DataAvailable {
    // Guards no data of its own (the counts are atomic): it orders a producer's signal against a consumer going
    // to sleep. A leaf: a commit takes it under the global lock.
    Mutex mutex EK_ACQUIRED_AFTER(MainData::modulesLock);
    std::condition_variable cond;
    std::atomic<int32_t> count{0};
    // Set under `mutex` by the consumer for as long as it waits on `cond`.
    std::atomic<bool> sleeping{false};

    // Counts one queued packet and wakes the consumer if it sleeps. The count is raised before `sleeping` is
    // read and `sleeping` set before the consumer reads the count (both sequentially consistent), so either
    // the consumer sees the packet or the producer sees the sleeper and signals it under the mutex.
    void add() {
        count.fetch_add(1);
        if (sleeping.load()) {
            { MutexLock lock(mutex); }
            cond.notify_all();
        }
    }
};

// Room in one input's queue. A producer that finds the queue full sleeps here until the consumer has taken
// enough packets; the record is shared so that the producer, which waits without the global lock, holds it even
// when the input goes meanwhile.
struct QueueRoom {
    // As DataAvailable's: orders the counts against a producer going to sleep. A leaf.
    Mutex mutex EK_ACQUIRED_AFTER(MainData::modulesLock);
    std::condition_variable cond;
    // Packets taken from the queue.
    std::atomic<uint64_t> taken{0};
    // A waiting producer's wait ends once `taken` reaches this (set before it counts itself as waiting).
    std::atomic<uint64_t> wakeAt{0};
    // Events that end a producer's wait whatever the queue holds (a deactivated or removed input).
    std::atomic<uint64_t> waitsEnded{0};
    std::atomic<int32_t> waitingProducers{0};
    // The queueLength last written to the input's node: both ends write it, and only when it changes.
    std::atomic<int32_t> publishedLength{-1};

    // Counts a taken packet and wakes a waiting producer once it took as many as the producer waits for.
    void release() {
        const uint64_t now = taken.fetch_add(1) + 1;
        if (waitingProducers.load() > 0 && now >= wakeAt.load()) {
            notify();
        }
    }

    // Ends the wait of a producer, if one waits.
    void endWaits() {
        waitsEnded.fetch_add(1);
        if (waitingProducers.load() > 0) {
            notify();
        }
    }

    // True when `length` differs from what was written last, which the caller then writes.
    bool claimPublish(int32_t length) noexcept { return publishedLength.exchange(length) != length; }

private:
    void notify() {
        // Taking the mutex orders the counts (set before) against a producer that is just checking them.
        { MutexLock lock(mutex); }
        cond.notify_all();
    }
};

// The packets an input's queue takes before its producer waits: the queue's whole capacity unless the input's
// `queueLimit` says fewer. A producer stopped at a lowered limit goes on once the queue is down to half of it,
// so that a short queue does not cost a wake-up per packet; at the full capacity it goes on at the first free
// slot, keeping every slot for sources that cannot wait, such as cameras.
struct alignas(64) QueueLimit {
    std::atomic<int32_t> packets{static_cast<int32_t>(INPUT_QUEUE_CAPACITY)};

    static int32_t resumeLength(int32_t limit) noexcept {
        return limit >= static_cast<int32_t>(INPUT_QUEUE_CAPACITY) ? limit - 1 : limit / 2;
    }

    // Keeps `packets` equal to the input node's "queueLimit".
    static void listener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event, const char *changeKey,
                         enum ekConfigAttributeType changeType, union ekConfigAttributeValue changeValue);
};

// One link from an output to a consuming input. `queue` is set while the consumer runs (its start activates
// the link, its stop deactivates it); producers deliver only to links with a queue.
struct OutputDestination {
    ModuleInput *input;
    PacketQueue *queue;
    DataAvailable *dataAvailable;
};

// Lookups by string_view without building a std::string.
struct NameHash {
    using is_transparent = void;

    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

template <typename V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct ModuleOutput {
    ModuleOutput(std::string_view outputName, const ekType &outputType, std::shared_ptr<void> codeLibrary,
                 Module *owner, Config::Node outputNode);

    ModuleOutput(const ModuleOutput &) = delete;
    ModuleOutput &operator=(const ModuleOutput &) = delete;

    const std::string name;
    ekType type;
    // Keeps the library that holds the type's construct and destruct code loaded while this output or any
    // packet it made exists (null for the runtime's own system types).
    std::shared_ptr<void> typeLibrary;
    Module *const module;
    Config::Node node;
    Config::Node infoNode;
    std::vector<OutputDestination> destinations;
    std::shared_ptr<PacketPool> packets;
    std::shared_ptr<ekTypedObject> pendingPacket;
};

struct ModuleInput {
    ModuleInput(std::string_view inputName, const ekType &inputType, bool isOptional, Module *owner,
                Config::Node inputNode);

    ModuleInput(const ModuleInput &) = delete;
    ModuleInput &operator=(const ModuleInput &) = delete;

    const std::string name;
    ekType type;
    const bool optional;
    Module *const module;
    Config::Node node;
    ModuleOutput *linkedOutput = nullptr;
    PacketQueue queue;
    const std::shared_ptr<QueueRoom> room = std::make_shared<QueueRoom>();
    // Read by the producer on every commit and written only when a client changes it: kept apart from the
    // consumer's counters.
    QueueLimit limit;
    bool connected = false;
    // Kept active while the module is forced off by another source, for its next start (see
    // ModuleRunHost::holdLiveInputs). Written under the global lock on the module's thread.
    bool held = false;
    // The count of `room->taken` up to which the stop that held the input takes its queue: what it held then.
    uint64_t heldDrainUntil = 0;
    std::vector<std::shared_ptr<const ekTypedObject>> handedOut;
    std::shared_ptr<const ekTypedObject> currentPacket;
    RateLimiter statsLimiter{0.002F, 1.0F, &statistics::coarseNanoseconds};
    uint64_t packetsRead = 0;
    uint64_t elementsRead = 0;
    statistics::Throughput throughput;
    // Under the global lock: why `from` gives no link as it stands (empty when it links or names nothing), and the
    // last problem logged for this input, so that each is said once per change of what `from` names or of what is
    // missing.
    std::string linkProblem;
    std::string reportedProblem;
};

class Module : public ekModuleDataS {
public:
    // Creates /mainloop/<name>/ with the instance's attributes, loads the library and runs the module's
    // static initialisation. Throws on any failure (the node then stays for the caller to remove).
    Module(std::string_view moduleName, std::string_view libraryName);

    // The thread must have been stopped; removes the node, the inputs, outputs and user types.
    ~Module();

    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    const std::string &getName() const noexcept { return name; }

    Config::Node getConfigNode() const noexcept { return configNode; }

    // The module's name and level, for lines its code logs from threads other than the module's.
    const LoggerInternal::LogBlock &getLogBlock() const noexcept { return logBlock; }

    bool running() const noexcept { return isRunning.load(); }
    // Stopped, it still holds what the sources that go on running sent for its next start.
    bool holdsHeldInputs() const noexcept { return holdsInputs.load(); }

    // The module reported a failure (ekModuleFailed), from any thread; see ModuleRunState::moduleFailed.
    void moduleFailed(std::string_view cause) { runState.moduleFailed(cause); }

    // ---- Thread (the owner writes `running` false and waits for the stop before stopThread) ----
    void startThread();
    void stopThread();

    // ---- Gateway: registration ----
    // The type identifier "REMOVE" removes the named input or output, or all of them for "ALL".
    void registerInput(std::string_view inputName, std::string_view typeIdentifier, bool optional);
    // Acts at once when the calling thread owns the global lock or gets it without waiting. Otherwise (a
    // listener holding a node lock, say) only the name and the type are checked now, and the change is made
    // later as a deferred request, after this module's earlier deferred changes; its failure is then logged.
    void registerOutput(std::string_view outputName, std::string_view typeIdentifier);
    void registerType(const ekType &type);

    // ---- Gateway: packets (module thread only) ----
    ekTypedObject *outputAllocate(std::string_view outputName);
    void outputCommit(std::string_view outputName);
    const ekTypedObject *inputGet(std::string_view inputName);
    // An empty name advances every input.
    void inputAdvance(std::string_view inputName);
    void inputDismiss(std::string_view inputName, const ekTypedObject *packet);
    // Waits until every active input reading any output of this module has taken what it holds, then queues the mark
    // of a new time to each of them.
    void outputsNewTime(uint64_t mark);
    // The next mark the inputs passed and the module was not told of; 0 when none.
    uint64_t inputsNewTime() { return newTimes.take(); }

    // ---- Gateway: information nodes ----
    Config::Node outputGetInfoNode(std::string_view outputName);
    Config::Node inputGetInfoNode(std::string_view inputName);
    bool inputIsConnected(std::string_view inputName);

    // ---- Connections (callers hold or take the write side of the global lock) ----
    // "moduleName[outputName]"; std::invalid_argument for anything else.
    static std::pair<std::string, std::string> parseFromString(std::string_view text);
    void inputConnect(std::string_view inputName, std::string_view fromText);
    void inputDisconnect(std::string_view inputName);
    void outputConnect(std::string_view outputName);
    void outputDisconnect(std::string_view outputName);
    // Links every unlinked input of every module whose `from` names the filter ("ALL": any).
    static void inputsRegenerate(std::string_view moduleFilter, std::string_view outputFilter);
    void verifyOutputInfoNodes() const;
    // Links the inputs of other modules that wait for this module's outputs. Outputs registered by the static
    // initialisation exist before the module is in the module map, where inputs look for their source; the
    // owner calls this once the module is there.
    void connectWaitingInputs();

    // Plain lookups; null when absent.
    static Module *getModule(std::string_view moduleName) EK_REQUIRES_SHARED(MainData::modulesLock);
    ModuleOutput *getModuleOutput(std::string_view outputName);
    ModuleInput *getModuleInput(std::string_view inputName);

    // Set by an upstream module that stops (true) and has stopped (false).
    void forcedShutdown(bool stop);
    // At a stop (global lock held), before and after the wait for the consumers: the links into consumers that hold
    // them for their next start, or that are parked in their stop, are deactivated; what they hold waits there.
    void deactivateHeldDestinations() EK_REQUIRES(MainData::modulesLock);

    // Kernel plus user time of the calling thread, in 100 ns units.
    static int64_t getThreadCPUTime();

    // Packets waiting on the active inputs (for tests and diagnostics).
    int32_t availableDataCount();

    static void moduleRunningListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                      const char *changeKey, enum ekConfigAttributeType changeType,
                                      union ekConfigAttributeValue changeValue);
    static void moduleConfigUpdateListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                           const char *changeKey, enum ekConfigAttributeType changeType,
                                           union ekConfigAttributeValue changeValue);
    static void moduleFromChangeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                         const char *changeKey, enum ekConfigAttributeType changeType,
                                         union ekConfigAttributeValue changeValue);

private:
    // Construction steps.
    void loggingInit();
    void runningInit();
    void staticInit();
    void removeInstanceListeners() noexcept;

    // Registration helpers.
    void removeInputs(std::string_view inputName) EK_REQUIRES(MainData::modulesLock);
    void removeOutputs(std::string_view outputName) EK_REQUIRES(MainData::modulesLock);
    void applyOutputRequest(std::string_view outputName, std::string_view typeIdentifier)
        EK_REQUIRES(MainData::modulesLock);
    void applyDeferredOutputRequests() EK_REQUIRES(MainData::modulesLock);
    // No lock needed.
    void deferOutputRequest(std::string_view outputName, std::string_view typeIdentifier);
    void destroyInput(ModuleInput &input);
    // Records why the input has no link and logs it under this module's name at `level`, unless it was the last
    // problem logged for the input. An empty `problem` records that the input links.
    void noteLinkProblem(ModuleInput &input, logLevel level, std::string problem) EK_REQUIRES(MainData::modulesLock);
    // At a start: logs at WARNING, once, why an input that is not linked cannot be.
    void reportMissingLink(ModuleInput &input) EK_REQUIRES(MainData::modulesLock);
    static void applyFromChange(Module *module, const std::string &inputName, enum ekConfigAttributeEvents event,
                                const char *fromText);

    // Run-state machine (module thread); the steps themselves are ModuleRunState's, the runtime's part is here.
    class RunHost final : public ModuleRunHost {
    public:
        explicit RunHost(Module &owner) noexcept : module(owner) {}

        ekModuleData moduleData() noexcept override { return &module; }
        const ekModuleInfoS &moduleInfo() const noexcept override { return *module.info; }
        Config::Node moduleNode() const noexcept override { return module.configNode; }
        bool moduleRunning() const noexcept override { return module.isRunning.load(); }
        void setModuleRunning(bool running) override { module.isRunning.exchange(running); }
        bool shouldRun() override;
        bool runStillRequested() override;
        void enterModuleCode() noexcept override { LoggerInternal::set(&module.logBlock); }
        void leaveModuleCode() noexcept override { LoggerInternal::set(nullptr); }
        bool takeConfigUpdate() noexcept override { return module.configUpdated.exchange(false); }
        // The run state calls these with the global lock held.
        InputActivation activateInputs() override {
            MainData::modulesLock.assertHeld();
            return module.inputConnectivityInitialize();
        }
        void deactivateInputs() override {
            MainData::modulesLock.assertHeld();
            module.inputConnectivityDisconnect();
        }
        bool holdLiveInputs() override {
            MainData::modulesLock.assertHeld();
            return module.holdLiveInputs();
        }
        HeldRelease releaseHeldInputs() override { return module.releaseHeldInputs(); }
        void setParked(bool parked) override { module.parked.store(parked); }
        ParkVerdict parkVerdict() override;
        void awaitSources() override;
        void takeHeldInputs() override;
        bool endedSourceRuns() override;
        int32_t queuedPackets() override;
        bool awaitData() override { return module.awaitData(); }
        std::vector<UnprocessedInput> emptyInputs() override { return module.inputConnectivityCleanup(); }
        void verifyOutputs() override { module.verifyOutputInfoNodes(); }
        void emptyOutputs() override { module.cleanupOutputs(); }
        void noteDownstreamAtStart() override;
        void awaitDownstreamStart() override;
        void requestDownstreamStop() override;
        void awaitDownstreamStop() override;
        void releaseDownstream() override;
        void startDeferred() override;
        void started() override;
        void cycleBegins() override;
        void runBegins() override { module.cycleTime.start(); }
        void runEnded() override { module.cycleTime.finish(); }
        void shutDown() override;
        void retryLater() override { module.retryDelay = true; }

    private:
        Module &module;
    };

    void runThread();
    void runStateMachine();
    // True when a packet arrived within the brief look.
    bool awaitDataBriefly();
    bool awaitData();
    void waitForDownstreamStart(const std::vector<std::string> &names);
    void waitForDownstreamStop(const std::vector<std::string> &names);
    bool waitsForUs(const Module *other) const EK_REQUIRES_SHARED(MainData::modulesLock);
    bool upstreamStillStopping();
    bool startsSoon(const Module *consumer) const EK_REQUIRES_SHARED(MainData::modulesLock);
    // The module an input reads from: the owner of its linked output, or else the module its `from` names when that
    // module has the named output in a type the input takes (the input is linked at its module's next start). Null
    // when there is none.
    static Module *sourceOf(const ModuleInput &input) EK_REQUIRES_SHARED(MainData::modulesLock);
    // The loop of modules that the linked `input` closes, in the order its data would flow, beginning and ending with
    // this module; empty when it closes none. Each module of a loop waits for the one before it to run, so none of
    // them ever starts.
    std::vector<std::string> loopClosedBy(const ModuleInput &input) const EK_REQUIRES_SHARED(MainData::modulesLock);
    // Whether an input of this module reads from `producer`, linked yet or not.
    bool readsFrom(const Module *producer) const EK_REQUIRES_SHARED(MainData::modulesLock);
    // What a start that failed softly waits for, as the inputs are now: the source of the input it could not
    // activate; null when not retrying or when that input names no usable source.
    const Module *startBlockedBy() const EK_REQUIRES_SHARED(MainData::modulesLock);
    // Other modules reading from this one whose `running` is true, linked yet or not (a start waits for them), and
    // those linked to its outputs (a stop stops them).
    std::vector<std::string> consumersWantingToRun() const EK_REQUIRES_SHARED(MainData::modulesLock);
    std::vector<std::string> linkedConsumers() const EK_REQUIRES_SHARED(MainData::modulesLock);
    InputActivation inputConnectivityInitialize() EK_REQUIRES(MainData::modulesLock);
    // Deactivates every input but the held ones.
    void inputConnectivityDisconnect() EK_REQUIRES(MainData::modulesLock);
    // True when an input is held.
    bool holdLiveInputs() EK_REQUIRES(MainData::modulesLock);
    // Whether the input reads from a module that runs and goes on running (not stopping, not forced off).
    bool sourceGoesOn(const ModuleInput &input) const EK_REQUIRES(MainData::modulesLock);
    // Gives up what the inputs held: their links are deactivated, and the next emptying drops and counts what they
    // hold.
    ModuleRunHost::HeldRelease releaseHeldInputs();
    void releaseHeldInputsLocked() EK_REQUIRES(MainData::modulesLock);
    // Whether an input is held; written on the module's thread under the global lock.
    std::atomic<bool> holdsInputs{false};
    // Parked in a stop (ModuleRunHost::ParkVerdict): the sources that stop do not wait for it, and deactivate their
    // links into it. Written on the module's thread.
    std::atomic<bool> parked{false};
    // Runs on without a source that ended, whose link stays inactive until the module's next start; written on the
    // module's thread under the global lock.
    std::atomic<bool> runsWithoutEnded{false};
    // Whether this module runs on without `producer`, which ended: a start of that source waits for this module to
    // start again with it.
    bool awaitsReturnOf(const Module *producer) const EK_REQUIRES_SHARED(MainData::modulesLock);
    // Returns the packets each input still had queued (inputs with none left out).
    std::vector<UnprocessedInput> inputConnectivityCleanup();
    // Empties an input's queue, releasing its packets, and counts them off the packets waiting; returns what of them
    // held data (a mark of a new time is no packet lost).
    UnprocessedInput dropQueued(ModuleInput &input);
    void cleanupOutputs();
    void cleanupOutputInfoNodes();
    float cpuUsageThread();
    // Makes a module thread waiting for data or for a retry look at its run state again.
    void wakeUp();

    void singleInputAdvance(ModuleInput &input);

    const std::string name;
    ekModuleInfo info = nullptr;
    // One reference to the module's library; outputs and packets of its types hold more of them.
    std::shared_ptr<void> library;
    Config::Node configNode;

    // The requested run state; `runCond` wakes the module's thread when it changes. Taken after the global lock and
    // before the module's dataAvailable mutex.
    Mutex runMutex EK_ACQUIRED_AFTER(MainData::modulesLock) EK_ACQUIRED_BEFORE(dataAvailable.mutex);
    std::condition_variable runCond;
    bool forcedStop EK_GUARDED_BY(runMutex) = false;
    bool runRequested EK_GUARDED_BY(runMutex) = false;
    std::atomic<bool> isRunning{false};
    std::atomic<bool> configUpdated{false};
    // Module thread only.
    bool retryDelay = false;
    // Set (under runMutex) whenever the requested state changes; ends a wait for data early.
    std::atomic<bool> runStateChanged{false};

    LoggerInternal::LogBlock logBlock;

    NameMap<ModuleInput> inputs;
    NameMap<ModuleOutput> outputs;
    // Output registrations and removals (name, type identifier) that could not take the global lock, oldest
    // first; applied under the write side before anything else changes the outputs.
    Mutex outputRequestsMutex EK_ACQUIRED_AFTER(MainData::modulesLock);
    std::deque<std::pair<std::string, std::string>> outputRequests EK_GUARDED_BY(outputRequestsMutex);
    DataAvailable dataAvailable;
    std::atomic<uint64_t> connectedInputs{0};
    // Module thread only.
    NewTimesPassed newTimes;

    std::thread thread;
    std::atomic<bool> threadRunning{false};

    // Guarded by the global lock: whether the last start attempt failed softly (`startRetrying`), the input it
    // could not activate, and the downstream modules a stop waits for.
    bool startRetrying EK_GUARDED_BY(MainData::modulesLock) = false;
    std::string startBlockedInput EK_GUARDED_BY(MainData::modulesLock);
    std::vector<std::string> stopWaitingFor EK_GUARDED_BY(MainData::modulesLock);
    // Module thread only: the downstream modules a start waits for, and those a stop has stopped.
    std::vector<std::string> startConsumers;
    std::vector<std::string> stopConsumers;

    RateLimiter cpuUsageLimiter{0.002F, 1.0F, &statistics::coarseNanoseconds};
    int64_t previousSystemTime = 0;
    int64_t previousThreadTime = 0;
    int64_t cpuStartTime = 0;
    int64_t lastThreadTime = 0;
    int64_t cpuTime = 0;
    bool cpuTimeFinal = false;
    statistics::CycleTime cycleTime;
    // Whether packets lately arrived sooner than a sleep and a wake-up take, so that looking for the next one
    // for a few microseconds before sleeping pays; an idle module then sleeps at once.
    bool dataSpinPays = true;
    // The same for room in a full consumer queue: whether the consumer lately made room sooner than a sleep
    // and a wake-up take.
    bool roomSpinPays = true;

    RunHost runHost{*this};
    ModuleRunState runState{runHost};
};

} // namespace ek
