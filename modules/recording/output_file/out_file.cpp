// ek_output_file: records up to four streams of any type into one AEDAT 4 file per start. The file is opened when
// the module starts, every packet arriving on the inputs is appended, and at stop the data table is written and the
// header pointed at it. When the time of the data starts anew (a player moved back), the file is closed the same way
// and the new time goes into a new file. A write failure (full disk, I/O error) stops the recording and leaves the file
// ending with its last complete packet. While it records, no other module of the runtime may write the file. Packets
// are recorded in time order and in parts a player takes (recorded_parts.hpp).

#include "ek-processing/file_claim.hpp"
#include "ek-processing/file_name_prefix.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-processing/input_packet.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/file_data_table.hpp"
#include "ek-processing/io/output_data.hpp"
#include "ek-processing/io/output_encoder.hpp"
#include "ek-processing/io/recorded_parts.hpp"
#include "ek-processing/io/recording_file.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/output_directory.hpp"

#include "ek-sdk/logged_failure.hpp"
#include "ek-sdk/repeated_report.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int STREAMS = 4;
constexpr std::array<const char *, STREAMS> INPUT_NAMES{"output0", "output1", "output2", "output3"};

} // namespace

class OutFile : public ek::ModuleBase {
public:
    // What it was sent is the recording: every stop writes the whole queue.
    static constexpr bool KEEPS_QUEUED_INPUT = true;

    static const char *initDescription() { return "Write AEDAT 4.0 data to a file."; }

    static void initInputs(ek::InputDefinitionList &in) {
        for (int stream = 0; stream < STREAMS; stream++) {
            in.addInput(INPUT_NAMES[stream], "ANYT", stream != 0);
        }
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        ek::OutputEncoder::addOptions(config, "LZ4");
        config.add("directory",
                   ek::ConfigOption::directoryOption("Directory in which to save data.", ek::homeDirectory()));
        config.add("prefix", ek::ConfigOption::stringOption(
                                 "String to add in front of the date part of the final save name.", "ekSave"));

        config.setPriorityOptions({"directory", "prefix", "compression"});
    }

    static void advancedStaticInit(ekModuleData moduleData) {
        ek::Config::Node(moduleData->moduleNode)
            .create<ek::Config::STRING>("file", "", {0, std::numeric_limits<int32_t>::max()},
                                        ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                        "Full name of file being currently written.");
    }

    OutFile()
        : startFailures(moduleData, ek::logLevel::ERROR, "start"),
          writeFailures(moduleData, ek::logLevel::ERROR, "write") {
        openFile();
        encoder->startTime = ek::OutputEncoder::monotonicNanoseconds();
    }

    ~OutFile() override {
        try {
            close();
        } catch (const std::exception &exception) {
            log.error.format("Closing file '{:s}' failed: {:s}", (file) ? file->getPath() : "",
                             ek::exceptionSummary(exception));
        } catch (...) {
            log.error.format("Closing file '{:s}' failed.", (file) ? file->getPath() : "");
        }
    }

    void run() override {
        for (int stream = 0; stream < STREAMS; stream++) {
            if (recorded[stream]) {
                writePacket(INPUT_NAMES[stream], stream);
            }
        }

        if (encoder->timeoutElapsed() && config.get<ek::Config::BOOL>("running")) {
            // A stop: said at every start that runs out of time, not only the first.
            sharedLog.change(ek::logLevel::WARNING, "File output timeout elapsed, terminating recording.");
            config.set<ek::Config::BOOL>("running", false);
        }
    }

    // A recording plays in time order: the new time goes into a file of its own, as a loop's next pass does. The
    // timeout still counts from the start.
    void timeStartsAnew() override {
        const int64_t started = encoder->startTime;
        close();
        openFile();
        encoder->startTime = started;
    }

private:
    // A new file named after the time now, with its header written, and an encoder of its own.
    void openFile() {
        const std::string prefix = config.get<ek::Config::STRING>("prefix");
        ek::checkFileNamePrefix(prefix);
        const std::string stem = fmt::format("{:s}-{:%Y_%m_%d_%H_%M_%S}", prefix, fmt::localtime(std::time(nullptr)));

        std::filesystem::path directory = ek::homeExpandedPath(config.get<ek::Config::STRING>("directory"));
        if (directory.empty()) {
            directory = ek::homeDirectory();
        }
        // Whether a file can be made in it, the file's own creation tells next.
        ek::createOutputDirectory("directory", directory);

        encoder.emplace(config, log);
        encoder->setCompressionType(ek::OutputEncoder::compressionOption(config));
        encoder->keepDataTable = true;
        encoder->dataTable.reserve(1024);

        // A start that failed half-way may have left stream nodes behind.
        removeStreamNodes();
        try {
            for (int stream = 0; stream < STREAMS; stream++) {
                recorded[stream] = (stream == 0) || inputs.isConnected(INPUT_NAMES[stream]);
                if (recorded[stream]) {
                    ek::OutputEncoder::makeOutputNode(inputs.infoNode(INPUT_NAMES[stream]),
                                                      moduleNode.getRelativeNode(fmt::format("outInfo/{:d}/", stream)),
                                                      encoder->getCompressionType());
                }
            }
            const std::string description = moduleNode.getRelativeNode("outInfo/").exportSubTreeToXMLString(true);

            file.emplace(ek::RecordingFile::create(directory, stem));
            claimFile();
            encoder->bytesWritten(file->writeStart(encoder->getCompressionType(), description));
            moduleNode.updateReadOnly<ek::Config::STRING>("file", file->getPath());
        } catch (const ek::RecordingFileError &failure) {
            removeStreamNodes();
            // A full disk fails every start alike, while the file's name changes with the second: the failure is
            // said once by what fails (starting a file, for the system's reason), and every later start that fails
            // so points back at it.
            startFailures.write(std::to_string(failure.error()),
                                fmt::format("{:s} The recording does not start.", failure.what()));
            throw ek::LoggedFailure("Could not start the recording.");
        } catch (...) {
            removeStreamNodes();
            throw;
        }

        log.info.format("Writing data to file '{:s}'.", file->getPath());
    }

