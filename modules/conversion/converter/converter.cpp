// ek_converter: reads a recording in one of the older AEDAT formats (2.x and files without a version line, 3.0, 3.1)
// and emits its events, frames, IMU samples and triggers on four outputs, so that a recorder can write them again as
// AEDAT 4. The version line picks the reader; every run cycle hands the reader the outputs' pending packets for one
// file packet (3.x) or one batch of at least 10 ms or at most 100 000 records (2.x), as fast as the runtime calls. At
// the end of the file the module stops itself; a start reads the file again from its beginning. A file that is missing,
// unreadable, no regular file (a pipe or device cannot be read from its start twice) or of another version fails the
// start; a packet the reader cannot trust ends the conversion with an ERROR. While it converts, no other module of
// the runtime may write the file.

#include "aedat2_parser.hpp"
#include "aedat3_parser.hpp"
#include "converter_outputs.hpp"

#include "ek-processing/file_claim.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-processing/module.hpp"
#include "ek-sdk/input_source.hpp"
#include "ek-sdk/logged_failure.hpp"
#include "ek-sdk/quoted_path.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace {

namespace fs = std::filesystem;
using ek::converter::Aedat2Parser;
using ek::converter::Aedat31Parser;
using ek::converter::Aedat3Parser;
using ek::converter::Aedat3ParserBase;

constexpr int64_t LONG_MAX_VALUE = std::numeric_limits<int64_t>::max();
// `processedSize` follows the conversion about once a second, and exactly at its end.
constexpr auto PROGRESS_INTERVAL = std::chrono::seconds(1);

enum AedatVersion : int32_t {
    NO_VERSION = -1,
    // The first line is no version line: AEDAT 1.x data.
    UNVERSIONED = 1,
    AEDAT_2 = 2,
    AEDAT_3_0 = 3,
    AEDAT_3_1 = 31,
};

} // namespace

class Converter : public ek::ModuleBase {
public:
    static const char *initDescription() {
        return "Reads aedat 2 / 3 files and outputs them, so that they can be re-written to a newer format.";
    }

    static void initOutputs(ek::OutputDefinitionList &out) {
        out.addEventOutput("events");
        out.addFrameOutput("frames");
        out.addIMUOutput("imu");
        out.addTriggerOutput("triggers");
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("file", ek::ConfigOption::fileOpenOption("Aedat file to convert", "aedat,dat,*"));
        config.setPriorityOptions({"running", "file", "fileSize", "processedSize"});
    }

    // Read-only figures of the tree, not options: they describe the file of the current run only.
    static void advancedStaticInit(ekModuleData moduleData) {
        const ek::Config::Node moduleNode(moduleData->moduleNode);
        moduleNode.create<ek::Config::LONG>("fileSize", 0, {0, LONG_MAX_VALUE},
                                            ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                            "Size of the file the module is currently parsing");
        moduleNode.create<ek::Config::LONG>("processedSize", 0, {0, LONG_MAX_VALUE},
                                            ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                            "Amount of data already processed in current file");
    }

    Converter() {
        const std::string path = ek::homeExpandedPath(config.get<ek::Config::STRING>("file"));
        moduleNode.updateReadOnly<ek::Config::LONG>("processedSize", 0);

        fileSize = regularFileSize(path);
        // Read until the conversion ends: no other module may write it meanwhile.
        claim.emplace(moduleData, path, ek::FileAccess::READ);
        moduleNode.updateReadOnly<ek::Config::LONG>("fileSize", fileSize);

        versionStream.open(path, std::ios::binary);
        if (!versionStream.good()) {
            log.error.write("Could not read file " + ek::quotedPath(path));
            throw ek::LoggedFailure("Could not read file.");
        }

        aedatVersion = readAedatVersion();
        switch (aedatVersion) {
        case UNVERSIONED:
        case AEDAT_2:
            aedat2Init(path);
            break;
        case AEDAT_3_0:
            aedat3Init(path);
            break;
        case AEDAT_3_1:
            aedat31Init(path);
            break;
        default:
            throw std::runtime_error("No aedat version set");
        }
    }

