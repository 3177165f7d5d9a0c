#pragma once

// Test support for the Orlith control library and the simulated Orlith camera: an I2C byte transport with an Orlith
// sensor behind it. It decodes CCI and I2C framing (and follows the sensor's switch at register 179), keeps the
// 2560-word register file, the SRAM and the analog block that the on-chip SPI master copies to and from the analog
// registers, and logs every transport call and every register or SRAM word it carried, in order. Faults: a chosen
// call fails, reads answer short. Safe to use from several threads.

#include <orlith_control/i2c_interface.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ek::test {

class FakeSensorTransport : public orlith_control::I2cInterface {
public:
    static constexpr uint32_t registerCount = 2560;
    static constexpr uint32_t firstSramAddress = 2560;
    static constexpr uint32_t lastSramAddress = 23039;
    static constexpr uint32_t firstAnalogRegister = 206;
    static constexpr uint32_t lastAnalogRegister = 220;
    static constexpr uint16_t modeRegister = 179;
    static constexpr uint16_t spiControlRegister = 195;
    static constexpr uint16_t spiStatusRegister = 196;
    static constexpr uint16_t readoutStatusRegister = 205;

    enum class Framing { cci, i2c };
    enum class Kind { write, read };

    // One call of the transport as it arrived.
    struct Transaction {
        Kind kind;
        uint8_t deviceAddress;
        std::vector<std::byte> bytes; // a write's whole chunk, a read's two address bytes
        int length = 0;               // the bytes a read asked for
        bool failed = false;
    };

    // One register or SRAM word carried by a transaction; `address` is the register index or the SRAM word address.
    struct Access {
        Kind kind;
        bool sram;
        Framing framing;
        uint32_t address;
        uint64_t value;

        friend bool operator==(const Access &, const Access &) = default;
    };

    explicit FakeSensorTransport(uint64_t fifoSize = 2) : fifoSize_(fifoSize) {}

    uint64_t getMaxFifoSize() const override {
        std::lock_guard lock(mutex_);
        return fifoSize_;
    }

    std::expected<void, orlith_control::error::PosixException> write(uint8_t deviceAddress,
                                                                     std::span<const std::byte> data) override {
        std::lock_guard lock(mutex_);
        log_.push_back({Kind::write, deviceAddress, {data.begin(), data.end()}, 0, false});
        if (auto fault = injectedFault()) {
            return std::unexpected(*fault);
        }
        const std::size_t itemSize = framing_ == Framing::cci ? 4 : 8;
        if (data.size() < 2 + itemSize || (data.size() - 2) % itemSize != 0) {
            return refuse();
        }
        const uint32_t first = firstItem(data);
        const std::size_t count = (data.size() - 2) / itemSize;
        if (!inRange(first, count)) {
            return refuse();
        }
        const Framing framing = framing_;
        for (std::size_t i = 0; i < count; ++i) {
            const uint64_t item = bigEndian(data.subspan(2 + i * itemSize, itemSize));
            storeItem(first + static_cast<uint32_t>(i), item, framing);
        }
        return {};
    }

    std::expected<std::vector<std::byte>, orlith_control::error::PosixException>
    read(uint8_t deviceAddress, std::span<const std::byte> address, int length) override {
        std::lock_guard lock(mutex_);
        log_.push_back({Kind::read, deviceAddress, {address.begin(), address.end()}, length, false});
        if (auto fault = injectedFault()) {
            return std::unexpected(*fault);
        }
        const std::size_t itemSize = framing_ == Framing::cci ? 4 : 8;
        if (address.size() != 2 || length <= 0 || static_cast<std::size_t>(length) % itemSize != 0) {
            return std::unexpected(refusal());
        }
        const uint32_t first = firstItem(address);
        const std::size_t count = static_cast<std::size_t>(length) / itemSize;
        if (!inRange(first, count)) {
            return std::unexpected(refusal());
        }
        std::vector<std::byte> answer;
        for (std::size_t i = 0; i < count; ++i) {
            const uint64_t item = loadItem(first + static_cast<uint32_t>(i));
            for (int shift = 8 * static_cast<int>(itemSize) - 8; shift >= 0; shift -= 8) {
                answer.push_back(static_cast<std::byte>((item >> shift) & 0xFF));
            }
        }
        answer.resize(answer.size() - std::min(answer.size(), shortReadBytes_));
        return answer;
    }

