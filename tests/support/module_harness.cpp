// The runtime's part for module instances in tests: the callback table, the module node, the
// run-state machine stepped by the test, and the packet paths between inputs, outputs and the
// test.
//
// Lock order: the harness registry's mutex, then one harness's log mutex.

#include "module_harness.hpp"

#include "logger.hpp"
#include "main_data.hpp"
#include "type_system.hpp"
#include "unknown_port.hpp"

#include "ek-sdk/config_tree.h"
#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/sdk_init.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace ek::test {

// What the runtime hands to module functions: the module data first, so that the gateway's
// module pointer leads back to the harness.
struct ModuleHarness::Instance {
    // This has to stay the first member: Runtime::owner() casts the ekModuleData pointer a module
    // passes straight to an Instance, which works only while both share one address. Putting a
    // field before it, or giving the struct a virtual function, would break every callback slot
    // that goes through owner().
    ekModuleDataS data;
    ModuleHarness *owner;
};

namespace {

// Objects alive in the whole process, not per harness: makeOwnedPacket() counts up and
// PacketDeleter counts down. Relaxed ordering is enough because the number guards no other memory.
std::atomic<int64_t> glLivePackets{0};

// Says on whose behalf a thread runs, in three states. With no harness, a log line goes to the
// newest one; with a harness and moduleSource false, the line is recorded under "Runtime"; with
// moduleSource true, it is recorded under the module's name and judged by the module's logLevel.
struct CallContext {
    ModuleHarness *harness = nullptr;
    // The module's own code runs (its log block is installed).
    bool moduleSource = false;
};

// One per thread, so a thread the module starts itself begins with the empty context, even if it
// was started from inside module code.
thread_local CallContext glCall;

// Destroys the object with the destruct function of the type it was made with, while the
// library holding that function stays loaded.
struct PacketDeleter {
    ekTypeDestructFunction destruct;
    // Held by the deleter itself, so it is released only after operator() has called destruct. It
    // is null for packets from makePacket() and for modules linked into the test, which have no
    // library handle.
    std::shared_ptr<void> library;

    void operator()(ekTypedObject *packet) const noexcept {
        if (packet->object != nullptr && destruct != nullptr) {
            destruct(packet->object);
        }
        delete packet;
        glLivePackets.fetch_sub(1, std::memory_order_relaxed);
    }
};

ModuleHarness::Packet makeOwnedPacket(const ekType &type, std::shared_ptr<void> library) {
    if (type.construct == nullptr) {
        throw std::invalid_argument(fmt::format("Type '{:s}' cannot make objects.", type.identifier));
    }
    void *object = type.construct(type.sizeOfType);
    if (object == nullptr) {
        throw std::bad_alloc();
    }
    // Counted before the handle is made: when a shared_ptr cannot allocate its control block it
    // runs the deleter, and the deleter counts down.
    glLivePackets.fetch_add(1, std::memory_order_relaxed);
    return ModuleHarness::Packet(new ekTypedObject{type.id, type.sizeOfType, object},
                                 PacketDeleter{type.destruct, std::move(library)});
}

// Names of modules, inputs and outputs: letters, digits, '-', '_' and '.'.
bool validName(std::string_view name) {
    // A slash must stay out, because the name becomes one level of a tree path such as
    // "/mainloop/<name>/" and would otherwise add a level. The cast to unsigned char is needed
    // since isalnum() is undefined for negative char values.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    });
}

// Looks at the node's own attributes only; attributes on child nodes do not count. Both
// verifyOutputs() and inputGetInfoNode() use this as the test for "has info".
bool hasAttributes(const Config::Node &node) {
    return !node.getAttributeKeys().empty();
}

const char *levelText(logLevel level) {
    switch (level) {
    case logLevel::ERROR:
        return "ERROR";
    case logLevel::WARNING:
        return "WARNING";
    case logLevel::DEBUG:
        return "DEBUG";
    default:
        return "INFO";
    }
}

bool verboseLog() {
    // Read once, at the first recorded line; setting or clearing the variable later in the process
    // changes nothing.
    static const bool verbose = std::getenv("EK_HARNESS_LOG") != nullptr;
    return verbose;
}

} // namespace

// Installs one module's log context for a call, as the runtime installs the module's log block.
class ModuleHarness::ActiveCall {
public:
    // The initialiser list saves the old context before the body overwrites it. Calls can
    // therefore nest: registerInput() called from module code logs as the runtime, and the
    // module's context is back once it returns.
    ActiveCall(ModuleHarness *harness, bool moduleSource) : previous(glCall) { glCall = {harness, moduleSource}; }
    ~ActiveCall() { glCall = previous; }

    ActiveCall(const ActiveCall &) = delete;
    ActiveCall &operator=(const ActiveCall &) = delete;

private:
    CallContext previous;
};

// The callback table and tree error handling shared by all harnesses, attached while at least
// one harness exists.
class ModuleHarness::Runtime {
public:
    static Runtime &get() {
        static Runtime runtime;
        return runtime;
    }

    void attach(ModuleHarness *harness) {
        std::lock_guard lock(mutex);
        // Only the first harness installs the table and the tree's error callback, and only the
        // last one to go takes them out in detach(). The callback saved here is the one in place
        // before any harness existed, so a later attach must not save again or it would save
        // treeErrorLog itself.
        if (harnesses.empty()) {
            previousErrorLog = ekConfigTreeErrorLogCallbackGet();
            ekConfigTreeErrorLogCallbackSet(&treeErrorLog);
            SDKLibInit(&table);
        }
        harnesses.push_back(harness);
    }

    void detach(ModuleHarness *harness) {
        std::lock_guard lock(mutex);
        harnesses.erase(std::remove(harnesses.begin(), harnesses.end(), harness), harnesses.end());
        if (harnesses.empty()) {
            SDKLibInit(nullptr);
            ekConfigTreeErrorLogCallbackSet(previousErrorLog);
        }
    }

    void setSummaryClock(RateLimiter::Clock clock) noexcept { table.summaryClock = clock; }

