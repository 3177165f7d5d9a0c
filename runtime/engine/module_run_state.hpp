#pragma once

// The run-state machine of one module instance, apart from threads and queues: what a start, a run cycle and a
// stop do, in which order, under which lock, and how each failure ends. ek-runtime's module threads drive it, and
// so does the in-process test harness, stepping it on the test's thread; each host supplies what differs between
// the two: the input queues and the wait for data, the log context around module code, and the other modules.

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ek {

// What activating a module's inputs at a start came to.
struct InputActivation {
    enum class Outcome { ACTIVE, RETRY, FAILED };

    Outcome outcome = Outcome::ACTIVE;
    // Why not, for the log.
    std::string reason;
    // For RETRY: the input that could not be activated.
    std::string inputName;

    // The two soft failures: a required input without a link, a source module that does not run.
    static InputActivation notLinked(std::string_view inputName);
    static InputActivation sourceNotRunning(std::string_view inputName, const std::string &sourceModule);
};

// The host's part of the run-state machine. Functions marked "global lock held" are called with the write side of
// the global lock (MainData::modulesLock) held by the machine.
class ModuleRunHost {
public:
    virtual ekModuleData moduleData() noexcept = 0;
    virtual const ekModuleInfoS &moduleInfo() const noexcept = 0;
    virtual Config::Node moduleNode() const noexcept = 0;

    // The actual state, and its change (the machine writes the `isRunning` attribute itself).
    virtual bool moduleRunning() const noexcept = 0;
    virtual void setModuleRunning(bool running) = 0;
    // Whether the module still should run (asked again under the global lock before a start).
    virtual bool shouldRun() = 0;
    // Whether the module stopped itself on a failure since it last started: its own code, or the machine after a
    // failure of it, wrote its `running` false in a call in which it logged an error. Its stop then passes it none
    // of the packets still queued.
    virtual bool stoppedOnFailure() { return false; }

    // Bracket every call into the module's code: its log context on the calling thread.
    virtual void enterModuleCode() noexcept = 0;
    virtual void leaveModuleCode() noexcept = 0;
    // Lines at ERROR and at WARNING the module has logged so far, from any thread.
    virtual uint64_t errorsLogged() const noexcept = 0;
    virtual uint64_t warningsLogged() const noexcept = 0;

    // Whether the config function is due (an attribute of the module's node changed); clears the mark.
    virtual bool takeConfigUpdate() noexcept = 0;

    // Inputs. Activation at a start (global lock held); deactivation, after which producers deliver nothing more;
    // the packets waiting on the active inputs; the wait of a run cycle for data (true: call run); emptying of the
    // queues and of what the module still holds, at the end of a stop or a failed start.
    virtual InputActivation activateInputs() = 0;
    virtual void deactivateInputs() = 0;
    virtual int32_t queuedPackets() = 0;
    virtual bool awaitData() = 0;
    virtual void emptyInputs() = 0;

    // Outputs: after init every info node must hold attributes (throws otherwise); at the end of a stop or a failed
    // start the info nodes and pending packets are emptied.
    virtual void verifyOutputs() = 0;
    virtual void emptyOutputs() = 0;

    // Downstream modules. After a start (global lock held: note them; then, without it: wait until each that wants
    // to run has started). In a stop, after the drain (global lock held: ask them to stop; then, without it: wait
    // for them), and after the shutdown (global lock held: let them start again).
    virtual void noteDownstreamAtStart() {}
    virtual void awaitDownstreamStart() {}
    virtual void requestDownstreamStop() {}
    virtual void awaitDownstreamStop() {}
    virtual void releaseDownstream() {}

    // The global lock was busy at a start; the next step tries again.
    virtual void startDeferred() {}
    // Statistics: a start succeeded its activation, a cycle begins, run is called, the module shut down.
    virtual void started() {}
    virtual void cycleBegins() {}
    virtual void runBegins() {}
    virtual void runEnded() {}
    virtual void shutDown() {}
    // A shutdown that does not disable the module: the next start waits a little.
    virtual void retryLater() {}

protected:
    ~ModuleRunHost() = default;
};

class ModuleRunState {
public:
    explicit ModuleRunState(ModuleRunHost &host) : host_(host) {}

    // One step: start when the module is stopped and should run, one run cycle when it runs and should, stop when
    // it runs and should not. True when the module's run function was called.
    bool step(bool shouldRun);

private:
    void start();
    bool runCycle();
    void stop();
    void drain();
    void runModule(bool draining);
    void shutdown(bool callExit, bool disableModule);
    void disable();
    // Returns whether init succeeded; a failure is reported and the start undone.
    bool initModule();

    ModuleRunHost &host_;
};

} // namespace ek