    // The new file is claimed before anything is written into it, so that no module may write it while it is recorded
    // (through a link to it, say). Another module that claimed its name before it existed keeps it: the empty file is
    // removed again.
    void claimFile() {
        try {
            claim.emplace(moduleData, file->getPath(), ek::FileAccess::WRITE);
        } catch (...) {
            const std::string path = file->getPath();
            file.reset();
            std::error_code error;
            std::filesystem::remove(path, error);
            throw;
        }
    }

    void writePacket(const char *input, const int32_t streamId) {
        const ek::InputPacket packet(moduleData, input);
        if (packet.get() == nullptr || file->hasFailed()) {
            return;
        }

        const ekType type = ekTypeSystemGetInfoByID(packet.get()->typeId);
        if (type.pack == nullptr) {
            // Once per stream: the same type arrives with every packet.
            if (!unpackableReported[streamId]) {
                unpackableReported[streamId] = true;
                log.error.format("Input '{:s}': packets of type '{:s}' cannot be recorded, they have no packed form.",
                                 input, (type.identifier != nullptr) ? type.identifier : "NULL");
            }
            return;
        }

        // A packet too large for a player to take in one piece, or whose time goes back, is written as packets a
        // player plays back whole.
        ekTypedObject part = *packet.get();
        ek::forEachRecordedPart(type, part.object, [&](const void *object) {
            part.object = const_cast<void *>(object);
            const std::shared_ptr<ek::OutputData> data = encoder->processPacket(type, part, streamId, file->getSize());
            if (data == nullptr) {
                return true;
            }
            if (!file->appendPacket(data->header, data->getData())) {
                const std::string message = fmt::format(
                    "{:s} Recording stopped; the file keeps every packet written before.", file->getError());
                writeFailures.write(std::to_string(file->getErrorNumber()), message);
                stopOnFailure(message);
                return false;
            }
            encoder->packetWritten(*data);
            return true;
        });
    }

    // The end of the recording: data table, header pointed at it, final statistics.
    void close() {
        if (!encoder) {
            return;
        }
        encoder->updateStatistics(true);
        removeStreamNodes();

        if (!file) {
            return;
        }

        ek::OutputData table;
        ek::packFileDataTable(table.builder, encoder->dataTable);
        encoder->compressData(table);

        if (table.getData().empty()) {
            // The codec failed (and said why): an empty table would make the whole file unreadable.
            log.error.format("File '{:s}': no data table written; readers rebuild it from the packets.",
                             file->getPath());
        } else if (file->writeDataTable(table.getData())) {
            encoder->bytesWritten(static_cast<int64_t>(table.getData().size()));
        } else {
            log.error.format("{:s} No data table written; readers rebuild it from the packets.", file->getError());
        }
        encoder->updateStatistics(true);

        if (!file->close()) {
            log.error.write(file->getError());
        }
        file.reset();
        claim.reset();
    }

    void removeStreamNodes() {
        if (moduleNode.existsRelativeNode("outInfo/")) {
            moduleNode.getRelativeNode("outInfo/").removeNode();
        }
    }

    // One per file: its statistics and data table are the file's.
    std::optional<ek::OutputEncoder> encoder;
    // By the system's reason, not by the text: each start names a file of its own.
    ek::RepeatedReport startFailures;
    ek::RepeatedReport writeFailures;
    // Before the file: released once the file is closed.
    std::optional<ek::FileClaim> claim;
    std::optional<ek::RecordingFile> file;
    // Streams described in the header: output0 and the optional inputs connected at the start.
    std::array<bool, STREAMS> recorded{};
    std::array<bool, STREAMS> unpackableReported{};
};

EK_REGISTER_MODULE_CLASS(OutFile)
