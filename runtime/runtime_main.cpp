// Locks and their order: docs/locking.md.

#include "runtime_main.hpp"

#include "config_init.hpp"
#include "config_server.hpp"
#include "devices_discovery.hpp"
#include "library_hooks.hpp"
#include "logger.hpp"
#include "main_data.hpp"
#include "module.hpp"
#include "module_management.hpp"
#include "modules_discovery.hpp"
#include "process_memory.hpp"
#include "shutdown_watch.hpp"

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/config_xml.h"
#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/portable.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace ek {

namespace {

// Updaters and memory figures run every this many ticks of the main loop.
constexpr unsigned UPDATE_TICKS = 99;
constexpr auto TICK = std::chrono::milliseconds(10);
constexpr int32_t USER_NAME_LENGTH_MAX = PATH_MAX;
constexpr int32_t SEARCH_PATH_LENGTH_MAX = 64 * PATH_MAX;

// The flag the signal handler clears; set before any handler is installed. Lock-free, so safe in a handler.
std::atomic_bool *glRunningFlag = nullptr;
static_assert(std::atomic_bool::is_always_lock_free);

// The shutdown's bound counts from the moment the flag is cleared: the main thread may be held up before it can even
// begin its first step (by a module whose init holds the global lock). A signal during the shutdown asks for the
// process to end now, unless it is the twin of the first or nothing holds the shutdown up any more (ShutdownWatch).
extern "C" void mainShutdownHandler(int /*signal*/) {
    if (glRunningFlag->exchange(false)) {
        ShutdownWatch::beginOnSignal();
    } else {
        ShutdownWatch::signalAgain();
    }
}

// Acts only on the change to false: `running` of /system/ is never set back to true.
void systemRunningListener(ekConfigNode /*node*/, void * /*userData*/, const enum ekConfigAttributeEvents event,
                           const char *changeKey, const enum ekConfigAttributeType changeType,
                           const union ekConfigAttributeValue changeValue) {
    if (event == EK_CONFIG_ATTRIBUTE_MODIFIED && changeType == EK_CONFIG_BOOL &&
        std::strcmp(changeKey, "running") == 0 && !changeValue.boolValue) {
        glRunningFlag->exchange(false);
        ShutdownWatch::begin();
    }
}

struct SignalSetting {
    int number;
    const char *name;
};

// SIGHUP (the terminal went away) ends the runtime like SIGTERM. SIGSEGV and SIGABRT keep their default action: a
// handler that returns from SIGSEGV re-runs the fault for ever.
constexpr SignalSetting SHUTDOWN_SIGNALS[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

bool installSignalHandlers() {
    for (const SignalSetting &setting : SHUTDOWN_SIGNALS) {
        struct sigaction previous {};
        if (setting.number == SIGHUP && ::sigaction(SIGHUP, nullptr, &previous) == 0 &&
            previous.sa_handler == SIG_IGN) {
            // Started through nohup: whoever started it asked for it to outlive the terminal.
            continue;
        }
        struct sigaction action {};
        action.sa_handler = &mainShutdownHandler;
        sigemptyset(&action.sa_mask);
        // Other threads' blocking calls go on; the main loop's sleep resumes by itself.
        action.sa_flags = SA_RESTART;
        if (::sigaction(setting.number, &action, nullptr) != 0) {
            Log(logLevel::ERROR, "Failed to set signal handler for {:s}. Error: {:d}.", setting.name, errno);
            return false;
        }
    }

    // A client that goes away mid-write must cost an error on that socket, not the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        Log(logLevel::ERROR, "Failed to set signal handler for {:s}. Error: {:d}.", "SIGPIPE", errno);
        return false;
    }
    return true;
}

// A start-up text that does not fit its attribute is left out rather than cut (a cut could split a character or a
// directory name).
std::string fittingText(std::string text, const int32_t maxLength, const char *what) {
    if (text.size() > static_cast<size_t>(maxLength)) {
        Log(logLevel::WARNING, "{:s} is longer than {:d} bytes, leaving it empty.", what, maxLength);
        return {};
    }
    return text;
}

void createSystemAttributes(const Config::Node &system, const Config::Node &mainloop) {
    system.create<Config::STRING>("version", RUNTIME_VERSION, {0, 32}, Config::READ_ONLY | Config::NO_EXPORT,
                                  "Runtime version.");
    mainloop.attributeModifierGUISupport();

    const MallocPointer<char> userName(portable_get_user_name());
    if (userName == nullptr) {
        throw std::runtime_error("Could not determine user name.");
    }
    system.create<Config::STRING>("user", fittingText(userName.get(), USER_NAME_LENGTH_MAX, "User name"),
                                  {0, USER_NAME_LENGTH_MAX}, Config::READ_ONLY | Config::NO_EXPORT,
                                  "User EK is running as.");

    const Config::Node devices = system.getRelativeNode("devices/");
    devices.create<Config::BOOL>("updateAvailableDevices", false, {}, Config::NO_EXPORT,
                                 "Update available devices list.");
    devices.attributeModifierButton("updateAvailableDevices", "Update");
    devices.addAttributeListener(nullptr, &DevicesUpdateListener);

    const Config::Node modules = system.getRelativeNode("modules/");
    const char *searchPath = std::getenv("EK_MODULES_PATH");
    modules.create<Config::STRING>("modulesSearchPath",
                                   fittingText((searchPath == nullptr) ? std::string() : std::string(searchPath),
                                               SEARCH_PATH_LENGTH_MAX, "EK_MODULES_PATH"),
                                   {0, SEARCH_PATH_LENGTH_MAX}, Config::NORMAL,
                                   "Additional directories to search loadable modules in, separated by '|'.");
    modules.create<Config::BOOL>("updateModulesInformation", false, {}, Config::NO_EXPORT,
                                 "Update modules information.");
    modules.attributeModifierButton("updateModulesInformation", "Update");
    modules.addAttributeListener(nullptr, &ModulesUpdateInformationListener);
}

void createRunningAttributes(const Config::Node &system) {
    if (system.get<Config::BOOL>("systemService")) {
        system.create<Config::BOOL>("running", true, {}, Config::READ_ONLY | Config::NO_EXPORT,
                                    "Global system status.");
    } else {
        system.create<Config::BOOL>("running", true, {}, Config::NO_EXPORT, "Global system status/start/stop.");
        system.addAttributeListener(nullptr, &systemRunningListener);
    }

    constexpr int64_t memoryMax = std::numeric_limits<int64_t>::max();
    system.create<Config::LONG>("virtualMemory", 0, {0, memoryMax}, Config::READ_ONLY | Config::NO_EXPORT,
                                "Virtual memory used by the process.");
    system.create<Config::LONG>("physicalMemory", 0, {0, memoryMax}, Config::READ_ONLY | Config::NO_EXPORT,
                                "Physical memory used by the process.");
}

// One module per child of /mainloop/, in the tree's order; a child that does not name its library is not a module,
// and goes: its name stays free for a module added later, as a module whose creation fails leaves nothing behind.
void createModules(const Config::Node &mainloop) {
    for (const Config::Node &child : mainloop.getChildren()) {
        const std::string name = child.getName();
        if (!child.exists<Config::STRING>("moduleLibrary")) {
            Log(logLevel::ERROR, "Module '{:s}': no 'moduleLibrary' attribute of type string, skipping it.", name);
            child.removeNode();
            continue;
        }
        addModule(name, child.get<Config::STRING>("moduleLibrary"), false);
    }
}

void startModules() {
    MainData &mainData = MainData::getGlobal();
    WriteLock lock(MainData::modulesLock);
    for (auto &entry : mainData.modules) {
        entry.second->startThread();
    }
}

// A listener fired by an updater's write, or a serious error of the tree, must not end the main loop.
void runUpdaters(const Config::Node &system) {
    try {
        ekConfigTreeAttributeUpdaterRun(Config::GLOBAL);
    } catch (const std::exception &failure) {
        Log(logLevel::ERROR, "Attribute updaters failed: '{:s} :: {:s}'.", exceptionTypeName(failure), failure.what());
    }
    // What the configuration file's lines held back past its bound (its reading's, and what modules declaring their
    // options give up of it or never declare) is counted here once they stop, in one line.
    ekConfigImportReportHeldBack();

    try {
        const ProcessMemory memory = readProcessMemory().value_or(ProcessMemory{});
        system.updateReadOnly<Config::LONG>("virtualMemory", memory.privateBytes);
        system.updateReadOnly<Config::LONG>("physicalMemory", memory.workingSet);
    } catch (const std::exception &failure) {
        Log(logLevel::ERROR, "Memory figures not published: '{:s} :: {:s}'.", exceptionTypeName(failure),
            failure.what());
    }
}

void mainLoop(const Config::Node &system) {
    const std::atomic_bool &running = *glRunningFlag;
    unsigned ticks = 0;
    while (running.load()) {
        if (ticks == UPDATE_TICKS) {
            runUpdaters(system);
            ticks = 0;
        }
        if (!running.load()) {
            break;
        }
        // Resumes by itself for the remaining time when a signal interrupts it.
        std::this_thread::sleep_for(TICK);
        ticks++;
    }
}

// The modules in the map (not the children of /mainloop/, which may hold other nodes), in the tree's order, those with
// inputs first: consumers stop before the producers they read from.
std::vector<std::string> modulesInStopOrder(const Config::Node &mainloop) {
    std::vector<std::string> names;
    {
        MainData &mainData = MainData::getGlobal();
        ReadLock lock(MainData::modulesLock);
        for (const auto &entry : mainData.modules) {
            names.push_back(entry.first);
        }
    }
    std::sort(names.begin(), names.end());

    const auto hasInputs = [&mainloop](const std::string &name) {
        const std::string inputsPath = name + "/inputs/";
        return mainloop.existsRelativeNode(inputsPath) && !mainloop.getRelativeNode(inputsPath).getChildNames().empty();
    };
    std::stable_partition(names.begin(), names.end(), hasInputs);
    return names;
}

void stopAndRemoveModules(const Config::Node &mainloop, ShutdownWatch &watch) {
    const std::vector<std::string> names = modulesInStopOrder(mainloop);
    watch.stepDone();

    for (const std::string &name : names) {
        try {
            mainloop.getRelativeNode(name + "/").put<Config::BOOL>("running", false);
        } catch (const std::exception &failure) {
            Log(logLevel::ERROR, "Failed to stop module '{:s}': '{:s} :: {:s}'.", name, exceptionTypeName(failure),
                failure.what());
        }
        watch.stepDone();
    }
    for (const std::string &name : names) {
        try {
            removeModule(name);
        } catch (const std::exception &failure) {
            Log(logLevel::ERROR, "Failed to remove module '{:s}': '{:s} :: {:s}'.", name, exceptionTypeName(failure),
                failure.what());
        }
        watch.stepDone();
    }
}

int run(int argc, char *argv[], std::chrono::milliseconds shutdownStallLimit) {
    // The arguments are the process's own UTF-8 texts on this platform; the copies live until the end.
    const std::vector<std::string> arguments(argv, argv + argc);
    std::vector<const char *> argumentTexts;
    for (const std::string &argument : arguments) {
        argumentTexts.push_back(argument.c_str());
    }

    setupLibraryHooks();
    glRunningFlag = &MainData::getGlobal().systemRunning;
    // Before any handler or listener can begin a shutdown. Never destroyed: it bounds the exit after the last step too.
    static ShutdownWatch *const watch = new ShutdownWatch(shutdownStallLimit);

    ConfigInit(static_cast<int>(argumentTexts.size()), argumentTexts.data());
    LoggerInternal::init();

    if (!installSignalHandlers()) {
        return EXIT_FAILURE;
    }

    const Config::Node system = Config::GLOBAL.getNode("/system/");
    const Config::Node mainloop = Config::GLOBAL.getNode("/mainloop/");
    const Config::Node devices = system.getRelativeNode("devices/");
    const Config::Node modules = system.getRelativeNode("modules/");

    createSystemAttributes(system, mainloop);
    ModulesUpdateInformation();
    DevicesUpdateList();
    createRunningAttributes(system);
    const bool systemService = system.get<Config::BOOL>("systemService");

    auto server = std::make_unique<ConfigServer>();
    try {
        server->serviceConfigure();
    } catch (const boost::system::system_error &) {
        return EXIT_FAILURE;
    }

    int status = EXIT_SUCCESS;
    try {
        createModules(mainloop);
        startModules();
        server->threadStart();
        mainLoop(system);
    } catch (const std::exception &failure) {
        // Modules may be running already: report, then shut down in order.
        Log(logLevel::ERROR, "Runtime failed: '{:s} :: {:s}'.", exceptionTypeName(failure), failure.what());
        status = EXIT_FAILURE;
    }

    // Begun already when the flag was cleared; a failure of the runtime begins it here.
    glRunningFlag->exchange(false);
    ShutdownWatch::begin();
    Log(logLevel::INFO, "Shutting down.");
    ekConfigTreeAttributeUpdaterRemoveAll(Config::GLOBAL);
    watch->stepDone();
    server->threadStop();
    watch->stepDone();
    if (systemService) {
        // Called directly: no client waits for the answer a press would give, and the failure is logged either way.
        try {
            (void)ConfigWriteSaveFile();
        } catch (const std::exception &failure) {
            Log(logLevel::ERROR, "Configuration could not be written: '{:s} :: {:s}'.", exceptionTypeName(failure),
                failure.what());
        }
        watch->stepDone();
    }
    stopAndRemoveModules(mainloop, *watch);

    system.removeAttributeListener(nullptr, &systemRunningListener);
    modules.removeAttributeListener(nullptr, &ModulesUpdateInformationListener);
    devices.removeAttributeListener(nullptr, &DevicesUpdateListener);
    server.reset();
    // The last step: the exit handlers and static destructors have the watch's limit too.
    watch->stepDone();
    return status;
}

} // namespace

int runtimeMain(int argc, char *argv[], std::chrono::milliseconds shutdownStallLimit) {
    try {
        return run(argc, argv, shutdownStallLimit);
    } catch (const std::exception &failure) {
        // Start-up errors before any module exists ("Could not determine user name.", ...).
        Log(logLevel::ERROR, "Start-up failed: '{:s} :: {:s}'.", exceptionTypeName(failure), failure.what());
        return EXIT_FAILURE;
    }
}

} // namespace ek
