// Register and SRAM access over the fake sensor transport: framing in both modes, chunking to the transport's size,
// range tests, the mode switch at register 179, logging and the reported failures.

#include <orlith_control/orlith_i2c_access.hpp>

#include "failure_text.hpp"
#include "fake_sensor_transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orlith_control::OrlithI2cAccess;
using Mode = orlith_control::DigitalAccess::Mode;
using ek::test::failureText;
using ek::test::FakeSensorTransport;
using Framing = FakeSensorTransport::Framing;
using Kind = FakeSensorTransport::Kind;

// Takes ints so that expected frames can be written as plain literals; each value is cut to its
// low eight bits, so entries must stay within 0 to 255.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> result;
    for (const int v : values) {
        result.push_back(static_cast<std::byte>(v));
    }
    return result;
}

// Joins the first two bytes of a frame, high byte first: 0x59, 0xFE gives 0x59FE, or 23038. The
// result is the address as sent, so a CCI frame yields the register number times 4 and an I2C
// frame the number itself. The frame must hold at least two bytes, as the indexing is unchecked.
uint16_t busAddress(const FakeSensorTransport::Transaction &transaction) {
    return static_cast<uint16_t>(std::to_integer<int>(transaction.bytes[0]) << 8 |
                                 std::to_integer<int>(transaction.bytes[1]));
}

// Records what the access object shows its logger.
struct RecordingLogger : orlith_control::OrlithAccessLogger {
    // Values are widened to 64 bits so that 32-bit registers and 64-bit SRAM words can share one
    // list and be compared in the same way.
    struct Entry {
        bool write;
        uint16_t address;
        std::vector<uint64_t> values;
    };
    void logWrite(uint16_t address, std::span<const uint32_t> values) override { add(true, address, values); }
    void logRead(uint16_t address, std::span<const uint32_t> values) override { add(false, address, values); }
    void logWrite(uint16_t address, std::span<const uint64_t> words) override { add(true, address, words); }
    void logRead(uint16_t address, std::span<const uint64_t> words) override { add(false, address, words); }

    template <typename Value>
    void add(bool write, uint16_t address, std::span<const Value> values) {
        // Copies the values, because a span does not own its data and the caller's buffer may be
        // gone when a test looks at the entry. The inner braces pick the vector's iterator-range
        // constructor, which also widens 32-bit values.
        entries.push_back({write, address, {values.begin(), values.end()}});
    }
    std::vector<Entry> entries;
};

class RegisterAccessTest : public ::testing::Test {
protected:
    // Puts sensor and access object into I2C mode and forgets the traffic of the switch.
    void enterI2cMode() {
        access.setMode(Mode::i2c);
        // The switch itself reads and writes register 179, so clearing must come after it. Tests
        // can then count transactions and log entries from index 0.
        transport->clearLog();
        logger->entries.clear();
    }

    // Shared with the access object, so a test can change the transport's size, contents or
    // failures while the access object keeps using it.
    std::shared_ptr<FakeSensorTransport> transport = std::make_shared<FakeSensorTransport>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    // Must stay below transport and logger: members are initialised in declaration order, and this
    // initialiser uses both. GoogleTest builds a new fixture for each test, so mode, registers and
    // log do not carry over.
    OrlithI2cAccess access{transport, 48, logger};
};