    // A message on a thread without a harness call (a module's own thread, the test) goes to the
    // newest harness, as the runtime's source "Runtime".
    void log(logLevel level, std::string_view message) {
        const CallContext call = glCall;
        // Held until record() returns, so a harness picked from the list cannot get through
        // detach(), and so cannot be destroyed, while its log is written. The mutex is not
        // recursive: record() must not log through ek::Log.
        std::lock_guard lock(mutex);
        ModuleHarness *target = call.harness;
        if (target == nullptr && !harnesses.empty()) {
            target = harnesses.back();
        }
        // Reached only when the thread has no harness call and no harness is attached; the line is
        // printed so that it is not lost.
        if (target == nullptr) {
            fmt::print(stderr, "{:s}: Runtime: {:s}\n", levelText(level), message);
            return;
        }
        target->record(level, message, call.harness != nullptr && call.moduleSource);
    }

private:
    Runtime() {
        table.typeSystemGetInfoByIdentifier = [](const char *identifier, ekModuleData module) {
            return typeSystem().getTypeInfo(identifier, module);
        };
        table.typeSystemGetInfoByID = [](uint32_t id, ekModuleData module) {
            return typeSystem().getTypeInfo(id, module);
        };
        table.registerType = [](ekModuleData module, ekType type) { owner(module).registerType(type); };
        table.registerOutput = [](ekModuleData module, std::string_view name, std::string_view type) {
            owner(module).registerOutput(name, type);
        };
        table.registerInput = [](ekModuleData module, std::string_view name, std::string_view type, bool optional) {
            owner(module).registerInput(name, type, optional);
        };
        table.outputAllocate = [](ekModuleData module, std::string_view name) {
            return owner(module).outputAllocate(name);
        };
        table.outputCommit = [](ekModuleData module, std::string_view name) { owner(module).outputCommit(name); };
        table.inputGet = [](ekModuleData module, std::string_view name) { return owner(module).inputGet(name); };
        table.inputAdvance = [](ekModuleData module, std::string_view name) { owner(module).inputAdvance(name); };
        table.inputDismiss = [](ekModuleData module, std::string_view name, const ekTypedObject *packet) {
            owner(module).inputDismiss(name, packet);
        };
        table.outputsNewTime = [](ekModuleData module, uint64_t mark) { owner(module).outputsNewTime(mark); };
        table.inputsNewTime = [](ekModuleData module) { return owner(module).newTimes_.take(); };
        table.outputGetInfoNode = [](ekModuleData module, std::string_view name) {
            return owner(module).outputGetInfoNode(name);
        };
        table.inputGetInfoNode = [](ekModuleData module, std::string_view name) -> const Config::Node {
            return owner(module).inputGetInfoNode(name);
        };
        table.inputIsConnected = [](ekModuleData module, std::string_view name) {
            return owner(module).inputIsConnected(name);
        };
        table.log = [](logLevel level, std::string_view message) { get().log(level, message); };
        // Names its module explicitly, so the line goes straight to that harness as the module's
        // own, whatever the thread's context says and without the registry's mutex.
        table.moduleLog = [](ekModuleData module, logLevel level, std::string_view message) {
            owner(module).record(level, message, true);
        };
        table.moduleFailed = [](ekModuleData module, std::string_view cause) {
            owner(module).runState_.moduleFailed(cause);
        };
        table.currentModule = []() -> ekModuleData {
            // Null while the harness does its own bookkeeping for a module, because ActiveCall is
            // then installed with moduleSource false. That includes static initialisation.
            return (glCall.harness != nullptr && glCall.moduleSource) ? glCall.harness->moduleData() : nullptr;
        };
    }

    static ModuleHarness &owner(ekModuleData module) {
        if (module == nullptr) {
            throw std::invalid_argument("No module data.");
        }
        // Valid only for pointers to the data member of an Instance, the ones setUpNode() and the
        // run functions hand out. Nothing here can tell a foreign pointer apart.
        return *reinterpret_cast<const Instance *>(module)->owner;
    }

    // As ek-runtime does: every report is logged, a fatal one reaches the caller as an exception.
    static void treeErrorLog(const char *message, bool fatal) {
        const char *text = (message == nullptr) ? "" : message;
        get().log(logLevel::ERROR, text);
        if (fatal) {
            throw std::runtime_error(text);
        }
    }

    SDKLibFunctionPointers table;
    std::mutex mutex;
    std::vector<ModuleHarness *> harnesses;
    ekConfigErrorLogCallback previousErrorLog = nullptr;
};

// ---- Construction ----

ModuleHarness::ModuleHarness(std::string name, const std::string &libraryPath) : name_(std::move(name)) {
    // Mapped until exit, as the runtime loads modules: the libraries a module pulls in (FFmpeg's) keep allocations of
    // their own static state, which the leak checker reports once their code is gone.
    void *handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        throw std::runtime_error(fmt::format("Cannot load module library '{:s}': {:s}", libraryPath, dlerror()));
    }
    // Each packet from outputAllocate() shares this handle, so a test may keep packets after the
    // harness is gone and still have their destruct function at hand.
    library_ = std::shared_ptr<void>(handle, [](void *library) { dlclose(library); });

    const auto getInfo = reinterpret_cast<ekModuleGetInfo170Function>(dlsym(handle, "ekModuleGetInfo170"));
    if (getInfo == nullptr || getInfo() == nullptr) {
        throw std::runtime_error(fmt::format("'{:s}' has no module entry.", libraryPath));
    }
    info_ = getInfo();
    // Drops the directory and the last extension: "/modules/libfoo.so" gives "libfoo".
    setUpNode(std::filesystem::path(libraryPath).stem().string());
}

// For a module linked into the test. Only the address of info is kept, so it must outlive the
// harness. library_ stays null, and the packets of such a module carry no library.
ModuleHarness::ModuleHarness(std::string name, const ekModuleInfoS &info) : name_(std::move(name)), info_(&info) {
    setUpNode("linked");
}

