// The module's thread and the runtime's part of its run-state machine (ModuleRunState holds the steps): the
// requested state, the inputs' queues and the wait for data, the waits for downstream modules, the CPU figures.
//
// Locks and their order: docs/locking.md.

#include "module.hpp"

#include "brief_spin.hpp"
#include "cpu_times.hpp"
#include "main_data.hpp"
#include "module_names.hpp"
#include "new_time_marks.hpp"
#include "shutdown_watch.hpp"

#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/portable.h"
#include "ek-sdk/sort_unique.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace ek {

namespace {

using namespace std::chrono_literals;

constexpr auto RETRY_DELAY = 50ms;
constexpr auto DATA_WAIT = 1s;
constexpr auto DATA_SPIN = 20us;
// A sleep for data shorter than this (a wake-up included) means the next packet is worth looking for first.
constexpr auto DATA_SPIN_PAYS = 50us;
constexpr auto POLL_INTERVAL = 1ms;
constexpr auto LOCK_RETRY_WAIT = 1ms;
constexpr auto FORCED_OFF_WAIT = 50ms;

// The linked output's record of this input.
OutputDestination &destinationOf(const std::string &inputName, ModuleInput &input) {
    auto &destinations = input.linkedOutput->destinations;
    const auto entry =
        std::find_if(destinations.begin(), destinations.end(),
                     [&input](const OutputDestination &destination) { return destination.input == &input; });
    if (entry == destinations.end()) {
        throw std::domain_error(
            fmt::format("Input '{:s}': connection not found, this should never happen.", inputName));
    }
    return *entry;
}

} // namespace

void Module::startThread() {
    if (thread.joinable()) {
        throw std::logic_error(fmt::format("Module '{:s}': thread started twice.", name));
    }
    threadRunning.store(true);
    thread = std::thread([this] { runThread(); });
}

void Module::stopThread() {
    {
        MutexLock lock(runMutex);
        threadRunning.store(false);
        runStateChanged.store(true);
        runCond.notify_all();
    }
    wakeUp();
    if (thread.joinable()) {
        thread.join();
    }
}

void Module::wakeUp() {
    // Taking the mutex orders the flag (set before) against a waiter that is just checking it.
    { MutexLock lock(dataAvailable.mutex); }
    dataAvailable.cond.notify_all();
}

void Module::forcedShutdown(bool stop) {
    {
        MutexLock lock(runMutex);
        forcedStop = stop;
        runStateChanged.store(true);
    }
    runCond.notify_all();
    wakeUp();
}

void Module::runThread() {
    LoggerInternal::set(nullptr);
    portable_thread_set_name(logBlock.prefix.c_str());

    Log(logLevel::DEBUG, "Module thread running.");

    while (threadRunning.load()) {
        try {
            runStateMachine();
        } catch (const std::exception &failure) {
            // An inconsistency of the links or a failing lock: nothing a module can mend, but not worth the
            // whole process either. Try again after the retry delay.
            LoggerInternal::set(nullptr);
            Log(logLevel::ERROR, "Module thread: '{:s} :: {:s}'.", exceptionTypeName(failure), failure.what());
            retryDelay = true;
        }
    }

    Log(logLevel::DEBUG, "Module thread stopped.");
}

void Module::runStateMachine() {
    if (retryDelay) {
        MutexLock lock(runMutex);
        lock.waitFor(runCond, RETRY_DELAY, [this] { return !threadRunning.load(); });
        retryDelay = false;
    }

    bool shouldRun = false;
    bool forcedOnly = false;
    {
        MutexLock lock(runMutex);
        runStateChanged.store(false);
        // A module that holds inputs for its next start and is asked not to run gives them up at once.
        lock.wait(runCond, [this]() EK_REQUIRES(runMutex) {
            return !threadRunning.load() || runRequested || isRunning.load() || holdsInputs.load();
        });
        // Forced off by a stopping source: wait for it instead of spinning; its end notifies us.
        if (threadRunning.load() && runRequested && forcedStop && !isRunning.load()) {
            lock.waitFor(runCond, FORCED_OFF_WAIT);
            return;
        }
        shouldRun = runRequested && !forcedStop;
        forcedOnly = runRequested && forcedStop && isRunning.load();
    }

    // Forced off by one stopping source while another source is still on its way to stop: what that one drains
    // comes to us, so we keep running (and taking it) until it has drained; its own stop forces us off then.
    if (forcedOnly && upstreamStillStopping()) {
        shouldRun = true;
    }

    runState.step(shouldRun);
}