TEST_F(RegisterAccessTest, FramesWritesAndReadsInBothModes) {
    const std::array<uint32_t, 1> value{0xA1B2C3};
    access.writeRegister(10, value);
    ASSERT_EQ(transport->transactions().size(), 1u);
    // CCI addresses bytes, so register 10 goes out as 10 * 4 = 40 = 0x28, followed by the four
    // value bytes, highest first. The value's zero top byte shows that the padding is sent too.
    EXPECT_EQ(transport->transactions()[0].bytes, bytes({0x00, 0x28, 0x00, 0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(transport->transactions()[0].deviceAddress, 48);

    transport->clearLog();
    transport->setRegister(2, 0x11223344);
    transport->setRegister(4, 0xCAFEF00D);
    // Register 3 is left unset between two known values, so a result shifted by one register would
    // show up.
    EXPECT_EQ(access.readRegister(2, 3), (std::vector<uint32_t>{0x11223344, 0, 0xCAFEF00D}));
    const auto reads = transport->transactions();
    ASSERT_EQ(reads.size(), 3u);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].kind, Kind::read);
        // At the fixture's default transport size each register gets its own read. The byte
        // addresses step by four: 0x08, 0x0C and 0x10 for registers 2, 3 and 4.
        EXPECT_EQ(reads[i].bytes, bytes({0x00, static_cast<int>(0x08 + 4 * i)}));
        EXPECT_EQ(reads[i].length, 4);
    }

    enterI2cMode();
    access.writeRegister(10, value);
    // I2C framing sends the register number unscaled and widens the value to eight bytes, the
    // upper four zero.
    EXPECT_EQ(transport->transactions().at(0).bytes, bytes({0x00, 0x0A, 0, 0, 0, 0, 0x00, 0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(access.readRegister(4, 1), std::vector<uint32_t>{0xCAFEF00D});
    // One register costs eight bytes on the bus in this mode, although the caller still gets a
    // 32-bit value.
    EXPECT_EQ(transport->transactions().at(1).length, 8);

    access.updateAddress(0x21);
    access.readRegister(4, 1);
    EXPECT_EQ(transport->transactions().back().deviceAddress, 0x21);
}

TEST_F(RegisterAccessTest, CutsTransfersToTheTransportSize) {
    // A frame holds two address bytes plus whole values, and 65 divides evenly in neither mode.
    // CCI fits (65 - 2) / 4 = 15 registers, or 62 bytes, and leaves 5 for a 22-byte frame. I2C
    // fits (65 - 2) / 8 = 7, so 20 values split into 7, 7 and 6.
    transport->setFifoSize(65);
    std::vector<uint32_t> values(20);
    for (uint32_t i = 0; i < values.size(); ++i) {
        // Each value differs, so a chunk that is repeated, dropped or swapped breaks the
        // comparison on reading back.
        values[i] = 0x100 + i;
    }
    access.writeRegister(100, values);
    auto chunks = transport->transactions();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].bytes.size(), 62u);
    EXPECT_EQ(chunks[1].bytes.size(), 22u);
    // The second chunk starts 15 registers later, which is 60 in byte addresses; in I2C framing
    // below, the address moves by only 7 for 7 registers.
    EXPECT_EQ(busAddress(chunks[1]) - busAddress(chunks[0]), 60);
    EXPECT_EQ(access.readRegister(100, 20), values);

    enterI2cMode();
    access.writeRegister(300, values);
    chunks = transport->transactions();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].bytes.size(), 2u + 7 * 8);
    EXPECT_EQ(chunks[1].bytes.size(), 2u + 7 * 8);
    EXPECT_EQ(chunks[2].bytes.size(), 2u + 6 * 8);
    EXPECT_EQ(busAddress(chunks[0]), 300);
    EXPECT_EQ(busAddress(chunks[1]), 307);
    EXPECT_EQ(busAddress(chunks[2]), 314);
    EXPECT_EQ(access.readRegister(300, 20), values);

    // Both sizes are smaller than the two address bytes, where an unsigned size minus 2 would wrap
    // to a huge capacity.
    for (const uint64_t size : {1u, 0u}) {
        transport->setFifoSize(size);
        transport->clearLog();
        EXPECT_EQ(failureText<std::runtime_error>([&] { access.readRegister(0, 1); }),
                  "I2C FIFO is too small for a Orlith transfer");
        EXPECT_EQ(failureText<std::runtime_error>([&] { access.writeRegister(0, values); }),
                  "I2C FIFO is too small for a Orlith transfer");
        // The fixture is still in I2C mode here, so this SRAM read gets past the mode check and
        // fails on the size.
        EXPECT_EQ(failureText<std::runtime_error>([&] { access.readSram(2560, 1); }),
                  "I2C FIFO is too small for a Orlith transfer");
        EXPECT_TRUE(transport->transactions().empty());
    }
}

