#pragma once
// Register and SRAM access to the Orlith sensor over an I2C byte transport. The sensor has 2560 registers of 32 bits
// and an SRAM of 64-bit words; it frames its bus in one of two modes: CCI (byte addresses, 32-bit items, the mode a
// new access object assumes) or I2C (word addresses, 64-bit items, SRAM reachable). A write that covers register 179
// switches the sensor's framing after that register, and the access follows it from there on. No lock: the owner
// serialises calls.

#include <orlith_control/digital_access.hpp>
#include <orlith_control/i2c_interface.hpp>
#include <orlith_control/orlith_access_logger.hpp>
#include <orlith_control/register_images.hpp>
#include <orlith_control/register_stream.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orlith_control {

class OrlithI2cAccess : public DigitalAccess {
public:
    static constexpr uint16_t registerCount = 2560;
    static constexpr uint16_t firstSramAddress = 2560;
    static constexpr uint16_t lastSramAddress = 23039;

    class ModeStrategy {
    public:
        explicit ModeStrategy(OrlithI2cAccess *owner) : owner_(owner) {}
        virtual ~ModeStrategy() = default;

        virtual Mode getMode() const = 0;
        virtual void writeRegister(uint16_t start, std::span<const uint32_t> values) = 0;
        virtual std::vector<uint32_t> readRegister(uint16_t start, uint64_t count) = 0;

    protected:
        OrlithI2cAccess *owner_;
    };

    class CciModeStrategy : public ModeStrategy {
    public:
        using ModeStrategy::ModeStrategy;

        Mode getMode() const override { return Mode::cci; }

        void writeRegister(uint16_t start, std::span<const uint32_t> values) override {
            const auto chunks = detail::prepareStream<uint32_t, uint32_t>(detail::toCciAddress(start), values,
                                                                          owner_->chunkBudget(), 4);
            owner_->doI2cWrite(chunks);
        }

        std::vector<uint32_t> readRegister(uint16_t start, uint64_t count) override {
            const std::vector<uint32_t> placeholders(count);
            const auto chunks = detail::prepareStream<uint32_t, uint32_t>(detail::toCciAddress(start), placeholders,
                                                                          owner_->chunkBudget(), 4);
            return unpack<uint32_t, 4>(owner_->doI2cRead(chunks));
        }
    };

    class I2cModeStrategy : public ModeStrategy {
    public:
        using ModeStrategy::ModeStrategy;

        Mode getMode() const override { return Mode::i2c; }

        void writeRegister(uint16_t start, std::span<const uint32_t> values) override {
            owner_->doI2cWrite(detail::prepareStream<uint32_t, uint64_t>(start, values, owner_->chunkBudget(), 1));
        }

        std::vector<uint32_t> readRegister(uint16_t start, uint64_t count) override {
            const std::vector<uint32_t> placeholders(count);
            const auto chunks =
                detail::prepareStream<uint32_t, uint64_t>(start, placeholders, owner_->chunkBudget(), 1);
            // A register travels as 8 bytes, the upper four of which carry nothing.
            return unpack<uint32_t, 8>(owner_->doI2cRead(chunks));
        }
    };

    OrlithI2cAccess(std::shared_ptr<I2cInterface> transport, uint8_t deviceAddress,
                    std::shared_ptr<OrlithAccessLogger> logger = nullptr)
        : strategy_(std::make_unique<CciModeStrategy>(this)), transport_(std::move(transport)),
          deviceAddress_(deviceAddress), logger_(logger ? std::move(logger) : std::make_shared<OrlithAccessLogger>()) {}

    OrlithI2cAccess(const OrlithI2cAccess &) = delete;
    OrlithI2cAccess &operator=(const OrlithI2cAccess &) = delete;

    std::vector<uint32_t> readRegister(uint16_t start, uint64_t count) override {
        checkRegisterRange(start, count);
        auto values = strategy_->readRegister(start, count);
        logger_->logRead(start, std::span<const uint32_t>(values));
        return values;
    }

    void writeRegister(uint16_t start, std::span<const uint32_t> values) override {
        checkRegisterRange(start, values.size());
        const bool coversModeRegister = start <= I2C_CTRL::index && uint64_t{start} + values.size() > I2C_CTRL::index;
        if (!coversModeRegister) {
            logger_->logWrite(start, values);
            strategy_->writeRegister(start, values);
            return;
        }
        // The sensor changes its framing right after register 179: the rest of the write must follow it.
        const auto head = values.first(I2C_CTRL::index + 1 - start);
        logger_->logWrite(start, head);
        strategy_->writeRegister(start, head);
        if (I2C_CTRL(head.back()).mode == 1) {
            strategy_ = std::make_unique<I2cModeStrategy>(this);
        } else {
            strategy_ = std::make_unique<CciModeStrategy>(this);
        }
        const auto rest = values.subspan(head.size());
        if (!rest.empty()) {
            logger_->logWrite(I2C_CTRL::index + 1, rest);
            strategy_->writeRegister(I2C_CTRL::index + 1, rest);
        }
    }