    void run() override {
        // The outputs' sizes are this start's, read once: the pending packets come without a look into the tree.
        ek::converter::EventOutput events(eventsOutput.allocateUnwrapped(), moduleData, "events", eventsSize.first,
                                          eventsSize.second);
        ek::converter::FrameOutput frames(framesOutput.allocateUnwrapped(), moduleData, "frames", framesSize.first,
                                          framesSize.second);
        ek::converter::ImuOutput imu(imuOutput.allocateUnwrapped(), moduleData, "imu");
        ek::converter::TriggerOutput triggers(triggersOutput.allocateUnwrapped(), moduleData, "triggers");

        int64_t consumed = 0;
        switch (aedatVersion) {
        case UNVERSIONED:
        case AEDAT_2:
            consumed = aedat2Parser->pulse(events, frames, imu, triggers);
            break;
        case AEDAT_3_0:
            consumed = aedat3Parser->get_data(events, frames, imu, triggers);
            break;
        case AEDAT_3_1:
            consumed = aedat31Parser->get_data(events, frames, imu, triggers);
            break;
        default:
            throw std::runtime_error("No aedat version set");
        }

        const bool ended = consumed < 1;
        processedSize = std::min(fileSize, processedSize + std::max<int64_t>(consumed, 0));
        const auto now = std::chrono::steady_clock::now();
        if (ended || now - lastProgress >= PROGRESS_INTERVAL) {
            moduleNode.updateReadOnly<ek::Config::LONG>("processedSize", processedSize);
            lastProgress = now;
        }
        if (ended) {
            config.set<ek::Config::BOOL>("running", false);
        }
    }

private:
    // The size of the recording, which must be a regular file that can be read (the one check of input files): the
    // version line and the reader each read it from its start, and the readers seek in it. Throws a LoggedFailure,
    // after an ERROR naming the file and why, for anything else.
    int64_t regularFileSize(const std::string &path) {
        if (const std::optional<ek::ReadRefusal> refusal = ek::inputFileRefusal(path)) {
            if (refusal->missing) {
                log.error.write("File does not exist " + ek::quotedPath(path));
                throw ek::LoggedFailure("File does not exist");
            }
            log.error.format("Could not read file {:s}: {:s}; only a regular file can be converted.",
                             ek::quotedPath(path), refusal->reason);
            throw ek::LoggedFailure("Could not read file.");
        }
        std::error_code error;
        const std::uintmax_t size = fs::file_size(path, error);
        if (error) {
            log.error.format("Could not read the size of {:s}: {:s}; the file is not converted.", ek::quotedPath(path),
                             error.message());
            throw ek::LoggedFailure("Could not read file.");
        }
        return static_cast<int64_t>(size);
    }

    // The code of the file's first line: at most 14 characters of it count.
    int32_t readAedatVersion() {
        char line[15] = {};
        versionStream.getline(line, sizeof(line));
        static const std::regex versionPattern(R"(^#!AER-DAT([0-9]+)\.([0-9]+))", std::regex::ECMAScript);
        std::cmatch match;
        if (!std::regex_search(line, match, versionPattern)) {
            return UNVERSIONED;
        }
        const int major = std::stoi(match[1].str());
        const int minor = std::stoi(match[2].str());
        if (major == 2) {
            return AEDAT_2;
        }
        if (major == 3) {
            return (minor == 1) ? AEDAT_3_1 : AEDAT_3_0;
        }
        return NO_VERSION;
    }

    void describeOutputs(const std::string &source, const std::string &statusSource, int32_t eventsX, int32_t eventsY,
                         int32_t framesX, int32_t framesY) {
        eventsOutput.createSourceAttribute(source);
        eventsOutput.createSizeAttributes(eventsX, eventsY);
        framesOutput.createSourceAttribute(source);
        framesOutput.createSizeAttributes(framesX, framesY);
        eventsSize = {eventsX, eventsY};
        framesSize = {framesX, framesY};
        imuOutput.createSourceAttribute(statusSource);
        triggersOutput.createSourceAttribute(statusSource);
    }

    void describeAedat3Outputs(const Aedat3ParserBase &parser) {
        const std::string source = std::to_string(parser.sourceID);
        describeOutputs(source, source, static_cast<int32_t>(parser.eksSizeX), static_cast<int32_t>(parser.eksSizeY),
                        static_cast<int32_t>(parser.apsSizeX), static_cast<int32_t>(parser.apsSizeY));
    }

    void aedat3Init(const std::string &path) {
        auto parser = std::make_unique<Aedat3Parser>(log, moduleData, path);
        processedSize = parser->parse_aedat3_header();
        aedat3Parser = std::move(parser);
        describeAedat3Outputs(*aedat3Parser);
    }

    void aedat31Init(const std::string &path) {
        auto parser = std::make_unique<Aedat31Parser>(log, moduleData, path);
        processedSize = parser->parse_aedat31_header();
        aedat31Parser = std::move(parser);
        describeAedat3Outputs(*aedat31Parser);
    }

    void aedat2Init(const std::string &path) {
        auto parser = std::make_unique<Aedat2Parser>(log, moduleData, path);
        parser->parseHeader();
        parser->dataStart = parser->streamPosition();
        aedat2Parser = std::move(parser);

        const ek::converter::Aedat2Prefs prefs = aedat2Parser->prefs();
        describeOutputs(prefs.sourceName, prefs.sourceName.empty() ? "UNKNOWN SOURCE" : prefs.sourceName, prefs.sizeX,
                        prefs.sizeY, prefs.sizeX, prefs.sizeY);
    }

    // Before the readers: released once the file is closed.
    std::optional<ek::FileClaim> claim;
    std::unique_ptr<Aedat2Parser> aedat2Parser;
    std::unique_ptr<Aedat31Parser> aedat31Parser;
    std::unique_ptr<Aedat3Parser> aedat3Parser;
    std::ifstream versionStream;
    int64_t fileSize{0};
    int64_t processedSize{0};
    int32_t aedatVersion{NO_VERSION};
    // Width and height.
    std::pair<int32_t, int32_t> eventsSize;
    std::pair<int32_t, int32_t> framesSize;
    std::chrono::steady_clock::time_point lastProgress{std::chrono::steady_clock::now()};
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput{outputs.getEventOutput("events")};
    ek::RuntimeOutput<ek::Frame> framesOutput{outputs.getFrameOutput("frames")};
    ek::RuntimeVectorOutput<ek::IMUPacket, ek::IMU> imuOutput{outputs.getIMUOutput("imu")};
    ek::RuntimeVectorOutput<ek::TriggerPacket, ek::Trigger> triggersOutput{outputs.getTriggerOutput("triggers")};
};

EK_REGISTER_MODULE_CLASS(Converter)
