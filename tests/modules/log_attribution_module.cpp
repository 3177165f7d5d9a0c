// A module that logs from everywhere a module's code runs: its own thread (run), a thread of its own and a
// listener on its node, which a client's change runs on the configuration server's thread, and a start on the thread
// that starts the module. Each line names its origin and level, so tests see whose name and which `logLevel` every
// line got, and which lines are said once as the module's.

#include "ek-processing/module.hpp"

#include <string_view>
#include <thread>

namespace {

using ek::ConfigOption;
using ek::logLevel;

class LogAttributionModule : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Logs from its own threads and listeners; test module."; }

    static void initInputs(ek::InputDefinitionList &) {}

    static void initOutputs(ek::OutputDefinitionList &) {}

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("poke", ConfigOption::intOption("Changed by tests to make the listener log.", 0, 0, 1000000));
    }

    LogAttributionModule() {
        moduleNode.addAttributeListener(this, &LogAttributionModule::listener);
        worker_ = std::jthread([this] { logBoth("own thread"); });
    }

    ~LogAttributionModule() override {
        moduleNode.removeAttributeListener(this, &LogAttributionModule::listener);
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    void run() override {
        if (!ranOnce_) {
            ranOnce_ = true;
            log.debug.format("DEBUG from module thread.");
            log.info.format("INFO from module thread.");
        }
    }

private:
    void logBoth(const char *origin) const {
        sharedLog.format(logLevel::DEBUG, "DEBUG from {:s}.", origin);
        sharedLog.format(logLevel::INFO, "INFO from {:s}.", origin);
    }

    static void listener(ekConfigNode, void *userData, ekConfigAttributeEvents event, const char *key,
                         ekConfigAttributeType, ekConfigAttributeValue value) {
        if (event != EK_CONFIG_ATTRIBUTE_MODIFIED) {
            return;
        }
        if (std::string_view(key) == "poke") {
            static_cast<const LogAttributionModule *>(userData)->logBoth("listener");
            // Without naming the module: the line is the module's all the same.
            ek::Log(logLevel::WARNING, "WARNING from listener, poked.");
        } else if (std::string_view(key) == "isRunning" && value.boolValue) {
            // Told at every start, by the thread that starts the module: the same line at each.
            ek::Log(logLevel::WARNING, "WARNING from listener, started.");
        }
    }

    bool ranOnce_ = false;
    std::jthread worker_;
};

} // namespace

EK_REGISTER_MODULE_CLASS(LogAttributionModule)