bool Module::RunHost::shouldRun() {
    MutexLock lock(module.runMutex);
    return module.runRequested && !module.forcedStop;
}

bool Module::RunHost::runStillRequested() {
    MutexLock lock(module.runMutex);
    return module.runRequested;
}

void Module::RunHost::startDeferred() {
    // Busy: look again shortly, without spinning (a change of the requested state wakes us earlier).
    MutexLock lock(module.runMutex);
    lock.waitFor(module.runCond, LOCK_RETRY_WAIT);
}

void Module::RunHost::started() {
    module.cpuStartTime = getThreadCPUTime();
    module.cpuTimeFinal = false;
    // From here until the shutdown of this start, a stuck module holds the runtime's shutdown up.
    ShutdownWatch::moduleStarts(module.getName());
}

void Module::RunHost::cycleBegins() {
    if (module.cpuUsageLimiter.take()) {
        const float usage = std::clamp(module.cpuUsageThread(), 0.0F, 100.0F);
        module.configNode.updateReadOnly<Config::FLOAT>("cpuUsage", usage);
        module.configNode.updateReadOnly<Config::LONG>("cpuTime", module.cpuTime);
    }
}

void Module::RunHost::shutDown() {
    if (!module.cpuTimeFinal) {
        module.lastThreadTime = getThreadCPUTime();
        module.cpuTime = module.lastThreadTime - module.cpuStartTime;
        module.cpuTimeFinal = true;
    }
    module.configNode.updateReadOnly<Config::LONG>("cpuTime", module.cpuTime);
    ShutdownWatch::moduleStopped(module.getName());
}

int32_t Module::RunHost::queuedPackets() {
    if (!module.holdsInputs) {
        MutexLock lock(module.dataAvailable.mutex);
        return module.dataAvailable.count;
    }
    // A held input goes on filling: the drain takes what it held when the stop began, the rest waits for the next
    // start.
    int64_t queued = 0;
    for (const auto &[inputName, input] : module.inputs) {
        if (!input.held) {
            queued += static_cast<int64_t>(input.queue.read_available());
        } else if (const uint64_t taken = input.room->taken.load(); taken < input.heldDrainUntil) {
            queued += static_cast<int64_t>(input.heldDrainUntil - taken);
        }
    }
    return static_cast<int32_t>(std::min<int64_t>(queued, std::numeric_limits<int32_t>::max()));
}

// The run state calls the downstream hooks other than the waits with the global lock held.
void Module::RunHost::noteDownstreamAtStart() {
    MainData::modulesLock.assertHeld();
    module.startConsumers = module.consumersWantingToRun();
}

void Module::RunHost::awaitDownstreamStart() {
    module.waitForDownstreamStart(module.startConsumers);
}

void Module::RunHost::requestDownstreamStop() {
    MainData::modulesLock.assertHeld();
    module.deactivateHeldDestinations();
    module.stopConsumers = module.linkedConsumers();
    for (const std::string &consumerName : module.stopConsumers) {
        getModule(consumerName)->forcedShutdown(true);
    }
}

void Module::RunHost::awaitDownstreamStop() {
    module.waitForDownstreamStop(module.stopConsumers);
}

void Module::RunHost::releaseDownstream() {
    MainData::modulesLock.assertHeld();
    for (const std::string &consumerName : module.stopConsumers) {
        if (Module *consumer = getModule(consumerName); consumer != nullptr) {
            consumer->forcedShutdown(false);
        }
    }
}

bool Module::awaitData() {
    if (connectedInputs.load() == 0 || dataAvailable.count.load() > 0 || (dataSpinPays && awaitDataBriefly())) {
        return true;
    }
    MutexLock lock(dataAvailable.mutex);
    dataAvailable.sleeping.store(true);
    const auto asleep = std::chrono::steady_clock::now();
    // A change of the requested state ends the wait early, so that a stop does not wait for data.
    lock.waitFor(dataAvailable.cond, DATA_WAIT,
                 [this] { return dataAvailable.count.load() > 0 || runStateChanged.load(); });
    dataAvailable.sleeping.store(false);
    // Several packets arrived during one sleep, or one soon: they come faster than a wake-up takes.
    dataSpinPays = dataAvailable.count.load() > 1 || std::chrono::steady_clock::now() - asleep < DATA_SPIN_PAYS;
    return dataAvailable.count.load() > 0;
}

