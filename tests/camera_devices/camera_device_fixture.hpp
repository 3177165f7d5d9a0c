#pragma once

// The fixture of the camera device-class tests: a simulated bus of the test's own is the USB layer's backend while
// the test runs, the device the test opened closes before the bus is checked for protocol violations, and the lines
// the device logs are kept for the test to look at.

#include "camera_request_log.hpp"
#include "simulated_bus.hpp"
#include "word_stream_camera.hpp"

#include "ek-processing/io/camera/usb_backend_selection.hpp"
#include "ek-processing/io/camera/usb_device.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ek::test {

// A camera set up on the bus so that opening it fails, and the text the failure holds.
struct Refusal {
    std::string message;
    std::function<void(usb::SimulatedBus &, usb::SimulatedBus::DeviceId)> prepare;
};

// A word-stream camera (TARIN, Pelgrin) whose register (module, parameter) reports `value`.
inline Refusal registerRefusal(const uint16_t module, const uint16_t parameter, const uint64_t value,
                               std::string message) {
    return {std::move(message),
            [module, parameter, value](usb::SimulatedBus &bus, const usb::SimulatedBus::DeviceId id) {
                bus.withModel<usb::WordStreamCamera>(
                    id, [&](usb::WordStreamCamera &model) { model.setRegister(module, parameter, value); });
            }};
}

// What every word-stream camera refuses alike: a short answer to its first register read (the logic version, which
// would read as version 0), and a timestamp reset whose write is lost once the rings run (they are stopped before
// the error propagates).
inline std::vector<Refusal> wordStreamRefusals() {
    return {
        {"Register read of module 6 parameter 0 failed: the device answered 2 of 4 bytes.",
         [](usb::SimulatedBus &bus, const usb::SimulatedBus::DeviceId id) { bus.shortenAnswers(id, 0xBF, 2); }},
        {"Failed USB control transfer OUT",
         [](usb::SimulatedBus &bus, const usb::SimulatedBus::DeviceId id) {
             bus.withModel<usb::WordStreamCamera>(id, [](usb::WordStreamCamera &model) { model.loseWrites(0, 2); });
         }},
    };
}

// `Device` is the device class (its findDevices and constructor), `Model` the simulated camera behind it, `Opened`
// what the test opens (the device class or a test's subclass of it).
template <typename Device, typename Model, typename Opened = Device>
class CameraDeviceTest : public ::testing::Test {
protected:
    using LogLevel = io::camera::USBDevice::LogLevel;

    struct LogLine {
        LogLevel level;
        std::string device;
        std::string text;
    };

    void SetUp() override { io::camera::usb::installBackend(&bus); }

    void TearDown() override {
        device.reset();
        io::camera::usb::installBackend(nullptr);
        EXPECT_TRUE(bus.violations().empty()) << fmt::format("{}", fmt::join(bus.violations(), "\n"));
    }

    // Plugs a camera and lets `setup` prepare its model before anything opens it.
    usb::SimulatedBus::DeviceId plugCamera(const usb::DeviceSpec &spec,
                                           const std::function<void(Model &)> &setup = nullptr) {
        const usb::SimulatedBus::DeviceId id = bus.plug(spec);
        if (setup) {
            bus.withModel<Model>(id, setup);
        }
        return id;
    }

    // Opens the one camera of the family on the bus.
    Opened &open(const LogLevel level = LogLevel::WARNING) {
        const auto found = Device::findDevices("", {});
        EXPECT_EQ(found.size(), 1U);
        device = std::make_unique<Opened>(found.at(0), logger(), level);
        return *device;
    }

    io::camera::USBDevice::loggerCallbackType logger() {
        return [this](const LogLevel level, const std::string_view name, const std::string_view message) {
            std::lock_guard lock(logMutex_);
            logLines_.push_back({level, std::string(name), std::string(message)});
        };
    }

    std::vector<LogLine> linesContaining(const std::string_view part) const {
        std::lock_guard lock(logMutex_);
        std::vector<LogLine> found;
        std::copy_if(logLines_.begin(), logLines_.end(), std::back_inserter(found),
                     [part](const LogLine &line) { return line.text.find(part) != std::string::npos; });
        return found;
    }

    // Whether a line of exactly this text was logged.
    bool logged(const std::string_view text) const {
        std::lock_guard lock(logMutex_);
        return std::any_of(logLines_.begin(), logLines_.end(),
                           [text](const LogLine &line) { return line.text == text; });
    }

    size_t loggedLines() const {
        std::lock_guard lock(logMutex_);
        return logLines_.size();
    }

    // Opening a camera that `prepare` set up on the bus fails with a text that holds `message` and leaves no
    // transfer behind; `open` opens the descriptor found.
    template <typename Open>
    void expectOpeningRefused(const usb::DeviceSpec &spec,
                              const std::function<void(usb::SimulatedBus &, usb::SimulatedBus::DeviceId)> &prepare,
                              const std::string_view message, Open &&open) {
        SCOPED_TRACE(message);
        const usb::SimulatedBus::DeviceId id = bus.plug(spec);
        prepare(bus, id);
        const auto found = Device::findDevices("", {});
        ASSERT_EQ(found.size(), 1U);
        EXPECT_NE(failure([&] { open(found.at(0)); }).find(message), std::string::npos);
        EXPECT_EQ(bus.pendingTransfers(id), 0U);
        bus.unplug(id);
    }

    // Opening refused for each of `refusals`, after the refusals every word-stream camera shares.
    template <typename Open>
    void expectWordStreamRefusals(const usb::DeviceSpec &spec, const std::vector<Refusal> &refusals, Open &&open) {
        std::vector<Refusal> all = wordStreamRefusals();
        all.insert(all.end(), refusals.begin(), refusals.end());
        for (const Refusal &refusal : all) {
            expectOpeningRefused(spec, refusal.prepare, refusal.message, open);
        }
    }

    usb::SimulatedBus bus;
    std::unique_ptr<Opened> device;

private:
    mutable std::mutex logMutex_;
    std::vector<LogLine> logLines_;
};

} // namespace ek::test
