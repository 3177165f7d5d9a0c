// The steps of the run-state machine. The global lock is released while waiting for other modules and while run is
// called. Locks and their order: docs/locking.md.

#include "module_run_state.hpp"

#include "main_data.hpp"
#include "shutdown_watch.hpp"

#include "ek-sdk/config_xml.h"
#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ek {

namespace {

// Brackets one call into the module's code.
class ModuleCode {
public:
    explicit ModuleCode(ModuleRunHost &host) noexcept : host_(host) { host_.enterModuleCode(); }
    ~ModuleCode() { leave(); }

    ModuleCode(const ModuleCode &) = delete;
    ModuleCode &operator=(const ModuleCode &) = delete;

    // Failures of init and exit are reported as the runtime's, outside the module's log context.
    void leave() noexcept {
        if (inside_) {
            inside_ = false;
            host_.leaveModuleCode();
        }
    }

private:
    ModuleRunHost &host_;
    bool inside_ = true;
};

// A line about the module's stop or disabling: a change of its state, which is said every time, under its name, also
// when its text was said before (ekModuleLogChange).
template <typename... Args>
void logChange(ModuleRunHost &host, const logLevel level, fmt::format_string<Args...> format, Args &&...args) {
    SharedLog(host.moduleData()).change(level, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace

InputActivation InputActivation::notLinked(std::string_view inputName) {
    return {
        Outcome::RETRY,
        fmt::format("Input '{:s}': input is not optional, its connectivity attribute can not be left empty or invalid.",
                    inputName),
        std::string(inputName)};
}

InputActivation InputActivation::sourceNotRunning(std::string_view inputName, const std::string &sourceModule) {
    return {Outcome::RETRY,
            fmt::format("Input '{:s}': required module '{:s}' is not running. Please start it first!", inputName,
                        sourceModule),
            std::string(inputName)};
}

bool ModuleRunState::step(bool shouldRun) {
    const bool running = host_.moduleRunning();
    if (running && parked_) {
        stepParked();
        return false;
    }
    // A failed module asked to run again (by a client, before its stop) stops first and starts afresh.
    if (running && shouldRun && !failed()) {
        if (host_.endedSourceRuns()) {
            stop(false);
            return false;
        }
        return runCycle();
    }
    if (running) {
        stop(true);
    } else if (shouldRun) {
        start();
    } else {
        switch (host_.releaseHeldInputs()) {
        case ModuleRunHost::HeldRelease::RELEASED:
            // Asked to stop while it waited to start again: what its other sources sent for that start is not
            // processed.
            logUnprocessed(host_.emptyInputs(), false);
            break;
        case ModuleRunHost::HeldRelease::BUSY:
            host_.startDeferred();
            break;
        case ModuleRunHost::HeldRelease::NONE:
            break;
        }
    }
    return false;
}

void ModuleRunState::start() {
    WriteLock lock(MainData::modulesLock, std::defer_lock);
    if (!lock.try_lock()) {
        host_.startDeferred();
        return;
    }

    if (!host_.shouldRun()) {
        return;
    }

    // A failure belongs to the run it ended. One reported during the start is the start's to settle: it writes
    // `running` false once, at its end, so that a client's later request to run is not overwritten by it.
    {
        MutexLock failureLock(failureMutex_);
        failureReason_.clear();
        failed_.store(false);
    }
    starting_.store(true);
    configured_ = false;
    struct StartEnd {
        std::atomic<bool> &starting;
        ~StartEnd() { starting.store(false); }
    } startEnd{starting_};

    const ekModuleInfoS &info = host_.moduleInfo();
    ekModuleData data = host_.moduleData();
    if (info.stateSize != 0) {
        data->moduleState = std::calloc(1, info.stateSize);
        if (data->moduleState == nullptr) {
            logChange(host_, logLevel::ERROR, "moduleInit(): 'memory allocation failure', disabling module.");
            shutdown(false, true);
            return;
        }
    }

    InputActivation activation;
    try {
        activation = host_.activateInputs();
    } catch (const std::exception &failure) {
        activation = {InputActivation::Outcome::FAILED, failure.what(), {}};
    }
    switch (activation.outcome) {
    case InputActivation::Outcome::ACTIVE:
        break;
    case InputActivation::Outcome::RETRY:
        Log(logLevel::DEBUG, "moduleInit(): '{:s}', trying again automatically.", activation.reason);
        shutdown(false, false);
        return;
    case InputActivation::Outcome::FAILED:
        logChange(host_, logLevel::ERROR, "moduleInit(): '{:s}', disabling module.", activation.reason);
        shutdown(false, true);
        return;
    }

    host_.started();
    // The write of `isRunning` below marks the node changed again, so the first cycle calls config.
    host_.takeConfigUpdate();

    if (info.functions->moduleInit != nullptr && !initModule()) {
        return;
    }

    try {
        host_.verifyOutputs();
    } catch (const std::exception &failure) {
        logChange(host_, logLevel::ERROR, "moduleInit(): '{:s}', disabling module.", failure.what());
        shutdown(true, true);
        return;
    }

    host_.setModuleRunning(true);
    host_.moduleNode().updateReadOnly<Config::BOOL>("isRunning", true);
    // The module has declared its options now, a camera those of the device it opened too: a key of a configuration
    // file that none of them took is a mistake (a misspelt option), told once.
    ekConfigNodeReportUnclaimedImports(host_.moduleNode());
    // From here a failure writes `running` itself. One reported meanwhile on a thread of the module's own is written
    // now; the next step stops the module.
    starting_.store(false);
    if (failed()) {
        disable();
    }

    host_.noteDownstreamAtStart();
    lock.unlock();
    host_.awaitDownstreamStart();
}

bool ModuleRunState::initModule() {
    std::string failureType;
    std::string failureText;
    ModuleCode code(host_);
    errno = 0;
    try {
        if (host_.moduleInfo().functions->moduleInit(host_.moduleData())) {
            return true;
        }
        failureType = "std::runtime_error";
        failureText = "Failed runtime module initialization";
    } catch (const std::exception &failure) {
        failureType = exceptionTypeName(failure);
        failureText = failure.what();
    }

    // A module that reported its failure with the reason it logged (the class layer does) keeps that reason as the
    // last line a user reads: the runtime's line is DEBUG. One that gave no reason gets it at WARNING, under its
    // own name, so that the failure does not pass unseen.
    if (!loggedReason()) {
        logChange(host_, logLevel::WARNING, "moduleInit(): '{:s} :: {:s}', disabling module.", failureType,
                  failureText);
        code.leave();
    } else {
        code.leave();
        logChange(host_, logLevel::DEBUG, "moduleInit(): '{:s} :: {:s}', disabling module.", failureType, failureText);
    }
    shutdown(false, true);
    return false;
}

bool ModuleRunState::runCycle() {
    host_.cycleBegins();

    // Config before the first run of every start, and again after every change of the module's node.
    if (host_.takeConfigUpdate() || !configured_) {
        configure();
    }
    // Failed in config, or meanwhile on a thread of its own: the next step stops it.
    if (failed()) {
        return false;
    }

    if (!host_.awaitData()) {
        return false;
    }
    runModule(false);
    return true;
}

void ModuleRunState::configure() {
    configured_ = true;
    const ekModuleFunctionsS &functions = *host_.moduleInfo().functions;
    if (functions.moduleConfig == nullptr) {
        return;
    }
    ModuleCode code(host_);
    try {
        functions.moduleConfig(host_.moduleData());
    } catch (const std::exception &failure) {
        logChange(host_, logLevel::ERROR, "moduleConfig(): '{:s} :: {:s}', disabling module.",
                  exceptionTypeName(failure), failure.what());
        disable();
    }
}

void ModuleRunState::runModule(bool draining) {
    ModuleCode code(host_);
    host_.runBegins();
    try {
        host_.moduleInfo().functions->moduleRun(host_.moduleData());
    } catch (const std::exception &failure) {
        if (draining) {
            logChange(host_, logLevel::ERROR, "moduleRun(): '{:s} :: {:s}', shutting down.", exceptionTypeName(failure),
                      failure.what());
            // The rest of the drain would fail the same way.
            recordFailure({});
        } else {
            logChange(host_, logLevel::ERROR, "moduleRun(): '{:s} :: {:s}', disabling module.",
                      exceptionTypeName(failure), failure.what());
            disable();
        }
    }
    host_.runEnded();
}

void ModuleRunState::stop(bool mayPark) {
    bool park = false;
    {
        WriteLock lock(MainData::modulesLock);
        // Forced off by one source, the module starts again with it: what its other sources send meanwhile is kept.
        if (!failed() && host_.runStillRequested()) {
            park = host_.holdLiveInputs() && mayPark && host_.moduleInfo().keepsQueuedInput;
        }
        host_.deactivateInputs();
    }

    drain();

    if (park && !failed() && host_.runStillRequested()) {
        parked_ = true;
        host_.setParked(true);
        return;
    }
    endStop();
}

void ModuleRunState::stepParked() {
    // Asked to stop, or failed: nothing to wait for.
    const ModuleRunHost::ParkVerdict verdict =
        (!failed() && host_.runStillRequested()) ? host_.parkVerdict() : ModuleRunHost::ParkVerdict::END;
    switch (verdict) {
    case ModuleRunHost::ParkVerdict::WAIT:
        host_.awaitSources();
        return;
    case ModuleRunHost::ParkVerdict::RUN_ON:
        host_.takeHeldInputs();
        break;
    case ModuleRunHost::ParkVerdict::RESTART:
        break;
    case ModuleRunHost::ParkVerdict::END:
        // What the inputs held is taken too (unless the module failed), and nothing more comes to them.
        if (host_.releaseHeldInputs() == ModuleRunHost::HeldRelease::BUSY) {
            host_.startDeferred();
            return;
        }
        drain();
        break;
    }
    parked_ = false;
    host_.setParked(false);
    if (verdict != ModuleRunHost::ParkVerdict::RUN_ON) {
        endStop();
    }
}

void ModuleRunState::endStop() {
    {
        WriteLock lock(MainData::modulesLock);
        host_.setModuleRunning(false);
        host_.requestDownstreamStop();
    }

    host_.awaitDownstreamStop();

    {
        WriteLock lock(MainData::modulesLock);
        shutdown(true, false);
        host_.moduleNode().updateReadOnly<Config::BOOL>("isRunning", false);
        host_.releaseDownstream();
    }
}

void ModuleRunState::drain() {
    // A module that keeps what it takes (a recorder, an export) takes its whole queue at every stop: what it was sent
    // is what it exists to keep, and the queue's limit bounds the work. One that computes takes its queue only when it
    // is forced off by a source that stops, so that what a player sent before the end of its file reaches the
    // recording behind it; asked to stop (by a client, its own code, the runtime's shutdown), also while it drains, it
    // starts no further run. One that failed (a full disk), also in the middle of the drain, and one that takes
    // nothing from its inputs in a run start no further run either; the shutdown drops what is left and says how much.
    const bool keeps = host_.moduleInfo().keepsQueuedInput;
    const auto draining = [this, keeps] { return !failed() && (keeps || host_.runStillRequested()); };
    int32_t queued = host_.queuedPackets();
    // Stopped before its first cycle (a source that sent everything at once and ended, forcing it off), the module
    // has not been given its options yet: its backlog is processed with them all the same. Later changes are not
    // applied to the backlog of a module that is stopping.
    if (queued > 0 && !configured_ && draining()) {
        host_.takeConfigUpdate();
        configure();
    }
    while (queued > 0 && draining()) {
        runModule(true);
        ShutdownWatch::noteProgress();
        const int32_t left = host_.queuedPackets();
        if (left >= queued) {
            break;
        }
        queued = left;
    }
}

void ModuleRunState::shutdown(bool callExit, bool disableModule) {
    host_.deactivateInputs();

    bool disableNow = disableModule;
    const ekModuleFunctionsS &functions = *host_.moduleInfo().functions;
    if (callExit && functions.moduleExit != nullptr) {
        ModuleCode code(host_);
        try {
            functions.moduleExit(host_.moduleData());
        } catch (const std::exception &failure) {
            code.leave();
            logChange(host_, logLevel::ERROR, "moduleExit(): '{:s} :: {:s}', disabling module.",
                      exceptionTypeName(failure), failure.what());
            disableNow = true;
        }
    }

    ekModuleData data = host_.moduleData();
    std::free(data->moduleState);
    data->moduleState = nullptr;

    // A module that will not start again soon gives up what it held for that start.
    if (disableNow || !host_.runStillRequested()) {
        host_.releaseHeldInputs();
    }
    const std::vector<UnprocessedInput> unprocessed = host_.emptyInputs();
    host_.emptyOutputs();
    logUnprocessed(unprocessed, failed() || disableNow);

    host_.moduleNode().updateReadOnly<Config::FLOAT>("cpuUsage", 0.0F);
    host_.shutDown();

    if (disableNow) {
        disable();
    } else {
        host_.retryLater();
    }
}

void ModuleRunState::logUnprocessed(const std::vector<UnprocessedInput> &unprocessed, bool afterFailure) {
    const std::string text = unprocessedText(unprocessed);
    if (text.empty()) {
        return;
    }
    // Under the module's name: the line says which module's input it was. After a failure, the reason stays the last
    // line a user reads: what it cost is a detail of that one fault.
    ModuleCode code(host_);
    Log(afterFailure ? logLevel::DEBUG : logLevel::INFO, "{:s}", text);
}

void ModuleRunState::disable() {
    recordFailure({});
    host_.moduleNode().put<Config::BOOL>("running", false);
}

void ModuleRunState::moduleFailed(std::string_view cause) {
    recordFailure(cause);
    if (!starting_.load()) {
        host_.moduleNode().put<Config::BOOL>("running", false);
    }
}

void ModuleRunState::recordFailure(std::string_view cause) {
    MutexLock lock(failureMutex_);
    // The first reason stands: what fails after it is a consequence.
    if (failureReason_.empty()) {
        failureReason_ = std::string(cause);
    }
    failed_.store(true);
}

bool ModuleRunState::failed() const {
    return failed_.load();
}

std::optional<std::string> ModuleRunState::loggedReason() const {
    MutexLock lock(failureMutex_);
    if (failureReason_.empty()) {
        return std::nullopt;
    }
    return failureReason_;
}

} // namespace ek
