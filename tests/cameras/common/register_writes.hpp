#pragma once

// The register writes a simulated camera received, read from the simulated bus's request log (one line per control
// request: "<bus>-<address> OUT 0xBF 0x<module> 0x<parameter> <length> <data bytes>"): 4-byte values of the cameras
// with one logic (TARIN, Pelgrin), 8-byte values of the newer ones (Pelgrin M, Orlith), and the entries of 0xC2
// multiple writes.

#include "file_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace ek::test {

// One register write (single 0xBF writes and the entries of 0xC2 writes, in order).
struct RegisterWrite {
    uint16_t module = 0;
    uint16_t parameter = 0;
    uint64_t value = 0;

    bool operator==(const RegisterWrite &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const RegisterWrite &write) {
    return out << "(" << write.module << "," << write.parameter << ")=" << write.value;
}

// The writes camera `device` ("bus-address") received, from line `from` on.
inline std::vector<RegisterWrite> registerWrites(const std::vector<std::string> &lines, const std::string &device,
                                                 const size_t from = 0) {
    std::vector<RegisterWrite> found;
    for (size_t i = from; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string who;
        std::string direction;
        std::string request;
        std::string value;
        std::string index;
        size_t length = 0;
        if (!(fields >> who >> direction >> request >> value >> index >> length) || who != device ||
            direction != "OUT") {
            continue;
        }
        std::vector<uint8_t> data;
        for (std::string byte; fields >> byte;) {
            data.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        }
        const auto bigEndian = [&data](const size_t at, const size_t bytes) {
            uint64_t word = 0;
            for (size_t b = 0; b < bytes; ++b) {
                word = (word << 8) | data[at + b];
            }
            return word;
        };
        if (request == "0xBF" && (data.size() == 4 || data.size() == 8)) {
            found.push_back({static_cast<uint16_t>(std::stoul(value, nullptr, 16)),
                             static_cast<uint16_t>(std::stoul(index, nullptr, 16)), bigEndian(0, data.size())});
        } else if (request == "0xC2") {
            for (size_t at = 0; at + 6 <= data.size(); at += 6) {
                found.push_back({data[at], data[at + 1], bigEndian(at + 2, 4)});
            }
        }
    }
    return found;
}

// The value of the last write of (module, parameter); `otherwise` when there was none.
inline uint64_t lastWrite(const std::vector<RegisterWrite> &writes, const uint16_t module, const uint16_t parameter,
                          const uint64_t otherwise = UINT64_MAX) {
    uint64_t value = otherwise;
    for (const RegisterWrite &write : writes) {
        if (write.module == module && write.parameter == parameter) {
            value = write.value;
        }
    }
    return value;
}

// The writes of module `module` among `all`.
inline std::vector<RegisterWrite> ofModule(const std::vector<RegisterWrite> &all, const uint16_t module) {
    std::vector<RegisterWrite> found;
    for (const RegisterWrite &write : all) {
        if (write.module == module) {
            found.push_back(write);
        }
    }
    return found;
}

// How many writes of (module, parameter) = value are among `all`.
inline size_t countWrites(const std::vector<RegisterWrite> &all, const uint16_t module, const uint16_t parameter,
                          const uint64_t value) {
    return static_cast<size_t>(std::count(all.begin(), all.end(), RegisterWrite{module, parameter, value}));
}

} // namespace ek::test
