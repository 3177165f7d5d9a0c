#pragma once

// What the camera device tests share: waiting for a condition, the text of a failure, and a simulated camera's request
// log as text (register writes, or every request one a line) compared with recorded logs under the directory
// EK_CAMERA_TEST_DATA.

#include "file_text.hpp"
#include "simulated_bus.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ek::test {

using usb::BusRecord;

// Polls every ms, for a minute at most.
inline bool eventually(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string failure(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no exception";
}

// A register write of a request log: "m,p=v", entries of multiple writes one by one.
inline std::vector<std::string> writes(const std::vector<BusRecord> &records) {
    std::vector<std::string> out;
    for (const BusRecord &entry : records) {
        if (entry.kind != BusRecord::Kind::CONTROL || entry.in) {
            continue;
        }
        const auto value = [&](size_t at) {
            return (static_cast<uint32_t>(entry.data[at]) << 24) | (static_cast<uint32_t>(entry.data[at + 1]) << 16) |
                   (static_cast<uint32_t>(entry.data[at + 2]) << 8) | entry.data[at + 3];
        };
        if (entry.bRequest == 0xBF && entry.data.size() == 4) {
            out.push_back(fmt::format("{},{}={}", entry.wValue, entry.wIndex, value(0)));
        } else if (entry.bRequest == 0xC2) {
            for (size_t at = 0; at + 6 <= entry.data.size(); at += 6) {
                out.push_back(fmt::format("{},{}={}", entry.data[at], entry.data[at + 1], value(at + 2)));
            }
        }
    }
    return out;
}

// A device's request log as text, one request a line: register reads, register writes with their values,
// multiple writes entry by entry, other vendor requests by their numbers, libusb log-level changes.
inline std::vector<std::string> requestLines(const std::vector<BusRecord> &records) {
    std::vector<std::string> lines;
    for (const BusRecord &entry : records) {
        if (entry.kind == BusRecord::Kind::LOG_LEVEL) {
            lines.push_back(fmt::format("libusb level {}", entry.level));
            continue;
        }
        uint64_t value = 0;
        for (const uint8_t byte : entry.data) {
            value = (value << 8) | byte;
        }
        if (entry.bRequest == 0xBF) {
            lines.push_back(entry.in ? fmt::format("read {},{}", entry.wValue, entry.wIndex)
                                     : fmt::format("write {},{} {}", entry.wValue, entry.wIndex, value));
        } else if (entry.bRequest == 0xC2) {
            std::vector<std::string> items;
            for (size_t at = 0; at + 6 <= entry.data.size(); at += 6) {
                items.push_back(fmt::format("{},{}={}", entry.data[at], entry.data[at + 1],
                                            (uint32_t{entry.data[at + 2]} << 24) |
                                                (uint32_t{entry.data[at + 3]} << 16) |
                                                (uint32_t{entry.data[at + 4]} << 8) | entry.data[at + 5]));
            }
            lines.push_back(fmt::format("multiple {}", fmt::join(items, " ")));
        } else {
            lines.push_back(fmt::format("{} 0x{:02X} {} {} {} [{:02X}]", entry.in ? "in" : "out", entry.bRequest,
                                        entry.wValue, entry.wIndex, entry.wLength, fmt::join(entry.data, " ")));
        }
    }
    return lines;
}

// Compares `lines` with a recorded log under tests/camera_devices/data; a differing log is written beside the test's
// working directory as <name>.actual for review.
inline ::testing::AssertionResult matchesRecordedLog(const std::vector<std::string> &lines, const std::string &name) {
    const std::vector<std::string> recorded = ek::test::readLines(std::filesystem::path(EK_CAMERA_TEST_DATA) / name);
    if (recorded == lines) {
        return ::testing::AssertionSuccess();
    }
    std::ofstream(name + ".actual") << fmt::format("{}\n", fmt::join(lines, "\n"));
    size_t at = 0;
    while (at < lines.size() && at < recorded.size() && lines[at] == recorded[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << name << " differs at line " << at + 1 << ": recorded '"
                                         << (at < recorded.size() ? recorded[at] : "(end)") << "', got '"
                                         << (at < lines.size() ? lines[at] : "(end)") << "' (written to " << name
                                         << ".actual)";
}

// Whether `items` occur in `log` in this order (others may lie between); the first one missing otherwise.
inline ::testing::AssertionResult inOrder(const std::vector<std::string> &log, const std::vector<std::string> &items) {
    auto at = log.begin();
    for (const std::string &item : items) {
        at = std::find(at, log.end(), item);
        if (at == log.end()) {
            return ::testing::AssertionFailure() << "missing in order: " << item;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

} // namespace ek::test