void ModuleHarness::setUpNode(const std::string &libraryName) {
    // Both checks come before the node, the instance and the attachment exist, so a throw here
    // leaves nothing to undo.
    if (!validName(name_)) {
        throw std::invalid_argument(fmt::format("{:s}: invalid name.", name_));
    }
    if (info_->functions == nullptr || info_->functions->moduleRun == nullptr) {
        throw std::runtime_error(fmt::format("{:s}: moduleRun() function is not set, this is not allowed.", name_));
    }

    node_ = Config::GLOBAL.getNode("/mainloop/" + name_ + "/");
    // On the heap because its address is handed to the module and must stay the same for the
    // harness's life. The null is the module state, which moduleState() reads back.
    instance_ = std::make_unique<Instance>(Instance{{node_, nullptr}, this});
    ekModuleBindNode(&instance_->data);
    Runtime::get().attach(this);

    try {
        using namespace Config;
        node_.create<STRING>("moduleLibrary", libraryName, {1, 4096}, READ_ONLY, "Module library.");
        node_.create<STRING>("logLevel", "INFO", {0, std::numeric_limits<int32_t>::max()}, NORMAL,
                             "Module-specific log-level.");
        node_.attributeModifierListOptions("logLevel", "ERROR,WARNING,INFO,DEBUG", false);
        // Read from the node instead of assumed to be INFO, as a configuration imported before the
        // harness existed may have set it. The listener is added after this, so it reports only
        // later changes.
        logThreshold_ = static_cast<int>(LoggerInternal::levelFromName(node_.get<STRING>("logLevel")));
        node_.addAttributeListener(this, &moduleNodeListener);
        node_.create<BOOL>("running", false, {0, 1}, NORMAL, "Module start/stop.");
        node_.create<BOOL>("isRunning", false, {0, 1}, READ_ONLY | NO_EXPORT, "Module running state.");
        node_.updateReadOnly<BOOL>("isRunning", false);

        runStaticInit();

        if (staticInitSucceeded_) {
            node_.attributeModifierGUISupport();
            node_.attributeModifierPriorityAttributes("running");
        }
        node_.create<FLOAT>("cpuUsage", 0.0F, {0.0F, 100.0F}, READ_ONLY | NO_EXPORT, "CPU thread usage");
        node_.create<LONG>("cpuTime", 0, {0, std::numeric_limits<int64_t>::max()}, READ_ONLY | NO_EXPORT,
                           "CPU Time elapsed");
        standInRoot_ = GLOBAL.getNode("/harness/" + name_ + "/");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the listener, the
        // node and the registry entry, each of which would still point to this harness, have to be
        // removed here.
        node_.removeAttributeListener(this, &moduleNodeListener);
        node_.removeNode();
        Runtime::get().detach(this);
        throw;
    }
}

// A failure does not throw. It leaves the harness usable for reading logs, with
// staticInitSucceeded_ false, and stepAs() then refuses to run anything. A module without a
// moduleStaticInit function counts as initialised.
void ModuleHarness::runStaticInit() {
    bool succeeded = true;
    // Used when the function returns false; a thrown exception replaces it with its own type name
    // and text in the same "type :: text" form.
    std::string failure = "std::runtime_error :: Failed static module initialization";
    if (info_->functions->moduleStaticInit != nullptr) {
        // Static initialisation runs without the module's log block; its lines are the module's to say once.
        ActiveCall call(this, false);
        ekModuleStaticInitRuns(&instance_->data);
        try {
            succeeded = info_->functions->moduleStaticInit(&instance_->data);
        } catch (const std::exception &exception) {
            succeeded = false;
            failure = exceptionTypeName(exception) + " :: " + exception.what();
        }
        // Ends what the call before the try began. The catch above turns an exception into a
        // failure so that this line is still reached.
        ekModuleStaticInitRuns(nullptr);
    }

    if (!succeeded) {
        ActiveCall call(this, false);
        // As in the runtime: a failure the module reported with its logged reason is told with that reason, at DEBUG.
        const std::optional<std::string> reason = runState_.loggedReason();
        Log(reason ? logLevel::DEBUG : logLevel::ERROR, "moduleStaticInit(): failed, exception '{:s}'.",
            reason.value_or(failure));
        // Takes back the inputs and outputs registered before the failure. An exception is
        // swallowed so that the types registered by the module are still withdrawn below.
        try {
            registerInput("ALL", "REMOVE", false);
            registerOutput("ALL", "REMOVE");
        } catch (const std::exception &) {
        }
        typeSystem().unregisterModuleTypes(&instance_->data);
    }
    staticInitSucceeded_ = succeeded;
}

ModuleHarness::~ModuleHarness() {
    try {
        if (isRunning_) {
            // Clearing the attribute matters as well as the step: activateInputs() and
            // parkVerdict() of a consumer read the producer's "running" to tell one that ends from
            // one that will come back. With true left here, parkVerdict() would answer RESTART for
            // a producer that is going away.
            node_.put<Config::BOOL>("running", false);
            stepAs(false);
        }
    } catch (const std::exception &exception) {
        record(logLevel::ERROR, fmt::format("Harness stop failed: '{:s}'.", exception.what()), false);
    }

    // Other harnesses hold raw pointers to this one, as producer of their inputs or as destination
    // of their outputs. Both directions are cut before the ports and nodes go.
    unlinkAll();
    try {
        registerInput("ALL", "REMOVE", false);
        registerOutput("ALL", "REMOVE");
    } catch (const std::exception &) {
    }
    node_.removeAttributeListener(this, &moduleNodeListener);
    node_.removeNode();
    if (standInRoot_ != nullptr) {
        standInRoot_.removeNode();
    }
    typeSystem().unregisterModuleTypes(&instance_->data);
    Runtime::get().detach(this);
    // Last, so that the lines written during the teardown above are in the copy too. The sink must
    // still exist at this point.
    if (removalSink_ != nullptr) {
        *removalSink_ = logs();
    }
    // The library goes with the last packet made with its functions.
}

void ModuleHarness::setSummaryClock(RateLimiter::Clock clock) noexcept {
    Runtime::get().setSummaryClock(clock);
}

ekModuleData ModuleHarness::moduleData() noexcept {
    return &instance_->data;
}

void *ModuleHarness::moduleState() noexcept {
    return instance_->data.moduleState;
}

// ---- Run-state machine ----

bool ModuleHarness::start() {
    // Asks for the start and takes exactly one step. A false result means the module was not
    // running after that step, while "running" stays true, so the next step() tries again.
    node_.put<Config::BOOL>("running", true);
    step();
    return isRunning_;
}

void ModuleHarness::stop() {
    node_.put<Config::BOOL>("running", false);
    step();
}

void ModuleHarness::forcedStop() {
    // Leaves "running" as it is, unlike stop(): the module stops in this step, and if the
    // attribute is true the next step() starts it again.
    stepAs(false);
}

bool ModuleHarness::step() {
    return stepAs(node_.get<Config::BOOL>("running"));
}

bool ModuleHarness::stepAs(bool shouldRun) {
    // A module whose static initialisation failed never reaches the run-state machine, whatever
    // "running" says.
    if (!staticInitSucceeded_) {
        return false;
    }
    // What the run-state machine logs outside the module's code is the runtime's, for this module.
    ActiveCall call(this, false);
    return runState_.step(shouldRun);
}

// Takes all the steps even when some do not run the module, and returns how many did: with count 3
// and a second step that does not run, the result is 2. A count of zero or less takes no step.
int ModuleHarness::runCycles(int count) {
    int runs = 0;
    for (int i = 0; i < count; i++) {
        if (step()) {
            runs++;
        }
    }
    return runs;
}

bool ModuleHarness::shouldRun() {
    return node_.get<Config::BOOL>("running");
}

