// ek_input_file: plays an AEDAT 4 recording back as the streams it was recorded from, one output per recorded stream
// with the recorded name, type and information node. Playback runs in time windows of `timeInterval`, paced by
// `timeDelay`; it can be paused, moved with `seek`, limited to [`seekStart`, `seekEnd`] and looped. The outputs
// follow the `file` option: made at static initialisation, brought in line whenever the file changes while the
// module is stopped and whenever the module stops. While it plays, no other module of the runtime may write the
// file.
//
// A window that starts before the end of the windows played since the start (a seek back, the same position played
// again while paused) is of a new time for the modules behind the player: every output is marked first, so that they
// start their time anew instead of failing on time that goes back. A file chosen while playing stops playback, which
// then starts again on the new file, restarting the modules behind it as a loop does: the new recording may describe
// other streams and sizes.
//
// The module's one lock guards the players waiting for their new file. Its two listeners run while the tree holds the
// module node's lock and register outputs through the gateway, which the runtime carries out under its global lock:
// the runtime must not wait for that lock on a thread holding a node lock, but postpone the registration (see
// regenerateOutputs).

#include "system_packet_verifier.hpp"

#include "ek-processing/file_claim.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/input_decoder.hpp"
#include "ek-processing/io/input_information.hpp"
#include "ek-processing/io/packet_verification.hpp"
#include "ek-processing/module.hpp"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <ios>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int64_t LONG_MAX_VALUE = std::numeric_limits<int64_t>::max();

// Longest sleep between two looks at `running` while idling.
constexpr auto IDLE_SLICE = std::chrono::milliseconds(100);

using OutputPair = std::pair<std::string, std::string>;

// Players whose file was changed while they played: each starts again, on its new file, once it has stopped. A leaf.
ek::Mutex restartsMutex;
std::vector<ekModuleData> restartsOnNewFile EK_GUARDED_BY(restartsMutex);

void restartOnNewFile(ekModuleData moduleData) {
    ek::MutexLock lock(restartsMutex);
    if (std::find(restartsOnNewFile.begin(), restartsOnNewFile.end(), moduleData) == restartsOnNewFile.end()) {
        restartsOnNewFile.push_back(moduleData);
    }
}

// Whether the player was to start again on a new file; the wish is used up.
bool takeRestartOnNewFile(ekModuleData moduleData) {
    ek::MutexLock lock(restartsMutex);
    const auto found = std::find(restartsOnNewFile.begin(), restartsOnNewFile.end(), moduleData);
    if (found == restartsOnNewFile.end()) {
        return false;
    }
    restartsOnNewFile.erase(found);
    return true;
}

// What this module accepts of a recording: its size limits (options, also read by the listeners through the tree)
// and the system types' verifiers and element order.
ek::InputChecks inputChecks(const ek::Config::Node moduleNode) {
    ek::InputChecks checks;
    if (moduleNode.exists<ek::Config::LONG>("maxPacketSize")) {
        checks.maxPacketSize = moduleNode.get<ek::Config::LONG>("maxPacketSize");
    }
    if (moduleNode.exists<ek::Config::LONG>("maxDataTableSize")) {
        checks.maxDataTableSize = moduleNode.get<ek::Config::LONG>("maxDataTableSize");
    }
    if (moduleNode.exists<ek::Config::LONG>("maxWindowSize")) {
        checks.maxWindowSize = moduleNode.get<ek::Config::LONG>("maxWindowSize");
    }
    ek::useSystemTypes(checks);
    return checks;
}

void sortUnique(std::vector<OutputPair> &pairs) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

// The outputs the runtime registered, with their types. A node below `outputs/` that a configuration file made holds
// no type the runtime declared (its `typeIdentifier`, if any, is the file's placeholder): no output of the module.
std::vector<OutputPair> currentOutputs(const ek::Config::Node moduleNode) {
    std::vector<OutputPair> outputs;
    const ek::Config::Node outputsNode = moduleNode.getRelativeNode("outputs/");
    for (const ek::Config::Node &output : outputsNode.getChildren()) {
        if (!output.exists<ek::Config::STRING>("typeIdentifier") ||
            (ekConfigNodeGetAttributeFlags(output, "typeIdentifier", EK_CONFIG_STRING) & EK_CONFIG_FLAGS_IMPORTED) !=
                0) {
            continue;
        }
        outputs.emplace_back(output.getName(), output.get<ek::Config::STRING>("typeIdentifier"));
    }
    sortUnique(outputs);
    return outputs;
}