bool Module::awaitDataBriefly() {
    // Packets of a stream follow each other closely. Looking for the next one for a few microseconds before
    // going to sleep spares the producer a wake-up, a system call, for nearly every packet. A change of the
    // requested state ends the look too.
    return spinBriefly(DATA_SPIN,
                       [this] {
                           return runStateChanged.load(std::memory_order_relaxed) ||
                                  dataAvailable.count.load(std::memory_order_relaxed) > 0;
                       }) &&
           dataAvailable.count.load(std::memory_order_relaxed) > 0;
}

std::vector<std::string> Module::consumersWantingToRun() const {
    // Found through the consumers' inputs rather than this module's links: a consumer whose `from` was set while its
    // start was retrying is linked only by its next attempt, and what this module sends before would be lost to it.
    std::vector<std::string> names;
    for (const auto &[consumerName, consumer] : MainData::getGlobal().modules) {
        // A module reading its own output waits for nobody but itself.
        if (consumer.get() == this || !consumer->readsFrom(this) ||
            !consumer->configNode.get<Config::BOOL>("running")) {
            continue;
        }
        names.push_back(consumerName);
    }
    vectorSortUnique(names);
    return names;
}

std::vector<std::string> Module::linkedConsumers() const {
    std::vector<std::string> names;
    for (const auto &[outputName, output] : outputs) {
        for (const OutputDestination &entry : output.destinations) {
            if (entry.input->module != this) {
                names.push_back(entry.input->module->name);
            }
        }
    }
    vectorSortUnique(names);
    return names;
}

void Module::waitForDownstreamStart(const std::vector<std::string> &names) {
    // The first cycle comes only after every consumer that wants to run has started, stopped wanting to run or
    // disappeared, so that none misses the first packets. Being forced off meanwhile by a stopping source does
    // not end the wait: what this module drains in its stop must find its consumers running.
    for (const std::string &consumerName : names) {
        for (;;) {
            {
                MutexLock lock(runMutex);
                if (!threadRunning.load() || !runRequested) {
                    return;
                }
            }

            {
                WriteLock lock(MainData::modulesLock);
                const std::string path = modulePath(consumerName);
                if (!Config::GLOBAL.existsNode(path)) {
                    break;
                }
                const Config::Node consumerNode = Config::GLOBAL.getNode(path);
                const Module *consumer = getModule(consumerName);
                // One that runs on without us, since we ended before, starts again with us.
                const bool started = consumerNode.get<Config::BOOL>("isRunning") &&
                                     (consumer == nullptr || !consumer->awaitsReturnOf(this));
                if (started || !consumerNode.get<Config::BOOL>("running")) {
                    break;
                }
                // No longer reading from this module, or retrying for a reason other than this module: it would
                // not start however long we waited if that other source is missing, does not want to run or waits
                // itself for one that will not come. A source on its way to run (another branch of our own source)
                // is waited for: what we send before the consumer has started would be lost to it.
                if (consumer == nullptr || !consumer->readsFrom(this) ||
                    (consumer->startRetrying && consumer->startBlockedBy() != this && !startsSoon(consumer))) {
                    break;
                }
            }

            std::this_thread::sleep_for(POLL_INTERVAL);
        }
    }
}