void ModuleHarness::enterModuleCode() noexcept {
    // There is a single place to save to, so each enter needs its leave before the next enter on
    // the same harness. Nesting across harnesses is fine, since a consumer stepped from its
    // producer's code saves into its own member.
    callerContext_ = {glCall.harness, glCall.moduleSource};
    glCall = {this, true};
}

void ModuleHarness::leaveModuleCode() noexcept {
    glCall = {callerContext_.first, callerContext_.second};
}

// Goes through the inputs by name and returns at the first that prevents a start. Inputs before it
// may already be marked connected, but held, ended and accepting_ change only once all have
// passed, so a refused start does not by itself give up held queues.
InputActivation ModuleHarness::activateInputs() {
    for (auto &[inputName, record] : inputs_) {
        if (!record.linked) {
            if (record.optional) {
                record.connected = false;
                continue;
            }
            return InputActivation::notLinked(inputName);
        }
        if (record.producer != nullptr && !record.producer->isRunning_) {
            // A producer that no longer asks to run does not bring the module back soon.
            if (!record.producer->shouldRun()) {
                releaseHeldInputs();
            }
            return InputActivation::sourceNotRunning(inputName, record.producer->name_);
        }
        record.connected = true;
    }
    // What the inputs held is this start's now.
    for (auto &entry : inputs_) {
        entry.second.held = false;
        entry.second.ended = false;
    }
    holdsInputs_ = false;
    // From here on deliver() queues packets for every connected input.
    accepting_ = true;
    return {};
}

bool ModuleHarness::holdLiveInputs() {
    for (auto &entry : inputs_) {
        InputRecord &record = entry.second;
        // A producer that stops has cleared its own running state before it stops its consumers.
        const ModuleHarness *producer = record.producer;
        if (!record.connected || producer == nullptr || producer == this || !producer->isRunning_ ||
            !producer->node_.get<Config::BOOL>("running")) {
            continue;
        }
        record.held = true;
        // Marks how far the current run may drain. With 10 advances so far and 3 packets queued
        // the limit is 13: three more belong to this run, and what arrives later waits for the
        // next one.
        record.heldDrainUntil = record.advances + record.queue.size();
        holdsInputs_ = true;
    }
    return holdsInputs_;
}

// Decides from the producers what becomes of a module whose stop left it parked. A producer still
// running but asked to stop gives WAIT at once, ahead of anything found on other inputs. Producers
// that are neither running nor asked to run add nothing, and if there are no others the answer is
// END.
ModuleRunHost::ParkVerdict ModuleHarness::parkVerdict() {
    bool goesOn = false;
    bool comesBack = false;
    for (const auto &entry : inputs_) {
        const InputRecord &record = entry.second;
        const ModuleHarness *producer = record.producer;
        if (!record.linked || producer == nullptr || producer == this) {
            continue;
        }
        const bool requested = producer->node_.get<Config::BOOL>("running");
        // A producer that is live while its input was not held counts as coming back, not as going
        // on: running on would mark that input as ended and drop its packets, so only a new start
        // can use it.
        if (producer->isRunning_ && requested) {
            (record.held ? goesOn : comesBack) = true;
        } else if (producer->isRunning_) {
            // Asked to stop, its stop not stepped yet.
            return ParkVerdict::WAIT;
        } else if (requested) {
            comesBack = true;
        }
    }
    // One returning producer outweighs any number of held inputs. With input A held and the
    // producer of B asked to run again, the answer is RESTART, so that B is connected again.
    if (comesBack) {
        return ParkVerdict::RESTART;
    }
    return goesOn ? ParkVerdict::RUN_ON : ParkVerdict::END;
}

void ModuleHarness::takeHeldInputs() {
    for (auto &entry : inputs_) {
        InputRecord &record = entry.second;
        // The run goes on with the held inputs alone. A linked input that was not held is marked
        // ended, and deliver() refuses packets for it until the next activateInputs() clears the
        // mark.
        record.ended = !record.held && record.linked;
        record.held = false;
    }
    holdsInputs_ = false;
    accepting_ = true;
}

// True once the producer of an ended input runs again. The present run cannot take its packets, so
// this tells that a new start would gain something.
bool ModuleHarness::endedSourceRuns() {
    return std::any_of(inputs_.begin(), inputs_.end(), [](const auto &entry) {
        return entry.second.ended && entry.second.producer != nullptr && entry.second.producer->isRunning_;
    });
}

ModuleRunHost::HeldRelease ModuleHarness::releaseHeldInputs() {
    if (!holdsInputs_) {
        return HeldRelease::NONE;
    }
    // The packets stay in their queues for now, but lose their protection: queuedPackets() counts
    // them in full again and the next emptyInputs() drops them.
    for (auto &entry : inputs_) {
        entry.second.held = false;
    }
    holdsInputs_ = false;
    return HeldRelease::RELEASED;
}

int32_t ModuleHarness::queuedPackets() {
    // A held input goes on filling: the drain takes what it held when the stop began.
    uint64_t queued = 0;
    for (const auto &entry : inputs_) {
        const InputRecord &record = entry.second;
        if (!record.held) {
            queued += record.queue.size();
        } else if (record.advances < record.heldDrainUntil) {
            // Counts only what is left up to the limit set by holdLiveInputs(). With a limit of 13
            // and 12 advances done, a queue of 2 counts as 1, because the second packet came after
            // the stop began. Without the limit a busy producer could keep the drain going for
            // ever.
            queued += std::min<uint64_t>(record.queue.size(), record.heldDrainUntil - record.advances);
        }
    }
    return static_cast<int32_t>(std::min<uint64_t>(queued, std::numeric_limits<int32_t>::max()));
}

bool ModuleHarness::awaitData() {
    // A module with linked inputs waits for data; the wait ends without a run when none comes.
    return linkedInputs() == 0 || anyQueued();
}

std::vector<UnprocessedInput> ModuleHarness::emptyInputs() {
    std::vector<UnprocessedInput> unprocessed;
    for (auto &entry : inputs_) {
        InputRecord &record = entry.second;
        // A held queue waits for the next start.
        if (!record.held) {
            // Counted as the runtime counts what its stop drops.
            UnprocessedInput dropped{entry.first};
            for (const Packet &packet : record.queue) {
                dropped.add(*packet);
            }
            if (dropped.packets > 0) {
                unprocessed.push_back(std::move(dropped));
            }
            record.queue.clear();
            record.node.updateReadOnly<Config::INT>("queueLength", 0);
        }
        // Done for held inputs as well: a hold keeps the queue, not the packets the old run had
        // taken. A packet the module got but never dismissed is let go here, and dismissing it
        // afterwards throws in inputDismiss().
        record.handedOut.clear();
        record.current.reset();
        record.node.updateReadOnly<Config::LONG>("readPacketsNumber", 0);
        record.node.updateReadOnly<Config::LONG>("readPacketsElements", 0);
    }
    return unprocessed;
}