TEST_F(RegisterAccessTest, RefusesRangesBeforeAnyTraffic) {
    struct Case {
        Mode mode;
        uint16_t start;
        // Wider than the 16-bit start, so that a case can ask for more registers than there are
        // addresses.
        uint64_t count;
        std::string error; // empty: the read succeeds
    };
    const std::string wrap = "Start address cannot be greater than end address";
    const std::string i2cRange = "Register address out of range for I2C mode";
    // The last register is 2559; 2560 gives the reported CCI address 2560 * 4 = 10240. A count of
    // 0 puts the end one below the start: 5 gives 4, refused as reversed, while 0 wraps to 65535
    // and fails the range test with 65535 * 4 = 262140. A count of 65537 from 0 would end at 0
    // again in 16 bits and look like a single register, so it has to be refused by its size.
    const Case cases[] = {
        {Mode::cci, 2559, 1, ""},
        {Mode::i2c, 2559, 1, ""},
        {Mode::cci, 2559, 2, "CCI address out of range: 10240"},
        {Mode::i2c, 2559, 2, i2cRange},
        {Mode::cci, 2560, 1, "CCI address out of range: 10240"},
        {Mode::cci, 65535, 2, wrap},
        {Mode::i2c, 65535, 2, wrap},
        {Mode::cci, 0, 65537, wrap},
        {Mode::i2c, 0, 65537, wrap},
        {Mode::cci, 1, 65536, wrap},
        {Mode::cci, 0, ~uint64_t{0}, wrap},
        {Mode::cci, 5, 0, wrap},
        {Mode::i2c, 5, 0, wrap},
        {Mode::cci, 0, 0, "CCI address out of range: 262140"},
        {Mode::i2c, 0, 0, i2cRange},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << static_cast<int>(c.mode) << ", " << c.count << " from " << c.start);
        access.setMode(c.mode);
        // A change of mode causes its own traffic, which would otherwise fail the checks for
        // silence below.
        transport->clearLog();
        logger->entries.clear();
        if (c.error.empty()) {
            EXPECT_EQ(access.readRegister(c.start, c.count).size(), c.count);
            continue;
        }
        EXPECT_EQ(failureText<std::out_of_range>([&] { access.readRegister(c.start, c.count); }), c.error);
        // Writes need a real vector of the given length, which is out of the question for a count
        // such as ~0; the small counts, 0 included, still cover the write path.
        if (c.count <= 2) {
            const std::vector<uint32_t> values(c.count);
            EXPECT_EQ(failureText<std::out_of_range>([&] { access.writeRegister(c.start, values); }), c.error);
        }
        EXPECT_TRUE(transport->transactions().empty());
        EXPECT_TRUE(logger->entries.empty());
        EXPECT_EQ(access.getMode(), c.mode);
    }
}