    // --- Set-up ---

    void setFifoSize(uint64_t size) {
        std::lock_guard lock(mutex_);
        fifoSize_ = size;
    }
    void setRegister(uint16_t index, uint32_t value) {
        std::lock_guard lock(mutex_);
        registers_.at(index) = value;
    }
    void setAnalog(uint16_t index, uint32_t value) {
        std::lock_guard lock(mutex_);
        analog_.at(index - firstAnalogRegister) = value;
    }
    void setSram(uint32_t address, uint64_t word) {
        std::lock_guard lock(mutex_);
        sram_.at(address - firstSramAddress) = word;
    }
    // The sensor's framing, as if register 179 had been written.
    void setFraming(Framing framing) {
        std::lock_guard lock(mutex_);
        framing_ = framing;
        registers_[modeRegister] = (registers_[modeRegister] & ~modeBit) | (framing == Framing::i2c ? modeBit : 0);
    }
    // How many reads of register 196 after a started SPI transfer show it busy before it reports done; empty: never.
    void setSpiPollsBeforeDone(std::optional<unsigned> polls) {
        std::lock_guard lock(mutex_);
        spiPollsBeforeDone_ = polls;
    }
    // Bits 12 and 8 of register 205 tell that the readout is idle.
    void setReadoutIdleBits(bool bit12, bool bit8) {
        std::lock_guard lock(mutex_);
        uint32_t &status = registers_[readoutStatusRegister];
        status = (status & ~0x1100u) | (bit12 ? 0x1000u : 0) | (bit8 ? 0x100u : 0);
    }
    // The k-th transport call from now (1 for the next one) fails with `error`.
    void failCall(std::size_t k, orlith_control::error::PosixException error =
                                     orlith_control::error::PosixException(orlith_control::error::Codes::io_error)) {
        std::lock_guard lock(mutex_);
        failingCall_ = log_.size() + k;
        failure_ = std::move(error);
    }
    // Every read from now on answers `missing` bytes short.
    void shortenReads(std::size_t missing) {
        std::lock_guard lock(mutex_);
        shortReadBytes_ = missing;
    }

    // --- Inspection ---

    uint32_t registerValue(uint16_t index) const {
        std::lock_guard lock(mutex_);
        return registers_.at(index);
    }
    uint32_t analogValue(uint16_t index) const {
        std::lock_guard lock(mutex_);
        return analog_.at(index - firstAnalogRegister);
    }
    uint64_t sramWord(uint32_t address) const {
        std::lock_guard lock(mutex_);
        return sram_.at(address - firstSramAddress);
    }
    Framing framing() const {
        std::lock_guard lock(mutex_);
        return framing_;
    }
    std::vector<Transaction> transactions() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<Access> accesses() const {
        std::lock_guard lock(mutex_);
        return accesses_;
    }
    // The register words written, in order, as (index, value).
    std::vector<std::pair<uint32_t, uint32_t>> registerWrites() const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<uint32_t, uint32_t>> writes;
        for (const Access &access : accesses_) {
            if (access.kind == Kind::write && !access.sram) {
                writes.emplace_back(access.address, static_cast<uint32_t>(access.value));
            }
        }
        return writes;
    }
    // The words carried, one line each: "w 195 02010201" for a register write, "r 196 00000001" for a read,
    // "W 2560 ..."/"R 2560 ..." for SRAM words.
    std::vector<std::string> trace() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        for (const Access &access : accesses_) {
            char line[48];
            const char kind = access.kind == Kind::write ? 'w' : 'r';
            if (access.sram) {
                std::snprintf(line, sizeof line, "%c %u %016llx", kind - 32, access.address,
                              static_cast<unsigned long long>(access.value));
            } else {
                std::snprintf(line, sizeof line, "%c %u %08x", kind, access.address,
                              static_cast<unsigned>(access.value));
            }
            lines.emplace_back(line);
        }
        return lines;
    }
    void clearLog() {
        std::lock_guard lock(mutex_);
        failingCall_ = failingCall_ > log_.size() ? failingCall_ - log_.size() : 0;
        log_.clear();
        accesses_.clear();
    }

