#pragma once

// What the fuzz targets share: reading the choices a target makes from the front of its input, the files of readers
// that open a path, the transfers of a camera stream, and a runtime log that drops what the readers say (a message
// per input would cost more than the reading). Set EK_FUZZ_LOG to see the messages on the standard error.

#include "temporary_directory.hpp"

#include "ek-sdk/config_tree.h"
#include "ek-sdk/sdk_init.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ek::fuzz {

// The input, front to back. What is read past its end reads as zero bytes, so that every input means something.
class InputReader {
public:
    explicit InputReader(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

    uint8_t byte() noexcept {
        if (bytes_.empty()) {
            return 0;
        }
        const uint8_t value = bytes_.front();
        bytes_ = bytes_.subspan(1);
        return value;
    }

    uint16_t u16() noexcept {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }

    // At most `count` bytes.
    std::span<const uint8_t> take(size_t count) noexcept {
        const std::span<const uint8_t> taken = bytes_.first(std::min(count, bytes_.size()));
        bytes_ = bytes_.subspan(taken.size());
        return taken;
    }

    std::span<const uint8_t> rest() noexcept { return take(bytes_.size()); }
    bool empty() const noexcept { return bytes_.empty(); }

private:
    std::span<const uint8_t> bytes_;
};

// The transfers of a camera stream: each a 16-bit little-endian length and that many bytes (fewer at the end), so
// that the fuzzer cuts the stream wherever a USB transfer may end.
inline std::vector<std::span<const uint8_t>> transfers(InputReader &input) {
    std::vector<std::span<const uint8_t>> result;
    while (!input.empty()) {
        result.push_back(input.take(input.u16()));
    }
    return result;
}

// The transfers' framing of a stream, for seeds: the stream cut every `size` bytes.
inline std::vector<uint8_t> framed(const std::vector<uint8_t> &stream, const size_t size = 8192) {
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < stream.size(); at += size) {
        const size_t length = std::min(size, stream.size() - at);
        bytes.push_back(static_cast<uint8_t>(length));
        bytes.push_back(static_cast<uint8_t>(length >> 8));
        bytes.insert(bytes.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                     stream.begin() + static_cast<ptrdiff_t>(at + length));
    }
    return bytes;
}

// A folder of this process for the files of readers that open a path; it goes at exit.
inline const std::filesystem::path &scratchDirectory() {
    static const test::TemporaryDirectory directory("ek-fuzz");
    return directory.path();
}

// The input as the file `name` of the scratch folder.
inline std::filesystem::path scratchFile(const std::string &name, std::span<const uint8_t> bytes) {
    const std::filesystem::path path = scratchDirectory() / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return path;
}

inline bool logShown() {
    static const bool shown = std::getenv("EK_FUZZ_LOG") != nullptr;
    return shown;
}

// The tree's error reports: the non-fatal ones are what it says about bad input, dropped unless EK_FUZZ_LOG is set; a
// fatal one is a programming error that the input reached, a finding like a crash.
inline void treeErrorReport(const char *message, bool fatal) {
    if (fatal || logShown()) {
        fmt::print(stderr, "tree{:s}: {:s}\n", fatal ? " (fatal)" : "", (message == nullptr) ? "" : message);
    }
    if (fatal) {
        std::abort();
    }
}

// The runtime's part for readers that log through the gateway without a module harness (which brings its own):
// messages are dropped unless EK_FUZZ_LOG is set. Once per process.
inline void quietRuntime() {
    static const bool installed = [] {
        static SDKLibFunctionPointers table;
        table.log = [](logLevel level, std::string_view message) {
            if (logShown()) {
                fmt::print(stderr, "{:d}: {:s}\n", static_cast<int>(level), message);
            }
        };
        table.moduleLog = [](ekModuleData, logLevel level, std::string_view message) {
            if (logShown()) {
                fmt::print(stderr, "{:d}: {:s}\n", static_cast<int>(level), message);
            }
        };
        SDKLibInit(&table);
        ekConfigTreeErrorLogCallbackSet(&treeErrorReport);
        return true;
    }();
    (void)installed;
}

} // namespace ek::fuzz
