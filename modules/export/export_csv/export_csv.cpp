// ek_export_csv: writes every event of one stream as a line of comma-separated text, after a two-line header that
// names the data's origin and the sensor size. The file named by `fileName` is created (or truncated) at each start
// and closed at stop. A start with an unusable path fails with the reason; a write that fails while running (full
// disk, I/O error) stops the module, so that no rows are lost silently.

#include "ek-processing/data/event.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/output_file_path.hpp"
#include "ek-processing/quoted_path.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// Timestamp, x, y and polarity (1 or 0).
constexpr auto ROW = FMT_COMPILE("{},{},{},{}\n");

// Rows are formatted straight into the buffer, which must have room for the widest one: the most negative values
// (37 bytes).
size_t maximalRowLength() {
    return fmt::formatted_size(ROW, std::numeric_limits<decltype(ek::Event::timestamp)>::min(),
                               std::numeric_limits<decltype(ek::Event::x)>::min(),
                               std::numeric_limits<decltype(ek::Event::y)>::min(), 1);
}

// Closes without a word on failure paths of the start; the stop closes explicitly to report a failed close.
struct FileCloser {
    void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

} // namespace

class ExportCsv : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Writing event in Comma-Separated-Value format."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addEventInput("events"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("fileName", ek::ConfigOption::fileSaveOption("Where to save the output CSV file.", "csv,txt"));
        config.setPriorityOptions({"fileName"});
    }

    ExportCsv()
        : rowLength_(maximalRowLength()),
          path_(ek::checkedOutputFilePath(config.get<ek::Config::STRING>("fileName"), {".csv", ".txt"}, "CSV/TXT")),
          events_(inputs.getEventInput("events")) {
        file_.reset(std::fopen(path_.c_str(), "wb"));
        if (file_ == nullptr) {
            throw std::runtime_error("Output file could not be opened, please check the given path.");
        }

        const int32_t sizeY = events_.sizeY();
        const int32_t sizeX = events_.sizeX();
        fmt::format_to(std::back_inserter(rows_), "# Input: {} sizeX: {} sizeY: {}\ntimestamp,x,y,polarity\n",
                       events_.getOriginDescription(), sizeX, sizeY);
        writeRows();
    }

    ~ExportCsv() override {
        if (std::fclose(file_.release()) != 0) {
            log.error.format("Closing output file {:s} failed: rows written last may be missing.",
                             ek::quotedPath(path_));
        }
    }

    void run() override {
        const auto packet = events_.data();
        rows_.resize(packet.size() * rowLength_);
        char *end = rows_.data();
        for (const ek::Event &event : packet) {
            end = fmt::format_to(end, ROW, event.timestamp, event.x, event.y, int{event.polarity});
        }
        rows_.resize(static_cast<size_t>(end - rows_.data()));
        writeRows();
    }

private:
    // The stream keeps its error once a write failed, also one it only met while flushing its buffer.
    void writeRows() {
        std::fwrite(rows_.data(), 1, rows_.size(), file_.get());
        rows_.clear();
        if (std::ferror(file_.get()) != 0) {
            throw std::runtime_error("Could not write to output file.");
        }
    }

    size_t rowLength_;
    fs::path path_;
    ek::RuntimeVectorInput<ek::EventPacket, ek::Event> events_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    // Reused for every packet: its capacity only grows.
    fmt::memory_buffer rows_;
};

EK_REGISTER_MODULE_CLASS(ExportCsv)