// Run against the info nodes the module filled. An output without attributes would make
// inputGetInfoNode() throw in each consumer, so the fault is raised at the producer, by output
// name.
void ModuleHarness::verifyOutputs() {
    for (const auto &[outputName, record] : outputs_) {
        if (!hasAttributes(record.infoNode)) {
            throw std::domain_error(
                fmt::format("Output '{:s}' has no informative attributes in info node.", outputName));
        }
    }
}

// The nodes stay (their handles are handed out again at the next start); only their contents go.
void ModuleHarness::emptyOutputs() {
    for (auto &entry : outputs_) {
        OutputRecord &record = entry.second;
        record.infoNode.clearSubTree(false);
        record.infoNode.removeSubTree();
        record.infoNode.removeAllAttributes();
        // A packet allocated but not committed is dropped, so the next run begins with a fresh
        // object instead of a half-filled one.
        record.pending.reset();
    }
}

void ModuleHarness::requestDownstreamStop() {
    stoppedConsumers_.clear();
    for (const auto &[outputName, destination] : destinations_) {
        ModuleHarness *consumer = destination.first;
        // A consumer linked to two outputs appears twice in destinations_ but is noted once. A
        // module that feeds itself is left out, as it is already stopping.
        if (consumer != this && consumer->isRunning_ &&
            std::find(stoppedConsumers_.begin(), stoppedConsumers_.end(), consumer) == stoppedConsumers_.end()) {
            stoppedConsumers_.push_back(consumer);
        }
    }
}

void ModuleHarness::awaitDownstreamStop() {
    // No threads here: each consumer takes its stop step now, on this thread.
    for (ModuleHarness *consumer : std::exchange(stoppedConsumers_, {})) {
        // Stops the consumer without touching its "running" attribute, so it starts again by its
        // own steps once its producer is back. The list was moved out before the loop, which
        // therefore does not depend on stoppedConsumers_ while consumers run their stop.
        consumer->stepAs(false);
    }
}

bool ModuleHarness::anyQueued() const {
    return std::any_of(inputs_.begin(), inputs_.end(), [](const auto &entry) { return !entry.second.queue.empty(); });
}

size_t ModuleHarness::linkedInputs() const {
    return static_cast<size_t>(
        std::count_if(inputs_.begin(), inputs_.end(), [](const auto &entry) { return entry.second.linked; }));
}

void ModuleHarness::moduleNodeListener(ekConfigNode /*node*/, void *userData, enum ekConfigAttributeEvents event,
                                       const char *changeKey, enum ekConfigAttributeType changeType,
                                       union ekConfigAttributeValue changeValue) {
    // Attributes being created or removed are not configuration changes; only a new value is.
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED) {
        return;
    }
    auto *harness = static_cast<ModuleHarness *>(userData);
    const std::string_view key = changeKey;
    if (key == "logLevel" && changeType == EK_CONFIG_STRING) {
        harness->logThreshold_ = static_cast<int>(LoggerInternal::levelFromName(changeValue.stringValue));
    }
    // These are measurements that change while a module runs. Counting them would flag a
    // configuration update when no setting had changed. "cycleTime" is matched anywhere in the
    // key, the other two names exactly.
    if (key != "cpuUsage" && key != "cpuTime" && key.find("cycleTime") == std::string_view::npos) {
        harness->configUpdated_ = true;
    }
}

// ---- Inputs ----

Config::Node ModuleHarness::connectInput(const std::string &inputName) {
    InputRecord &record = input(inputName);
    // Drops any earlier link first, so that an old producer does not go on delivering to this
    // input. The reference taken above stays good because disconnecting changes the record and
    // does not erase it.
    disconnectInput(inputName);
    record.linked = true;
    // The returned node starts without attributes unless the test adds some, and
    // inputGetInfoNode() throws until it has at least one.
    record.standInInfo = standInRoot_.getRelativeNode(inputName + "/");
    return record.standInInfo;
}

void ModuleHarness::connectInput(const std::string &inputName, ModuleHarness &producer, const std::string &outputName) {
    InputRecord &record = input(inputName);
    disconnectInput(inputName);
    record.linked = true;
    // The link is stored on both sides, here and in the producer's destinations_, and the two must
    // always change together. Deliveries follow the producer's side, while start checks and info
    // nodes follow this one. One output may feed several inputs.
    record.producer = &producer;
    record.producerOutput = outputName;
    producer.destinations_.emplace(outputName, std::make_pair(this, inputName));
    // Output "frames" of module "cam" is written as "cam[frames]". The attribute only records the
    // link; nothing here reads it back to make one.
    record.node.put<Config::STRING>("from", producer.name_ + "[" + outputName + "]");
}

void ModuleHarness::disconnectInput(const std::string &inputName) {
    InputRecord &record = input(inputName);
    if (record.producer != nullptr) {
        auto &destinations = record.producer->destinations_;
        for (auto it = destinations.begin(); it != destinations.end();) {
            // Removes only the entries that lead to this very input; other inputs fed by the same
            // output keep theirs. The iterator comes from erase() because the erased one is no
            // longer valid.
            it = (it->second.first == this && it->second.second == inputName) ? destinations.erase(it) : std::next(it);
        }
    }
    // Neither the queue nor the connected flag is touched, which is why inputGetInfoNode() asks
    // for linked as well as connected.
    record.linked = false;
    record.held = false;
    record.producer = nullptr;
    record.producerOutput.clear();
    record.standInInfo = Config::Node();
}

void ModuleHarness::unlinkAll() {
    for (auto &entry : inputs_) {
        // Safe inside the loop, as disconnectInput() changes records but never erases from
        // inputs_.
        disconnectInput(entry.first);
    }
    for (auto &[outputName, destination] : destinations_) {
        // Clears the consumers' side, so none keeps a pointer to this harness. A consumer with a
        // required input cut this way reports it as not linked at its next start.
        auto found = destination.first->inputs_.find(destination.second);
        if (found != destination.first->inputs_.end()) {
            found->second.linked = false;
            found->second.held = false;
            found->second.producer = nullptr;
        }
    }
    destinations_.clear();
}

void ModuleHarness::feedNewTime(const std::string &inputName, uint64_t mark) {
    feedPacket(inputName, makeNewTimeMark(mark));
}