// Sleeps up to `duration`, leaving early once the module is asked to stop.
void idle(const ek::Config::Node moduleNode, const std::chrono::milliseconds duration) {
    const auto wakeUp = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < wakeUp; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wakeUp - now, IDLE_SLICE));
        if (!moduleNode.get<ek::Config::BOOL>("running")) {
            return;
        }
    }
}

} // namespace

class InFile : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Read AEDAT 4.0 data from a file."; }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("file", ek::ConfigOption::fileOpenOption("File to load data from.", "aedat4"));
        config.add("mode", ek::ConfigOption::listOption("Time or event-based readout.", "timeInterval",
                                                        {"timeInterval"}, false));
        config.add("timeInterval",
                   ek::ConfigOption::longOption("Time interval to extract for each packet of data (in µs).", 10000, 1,
                                                10'000'000));
        config.add("timeDelay",
                   ek::ConfigOption::longOption("Time between consecutive packets (in µs).", 10000, 0, 10'000'000));
        config.add("pause", ek::ConfigOption::boolOption("Pause playback."));
        config.add("loop", ek::ConfigOption::boolOption("Loop playback."));

        // The position advances every window; clients see it about four times a second.
        ek::ConfigOption seek = ek::ConfigOption::longOption("Current playback point.", 0, 0, LONG_MAX_VALUE);
        seek.setRateLimit(0.004F, 1.0F);
        config.add("seek", std::move(seek));
        config.add("seekStart", ek::ConfigOption::longOption("Start playback point.", 0, 0, LONG_MAX_VALUE));
        config.add("seekEnd", ek::ConfigOption::longOption("End playback point.", LONG_MAX_VALUE, 0, LONG_MAX_VALUE));

        // Recordings come from outside: a few bytes of a hostile file must not claim gigabytes.
        const ek::InputChecks defaults;
        config.add("maxPacketSize", ek::ConfigOption::longOption(
                                        "Largest decompressed size of one packet (in bytes); larger packets are "
                                        "skipped.",
                                        defaults.maxPacketSize, 65536, ek::MAX_DECOMPRESSED_SIZE));
        config.add("maxDataTableSize", ek::ConfigOption::longOption(
                                           "Largest size of a file's data table (in bytes); files with a larger one "
                                           "are refused.",
                                           defaults.maxDataTableSize, 65536, ek::MAX_DECOMPRESSED_SIZE));
        config.add("maxWindowSize", ek::ConfigOption::longOption(
                                        "Largest amount of packet data (decompressed, in bytes) one window of one "
                                        "stream gathers; the window's further packets are skipped.",
                                        defaults.maxWindowSize, 65536, ek::MAX_DECOMPRESSED_SIZE));

        config.setPriorityOptions({"file", "loop"});
    }

    static void advancedStaticInit(ekModuleData moduleData) {
        const ek::Config::Node moduleNode(moduleData->moduleNode);
        moduleNode.create<ek::Config::LONG>("fileSize", 0, {0, LONG_MAX_VALUE},
                                            ek::Config::READ_ONLY | ek::Config::NO_EXPORT, "File size in bytes.");

        const std::string fileName = moduleNode.get<ek::Config::STRING>("file");
        if (fileName.empty()) {
            ekModuleRegisterOutput(moduleData, "events", "EVTS");
            ekModuleRegisterOutput(moduleData, "frames", "FRME");
            ekModuleRegisterOutput(moduleData, "imu", "IMUS");
            ekModuleRegisterOutput(moduleData, "triggers", "TRIG");
        } else {
            regenerateOutputsLogged(fileName, moduleData, moduleNode);
        }

        moduleNode.addAttributeListener(moduleData, &fileChangeListener);
        moduleNode.addAttributeListener(moduleData, &isRunningChangeListener);
    }

    // Opens the file and makes the module's outputs match its streams: outputs of streams no longer there are
    // removed, those of new streams registered (as "INPUT_" types, so a type registered by another module plays
    // too), and every stream's recorded attributes copied onto its output. Removal comes first, so that a stream
    // whose type changed under the same name gets its output back at once. Throws what opening and parsing the file
    // throw, leaving the outputs unchanged.
    // Listeners (run by whoever changes the tree, the configuration server among them) pass `mendTable` false: a
    // file without a data table has it rebuilt, and a damaged one mended and said, only when the module starts, on
    // the module's own thread.
    static std::pair<std::ifstream, ek::InputInformation> regenerateOutputs(const std::string &fileName,
                                                                            ekModuleData moduleData,
                                                                            const ek::Config::Node moduleNode,
                                                                            const bool mendTable) {
        const std::vector<OutputPair> current = currentOutputs(moduleNode);

        std::ifstream fileStream = ek::InputDecoder::openFile(ek::homeExpandedPath(fileName));
        ek::InputChecks checks = inputChecks(moduleNode);
        checks.mendTable = mendTable;
        ek::InputInformation information = ek::InputDecoder::parseHeader(fileStream, moduleNode, true, checks);

        std::vector<OutputPair> wanted;
        for (const ek::StreamInformation &stream : information.streams) {
            wanted.emplace_back(stream.name, stream.typeIdentifier);
        }
        sortUnique(wanted);

        std::vector<OutputPair> removed;
        std::set_difference(current.begin(), current.end(), wanted.begin(), wanted.end(), std::back_inserter(removed));
        std::vector<OutputPair> added;
        std::set_difference(wanted.begin(), wanted.end(), current.begin(), current.end(), std::back_inserter(added));

        for (const auto &[name, type] : removed) {
            ekModuleRegisterOutput(moduleData, name.c_str(), "REMOVE");
        }
        for (const auto &[name, type] : added) {
            ekModuleRegisterOutput(moduleData, name.c_str(), ("INPUT_" + type).c_str());
        }

        ek::InputDecoder::publishStreams(information, moduleNode);
        return {std::move(fileStream), std::move(information)};
    }

    InFile() {
        // A wish left by a file chosen just as the last playback ended on its own is not this playback's.
        takeRestartOnNewFile(moduleData);
        const std::string fileName = config.get<ek::Config::STRING>("file");
        try {
            // Read while it plays: no other module may write it meanwhile.
            claim.emplace(moduleData, ek::homeExpandedPath(fileName), ek::FileAccess::READ);
            auto [stream, info] = regenerateOutputs(fileName, moduleData, moduleNode, true);
            fileStream = std::move(stream);
            information = std::move(info);
        } catch (const std::exception &exception) {
            throw std::runtime_error(fmt::format("File '{:s}': {:s}", fileName, ek::exceptionSummary(exception)));
        }

        if (information.streams.empty()) {
            throw std::runtime_error(fmt::format("File '{:s}': no valid streams found.", fileName));
        }
        for (ek::StreamInformation &stream : information.streams) {
            stream.type = ekTypeSystemGetInfoByIdentifier(stream.typeIdentifier.c_str());
            if (stream.type.unpackTimeElementRange == nullptr || stream.type.timeElementExtractor == nullptr) {
                log.error.format("Stream {:s} ({:s}): its type cannot be played by time, it stays empty.", stream.name,
                                 stream.typeIdentifier);
            }
        }

        // The header parse re-created the position options for this file's length.
        config.update();

        decoder.emplace(fileStream, information, moduleData, config, log, inputChecks(moduleNode), fileName);

        const auto code = static_cast<int32_t>(information.compression);
        const char *compression =
            ek::InputDecoder::isKnownCompression(information.compression) ? ek::EnumNamesCompressionType()[code] : "";
        log.debug.format("Compression: {:s}, data table position: {:d}.", compression, information.dataTablePosition);

        // A table without entries, or without any timestamp, leaves nothing to play.
        if (!information.hasTimedData) {
            throw std::runtime_error(fmt::format("File '{:s}': no data table found, corrupt file.", fileName));
        }
        if (config.get<ek::Config::LONG>("seekEnd") < config.get<ek::Config::LONG>("seekStart")) {
            throw std::runtime_error("seekStart is after seekEnd, please fix your configuration!");
        }

        config.set<ek::Config::LONG>("seek", config.get<ek::Config::LONG>("seekStart"));
        lastSeek = config.get<ek::Config::LONG>("seek");
        pauseArmed = true;

        log.info.write("Opened file '" + fileName + "' successfully.");
    }

    ~InFile() override {
        try {
            if (takeRestartOnNewFile(moduleData)) {
                // Written to the tree: the option table still holds the true the listener's stop went past.
                moduleNode.put<ek::Config::BOOL>("running", true);
            } else if (eofReached && config.get<ek::Config::BOOL>("loop")) {
                config.set<ek::Config::BOOL>("running", true);
                log.info.write("Loop mode set, starting playback again.");
            }
            config.set<ek::Config::BOOL>("pause", false);
            config.set<ek::Config::LONG>("seek", 0);
        } catch (const std::exception &exception) {
            log.error.format("Resetting the playback options failed: {:s}", ek::exceptionSummary(exception));
        } catch (...) {
            log.error.write("Resetting the playback options failed.");
        }
    }

    void run() override {
        if (config.get<ek::Config::LONG>("seekEnd") < config.get<ek::Config::LONG>("seekStart")) {
            log.error.write("seekStart is after seekEnd, please fix your configuration!");
            idle(moduleNode, std::chrono::seconds(1));
            return;
        }

        const bool paused = config.get<ek::Config::BOOL>("pause");
        if (!paused) {
            // The window shown last while paused went out already: playing it again would send its elements a
            // second time and out of time order, which makes the modules downstream that slice streams by time
            // give up. Playback goes on after it, unless a client has moved the position since.
            if (resumeAt && config.get<ek::Config::LONG>("seek") == lastSeek) {
                config.set<ek::Config::LONG>("seek", *resumeAt);
            }
            resumeAt.reset();
            pauseArmed = true;
        } else if (pauseArmed) {
            // The window at the position where pausing began, or where a client has moved it since (a client may
            // write it right after the start, before the first window).
            if (config.get<ek::Config::LONG>("seek") == lastSeek) {
                config.set<ek::Config::LONG>("seek", lastSeek, true);
            }
            pauseArmed = false;
        } else if (config.get<ek::Config::LONG>("seek") == lastSeek) {
            idle(moduleNode, std::chrono::milliseconds(50));
            return;
        }

        // Paused, the decoder leaves the position at the start of the window it plays.
        const int64_t position = config.get<ek::Config::LONG>("seek");
        const int64_t nextWindow = position + config.get<ek::Config::LONG>("timeInterval");

        // Time goes back: the modules behind learn of it before the window's first packet.
        if (playedUntil && position < *playedUntil) {
            log.debug.format("Time starts anew at position {:d}, before the end of the windows played ({:d}).",
                             position, *playedUntil);
            ekModuleOutputsNewTime(moduleData, ekModuleNewTimeMark());
        }
        playedUntil = nextWindow;

        try {
            decoder->setLimits(config.get<ek::Config::LONG>("maxPacketSize"),
                               config.get<ek::Config::LONG>("maxWindowSize"));
            decoder->run();
        } catch (const std::ios_base::failure &failure) {
            config.set<ek::Config::BOOL>("running", false);
            if (!fileStream.eof() && !std::string_view(failure.what()).starts_with("EOF")) {
                throw;
            }
            log.info.write("End of File reached, shutting down.");
            eofReached = true;
            // Played through: what the messages about packets that could not be played counted is said now, unless
            // the file plays again, when the count goes on (and is said when the module is removed).
            if (!config.get<ek::Config::BOOL>("loop")) {
                decoder->flushMessages();
            }
        }

        if (paused) {
            resumeAt = nextWindow;
        }
        lastSeek = config.get<ek::Config::LONG>("seek");
    }

