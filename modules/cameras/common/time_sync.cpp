#include "cameras/common/time_sync.hpp"

#include "cameras/common/failure_text.hpp"

#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/sync_camera_input_base.hpp"

#include "ek-sdk/config_option.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ek_runtime {

namespace {

using ek::Config::BOOL;
using ek::Config::LONG;
using ek::Config::Node;
using ek::Config::STRING;
using ek::io::camera::SyncCameraInputBase;

constexpr const char *WAIT_RESET = "WAIT_RESET";
constexpr const char *GOT_RESET = "GOT_RESET";
constexpr const char *SYNC_OK = "SYNC_OK";

constexpr const char *SYNC_WITH_MISSING =
    "'syncWith' field must contain the module name(s) of all the secondary cameras, comma-separated.";

// The space class of the C locale.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view spaces = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

// A node relative to the module's node that must exist: looking it up must not create a node under /mainloop/ for a
// module that went away during the handshake.
Node existingNode(const Node &moduleNode, const std::string &path) {
    if (!moduleNode.existsRelativeNode(path)) {
        throw std::out_of_range("Invalid relative node path.");
    }
    return moduleNode.getRelativeNode(path);
}

std::string moduleNodePath(const std::string &name) {
    return "../" + name + "/";
}

std::string sourceInfoPath(const std::string &name) {
    return "../" + name + "/sourceInfo/";
}

// Tests the condition until it holds, polling; false once the limit has passed. Tested at least once; no tree lock is
// held while sleeping, since every test takes the locks it needs itself.
template <typename Condition>
bool waitFor(Condition &&condition) {
    const auto start = std::chrono::steady_clock::now();
    while (!condition()) {
        std::this_thread::sleep_for(TimeSync::POLL_PERIOD);
        if (std::chrono::steady_clock::now() - start > TimeSync::WAIT_LIMIT) {
            return false;
        }
    }
    return true;
}

// A listed secondary whose node or fields went away once the handshake had begun (its module stopped or was
// removed meanwhile): the handshake ends with a log line, as for any other refusal, and the master keeps running.
struct SecondaryGone {
    std::string name;
};

// Runs `access` on one secondary's nodes; whatever fails there because they are gone ends the handshake.
template <typename Access>
auto onSecondary(const std::string &name, Access &&access) {
    try {
        return access();
    } catch (const std::exception &) {
        throw SecondaryGone{name};
    }
}

bool allSecondariesAt(const Node &moduleNode, const std::vector<std::string> &secondaries, const char *status) {
    for (const std::string &name : secondaries) {
        const bool at = onSecondary(name, [&] {
            const Node sourceInfo = existingNode(moduleNode, sourceInfoPath(name));
            if (!sourceInfo.exists<STRING>("syncStatus")) {
                throw std::out_of_range("No sync status.");
            }
            return sourceInfo.get<STRING>("syncStatus") == status;
        });
        if (!at) {
            return false;
        }
    }
    return true;
}

// The check of one listed module that fails first, as its message; empty when the module can take part.
std::string secondaryProblem(const Node &moduleNode, const std::string &name) {
    if (!moduleNode.existsRelativeNode(moduleNodePath(name))) {
        return fmt::format("Secondary camera module with name '{}' does not exist. Add it first.", name);
    }
    const Node secondary = existingNode(moduleNode, moduleNodePath(name));
    if (!secondary.exists<BOOL>("isRunning") || !secondary.get<BOOL>("isRunning")) {
        return fmt::format("Secondary camera module with name '{}' is not running. Start it first.", name);
    }
    if (!secondary.exists<BOOL>("syncTime") || !moduleNode.existsRelativeNode(sourceInfoPath(name))) {
        return fmt::format("Secondary camera module with name '{}' is invalid, no time sync possible. Wrong name?",
                           name);
    }
    const Node sourceInfo = existingNode(moduleNode, sourceInfoPath(name));
    if (!sourceInfo.exists<LONG>("tsOffset") || !sourceInfo.exists<STRING>("syncStatus")) {
        return fmt::format("Secondary camera module with name '{}' is invalid, no time sync possible. Wrong name?",
                           name);
    }
    if (!sourceInfo.exists<BOOL>("deviceIsMaster") || sourceInfo.get<BOOL>("deviceIsMaster")) {
        return fmt::format("Secondary camera module with name '{}' is a master clock device, no time sync possible. "
                           "Sync cable disconnected?",
                           name);
    }
    return {};
}

// The secondary module names of `syncWith` in order, duplicates kept; empty (with the reason logged) when the text
// names none or names a blank or the module itself.
std::vector<std::string> secondaryNames(const Node &moduleNode, ek::Logger &log) {
    const std::string text = moduleNode.get<STRING>("syncWith");
    const std::string_view list = trimmed(text);
    if (list.empty()) {
        log.error.write(SYNC_WITH_MISSING);
        return {};
    }

    const std::string ownName = moduleNode.getName();
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view piece = list.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty()) {
            continue;
        }
        const std::string_view name = trimmed(piece);
        if (name.empty()) {
            log.error.write("Empty module name in 'syncWith' field.");
            return {};
        }
        if (name == ownName) {
            log.error.write("Invalid module name in 'syncWith' field.");
            return {};
        }
        names.emplace_back(name);
    }
    if (names.empty()) {
        log.error.write(SYNC_WITH_MISSING);
    }
    return names;
}