void ModuleHarness::feedPacket(const std::string &inputName, Packet packet) {
    InputRecord &record = input(inputName);
    // Linking is all that is asked for, not a running module, so a test can fill the queue before
    // start(). This differs from deliver(), which also looks at connected, accepting_ and the held
    // and ended marks.
    if (!record.linked) {
        throw std::logic_error(fmt::format("Input '{:s}' is not linked; connect it before feeding it.", inputName));
    }
    record.queue.push_back(std::move(packet));
}

ekType ModuleHarness::feedType(const std::string &inputName, const std::string &typeIdentifier,
                               size_t objectSize) const {
    const InputRecord &record = input(inputName);
    std::string identifier = typeIdentifier.empty() ? std::string(record.type.identifier) : typeIdentifier;
    // An input of type ANYT gives no hint about its packets, so the caller has to name a type. For
    // any other input an empty typeIdentifier means the input's own type.
    if (identifier == "ANYT") {
        throw std::invalid_argument(
            fmt::format("Input '{:s}' accepts any type: name the type of the packet fed.", inputName));
    }
    const ekType type = typeSystem().getTypeInfo(identifier, nullptr);
    // The only check that the caller's C++ object fits the registered type; two types of equal
    // size are not told apart.
    if (type.sizeOfType != objectSize) {
        throw std::invalid_argument(
            fmt::format("A packet of type '{:s}' has {:d} bytes, not {:d}.", identifier, type.sizeOfType, objectSize));
    }
    return type;
}

// Takes packets from a producer and silently drops those it may not queue. During a run that takes
// input, each connected input not marked ended is filled; with accepting_ false, only held inputs
// are. The queue shares the producer's packet and makes no copy.
void ModuleHarness::deliver(const std::string &inputName, const Packet &packet) {
    const auto found = inputs_.find(inputName);
    if (found != inputs_.end() && found->second.connected &&
        ((accepting_ && !found->second.ended) || found->second.held)) {
        found->second.queue.push_back(packet);
    }
}

size_t ModuleHarness::queued(const std::string &inputName) const {
    return input(inputName).queue.size();
}

ModuleHarness::InputCounters ModuleHarness::counters(const std::string &inputName) const {
    const InputRecord &record = input(inputName);
    InputCounters counters = record.counters;
    // Worked out on request from the packets handed out and not yet dismissed, so a module that
    // balances its gets and dismissals shows 0.
    counters.outstanding = record.handedOut.size();
    return counters;
}

void ModuleHarness::keepTaken(const std::string &inputName) {
    // Applies to packets advanced from now on. Kept packets stay alive until the record goes, and
    // livePackets() counts them.
    input(inputName).keepTaken = true;
}

std::vector<ModuleHarness::Packet> ModuleHarness::taken(const std::string &inputName) const {
    return input(inputName).taken;
}

std::vector<std::string> ModuleHarness::inputNames() const {
    std::vector<std::string> names;
    for (const auto &entry : inputs_) {
        names.push_back(entry.first);
    }
    return names;
}

// ---- Outputs ----

std::vector<ModuleHarness::Packet> ModuleHarness::committedPackets(const std::string &outputName) const {
    return output(outputName).committed;
}

void ModuleHarness::clearCommitted() {
    for (auto &entry : outputs_) {
        entry.second.committed.clear();
        // Cleared together with the packets, because each entry stores a position in the committed
        // list that would mean nothing once that list is emptied.
        entry.second.newTimes.clear();
    }
}

std::vector<ModuleHarness::NewTimeSent> ModuleHarness::newTimesSent(const std::string &outputName) const {
    return output(outputName).newTimes;
}

bool ModuleHarness::hasPending(const std::string &outputName) const {
    return output(outputName).pending != nullptr;
}

Config::Node ModuleHarness::outputInfoNode(const std::string &outputName) const {
    return output(outputName).infoNode;
}

std::vector<std::string> ModuleHarness::outputNames() const {
    std::vector<std::string> names;
    for (const auto &entry : outputs_) {
        names.push_back(entry.first);
    }
    return names;
}

// ---- Log ----

void ModuleHarness::record(logLevel level, std::string_view message, bool moduleSource) {
    // A fault's line names its reason: a system error's text for "no error" is none, whatever the module.
    if (level <= logLevel::WARNING && message.find("Success (0)") != std::string_view::npos) {
        ADD_FAILURE() << "A fault's line gives no reason: " << message;
    }
    // Smaller level values are more severe. The module's lines are measured against its logLevel,
    // the runtime's always against INFO, so a DEBUG line from registerInput() is recorded with
    // shown false even when the module's logLevel is DEBUG.
    const int threshold = moduleSource ? logThreshold_.load() : static_cast<int>(logLevel::INFO);
    HarnessLogEntry entry{moduleSource ? name_ : std::string("Runtime"), level, std::string(message),
                          static_cast<int>(level) <= threshold};
    if (verboseLog()) {
        // Has to come before the entry is moved into the list below.
        fmt::print(stderr, "{:s}: {:s}: {:s}{:s}\n", levelText(level), entry.source, entry.message,
                   entry.shown ? "" : " (hidden)");
    }
    std::lock_guard lock(logMutex_);
    logs_.push_back(std::move(entry));
}

std::vector<HarnessLogEntry> ModuleHarness::logs() const {
    // Returns a copy, so callers can search it without the lock while module threads go on
    // logging.
    std::lock_guard lock(logMutex_);
    return logs_;
}

std::vector<std::string> ModuleHarness::messages(logLevel level) const {
    std::vector<std::string> found;
    for (const HarnessLogEntry &entry : logs()) {
        // Lines hidden by the threshold are left out, here and so in contains(). Use recorded() to
        // find a line whatever the logLevel was.
        if (entry.shown && entry.level == level) {
            found.push_back(entry.message);
        }
    }
    return found;
}

bool ModuleHarness::contains(logLevel level, std::string_view text) const {
    const std::vector<std::string> found = messages(level);
    return std::any_of(found.begin(), found.end(),
                       [text](const std::string &message) { return message.find(text) != std::string::npos; });
}

bool ModuleHarness::recorded(logLevel level, std::string_view text) const {
    const std::vector<HarnessLogEntry> entries = logs();
    return std::any_of(entries.begin(), entries.end(), [&](const HarnessLogEntry &entry) {
        return entry.level == level && entry.message.find(text) != std::string::npos;
    });
}

std::string ModuleHarness::lastProblem() const {
    const std::vector<HarnessLogEntry> entries = logs();
    // Searches from the newest entry back and skips hidden ones. When nothing at WARNING or above
    // was shown, the result is an empty string.
    const auto last = std::find_if(entries.rbegin(), entries.rend(), [](const HarnessLogEntry &entry) {
        return entry.shown && entry.level <= logLevel::WARNING;
    });
    return (last == entries.rend()) ? std::string() : last->message;
}