TEST_F(RegisterAccessTest, WriteAcrossRegister179SwitchesFramingAfterIt) {
    // Bit 24 of register 179 selects I2C framing, so the middle value changes how the third must
    // be sent.
    const std::array<uint32_t, 3> values{0x178, 1u << 24, 0x180};
    access.writeRegister(178, values);
    const auto accesses = transport->accesses();
    ASSERT_EQ(accesses.size(), 3u);
    EXPECT_EQ(accesses[0], (FakeSensorTransport::Access{Kind::write, false, Framing::cci, 178, 0x178}));
    // Register 179 itself still travels in the old framing, since the sensor switches only once it
    // has received it. Sending 180 in CCI framing afterwards would be misread.
    EXPECT_EQ(accesses[1], (FakeSensorTransport::Access{Kind::write, false, Framing::cci, 179, 1u << 24}));
    EXPECT_EQ(accesses[2], (FakeSensorTransport::Access{Kind::write, false, Framing::i2c, 180, 0x180}));
    const auto chunks = transport->transactions();
    EXPECT_EQ(busAddress(chunks[0]), 712);
    EXPECT_EQ(busAddress(chunks[1]), 716);
    EXPECT_EQ(busAddress(chunks[2]), 180);
    EXPECT_EQ(access.getMode(), Mode::i2c);
    // The write is split behind register 179 and each part is logged by itself, so one call leaves
    // two entries.
    ASSERT_EQ(logger->entries.size(), 2u);
    EXPECT_EQ(logger->entries[0].address, 178);
    EXPECT_EQ(logger->entries[0].values, (std::vector<uint64_t>{0x178, 1u << 24}));
    EXPECT_EQ(logger->entries[1].address, 180);
    EXPECT_EQ(logger->entries[1].values, std::vector<uint64_t>{0x180});

    // Writes that end before or start after register 179 keep the mode whatever they carry.
    const std::array<uint32_t, 2> anything{0, 0};
    access.writeRegister(177, anything);
    access.writeRegister(180, anything);
    EXPECT_EQ(access.getMode(), Mode::i2c);
    // Register 179 with bit 24 clear, written alone in I2C framing, returns to CCI.
    const std::array<uint32_t, 1> cci{0};
    access.writeRegister(179, cci);
    EXPECT_EQ(access.getMode(), Mode::cci);
    EXPECT_EQ(transport->framing(), Framing::cci);
    // Bit 24 is set in the neighbouring registers, which would switch the mode if the value were
    // examined without regard to its register.
    const std::array<uint32_t, 2> ones{1u << 24, 1u << 24};
    access.writeRegister(177, ones);
    access.writeRegister(180, ones);
    EXPECT_EQ(access.getMode(), Mode::cci);
}

TEST_F(RegisterAccessTest, SetModeReadsAndWritesRegister179OnlyWhenItChanges) {
    // Other bits are preset to show that setMode reads the register first and changes bit 24
    // alone: 0x00A5 becomes 0x010000A5.
    transport->setRegister(179, 0x00A5);
    access.setMode(Mode::cci);
    EXPECT_TRUE(transport->transactions().empty());

    access.setMode(Mode::i2c);
    EXPECT_EQ(transport->accesses(),
              (std::vector<FakeSensorTransport::Access>{{Kind::read, false, Framing::cci, 179, 0x00A5},
                                                        {Kind::write, false, Framing::cci, 179, 0x010000A5}}));
    EXPECT_EQ(access.getMode(), Mode::i2c);
    EXPECT_EQ(transport->framing(), Framing::i2c);

    transport->clearLog();
    // The mode field is one bit wide, so 2 does not fit. The refusal falls between the read and
    // the write, which is why exactly one transaction remains and the mode stays.
    EXPECT_EQ(failureText<std::out_of_range>([&] { access.setMode(static_cast<Mode>(2)); }),
              "posix:result_out_of_range:range exceeded");
    ASSERT_EQ(transport->transactions().size(), 1u);
    EXPECT_EQ(transport->transactions()[0].kind, Kind::read);
    EXPECT_EQ(access.getMode(), Mode::i2c);
}