private:
    static constexpr uint32_t modeBit = 1u << 24;

    static uint64_t bigEndian(std::span<const std::byte> bytes) {
        uint64_t value = 0;
        for (const std::byte byte : bytes) {
            value = (value << 8) | std::to_integer<uint64_t>(byte);
        }
        return value;
    }

    // Register index or SRAM word address of the first item behind a chunk's address bytes.
    uint32_t firstItem(std::span<const std::byte> data) const {
        const auto busAddress = static_cast<uint32_t>(bigEndian(data.first(2)));
        return framing_ == Framing::cci ? busAddress / 4 : busAddress;
    }

    bool inRange(uint32_t first, std::size_t count) const {
        const uint64_t last = uint64_t{first} + count - 1;
        if (framing_ == Framing::cci) {
            return last < registerCount;
        }
        return last < registerCount || (first >= firstSramAddress && last <= lastSramAddress);
    }

    std::optional<orlith_control::error::PosixException> injectedFault() {
        if (failingCall_ != 0 && log_.size() == failingCall_) {
            log_.back().failed = true;
            return failure_;
        }
        return std::nullopt;
    }

    orlith_control::error::PosixException refusal() {
        log_.back().failed = true;
        return orlith_control::error::PosixException(orlith_control::error::Codes::invalid_argument, "refused");
    }
    std::unexpected<orlith_control::error::PosixException> refuse() { return std::unexpected(refusal()); }

    void storeItem(uint32_t address, uint64_t item, Framing framing) {
        const bool sram = address >= registerCount;
        accesses_.push_back({Kind::write, sram, framing, address, item});
        if (sram) {
            sram_[address - firstSramAddress] = item;
            return;
        }
        const auto value = static_cast<uint32_t>(item);
        registers_[address] = value;
        if (address == modeRegister) {
            // The framing changes after the register: the rest of this chunk still arrives in the old one.
            framing_ = (value & modeBit) != 0 ? Framing::i2c : Framing::cci;
        } else if (address == spiControlRegister && (value & 1) != 0) {
            startSpiTransfer(value);
        }
    }

    uint64_t loadItem(uint32_t address) {
        const bool sram = address >= registerCount;
        uint64_t item = 0;
        if (sram) {
            item = sram_[address - firstSramAddress];
        } else {
            if (address == spiStatusRegister) {
                pollSpi();
            }
            item = registers_[address];
        }
        accesses_.push_back({Kind::read, sram, framing_, address, item});
        return item;
    }

    // Copies the analog registers from 206 up to the one named in the control word, in the word's direction.
    void startSpiTransfer(uint32_t control) {
        const uint32_t last = 205 + ((control >> 8) & 0xF);
        const bool toAnalog = (control >> 16 & 1) != 0;
        for (uint32_t index = firstAnalogRegister; index <= last; ++index) {
            if (toAnalog) {
                analog_[index - firstAnalogRegister] = registers_[index];
            } else {
                registers_[index] = analog_[index - firstAnalogRegister];
            }
        }
        registers_[spiStatusRegister] &= ~1u;
        spiPollsLeft_ = spiPollsBeforeDone_;
    }

    void pollSpi() {
        if (!spiPollsLeft_) {
            return;
        }
        if (*spiPollsLeft_ == 0) {
            registers_[spiStatusRegister] |= 1u;
        } else {
            --*spiPollsLeft_;
        }
    }

    mutable std::mutex mutex_;
    uint64_t fifoSize_;
    Framing framing_ = Framing::cci;
    std::vector<uint32_t> registers_ = std::vector<uint32_t>(registerCount);
    std::vector<uint64_t> sram_ = std::vector<uint64_t>(lastSramAddress - firstSramAddress + 1);
    std::array<uint32_t, lastAnalogRegister - firstAnalogRegister + 1> analog_{};
    std::optional<unsigned> spiPollsBeforeDone_ = 0;
    std::optional<unsigned> spiPollsLeft_;
    std::size_t failingCall_ = 0;
    orlith_control::error::PosixException failure_{orlith_control::error::Codes::io_error};
    std::size_t shortReadBytes_ = 0;
    std::vector<Transaction> log_;
    std::vector<Access> accesses_;
};

} // namespace ek::test