void ModuleHarness::clearLogs() {
    std::lock_guard lock(logMutex_);
    logs_.clear();
}

// ---- Packets and types ----

ModuleHarness::Packet ModuleHarness::makePacket(const ekType &type) {
    // The packet holds no library, so whatever provides the type's functions must stay loaded for
    // as long as the packet lives.
    return makeOwnedPacket(type, nullptr);
}

int64_t ModuleHarness::livePackets() noexcept {
    return glLivePackets.load(std::memory_order_relaxed);
}

Types::TypeSystem &ModuleHarness::typeSystem() {
    return MainData::getGlobal().typeSystem;
}

ekType systemType(const char *identifier) {
    return ModuleHarness::typeSystem().getTypeInfo(identifier, nullptr);
}

// ---- Callback slots ----

ModuleHarness::InputRecord &ModuleHarness::input(std::string_view name) {
    const auto found = inputs_.find(name);
    if (found == inputs_.end()) {
        throwUnknownPort(PortKind::INPUT, name);
    }
    return found->second;
}

const ModuleHarness::InputRecord &ModuleHarness::input(std::string_view name) const {
    // Casting const away is harmless here: the lookup changes nothing, and the result is handed on
    // as const.
    return const_cast<ModuleHarness *>(this)->input(name);
}

ModuleHarness::OutputRecord &ModuleHarness::output(std::string_view name) {
    const auto found = outputs_.find(name);
    if (found == outputs_.end()) {
        throwUnknownPort(PortKind::OUTPUT, name);
    }
    return found->second;
}

const ModuleHarness::OutputRecord &ModuleHarness::output(std::string_view name) const {
    return const_cast<ModuleHarness *>(this)->output(name);
}

void ModuleHarness::registerInput(std::string_view name, std::string_view typeIdentifier, bool optional) {
    if (!validName(name)) {
        throw std::invalid_argument(fmt::format("Input name '{:s}' contains invalid characters.", name));
    }
    // Registration doubles as removal: this type name removes the named input, and the name "ALL"
    // removes every one. It cannot clash with a real type, whose identifier has four characters.
    if (typeIdentifier == "REMOVE") {
        std::vector<std::string> removed;
        if (name == "ALL") {
            // The names are copied first, because the loop below erases from the map they come
            // from.
            removed = inputNames();
        } else if (inputs_.find(name) == inputs_.end()) {
            throwUnknownPort(PortKind::INPUT, name);
        } else {
            removed.emplace_back(name);
        }
        for (const std::string &inputName : removed) {
            // Must come before the erase, as it needs the record to find the producer and delete
            // the link there.
            disconnectInput(inputName);
            input(inputName).node.removeNode();
            inputs_.erase(inputName);
        }
        return;
    }
    if (inputs_.find(name) != inputs_.end()) {
        throw std::invalid_argument(fmt::format("Input with name '{:s}' already exists.", name));
    }

    const ekType type = typeSystem().getTypeInfo(typeIdentifier, &instance_->data);
    const Config::Node inputNode = node_.getRelativeNode(fmt::format("inputs/{:s}/", name));

    using namespace Config;
    inputNode.create<BOOL>("optional", optional, {0, 1}, READ_ONLY | NO_EXPORT,
                           "Module can run without this input being connected.");
    inputNode.create<STRING>("typeIdentifier", type.identifier, {4, 4}, READ_ONLY | NO_EXPORT, "Type identifier.");
    inputNode.create<STRING>("typeDescription", type.description, {1, 200}, READ_ONLY | NO_EXPORT, "Type description.");
    inputNode.create<INT>("queueCapacity", 256, {0, std::numeric_limits<int32_t>::max()}, READ_ONLY | NO_EXPORT,
                          "Maximum capacity of this input's data queue.");
    inputNode.create<INT>("queueLength", 0, {0, 256}, READ_ONLY | NO_EXPORT,
                          "Current length of this input's data queue.");
    inputNode.create<LONG>("readPacketsNumber", 0, {0, std::numeric_limits<int64_t>::max()}, READ_ONLY | NO_EXPORT,
                           "Number of packets read from input.");
    inputNode.create<LONG>("readPacketsElements", 0, {0, std::numeric_limits<int64_t>::max()}, READ_ONLY | NO_EXPORT,
                           "Number of elements in packets read from input.");
    inputNode.create<STRING>("from", "", {0, 256}, NORMAL, "From which 'moduleName[outputName]' to get data.");

    InputRecord record;
    record.type = type;
    record.optional = optional;
    record.node = inputNode;
    // The record is added only after all attributes are in place, so an exception while creating
    // them leaves no half-made input that other methods could find.
    inputs_.emplace(std::string(name), std::move(record));

    // Registration is usually called from module code, yet this line is the runtime's; the guard
    // switches the source for it and puts the module's context back on return.
    ActiveCall call(this, false);
    Log(logLevel::DEBUG, "Input '{:s}' registered with type '{:s}' (optional={}).", name, type.identifier, optional);
}

void ModuleHarness::registerOutput(std::string_view name, std::string_view typeIdentifier) {
    if (!validName(name)) {
        throw std::invalid_argument(fmt::format("Output name '{:s}' contains invalid characters.", name));
    }
    if (typeIdentifier == "REMOVE") {
        std::vector<std::string> removed;
        if (name == "ALL") {
            removed = outputNames();
        } else if (outputs_.find(name) == outputs_.end()) {
            throwUnknownPort(PortKind::OUTPUT, name);
        } else {
            removed.emplace_back(name);
        }
        for (const std::string &outputName : removed) {
            output(outputName).node.removeNode();
            outputs_.erase(outputName);
        }
        return;
    }
    if (outputs_.find(name) != outputs_.end()) {
        throw std::invalid_argument(fmt::format("Output with name '{:s}' already exists.", name));
    }

    // "INPUT_" names a type any module registered (the first registration), so a module can
    // republish a type it does not own.
    constexpr std::string_view anyModulePrefix = "INPUT_";
    // "INPUT_ABCD" has its first six characters cut and looks up "ABCD" without a module. A plain
    // "ABCD" is looked up for this module.
    const ekType type = (typeIdentifier.substr(0, anyModulePrefix.size()) == anyModulePrefix)
                            ? typeSystem().getTypeInfo(typeIdentifier.substr(anyModulePrefix.size(), 4), nullptr)
                            : typeSystem().getTypeInfo(typeIdentifier, &instance_->data);
    const Config::Node outputNode = node_.getRelativeNode(fmt::format("outputs/{:s}/", name));

    OutputRecord record;
    record.type = type;
    record.node = outputNode;
    record.infoNode = outputNode.getRelativeNode("info/");

    using namespace Config;
    outputNode.create<STRING>("typeIdentifier", type.identifier, {4, 4}, READ_ONLY | NO_EXPORT, "Type identifier.");
    outputNode.create<STRING>("typeDescription", type.description, {1, 200}, READ_ONLY | NO_EXPORT,
                              "Type description.");
    outputs_.emplace(std::string(name), std::move(record));

    ActiveCall call(this, false);
    Log(logLevel::DEBUG, "Output '{:s}' registered with type '{:s}'.", name, type.identifier);
}

