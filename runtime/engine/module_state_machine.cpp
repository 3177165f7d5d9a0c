// The module's thread and its run-state machine: start (activate inputs, allocate state, init), run cycles
// (config, wait for data, run, statistics), stop (downstream modules first, drain, exit, clean up) and the
// CPU figures.
//
// Locks and their order: docs/locking.md.

#include "module.hpp"

#include "cpu_times.hpp"
#include "main_data.hpp"
#include "module_names.hpp"

#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/portable.h"
#include "ek-sdk/sort_unique.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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
// A producer starts its first cycle without a consumer that still has not started after this long.
constexpr auto DOWNSTREAM_START_WAIT = 1s;

// Installs a module's log block for the duration of one call into the module.
class LogBlockScope {
public:
    explicit LogBlockScope(const LoggerInternal::LogBlock *block) noexcept { LoggerInternal::set(block); }
    ~LogBlockScope() { LoggerInternal::set(nullptr); }

    LogBlockScope(const LogBlockScope &) = delete;
    LogBlockScope &operator=(const LogBlockScope &) = delete;
};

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
        std::lock_guard lock(runMutex);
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
    { std::lock_guard lock(dataAvailable.mutex); }
    dataAvailable.cond.notify_all();
}

void Module::forcedShutdown(bool stop) {
    {
        std::lock_guard lock(runMutex);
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
        std::unique_lock lock(runMutex);
        runCond.wait_for(lock, RETRY_DELAY, [this] { return !threadRunning.load(); });
        retryDelay = false;
    }

    bool shouldRun = false;
    {
        std::unique_lock lock(runMutex);
        runStateChanged.store(false);
        while (threadRunning.load() && !runRequested && !isRunning.load()) {
            runCond.wait(lock);
        }
        // Forced off by a stopping source: wait for it instead of spinning; its end notifies us.
        if (threadRunning.load() && runRequested && forcedStop && !isRunning.load()) {
            runCond.wait_for(lock, FORCED_OFF_WAIT);
            return;
        }
        shouldRun = runRequested && !forcedStop;
    }

    const bool running = isRunning.load();
    if (running && shouldRun) {
        runCycle();
    } else if (running) {
        stop();
    } else if (shouldRun) {
        start();
    }
}

bool Module::stopWanted() {
    std::lock_guard lock(runMutex);
    return !threadRunning.load() || !runRequested || forcedStop;
}

void Module::runCycle() {
    if (cpuUsageLimiter.take()) {
        const float usage = std::clamp(cpuUsageThread(), 0.0F, 100.0F);
        configNode.updateReadOnly<Config::FLOAT>("cpuUsage", usage);
        configNode.updateReadOnly<Config::LONG>("cpuTime", cpuTime);
    }

    if (configUpdated.exchange(false) && info->functions->moduleConfig != nullptr) {
        LogBlockScope block(&logBlock);
        try {
            info->functions->moduleConfig(this);
        } catch (const std::exception &failure) {
            Log(logLevel::ERROR, "moduleConfig(): '{:s} :: {:s}', disabling module.", exceptionTypeName(failure),
                failure.what());
            disable();
            return;
        }
    }

    if (connectedInputs.load() != 0 && dataAvailable.count.load() <= 0 && !(dataSpinPays && awaitDataBriefly())) {
        std::unique_lock lock(dataAvailable.mutex);
        dataAvailable.sleeping.store(true);
        const auto asleep = std::chrono::steady_clock::now();
        // A change of the requested state ends the wait early, so that a stop does not wait for data.
        dataAvailable.cond.wait_for(lock, DATA_WAIT,
                                    [this] { return dataAvailable.count.load() > 0 || runStateChanged.load(); });
        dataAvailable.sleeping.store(false);
        // Several packets arrived during one sleep, or one soon: they come faster than a wake-up takes.
        dataSpinPays = dataAvailable.count.load() > 1 || std::chrono::steady_clock::now() - asleep < DATA_SPIN_PAYS;
        if (dataAvailable.count.load() <= 0) {
            return;
        }
    }

    runModule(false);
}