void finish(const Node &sourceInfo, SyncCameraInputBase &device, ek::Logger &log) {
    device.timestampResetState.store(SyncCameraInputBase::SYNCHRONISED);
    sourceInfo.updateReadOnly<STRING>("syncStatus", SYNC_OK);
    log.info.write(fmt::format("Sync successful, offset is {}µs.", device.getTimestampOffset().count()));
}

void handshake(const Node &moduleNode, SyncCameraInputBase &device, const std::vector<std::string> &secondaries,
               ek::Logger &log);

void masterSide(const Node &moduleNode, SyncCameraInputBase &device, ek::Logger &log) {
    moduleNode.put<BOOL>("syncTime", false);

    const std::vector<std::string> secondaries = secondaryNames(moduleNode, log);
    if (secondaries.empty()) {
        return;
    }
    for (const std::string &name : secondaries) {
        if (const std::string problem = secondaryProblem(moduleNode, name); !problem.empty()) {
            log.error.write(problem);
            return;
        }
    }

    try {
        handshake(moduleNode, device, secondaries, log);
    } catch (const SecondaryGone &gone) {
        log.error.write(fmt::format(
            "Secondary camera module with name '{}' went away during time synchronization, no time sync possible.",
            gone.name));
    }
}

// The master's side once every listed secondary was found able to take part.
void handshake(const Node &moduleNode, SyncCameraInputBase &device, const std::vector<std::string> &secondaries,
               ek::Logger &log) {
    // Accepted only because a secondary's `syncTime` is read-only (checkConfigFields): the write starts that
    // module's side at its next configuration update.
    for (const std::string &name : secondaries) {
        onSecondary(name,
                    [&] { existingNode(moduleNode, moduleNodePath(name)).updateReadOnly<BOOL>("syncTime", true); });
    }
    if (!waitFor([&] { return allSecondariesAt(moduleNode, secondaries, WAIT_RESET); })) {
        log.error.write("Time synchronization timeout reached: secondary cameras no WAIT_RESET.");
        return;
    }

    const Node sourceInfo = existingNode(moduleNode, "sourceInfo/");
    sourceInfo.updateReadOnly<STRING>("syncStatus", WAIT_RESET);
    try {
        device.sendTimestampReset();
        device.waitForTimestampReset();
    } catch (const ek::exceptions::Exception &exception) {
        log.error.write(failureText(exception));
        return;
    }
    sourceInfo.updateReadOnly<STRING>("syncStatus", GOT_RESET);
    sourceInfo.updateReadOnly<LONG>("tsOffset", device.getTimestampOffset().count());

    if (!waitFor([&] { return allSecondariesAt(moduleNode, secondaries, GOT_RESET); })) {
        log.error.write("Time synchronization timeout reached: secondary cameras no GOT_RESET.");
        return;
    }
    // Each write runs that module's offsetNotify on this thread.
    for (const std::string &name : secondaries) {
        onSecondary(name, [&] {
            existingNode(moduleNode, sourceInfoPath(name))
                .updateReadOnly<LONG>("tsOffset", device.getTimestampOffset().count());
        });
    }
    finish(sourceInfo, device, log);
}