void ModuleHarness::registerType(const ekType &type) {
    typeSystem().registerModuleType(&instance_->data, type);
}

ekTypedObject *ModuleHarness::outputAllocate(std::string_view name) {
    OutputRecord &record = output(name);
    // Calls before a commit give back the same object, so a module may fill a packet over several
    // cycles. Only a commit or emptyOutputs() ends that.
    if (record.pending == nullptr) {
        record.pending = makeOwnedPacket(record.type, library_);
    }
    return record.pending.get();
}

// Outside a running module (during init, for example) a commit does nothing and the packet stays
// pending, as in the runtime.
void ModuleHarness::outputCommit(std::string_view name) {
    OutputRecord &record = output(name);
    if (record.pending == nullptr || !isRunning_) {
        return;
    }
    // The committed list, the consumers' queues and the producer share one object. Nobody gets a
    // copy, so a change made to it after the commit would show everywhere.
    record.committed.push_back(record.pending);
    const auto [first, last] = destinations_.equal_range(name);
    for (auto it = first; it != last; ++it) {
        it->second.first->deliver(it->second.second, record.pending);
    }
    // Makes the next outputAllocate() build a new object instead of handing out the one just sent.
    record.pending.reset();
}

// As in the runtime, the marks go out once every consumer has taken what it was sent before; each running consumer
// takes it now, stepped on this thread.
void ModuleHarness::outputsNewTime(uint64_t mark) {
    if (!isRunning_) {
        return;
    }
    for (const auto &[outputName, destination] : destinations_) {
        ModuleHarness *consumer = destination.first;
        const std::string &inputName = destination.second;
        // Steps the consumer until its queue is empty or it stops running. A queue of 3 takes
        // three steps at one packet each; a step that leaves as many as before ends the loop,
        // which would otherwise never finish for a consumer that does not read.
        for (size_t queued = consumer->queued(inputName); consumer->isRunning_ && queued > 0;) {
            consumer->step();
            const size_t left = consumer->queued(inputName);
            if (left >= queued) {
                break;
            }
            queued = left;
        }
    }
    // One mark packet is shared by all destinations, and it is delivered only after every consumer
    // has been stepped, so it lies behind the packets sent before it.
    const Packet packet = makeNewTimeMark(mark);
    for (const auto &[outputName, destination] : destinations_) {
        destination.first->deliver(destination.second, packet);
    }
    for (auto &[outputName, record] : outputs_) {
        // Stores how many packets had been committed when the mark went out: after five packets
        // the position is 5, so the mark lies between the fifth and the sixth.
        record.newTimes.push_back({record.committed.size(), mark});
    }
}

const ekTypedObject *ModuleHarness::inputGet(std::string_view name) {
    InputRecord &record = input(name);
    if (record.current == nullptr) {
        return nullptr;
    }
    // Each get adds an entry, even for the same packet, and each entry needs its own dismissal.
    // Getting does not move on; without inputAdvance() the same packet is returned again.
    record.handedOut.push_back(record.current);
    record.counters.gets++;
    return record.current.get();
}

void ModuleHarness::inputAdvance(std::string_view name) {
    const auto advance = [this](InputRecord &record) {
        if (record.queue.empty()) {
            record.current.reset();
            return;
        }
        Packet taken = std::move(record.queue.front());
        record.queue.pop_front();
        // Marks count here although packetsRead leaves them out. The limit in heldDrainUntil is
        // built from the queue's length, which includes marks, so skipping them would make the
        // drain take too many packets.
        record.advances++;
        if (const std::optional<uint64_t> mark = newTimeMarkOf(*taken)) {
            newTimes_.passed(*mark);
            // A mark is never shown to the module as a packet: its time goes to newTimes_, where
            // the inputsNewTime slot takes it, and inputGet() returns null until the next advance.
            record.current.reset();
            return;
        }
        if (record.keepTaken) {
            record.taken.push_back(taken);
        }
        record.current = std::move(taken);
        record.counters.packetsRead++;
    };

    // An empty name moves every input on by one, and an input with nothing queued then has no
    // current packet.
    if (name.empty()) {
        for (auto &entry : inputs_) {
            advance(entry.second);
        }
    } else {
        advance(input(name));
    }
}

void ModuleHarness::inputDismiss(std::string_view name, const ekTypedObject *packet) {
    InputRecord &record = input(name);
    // Matches by address, and only one entry is erased, so two gets of one packet need two
    // dismissals.
    const auto found = std::find_if(record.handedOut.begin(), record.handedOut.end(),
                                    [packet](const Packet &handed) { return handed.get() == packet; });
    if (found == record.handedOut.end()) {
        throw std::out_of_range(
            fmt::format("Input '{:s}': could not find packet in list, inputDismiss() called too many times.", name));
    }
    record.handedOut.erase(found);
    record.counters.dismissals++;
}

Config::Node ModuleHarness::outputGetInfoNode(std::string_view name) {
    return output(name).infoNode;
}

Config::Node ModuleHarness::inputGetInfoNode(std::string_view name) {
    const InputRecord &record = input(name);
    if (!record.connected || !record.linked) {
        throw std::runtime_error(fmt::format("Input '{:s}' is unconnected.", name));
    }
    // Read from the producer at each call and not cached. After the producer has stopped and
    // emptied its outputs, the node has no attributes and the call throws below.
    const Config::Node info =
        (record.producer != nullptr) ? record.producer->output(record.producerOutput).infoNode : record.standInInfo;
    if (!hasAttributes(info)) {
        throw std::runtime_error(fmt::format("No informative content present for input '{:s}'.", name));
    }
    return info;
}

bool ModuleHarness::inputIsConnected(std::string_view name) {
    // Set by activateInputs() and not by linking, so an input first linked during a run does not
    // count as connected until the next start.
    return input(name).connected;
}

} // namespace ek::test