private:
    static void regenerateOutputsLogged(const std::string &fileName, ekModuleData moduleData,
                                        const ek::Config::Node moduleNode) {
        try {
            regenerateOutputs(fileName, moduleData, moduleNode, false);
        } catch (const std::exception &exception) {
            ek::Log(ek::logLevel::ERROR, "File '{:s}': {:s}", fileName, ek::exceptionSummary(exception));
        }
    }

    // A new file: a running module is stopped (its outputs follow once it has stopped, through the running
    // listener) and, when it played, starts again on the new file; the positions start over, and a stopped module's
    // outputs follow at once.
    static void fileChangeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                   const char *changeKey, enum ekConfigAttributeType changeType,
                                   union ekConfigAttributeValue changeValue) {
        if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || changeType != EK_CONFIG_STRING ||
            std::strcmp(changeKey, "file") != 0) {
            return;
        }

        // Nothing may leave a listener: the tree calls it from C.
        const std::string fileName = (changeValue.stringValue != nullptr) ? changeValue.stringValue : "";
        try {
            const ek::Config::Node moduleNode(node);
            const auto moduleData = static_cast<ekModuleData>(userData);
            const bool running = moduleNode.get<ek::Config::BOOL>("running");
            const bool wasRunning = moduleNode.get<ek::Config::BOOL>("isRunning") || running;
            if (running && moduleNode.get<ek::Config::BOOL>("isRunning")) {
                restartOnNewFile(moduleData);
                ekModuleLog(
                    moduleData, static_cast<int>(ek::logLevel::INFO),
                    fmt::format("File '{:s}' chosen while playing: playback stops and starts again on it.", fileName)
                        .c_str());
            } else if (running) {
                ekModuleLog(moduleData, static_cast<int>(ek::logLevel::INFO),
                            fmt::format("File '{:s}' chosen while the player was starting: it does not start; set "
                                        "'running' to play the file.",
                                        fileName)
                                .c_str());
            }
            if (wasRunning) {
                moduleNode.put<ek::Config::BOOL>("running", false);
            }

            moduleNode.put<ek::Config::LONG>("seek", 0);
            moduleNode.put<ek::Config::LONG>("seekStart", 0);
            moduleNode.create<ek::Config::LONG>("seekEnd", LONG_MAX_VALUE, {0, LONG_MAX_VALUE}, ek::Config::NORMAL,
                                                "End playback point.");
            moduleNode.put<ek::Config::LONG>("seekEnd", LONG_MAX_VALUE);

            if (!wasRunning) {
                regenerateOutputsLogged(fileName, moduleData, moduleNode);
            }
        } catch (const std::exception &exception) {
            ek::Log(ek::logLevel::ERROR, "File '{:s}': {:s}", fileName, ek::exceptionSummary(exception));
        } catch (...) {
            ek::Log(ek::logLevel::ERROR, "File '{:s}': unknown error.", fileName);
        }
    }

    // Every stop brings the outputs in line with the file named at that moment.
    static void isRunningChangeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                        const char *changeKey, enum ekConfigAttributeType changeType,
                                        union ekConfigAttributeValue changeValue) {
        if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || changeType != EK_CONFIG_BOOL ||
            std::strcmp(changeKey, "isRunning") != 0 || changeValue.boolValue) {
            return;
        }

        std::string fileName;
        try {
            const ek::Config::Node moduleNode(node);
            fileName = moduleNode.get<ek::Config::STRING>("file");
            regenerateOutputsLogged(fileName, static_cast<ekModuleData>(userData), moduleNode);
        } catch (const std::exception &exception) {
            ek::Log(ek::logLevel::ERROR, "File '{:s}': {:s}", fileName, ek::exceptionSummary(exception));
        } catch (...) {
            ek::Log(ek::logLevel::ERROR, "File '{:s}': unknown error.", fileName);
        }
    }

    // Before the file: released once the file is closed.
    std::optional<ek::FileClaim> claim;
    std::ifstream fileStream;
    ek::InputInformation information;
    std::optional<ek::InputDecoder> decoder;
    bool eofReached{false};
    int64_t lastSeek{0};
    bool pauseArmed{true};
    // Where playback goes on when unpaused: just after the window played last while paused.
    std::optional<int64_t> resumeAt;
    // The position after the window played last since the start; a window before it is of a new time.
    std::optional<int64_t> playedUntil;
};

EK_REGISTER_MODULE_CLASS(InFile)
