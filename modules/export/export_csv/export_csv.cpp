// ek_export_csv: writes every event of one stream as a line of comma-separated text, after a two-line header that
// names the data's origin and the sensor size. The file named by `fileName` is created (or truncated) at each start
// and closed at stop. A start with an unusable path fails with the reason (a named pipe, a socket or a block device
// among them), and so does one whose file another running module reads or writes. A write that fails while running
// (full disk, I/O error) stops the module with one ERROR naming the file and the system's reason; the file keeps the
// rows written before, without a partial row at its end, and takes nothing more.

#include "csv_file.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/file_claim.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/output_file_path.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace {

namespace fs = std::filesystem;

// Timestamp, x, y and polarity (1 or 0).
constexpr auto ROW = FMT_COMPILE("{},{},{},{}\n");

// Rows gather in the buffer until it holds this much, then go to the file in one write.
constexpr size_t WRITE_SIZE = 64 * 1024;

// Rows are formatted straight into the buffer, which must have room for the widest one: the most negative values
// (37 bytes).
size_t maximalRowLength() {
    return fmt::formatted_size(ROW, std::numeric_limits<decltype(ek::Event::timestamp)>::min(),
                               std::numeric_limits<decltype(ek::Event::x)>::min(),
                               std::numeric_limits<decltype(ek::Event::y)>::min(), 1);
}

CsvFile openedFile(const fs::path &path) {
    std::expected<CsvFile, std::string> file = CsvFile::open(path);
    if (!file) {
        throw std::runtime_error(file.error());
    }
    return std::move(*file);
}

} // namespace

class ExportCsv : public ek::ModuleBase {
public:
    // What it was sent is the export: every stop writes the whole queue.
    static constexpr bool KEEPS_QUEUED_INPUT = true;

    static const char *initDescription() { return "Writing event in Comma-Separated-Value format."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addEventInput("events"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("fileName", ek::ConfigOption::fileSaveOption("Where to save the output CSV file.", "csv,txt"));
        config.setPriorityOptions({"fileName"});
    }

    ExportCsv()
        : rowLength_(maximalRowLength()),
          path_(ek::checkedOutputFilePath(config.get<ek::Config::STRING>("fileName"), {".csv", ".txt"}, "CSV/TXT")),
          claim_(moduleData, path_, ek::FileAccess::WRITE), events_(inputs.getEventInput("events")),
          file_(openedFile(path_)) {
        const int32_t sizeY = events_.sizeY();
        const int32_t sizeX = events_.sizeX();
        fmt::format_to(std::back_inserter(rows_), "# Input: {} sizeX: {} sizeY: {}\ntimestamp,x,y,polarity\n",
                       events_.getOriginDescription(), sizeX, sizeY);
    }

    // A failure reported while running is not reported again.
    ~ExportCsv() override {
        try {
            const bool reported = file_.failed();
            if ((!file_.append(std::string_view(rows_.data(), rows_.size())) || !file_.close()) && !reported) {
                log.error.write(file_.error());
            }
        } catch (const std::exception &exception) {
            log.error.format("Closing output file failed: {:s}", ek::exceptionSummary(exception));
        }
    }

    // After a failed write, which stopped the module, packets are dropped without a word.
    void run() override {
        if (file_.failed()) {
            return;
        }
        const auto packet = events_.data();
        const size_t start = rows_.size();
        rows_.resize(start + packet.size() * rowLength_);
        char *end = rows_.data() + start;
        for (const ek::Event &event : packet) {
            end = fmt::format_to(end, ROW, event.timestamp, event.x, event.y, int{event.polarity});
        }
        rows_.resize(static_cast<size_t>(end - rows_.data()));
        if (rows_.size() >= WRITE_SIZE) {
            const bool written = file_.append(std::string_view(rows_.data(), rows_.size()));
            rows_.clear();
            if (!written) {
                throw std::runtime_error(file_.error());
            }
        }
    }

private:
    size_t rowLength_;
    fs::path path_;
    // Before the file is opened (and so emptied), after it is closed.
    ek::FileClaim claim_;
    ek::RuntimeVectorInput<ek::EventPacket, ek::Event> events_;
    CsvFile file_;
    // Rows not yet written: the capacity only grows.
    fmt::memory_buffer rows_;
};

EK_REGISTER_MODULE_CLASS(ExportCsv)