void secondarySide(const Node &moduleNode, SyncCameraInputBase &device, std::atomic<bool> &tsOffsetChanged,
                   ek::Logger &log) {
    moduleNode.updateReadOnly<BOOL>("syncTime", false);
    device.timestampResetState.store(SyncCameraInputBase::WAITING_FOR_RESET);
    // A flag left from an earlier change of the own offset (this module's own write when it last acted as master)
    // would take whatever offset it holds for the master's. The master writes offsets only once every secondary
    // shows GOT_RESET, so clearing it before WAIT_RESET loses nothing.
    tsOffsetChanged.store(false);

    const Node sourceInfo = existingNode(moduleNode, "sourceInfo/");
    sourceInfo.updateReadOnly<STRING>("syncStatus", WAIT_RESET);
    try {
        device.waitForTimestampReset();
    } catch (const ek::exceptions::Exception &exception) {
        log.error.write(failureText(exception));
        return;
    }
    sourceInfo.updateReadOnly<STRING>("syncStatus", GOT_RESET);

    if (!waitFor([&] { return tsOffsetChanged.load(); })) {
        log.error.write("Time synchronization timeout reached: offset update.");
        return;
    }
    tsOffsetChanged.store(false);
    device.setTimestampOffset(std::chrono::microseconds(sourceInfo.get<LONG>("tsOffset")));
    finish(sourceInfo, device, log);
}

// `syncWith` and `syncTime` declared again with other flags: description, ranges and value stay.
void redeclareSyncFields(const Node &moduleNode, ek::Config::AttributeFlags flags) {
    moduleNode.create<STRING>("syncWith", moduleNode.get<STRING>("syncWith"), moduleNode.getRanges<STRING>("syncWith"),
                              flags, moduleNode.getDescription<STRING>("syncWith"));
    moduleNode.create<BOOL>("syncTime", moduleNode.get<BOOL>("syncTime"), {false, true}, flags,
                            moduleNode.getDescription<BOOL>("syncTime"));
}

} // namespace

void TimeSync::addConfigOptions(ek::RuntimeConfig &config) {
    config.add("syncWith",
               ek::ConfigOption::stringOption(
                   "Module name(s) of all the secondary cameras to sync timestamps with (comma-separated).", ""));
    config.add("syncTime", ek::ConfigOption::buttonOption("Synchronize timestamps with secondary cameras.",
                                                          "Synchronize timestamps"));
}

void TimeSync::createSourceInfoAttributes(Node sourceInfo, const SyncCameraInputBase &device) {
    constexpr auto flags = ek::Config::READ_ONLY | ek::Config::NO_EXPORT;
    sourceInfo.create<STRING>("syncStatus", "NO_SYNC", {1, 10}, flags, "Time synchronization status.");
    sourceInfo.create<LONG>("tsOffset", device.getTimestampOffset().count(), {0, std::numeric_limits<int64_t>::max()},
                            flags, "Time offset of data stream starting point to Unix time in µs.");
    sourceInfo.create<BOOL>("deviceIsMaster", device.isMaster(), {false, true}, flags,
                            "Timestamp synchronization support: device master status.");
}

void TimeSync::execute(Node moduleNode, SyncCameraInputBase &device, std::atomic<bool> &tsOffsetChanged,
                       ek::Logger &log, const ek::Mutex & /*configLock*/) {
    if (!moduleNode.get<BOOL>("syncTime")) {
        return;
    }
    if (device.isMaster()) {
        masterSide(moduleNode, device, log);
    } else {
        secondarySide(moduleNode, device, tsOffsetChanged, log);
    }
}

void TimeSync::offsetNotify(ekConfigNode, void *userData, enum ekConfigAttributeEvents, const char *changeKey,
                            enum ekConfigAttributeType, union ekConfigAttributeValue) noexcept {
    if (userData != nullptr && changeKey != nullptr && std::strcmp(changeKey, "tsOffset") == 0) {
        static_cast<std::atomic<bool> *>(userData)->store(true);
    }
}

void TimeSync::checkConfigFields(Node moduleNode, const SyncCameraInputBase &device) {
    if (device.isMaster()) {
        return;
    }
    if (!moduleNode.get<STRING>("syncWith").empty()) {
        throw ek::exceptions::RuntimeError("'syncWith' field must be empty on secondary cameras.");
    }
    redeclareSyncFields(moduleNode, ek::Config::READ_ONLY | ek::Config::NO_EXPORT);
}

void TimeSync::resetConfigFields(Node moduleNode) {
    redeclareSyncFields(moduleNode, ek::Config::NORMAL);
}

} // namespace ek_runtime
