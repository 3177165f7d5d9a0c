// Text forms of the camera enumerations, and the two log adapters: a device's lines reach the module log at the level
// of their USB level with the device's name in front, a parser's reach the device log at DEBUG or ERROR and obey the
// device's level.

#include "log_capture.hpp"
#include "simulated_bus.hpp"

#include "cameras/common/camera_log_adapter.hpp"
#include "ek-processing/io/camera/camera_model.hpp"
#include "ek-processing/io/camera/imu_model.hpp"
#include "ek-processing/io/camera/parser_log_adapter.hpp"
#include "ek-processing/io/camera/pixel_arrangement.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using ek::PixelArrangement;
using ek::io::camera::CameraModel;
using ek::io::camera::USBDevice;
using ek::io::camera::imu::ImuModel;
using LogLevel = USBDevice::LogLevel;

// Enumerators are formatted through name tables, and a value beyond a table gives empty text
// instead of an error; the same text appears in exception messages. The adapters are checked by
// pushing lines in at one end and comparing level and text at the other. For the module adapter, a
// capture stands ready before the first line. For the parser adapter, a real device on a simulated
// bus forms the middle of the path, so its level decides which parser lines arrive and its name is
// passed along with them.
TEST(CameraEnumerationsTest, PrintTheirNamesAndNothingOutsideTheirTables) {
    EXPECT_EQ(fmt::format("{}", CameraModel::TARIN_GEN2), "TARIN_GEN2");
    EXPECT_EQ(fmt::format("{}", static_cast<CameraModel>(8)), "");
    EXPECT_EQ(fmt::format("{}", ImuModel::INVENSENSE_6500_9250), "InvenSense MPU 6500 / 9250");
    EXPECT_EQ(fmt::format("{}", ImuModel::BOSCH_BMI_270), "Bosch BMI270");
    EXPECT_EQ(fmt::format("{}", static_cast<ImuModel>(5)), "");
    EXPECT_EQ(fmt::format("{}", PixelArrangement::BGRG), "BGRG");
    EXPECT_EQ(fmt::format("{}", static_cast<PixelArrangement>(5)), "");

    const ek::exceptions::InvalidArgument<CameraModel> error("Invalid camera model.", CameraModel::ORLITH);
    EXPECT_EQ(error.shortInfo, "InvalidArgument<ek::io::camera::CameraModel>: Invalid camera model. - Error info: "
                               "Value: ORLITH");
}

TEST(CameraLogAdapterTest, UsbLevelsBecomeModuleLevels) {
    // Must exist before the adapter is called, as it collects the lines that are compared below.
    const ek::test::LogCapture capture;
    const USBDevice::loggerCallbackType adapter = ek_runtime::cameraLogAdapter(ek::SharedLog(nullptr));
    const std::vector<std::pair<LogLevel, ek::logLevel>> table{
        {LogLevel::ERROR, ek::logLevel::ERROR},
        {LogLevel::WARNING, ek::logLevel::WARNING},
        {LogLevel::INFO, ek::logLevel::INFO},
        {LogLevel::DEBUG, ek::logLevel::DEBUG},
        {static_cast<LogLevel>(7), ek::logLevel::DEBUG},
    };
    // The last row holds a level outside the enumeration; it must come out as DEBUG rather than
    // get lost.
    for (const auto &[usb, module] : table) {
        adapter(usb, "TARIN_00000012", "Line.");
    }
    const std::vector<ek::test::LogEntry> entries = capture.entries();
    // Stops the test on a mismatch, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(entries.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(entries[i].level, table[i].second);
        EXPECT_EQ(entries[i].message, "TARIN_00000012: Line.");
    }
}

// A parser's log as its decoding uses it.
class QuietParser : public ek::io::camera::parser::ParserBase {
public:
    void parseData(std::span<const uint8_t>, bool) override {}
    void line(const bool debug, const std::string_view text) {
        if (debug) {
            logDebug(text);
        } else {
            // The text goes in as an argument, so braces inside it are not read as format fields.
            logError("{}", text);
        }
    }
};

TEST(ParserLogAdapterTest, ParserLinesGoThroughTheDeviceLog) {
    ek::test::usb::SimulatedBus bus;
    ek::io::camera::usb::installBackend(&bus);
    ek::test::usb::DeviceSpec spec;
    spec.serialNumber = "00000042";
    spec.bytesPerSecond = 0;
    bus.plug(spec);

    std::mutex mutex;
    std::vector<std::pair<LogLevel, std::string>> lines;
    // Accepts whatever device it is asked about, so the identifiers in the specification do not
    // matter to the match.
    const auto compatible = [](uint16_t, uint16_t, uint8_t) -> std::optional<CameraModel> {
        return CameraModel::TARIN;
    };
    {
        // The inner block ends the device's life before the backend is removed and before `lines`
        // is read without the lock.
        USBDevice device(
            {"", spec.vendorId, spec.productId, 0, CameraModel::TARIN, spec.busNumber, spec.deviceAddress, 6},
            [&](LogLevel level, std::string_view name, std::string_view text) {
                std::lock_guard lock(mutex);
                // The device logs lines of its own through the same callback; the prefix keeps
                // them out of the comparison.
                if (text.starts_with("parser")) {
                    lines.emplace_back(level, fmt::format("{}: {}", name, text));
                }
            },
            LogLevel::ERROR, "tarin", "TARIN", compatible, 6);
        // Declared after the device and so destroyed before it, while the device its log leads to
        // still exists.
        QuietParser parser;
        ek::io::camera::attachParserLog(parser, device);
        parser.line(true, "parser debug 1");
        parser.line(false, "parser error");
        EXPECT_FALSE(parser.debugLogEnabled());
        // The attached parser follows the new level at once, without being attached again: the
        // first debug line is missing from the result, the second is there.
        device.setLogLevel(LogLevel::DEBUG);
        EXPECT_TRUE(parser.debugLogEnabled());
        parser.line(true, "parser debug 2");
    }
    ek::io::camera::usb::installBackend(nullptr);

    EXPECT_EQ(lines, (std::vector<std::pair<LogLevel, std::string>>{
                         {LogLevel::ERROR, "TARIN_00000042: parser error"},
                         {LogLevel::DEBUG, "TARIN_00000042: parser debug 2"},
                     }));
}

} // namespace
