#pragma once

// The base class of every module class: binds the module object to its runtime instance (module
// data and node) and gives it its logger, its option table and its inputs and outputs. Module
// objects are built only by the module glue (ek-sdk/module_statics.hpp), in the state
// block the runtime allocates zero-filled at every start.
//
// A module's destructor must not let an exception out on purpose: closing work (files, tree
// writes) goes into a close() that the destructor calls inside try/catch, logging what it
// catches. As a last line, the base destructor is declared potentially throwing, so an exception
// that still leaves a module destructor reaches the glue, which logs it, instead of ending the
// process.

#include "ek-sdk/config.hpp"
#include "ek-sdk/inputs_outputs.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/runtime_config.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <stdexcept>
#include <string>

namespace ek {

class ModuleBase {
public:
    // Set by the glue while it constructs a module object, read by this constructor; the glue builds one object
    // of a library at a time under constructionMutex. Plain statics, not thread_local: a module library then
    // needs no thread-local storage of its own, and a process that loads many such libraries outgrows the
    // loader's first table of dynamic TLS blocks, which the leak checker then reads wrongly.
    static inline Mutex constructionMutex;
    static inline ekModuleData constructingModuleData EK_GUARDED_BY(constructionMutex) = nullptr;
    // The module class's initConfigOptions.
    static inline void (*constructingDefaultConfig)(RuntimeConfig &) EK_GUARDED_BY(constructionMutex) = nullptr;

    // What the packets still queued on the module's inputs are to it when it stops (ekModuleInfoS::keepsQueuedInput).
    // A class whose job is to keep what it takes, at little cost per packet (a recorder, an export), declares
    //     static constexpr bool KEEPS_QUEUED_INPUT = true;
    // and every stop passes its whole queue to run. Classes that compute keep this: a stop drops what is queued.
    static constexpr bool KEEPS_QUEUED_INPUT = false;

    ekModuleData moduleData;
    Logger log;
    // For the module's code on other threads than its own.
    SharedLog sharedLog;
    Config::Node moduleNode;
    RuntimeConfig config;
    RuntimeInputs inputs;
    RuntimeOutputs outputs;

    ModuleBase(const ModuleBase &) = delete;
    ModuleBase &operator=(const ModuleBase &) = delete;

    virtual ~ModuleBase() noexcept(false) = default;

    // Called by the glue after every refresh of the cached option values.
    virtual void configUpdate() {}

    // One running cycle; all inputs were advanced just before.
    virtual void run() = 0;

    // The time of the module's input data starts anew: what comes next may lie before what came so far (a player moved
    // back). Called by the glue, for a class that declares inputs (initInputs), before the run that follows the mark
    // of the new time, after the module has run on everything sent before it; the modules behind it are told after
    // the call. A module that keeps state about the
    // time of its data (slices, decay, the last timestamps seen) starts that state anew here and goes on running; the
    // default keeps everything, for modules whose work does not depend on the order of time.
    virtual void timeStartsAnew() {}

    // Stops the module on a failure it cannot go on after (a full disk, a camera gone), whose reason it has just
    // logged as `cause`. Unlike writing `running` false, as a module whose work is done does, the module is then
    // not run again and gets none of the packets still queued for it. Any thread.
    void stopOnFailure(const std::string &cause) noexcept { ekModuleFailed(moduleData, cause.c_str()); }

protected:
    // Loads every option with the value the tree holds now (not its default), then adds the
    // runtime's `logLevel` and `running` as options, so a module reads its log level and stops
    // itself by setting `running` to false.
    ModuleBase() : ModuleBase(binding()) {}

private:
    // What the glue set for the object it constructs.
    struct Binding {
        ekModuleData moduleData;
        void (*defaultConfig)(RuntimeConfig &);
    };

    explicit ModuleBase(const Binding bound)
        : moduleData(bound.moduleData), sharedLog(moduleData), moduleNode(moduleData->moduleNode),
          config(moduleNode, sharedLog), inputs(moduleData), outputs(moduleData) {
        bound.defaultConfig(config);

        config.add("logLevel", ConfigOption::stringOption(moduleNode.getDescription<Config::STRING>("logLevel"),
                                                          moduleNode.get<Config::STRING>("logLevel")));
        config.add("running",
                   ConfigOption::boolOption(moduleNode.getDescription<Config::BOOL>("running"), true, false));
    }

    // The glue holds constructionMutex while it constructs (the base constructor cannot say so: every module's
    // constructor calls it).
    static Binding binding() {
        constructionMutex.assertHeld();
        if (constructingModuleData == nullptr || constructingDefaultConfig == nullptr) {
            throw std::logic_error("Module objects are constructed only by the module glue.");
        }
        return {constructingModuleData, constructingDefaultConfig};
    }
};

} // namespace ek