    std::vector<uint64_t> readSram(uint16_t start, uint64_t count) override {
        checkSramRange(start, count);
        const std::vector<uint64_t> placeholders(count);
        auto words = unpack<uint64_t, 8>(
            doI2cRead(detail::prepareStream<uint64_t, uint64_t>(start, placeholders, chunkBudget(), 1)));
        logger_->logRead(start, std::span<const uint64_t>(words));
        return words;
    }

    void writeSram(uint16_t start, std::span<const uint64_t> values) override {
        checkSramRange(start, values.size());
        logger_->logWrite(start, values);
        doI2cWrite(detail::prepareStream<uint64_t, uint64_t>(start, values, chunkBudget(), 1));
    }

    void setMode(Mode mode) override {
        if (mode == getMode()) {
            return;
        }
        I2C_CTRL control(readRegister(I2C_CTRL::index, 1).front());
        control.mode = static_cast<uint32_t>(mode);
        writeImage(*this, control);
    }

    Mode getMode() const override { return strategy_->getMode(); }

    void updateAddress(uint8_t deviceAddress) override { deviceAddress_ = deviceAddress; }

private:
    // The last address of a range that starts at `start` and holds `count` items, and whether the range runs past
    // the 16-bit address space. An empty range ends one before its start, so it has wrapped unless it starts at 0.
    static bool wrapped(uint16_t start, uint64_t count, uint16_t &end) {
        end = static_cast<uint16_t>(start + count - 1);
        return end < start || (count >= 1 && count - 1 > uint64_t{0xFFFF} - start);
    }

    void checkRegisterRange(uint16_t start, uint64_t count) const {
        uint16_t end = 0;
        const Mode mode = getMode();
        if (wrapped(start, count, end)) {
            throw std::out_of_range("Start address cannot be greater than end address");
        }
        if (mode == Mode::cci) {
            detail::toCciAddress(start);
            detail::toCciAddress(end);
        } else if (start >= registerCount || end >= registerCount) {
            throw std::out_of_range("Register address out of range for I2C mode");
        }
    }

    void checkSramRange(uint16_t start, uint64_t count) const {
        if (getMode() != Mode::i2c) {
            throw std::logic_error("SRAM access is only available in I2C mode");
        }
        uint16_t end = 0;
        if (wrapped(start, count, end)) {
            throw std::out_of_range("Start address cannot be greater than end address");
        }
        if (start < firstSramAddress || end > lastSramAddress) {
            throw std::out_of_range("Memory address out of range");
        }
    }

    // What one chunk may carry: the transport's size less one.
    uint64_t chunkBudget() const {
        const uint64_t size = transport_->getMaxFifoSize();
        if (size < 2) {
            throw std::runtime_error("I2C FIFO is too small for a Orlith transfer");
        }
        return size - 1;
    }

    void doI2cWrite(std::span<const std::vector<std::byte>> chunks) {
        for (const auto &chunk : chunks) {
            if (auto result = transport_->write(deviceAddress_, chunk); !result) {
                throw std::runtime_error(std::string("Orlith I2C write operation failed: ") + result.error().what());
            }
        }
    }

    std::vector<std::byte> doI2cRead(std::span<const std::vector<std::byte>> chunks) {
        std::vector<std::byte> received;
        for (const auto &chunk : chunks) {
            const auto expected = chunk.size() - 2;
            auto answer = transport_->read(deviceAddress_, std::span(chunk).first(2), static_cast<int>(expected));
            if (!answer) {
                throw std::runtime_error(std::string("Orlith I2C read operation failed: ") + answer.error().what());
            }
            if (answer->size() != expected) {
                throw std::runtime_error("Orlith I2C read operation failed: expected " + std::to_string(expected) +
                                         " bytes, got " + std::to_string(answer->size()) + " bytes");
            }
            received.insert(received.end(), answer->begin(), answer->end());
        }
        return received;
    }

    // One value per itemSize bytes, taken from the item's last sizeof(Value) bytes.
    template <typename Value, std::size_t itemSize>
    static std::vector<Value> unpack(std::span<const std::byte> bytes) {
        std::vector<Value> values;
        values.reserve(bytes.size() / itemSize);
        for (std::size_t offset = 0; offset + itemSize <= bytes.size(); offset += itemSize) {
            values.push_back(detail::readBigEndian<Value>(bytes.subspan(offset + itemSize - sizeof(Value))));
        }
        return values;
    }

    // Destroyed last to first: logger, transport, then the strategy.
    std::unique_ptr<ModeStrategy> strategy_;
    std::shared_ptr<I2cInterface> transport_;
    uint8_t deviceAddress_;
    std::shared_ptr<OrlithAccessLogger> logger_;
};

} // namespace orlith_control