void Module::waitForDownstreamStop(const std::vector<std::string> &names) {

    for (;;) {
        {
            WriteLock lock(MainData::modulesLock);
            bool waiting = false;
            for (const std::string &consumerName : names) {
                const Module *consumer = getModule(consumerName);
                if (consumer == nullptr) {
                    continue;
                }
                // In a loop of modules each waits for the next; the one that waits for us has finished its
                // own draining and only waits, so it does not hold us up.
                // A consumer parked in its stop has taken what we sent; it waits for our stop to be over.
                if (consumer->configNode.get<Config::BOOL>("isRunning") && !waitsForUs(consumer) &&
                    !consumer->parked.load()) {
                    waiting = true;
                    break;
                }
            }
            stopWaitingFor = waiting ? names : std::vector<std::string>{};
            if (!waiting) {
                // A consumer that held the link for its next start, or parked in its stop, while we stopped takes
                // nothing more from it.
                deactivateHeldDestinations();
                return;
            }
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

bool Module::startsSoon(const Module *consumer) const {
    // Follows what each retrying module waits for; a loop of modules waiting for each other never starts.
    std::set<const Module *> visited{this};
    const Module *current = consumer;
    while (current != nullptr && current->startRetrying && visited.insert(current).second) {
        current = current->startBlockedBy();
        if (current == nullptr) {
            // An input without a usable source: only a client can mend that.
            return false;
        }
        if (current->isRunning.load()) {
            return true;
        }
        if (!current->configNode.get<Config::BOOL>("running")) {
            return false;
        }
    }
    return current != nullptr && !current->startRetrying;
}

const Module *Module::startBlockedBy() const {
    if (!startRetrying) {
        return nullptr;
    }
    const auto input = inputs.find(startBlockedInput);
    return (input == inputs.end()) ? nullptr : sourceOf(input->second);
}

bool Module::upstreamStillStopping() {
    // A source that is running but asked to stop, or forced off, may still send: its run in hand, or what it drains
    // (its stop clears `isRunning` once they are done).
    // Sources running on whose own sources stop will be forced off in turn: their path is followed too.
    ReadLock lock(MainData::modulesLock);
    std::set<Module *> visited{this};
    std::vector<Module *> pending{this};
    while (!pending.empty()) {
        Module *current = pending.back();
        pending.pop_back();
        for (const auto &[inputName, input] : current->inputs) {
            if (input.linkedOutput == nullptr) {
                continue;
            }
            Module *producer = input.linkedOutput->module;
            if (!visited.insert(producer).second || !producer->isRunning.load()) {
                continue;
            }
            {
                MutexLock producerLock(producer->runMutex);
                if (!producer->runRequested || producer->forcedStop) {
                    return true;
                }
            }
            pending.push_back(producer);
        }
    }
    return false;
}

bool Module::waitsForUs(const Module *other) const {
    // Follows the modules that are waiting in their own stop; global lock held.
    std::set<const Module *> visited;
    std::vector<const Module *> pending{other};
    while (!pending.empty()) {
        const Module *current = pending.back();
        pending.pop_back();
        if (!visited.insert(current).second) {
            continue;
        }
        for (const std::string &waitedFor : current->stopWaitingFor) {
            if (waitedFor == name) {
                return true;
            }
            if (const Module *next = getModule(waitedFor); next != nullptr) {
                pending.push_back(next);
            }
        }
    }
    return false;
}

void Module::cleanupOutputs() {
    cleanupOutputInfoNodes();
    for (auto &[outputName, output] : outputs) {
        for (const OutputDestination &entry : output.destinations) {
            if (entry.queue != nullptr) {
                Log(logLevel::ERROR,
                    "Output '{:s}': active links still existing on shutdown. This should never happen!", outputName);
            }
        }
        output.pendingPacket.reset();
        // Packets kept for reuse go with the run; the consumers have stopped and given theirs back.
        output.packets->trim();
    }
}

void Module::cleanupOutputInfoNodes() {
    // The node itself stays: the output record and consumers hold its handle, and the next start fills it
    // again.
    for (auto &[outputName, output] : outputs) {
        output.infoNode.clearSubTree(false);
        output.infoNode.removeSubTree();
        output.infoNode.removeAllAttributes();
    }
}

InputActivation Module::inputConnectivityInitialize() {
    // Noted for the modules upstream: their start does not wait for a consumer that waits for another source.
    const auto retry = [this](InputActivation activation) {
        MainData::modulesLock.assertHeld();
        startRetrying = true;
        startBlockedInput = activation.inputName;
        return activation;
    };

    for (auto &[inputName, input] : inputs) {
        if (input.linkedOutput == nullptr) {
            inputsRegenerate("ALL", "");
        }

        if (input.linkedOutput == nullptr) {
            reportMissingLink(input);
            if (input.optional) {
                input.connected = false;
                continue;
            }
            return retry(InputActivation::notLinked(inputName));
        }

        const Module *producer = input.linkedOutput->module;
        if (!producer->isRunning.load()) {
            // A source that no longer asks to run (a player at the end of its file) does not bring the module back
            // soon: what the other sources sent for its start is given up.
            if (holdsInputs && !producer->configNode.get<Config::BOOL>("running")) {
                releaseHeldInputsLocked();
            }
            return retry(InputActivation::sourceNotRunning(inputName, producer->name));
        }

        destinationOf(inputName, input).queue = &input.queue;
        input.connected = true;
    }

    // What the inputs held is this start's now.
    for (auto &[inputName, input] : inputs) {
        input.held = false;
    }
    holdsInputs = false;
    runsWithoutEnded = false;

    startRetrying = false;
    startBlockedInput.clear();
    return {};
}

void Module::inputConnectivityDisconnect() {
    for (auto &[inputName, input] : inputs) {
        if (input.linkedOutput == nullptr || input.held) {
            continue;
        }

        destinationOf(inputName, input).queue = nullptr;
        // A producer waiting for room in this queue gives it up now instead of at its next look.
        input.room->endWaits();
    }
}

bool Module::sourceGoesOn(const ModuleInput &input) const {
    if (input.linkedOutput == nullptr) {
        return false;
    }
    Module *producer = input.linkedOutput->module;
    if (producer == this || !producer->isRunning.load()) {
        return false;
    }
    MutexLock producerLock(producer->runMutex);
    return producer->runRequested && !producer->forcedStop;
}

bool Module::holdLiveInputs() {
    bool held = false;
    for (auto &[inputName, input] : inputs) {
        if (!input.connected || !sourceGoesOn(input)) {
            continue;
        }
        input.held = true;
        input.heldDrainUntil = input.room->taken.load() + input.queue.read_available();
        held = true;
    }
    holdsInputs = held;
    return held;
}

ModuleRunHost::ParkVerdict Module::RunHost::parkVerdict() {
    {
        // Set by the stops of the sources that forced the module off until they are over.
        MutexLock lock(module.runMutex);
        if (module.forcedStop) {
            return ParkVerdict::WAIT;
        }
    }
    ReadLock lock(MainData::modulesLock);
    bool goesOn = false;
    bool comesBack = false;
    for (const auto &[inputName, input] : module.inputs) {
        if (input.linkedOutput == nullptr || input.linkedOutput->module == &module) {
            continue;
        }
        Module *producer = input.linkedOutput->module;
        bool requested = false;
        bool forced = false;
        {
            MutexLock producerLock(producer->runMutex);
            requested = producer->runRequested;
            forced = producer->forcedStop;
        }
        const bool runs = producer->isRunning.load();
        if (runs && requested && !forced) {
            // A stopped input's source that runs again already: its link waits for the module's next start.
            (input.held ? goesOn : comesBack) = true;
        } else if (runs || producer->configNode.get<Config::BOOL>("isRunning")) {
            // Its stop, or its run in hand, is not over.
            return ParkVerdict::WAIT;
        } else if (producer->configNode.get<Config::BOOL>("running")) {
            comesBack = true;
        }
    }
    if (comesBack) {
        return ParkVerdict::RESTART;
    }
    return goesOn ? ParkVerdict::RUN_ON : ParkVerdict::END;
}

void Module::RunHost::awaitSources() {
    MutexLock lock(module.runMutex);
    lock.waitFor(module.runCond, FORCED_OFF_WAIT);
}

void Module::RunHost::takeHeldInputs() {
    WriteLock lock(MainData::modulesLock);
    for (auto &[inputName, input] : module.inputs) {
        input.held = false;
    }
    module.holdsInputs = false;
    module.runsWithoutEnded = true;
}

bool Module::RunHost::endedSourceRuns() {
    if (!module.runsWithoutEnded.load()) {
        return false;
    }
    ReadLock lock(MainData::modulesLock);
    for (auto &[inputName, input] : module.inputs) {
        if (input.linkedOutput != nullptr && input.linkedOutput->module != &module &&
            input.linkedOutput->module->isRunning.load() && destinationOf(inputName, input).queue == nullptr) {
            return true;
        }
    }
    return false;
}

bool Module::awaitsReturnOf(const Module *producer) const {
    if (!runsWithoutEnded.load()) {
        return false;
    }
    for (const auto &[inputName, input] : inputs) {
        if (input.linkedOutput == nullptr || input.linkedOutput->module != producer) {
            continue;
        }
        const auto &destinations = input.linkedOutput->destinations;
        const auto entry =
            std::find_if(destinations.begin(), destinations.end(),
                         [&input](const OutputDestination &destination) { return destination.input == &input; });
        if (entry != destinations.end() && entry->queue == nullptr) {
            return true;
        }
    }
    return false;
}

void Module::releaseHeldInputsLocked() {
    for (auto &[inputName, input] : inputs) {
        if (!input.held) {
            continue;
        }
        input.held = false;
        if (input.linkedOutput != nullptr) {
            destinationOf(inputName, input).queue = nullptr;
        }
        input.room->endWaits();
    }
    holdsInputs = false;
}

ModuleRunHost::HeldRelease Module::releaseHeldInputs() {
    if (!holdsInputs) {
        return ModuleRunHost::HeldRelease::NONE;
    }
    // Only tried: removeModule holds the lock while it joins this thread, once `isRunning` is false.
    WriteLock lock(MainData::modulesLock, std::defer_lock);
    if (!lock.try_lock()) {
        return ModuleRunHost::HeldRelease::BUSY;
    }
    releaseHeldInputsLocked();
    return ModuleRunHost::HeldRelease::RELEASED;
}

void Module::deactivateHeldDestinations() {
    for (auto &[outputName, output] : outputs) {
        for (OutputDestination &entry : output.destinations) {
            const Module *consumer = entry.input->module;
            if (entry.queue != nullptr && consumer != this &&
                (!consumer->isRunning.load() || consumer->parked.load())) {
                entry.queue = nullptr;
                entry.input->room->endWaits();
            }
        }
    }
}

UnprocessedInput Module::dropQueued(ModuleInput &input) {
    // Packets are released outside the count's mutex: destruct functions do not belong under a lock the producers
    // take.
    UnprocessedInput dropped{input.name};
    int32_t taken = 0;
    std::shared_ptr<ekTypedObject> packet;
    while (input.queue.pop(packet)) {
        dropped.add(*packet);
        packet.reset();
        taken++;
    }
    if (taken > 0) {
        MutexLock lock(dataAvailable.mutex);
        dataAvailable.count -= taken;
    }
    return dropped;
}

std::vector<UnprocessedInput> Module::inputConnectivityCleanup() {
    // The tree is written outside the count's mutex too: node locks do not belong under it.
    std::vector<UnprocessedInput> unprocessed;
    for (auto &[inputName, input] : inputs) {
        // A held queue waits for the next start, and goes on filling meanwhile.
        if (!input.held) {
            if (UnprocessedInput dropped = dropQueued(input); dropped.packets > 0) {
                unprocessed.push_back(std::move(dropped));
            }
            input.room->publishedLength.store(0);
            input.node.updateReadOnly<Config::INT>("queueLength", 0);
        }
        input.handedOut.clear();
        input.currentPacket.reset();
        input.packetsRead = 0;
        input.elementsRead = 0;
        input.node.updateReadOnly<Config::LONG>("readPacketsNumber", 0);
        input.node.updateReadOnly<Config::LONG>("readPacketsElements", 0);
    }

    int32_t remaining = 0;
    {
        MutexLock lock(dataAvailable.mutex);
        remaining = dataAvailable.count;
    }
    runsWithoutEnded = false;
    if (remaining != 0 && !holdsInputs) {
        Log(logLevel::ERROR, "Inputs Cleanup: available data count out of sync ({:d} != 0).", remaining);
    }
    return unprocessed;
}

float Module::cpuUsageThread() {
    const int64_t threadTime = getThreadCPUTime();
    lastThreadTime = threadTime;
    cpuTime = threadTime - cpuStartTime;

    const int64_t systemTime = systemCpuTime();

    const auto threadDifference = static_cast<uint64_t>(threadTime - previousThreadTime);
    const auto systemDifference = static_cast<uint64_t>(systemTime - previousSystemTime);
    previousThreadTime = threadTime;
    previousSystemTime = systemTime;

    if (systemDifference == 0) {
        return 0.0F;
    }
    return 100.0F * static_cast<float>(threadDifference) / static_cast<float>(systemDifference);
}

} // namespace ek