bool Module::awaitDataBriefly() {
    // Packets of a stream follow each other closely. Looking for the next one for a few microseconds before
    // going to sleep spares the producer a wake-up, a system call, for nearly every packet.
    const auto deadline = std::chrono::steady_clock::now() + DATA_SPIN;
    for (unsigned round = 1; !runStateChanged.load(std::memory_order_relaxed); round++) {
        if (dataAvailable.count.load(std::memory_order_relaxed) > 0) {
            return true;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
        if ((round % 64) == 0 && std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
    return false;
}

void Module::runModule(bool draining) {
    LogBlockScope block(&logBlock);
    cycleTime.start();
    try {
        info->functions->moduleRun(this);
    } catch (const std::exception &failure) {
        if (draining) {
            Log(logLevel::ERROR, "moduleRun(): '{:s} :: {:s}', shutting down.", exceptionTypeName(failure),
                failure.what());
        } else {
            Log(logLevel::ERROR, "moduleRun(): '{:s} :: {:s}', disabling module.", exceptionTypeName(failure),
                failure.what());
            disable();
        }
    }
    cycleTime.finish();
}

void Module::disable() {
    configNode.put<Config::BOOL>("running", false);
}

void Module::start() {
    WriteLock lock(MainData::modulesLock, std::defer_lock);
    if (!lock.try_lock()) {
        // Busy: look again shortly, without spinning (a change of the requested state wakes us earlier).
        std::unique_lock runLock(runMutex);
        runCond.wait_for(runLock, LOCK_RETRY_WAIT);
        return;
    }

    {
        std::lock_guard runLock(runMutex);
        if (!runRequested || forcedStop) {
            return;
        }
    }

    if (info->stateSize != 0) {
        moduleState = std::calloc(1, info->stateSize);
        if (moduleState == nullptr) {
            Log(logLevel::ERROR, "moduleInit(): 'memory allocation failure', disabling module.");
            shutdownProcedure(false, true);
            return;
        }
    }

    InputActivation activation;
    try {
        activation = inputConnectivityInitialize();
    } catch (const std::exception &failure) {
        startRetrying = false;
        Log(logLevel::ERROR, "moduleInit(): '{:s}', disabling module.", failure.what());
        shutdownProcedure(false, true);
        return;
    }
    if (!activation.active) {
        startRetrying = true;
        startBlockedBy = activation.blockedBy;
        Log(logLevel::DEBUG, "moduleInit(): '{:s}', trying again automatically.", activation.reason);
        shutdownProcedure(false, false);
        return;
    }
    startRetrying = false;
    startBlockedBy.clear();

    cpuStartTime = getThreadCPUTime();
    cpuTimeFinal = false;
    configUpdated.exchange(false);

    if (info->functions->moduleInit != nullptr) {
        bool failed = false;
        {
            LogBlockScope block(&logBlock);
            errno = 0;
            try {
                if (!info->functions->moduleInit(this)) {
                    // A plain false carries no reason the module could have logged itself.
                    LoggerInternal::set(nullptr);
                    Log(logLevel::WARNING, "moduleInit(): '{:s} :: {:s}', disabling module.", "std::runtime_error",
                        "Failed runtime module initialization");
                    failed = true;
                }
            } catch (const std::exception &failure) {
                LoggerInternal::set(nullptr);
                Log(logLevel::DEBUG, "moduleInit(): '{:s} :: {:s}', disabling module.", exceptionTypeName(failure),
                    failure.what());
                failed = true;
            }
        }
        if (failed) {
            shutdownProcedure(false, true);
            return;
        }
    }

    try {
        verifyOutputInfoNodes();
    } catch (const std::exception &failure) {
        Log(logLevel::ERROR, "moduleInit(): '{:s}', disabling module.", failure.what());
        shutdownProcedure(true, true);
        return;
    }

    isRunning.exchange(true);
    configNode.updateReadOnly<Config::BOOL>("isRunning", true);

    const std::vector<std::string> consumers = downstreamModules(true);
    lock.unlock();

    waitForDownstreamStart(consumers);
}

std::vector<std::string> Module::downstreamModules(bool onlyWantingToRun) const {
    std::vector<std::string> names;
    for (const auto &[outputName, output] : outputs) {
        for (const OutputDestination &entry : output.destinations) {
            const Module *consumer = entry.input->module;
            // A module reading its own output waits for nobody but itself.
            if (consumer == this) {
                continue;
            }
            if (onlyWantingToRun) {
                const Config::Node consumerNode = Config::GLOBAL.getNode(modulePath(consumer->name));
                if (!consumerNode.get<Config::BOOL>("running")) {
                    continue;
                }
            }
            names.push_back(consumer->name);
        }
    }
    vectorSortUnique(names);
    return names;
}

void Module::waitForDownstreamStart(const std::vector<std::string> &names) {
    const auto deadline = std::chrono::steady_clock::now() + DOWNSTREAM_START_WAIT;

    for (const std::string &consumerName : names) {
        for (;;) {
            // This module itself may be told to stop meanwhile; its next step does that.
            if (stopWanted()) {
                return;
            }

            {
                WriteLock lock(MainData::modulesLock);
                const std::string path = modulePath(consumerName);
                if (!Config::GLOBAL.existsNode(path)) {
                    break;
                }
                const Config::Node consumerNode = Config::GLOBAL.getNode(path);
                if (consumerNode.get<Config::BOOL>("isRunning") || !consumerNode.get<Config::BOOL>("running")) {
                    break;
                }
                // Retrying for a reason other than this module (another source missing): not worth waiting for.
                const Module *consumer = getModule(consumerName);
                if (consumer == nullptr || (consumer->startRetrying && consumer->startBlockedBy != name)) {
                    break;
                }
            }

            if (std::chrono::steady_clock::now() >= deadline) {
                Log(logLevel::WARNING, "Module '{:s}' did not start in time, running without waiting for it.",
                    consumerName);
                break;
            }
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
    }
}

void Module::stop() {
    {
        WriteLock lock(MainData::modulesLock);
        inputConnectivityDisconnect();
    }

    // Drain: what the sources queued before the deactivation is still processed. A module that takes nothing
    // from its inputs in a cycle would never empty them; the cleanup drops the rest then.
    {
        std::unique_lock lock(dataAvailable.mutex);
        while (dataAvailable.count > 0) {
            const int32_t before = dataAvailable.count;
            lock.unlock();
            runModule(true);
            lock.lock();
            if (dataAvailable.count >= before) {
                break;
            }
        }
    }

    std::vector<std::string> consumers;
    {
        WriteLock lock(MainData::modulesLock);
        isRunning.exchange(false);
        consumers = downstreamModules(false);
        for (const std::string &consumerName : consumers) {
            getModule(consumerName)->forcedShutdown(true);
        }
    }

    waitForDownstreamStop(consumers);

    {
        WriteLock lock(MainData::modulesLock);
        shutdownProcedure(true, false);
        configNode.updateReadOnly<Config::BOOL>("isRunning", false);
        for (const std::string &consumerName : consumers) {
            if (Module *consumer = getModule(consumerName); consumer != nullptr) {
                consumer->forcedShutdown(false);
            }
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
                if (consumer->configNode.get<Config::BOOL>("isRunning") && !waitsForUs(consumer)) {
                    waiting = true;
                    break;
                }
            }
            stopWaitingFor = waiting ? names : std::vector<std::string>{};
            if (!waiting) {
                return;
            }
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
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

void Module::shutdownProcedure(bool callExit, bool disableModule) {
    inputConnectivityDisconnect();

    bool disableNow = disableModule;
    if (callExit && info->functions->moduleExit != nullptr) {
        bool failed = false;
        {
            LogBlockScope block(&logBlock);
            try {
                info->functions->moduleExit(this);
            } catch (const std::exception &failure) {
                LoggerInternal::set(nullptr);
                Log(logLevel::ERROR, "moduleExit(): '{:s} :: {:s}', disabling module.", exceptionTypeName(failure),
                    failure.what());
                failed = true;
            }
        }
        disableNow = disableNow || failed;
    }

    if (info->stateSize != 0) {
        std::free(moduleState);
    }
    moduleState = nullptr;

    inputConnectivityCleanup();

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

    configNode.updateReadOnly<Config::FLOAT>("cpuUsage", 0.0F);
    if (!cpuTimeFinal) {
        lastThreadTime = getThreadCPUTime();
        cpuTime = lastThreadTime - cpuStartTime;
        cpuTimeFinal = true;
    }
    configNode.updateReadOnly<Config::LONG>("cpuTime", cpuTime);

    if (disableNow) {
        disable();
    } else {
        retryDelay = true;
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

Module::InputActivation Module::inputConnectivityInitialize() {
    for (auto &[inputName, input] : inputs) {
        if (input.linkedOutput == nullptr) {
            inputsRegenerate("ALL", "");
        }

        if (input.linkedOutput == nullptr) {
            if (input.optional) {
                input.connected = false;
                continue;
            }
            return {false,
                    fmt::format("Input '{:s}': input is not optional, its connectivity attribute can not be left "
                                "empty or invalid.",
                                inputName),
                    {}};
        }

        const Module *producer = input.linkedOutput->module;
        if (!producer->isRunning.load()) {
            return {false,
                    fmt::format("Input '{:s}': required module '{:s}' is not running. Please start it first!",
                                inputName, producer->name),
                    producer->name};
        }

        destinationOf(inputName, input).queue = &input.queue;
        input.connected = true;
    }
    return {};
}

void Module::inputConnectivityDisconnect() {
    for (auto &[inputName, input] : inputs) {
        if (input.linkedOutput == nullptr) {
            continue;
        }

        destinationOf(inputName, input).queue = nullptr;
        // A producer waiting for room in this queue gives it up now instead of at its next look.
        input.room->release();
    }
}

void Module::inputConnectivityCleanup() {
    // Packets are released, and the tree written, outside the count's mutex: destruct functions and node
    // locks do not belong under a lock the producers take on every packet.
    for (auto &[inputName, input] : inputs) {
        int32_t dropped = 0;
        {
            std::shared_ptr<ekTypedObject> packet;
            while (input.queue.pop(packet)) {
                packet.reset();
                dropped++;
            }
        }
        if (dropped > 0) {
            std::lock_guard lock(dataAvailable.mutex);
            dataAvailable.count -= dropped;
        }

        input.handedOut.clear();
        input.currentPacket.reset();
        input.packetsRead = 0;
        input.elementsRead = 0;

        input.room->publishedLength.store(0);
        input.node.updateReadOnly<Config::INT>("queueLength", 0);
        input.node.updateReadOnly<Config::LONG>("readPacketsNumber", 0);
        input.node.updateReadOnly<Config::LONG>("readPacketsElements", 0);
    }

    int32_t remaining = 0;
    {
        std::lock_guard lock(dataAvailable.mutex);
        remaining = dataAvailable.count;
    }
    if (remaining != 0) {
        Log(logLevel::ERROR, "Inputs Cleanup: available data count out of sync ({:d} != 0).", remaining);
    }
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