TEST_F(RegisterAccessTest, SramOnlyInI2cModeAndInsideItsRange) {
    const std::array<uint64_t, 1> word{1};
    const std::string cciOnly = "SRAM access is only available in I2C mode";
    // Address 3000 lies inside the SRAM range, so only the mode can be the cause of the refusal.
    EXPECT_EQ(failureText<std::logic_error>([&] { access.readSram(3000, 1); }), cciOnly);
    EXPECT_EQ(failureText<std::logic_error>([&] { access.writeSram(3000, word); }), cciOnly);
    EXPECT_TRUE(transport->transactions().empty());

    enterI2cMode();
    const std::array<uint64_t, 2> words{0x0102030405060708, 0xF0E0D0C0B0A09080};
    // Addresses 23038 and 23039 are the last two words of the range; 23038 is 0x59FE on the bus,
    // and each word follows with its highest byte first.
    access.writeSram(23038, words);
    EXPECT_EQ(transport->transactions().at(0).bytes,
              bytes({0x59, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    EXPECT_EQ(transport->sramWord(23039), words[1]);
    EXPECT_EQ(access.readSram(23038, 2), std::vector<uint64_t>(words.begin(), words.end()));
    ASSERT_EQ(logger->entries.size(), 2u);
    EXPECT_EQ(logger->entries[1].values, std::vector<uint64_t>(words.begin(), words.end()));

    transport->setFifoSize(1024);
    // Reads the whole range, 2560 to 23039, which is 20480 words; the larger transport size keeps
    // the number of transfers down.
    EXPECT_EQ(access.readSram(2560, 20480).size(), 20480u);
    EXPECT_EQ(failureText<std::out_of_range>([&] { access.readSram(2559, 1); }), "Memory address out of range");
    EXPECT_EQ(failureText<std::out_of_range>([&] { access.readSram(23039, 2); }), "Memory address out of range");
    // In 16 bits, 65537 words from 2560 would end at 2560 again and pass for a single word.
    EXPECT_EQ(failureText<std::out_of_range>([&] { access.readSram(2560, 65537); }),
              "Start address cannot be greater than end address");
    EXPECT_EQ(failureText<std::out_of_range>([&] { access.writeSram(23039, words); }), "Memory address out of range");
}

TEST_F(RegisterAccessTest, ReportsTransportFailuresWithTheirText) {
    transport->shortenReads(1);
    EXPECT_EQ(failureText<std::runtime_error>([&] { access.readRegister(3, 1); }),
              "Orlith I2C read operation failed: expected 4 bytes, got 3 bytes");
    transport->shortenReads(0);

    // The number counts calls from this point on: 1 fails the next transfer, 2 lets one through
    // first.
    transport->failCall(1);
    EXPECT_EQ(failureText<std::runtime_error>([&] { access.readRegister(3, 1); }),
              "Orlith I2C read operation failed: posix:io_error");
    // Neither failed read reached the logger, whereas the failed write below is logged in full.
    EXPECT_TRUE(logger->entries.empty());

    // The second chunk fails: the first stays written, the logger saw all values once.
    transport->clearLog();
    const std::array<uint32_t, 2> values{0x11, 0x22};
    transport->failCall(2);
    EXPECT_EQ(failureText<std::runtime_error>([&] { access.writeRegister(40, values); }),
              "Orlith I2C write operation failed: posix:io_error");
    EXPECT_EQ(transport->registerValue(40), 0x11u);
    EXPECT_EQ(transport->registerValue(41), 0u);
    ASSERT_EQ(logger->entries.size(), 1u);
    EXPECT_EQ(logger->entries[0].values, (std::vector<uint64_t>{0x11, 0x22}));

    // A failure after register 179 leaves the new mode in place; one before it leaves the old one.
    const std::array<uint32_t, 2> toI2c{1u << 24, 7};
    transport->failCall(2);
    EXPECT_EQ(failureText<std::runtime_error>([&] { access.writeRegister(179, toI2c); }),
              "Orlith I2C write operation failed: posix:io_error");
    EXPECT_EQ(access.getMode(), Mode::i2c);
    const std::array<uint32_t, 1> toCci{0};
    transport->failCall(1);
    EXPECT_THROW(access.writeRegister(179, toCci), std::runtime_error);
    EXPECT_EQ(access.getMode(), Mode::i2c);
}

} // namespace
