#pragma once

// The run-state machine of one module instance, apart from threads and queues: what a start, a run cycle and a
// stop do, in which order, under which lock, and how each failure ends. ek-runtime's module threads drive it, and
// so does the in-process test harness, stepping it on the test's thread; each host supplies what differs between
// the two: the input queues and the wait for data, the log context around module code, and the other modules.

#include "unprocessed_input.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // Whether the module's own `running` still asks it to run: true for a module forced off by a source that stops,
    // false for one stopped by a client, by its own code or by the runtime's shutdown.
    virtual bool runStillRequested() = 0;

    // Bracket every call into the module's code: its log context on the calling thread.
    virtual void enterModuleCode() noexcept = 0;
    virtual void leaveModuleCode() noexcept = 0;

    // Whether the config function is due (an attribute of the module's node changed); clears the mark.
    virtual bool takeConfigUpdate() noexcept = 0;

    // Inputs. Activation at a start (global lock held); deactivation, after which producers deliver nothing more;
    // the packets waiting on the active inputs; the wait of a run cycle for data (true: call run); emptying of the
    // queues and of what the module still holds, at the end of a stop or a failed start, which returns the packets
    // each input still had queued (only inputs with some).
    virtual InputActivation activateInputs() = 0;
    virtual void deactivateInputs() = 0;
    // At the stop of a module forced off by a source that stops (global lock held): the inputs whose sources go on
    // running stay active, so that what those sources send meanwhile waits in their queues for the module's next start
    // (a source that loops restarts it). Deactivation passes them by; the drain takes what they held when the stop
    // began; the emptying of the queues keeps them. What they hold is given up (dropped by the next emptying, and
    // counted) by releaseHeldInputs, and by a start that finds a source which no longer asks to run.
    // True when an input is held.
    virtual bool holdLiveInputs() { return false; }
    // What releaseHeldInputs did.
    enum class HeldRelease { NONE, RELEASED, BUSY };
    // Takes the global lock itself (it may be held already), and only tries it: a thread that removes the module
    // holds it while it waits for the module's thread to end. BUSY: the lock was taken elsewhere, nothing changed.
    virtual HeldRelease releaseHeldInputs() { return HeldRelease::NONE; }

    // A module that keeps what it takes, forced off by a source that stops while other sources go on, stays parked
    // after its drain: running, its inputs from the stopping sources deactivated, the others held, until those stops
    // are over (the sources that stop do not wait for it). Only then does it know what became of them.
    enum class ParkVerdict {
        // A source is still on its way to stop.
        WAIT,
        // A source that stopped comes back (a loop's pass, a new file): the module stops and starts again with it,
        // its held inputs kept for that start.
        RESTART,
        // The sources that stopped ended: the module runs on with those that go on, whatever they sent meanwhile
        // included, so that a recording holds every packet of the sources that go on.
        RUN_ON,
        // No source goes on: the module takes everything held and stops.
        END,
    };
    virtual void setParked(bool /*parked*/) {}
    virtual ParkVerdict parkVerdict() { return ParkVerdict::END; }
    // After WAIT: a little time for the sources' stops (a change of the requested state ends it sooner).
    virtual void awaitSources() {}
    // RUN_ON: the held inputs are this run's.
    virtual void takeHeldInputs() {}
    // Running on without a source that ended, whether that source runs again: the module then stops, keeping what the
    // others send, and starts again with it.
    virtual bool endedSourceRuns() { return false; }
    // Packets the drain still passes to run.
    virtual int32_t queuedPackets() = 0;
    virtual bool awaitData() = 0;
    virtual std::vector<UnprocessedInput> emptyInputs() = 0;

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

    // One step: start when the module is stopped and should run, one run cycle when it runs, should run and has not
    // failed, stop when it runs and should not or has failed. True when the module's run function was called.
    //
    // A stop of a module that computes finishes the run in hand and starts no other: what is still queued is dropped,
    // and counted in one line. Only one forced off by a source that stops, whose own `running` still asks it to run,
    // first takes what is queued, so that what a source sent before it ended (a player at the end of its file)
    // reaches the modules behind it; a request to stop it ends that too. A module that keeps what it takes
    // (ekModuleInfoS::keepsQueuedInput) takes its whole queue at every stop, and forced off by a source while others go
    // on, it parks (ModuleRunHost::ParkVerdict) instead of stopping at once. A failure ends either drain.
    bool step(bool shouldRun);

    // The module failed (ekModuleFailed from any thread): it is not run again, its stop passes it none of the packets
    // still queued, and `running` is written false (by the start itself when the failure comes during one). `cause`
    // is the reason the module has logged; empty when it logged none. Holds until the next start.
    void moduleFailed(std::string_view cause);
    // Whether the module failed since its last start.
    bool failed() const;
    // The reason the module logged for that failure; nothing when it did not fail or logged none.
    std::optional<std::string> loggedReason() const;

private:
    void start();
    bool runCycle();
    // `mayPark`: a module that keeps what it takes parks when a source that stops forced it off.
    void stop(bool mayPark);
    // The end of a stop, after the drain: downstream modules stopped, exit, queues emptied.
    void endStop();
    void stepParked();
    void drain();
    void runModule(bool draining);
    // Calls the module's config; a failure disables the module.
    void configure();
    void shutdown(bool callExit, bool disableModule);
    // The line that counts what the inputs held and run never got.
    void logUnprocessed(const std::vector<UnprocessedInput> &unprocessed, bool afterFailure);
    // Marks the module failed and writes its `running` false.
    void disable();
    void recordFailure(std::string_view cause);
    // Returns whether init succeeded; a failure is reported and the start undone.
    bool initModule();

    ModuleRunHost &host_;
    // Set while a start runs, on the thread that steps the machine.
    std::atomic<bool> starting_{false};
    // Whether config was called since the last start; only the thread that steps the machine touches it.
    bool configured_ = false;
    // Parked after a drain (see ModuleRunHost::ParkVerdict); only the thread that steps the machine touches it.
    bool parked_ = false;
    // Whether the module failed since its last start: asked on every cycle, so read without a lock.
    std::atomic<bool> failed_{false};
    // A leaf: nothing else is taken while it is held.
    mutable Mutex failureMutex_;
    // The reason the module logged for that failure (empty: none).
    std::string failureReason_ EK_GUARDED_BY(failureMutex_);
};

} // namespace ek
