// Sequencer status tables: golden readout and global tables, the normalisation and shift of signal timings, cycle
// rounding, field limits and the writing of a table with its end word.

#include <orlith_control/orlith.hpp>

#include "failure_text.hpp"
#include "fake_sensor_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orlith_control;
using ek::test::failureText;
using ek::test::FakeSensorTransport;
using Words = std::vector<uint32_t>;

const Frequency hundredMegahertz(100000000);
const Frequency twentyFiveMegahertz(25000000);

// Every signal idle throughout (duration 0, active level true) but signal 0 (0 to 100 ns, active true) and signal 2
// (50 to 150 ns, active false).
ReadoutSequencerConfig readoutExample() {
    ReadoutSequencerConfig config{};
    for (auto &signal : config.signals) {
        signal = {0ns, 0ns, true};
    }
    config.signals[0] = {0ns, 100ns, true};
    config.signals[2] = {50ns, 100ns, false};
    config.tailTime = 20ns;
    return config;
}

const Words readoutExampleWords{0x5005, 0x5001, 0x5000, 0x2004, 0x5009, 0x5001, 0x5000, 0x2008};

// The global timing of a 10000 us exposure with sysclken and ulpsexit 0.
GlobalSequencerConfig globalExample() {
    return {{{{0ns, -10000200ns, false},
              {-200ns, -2000ns, true},
              {-2400ns, -2000ns, true},
              {0ns, 0ns, true},
              {0ns, 0ns, true}}},
            200ns,
            2000ns};
}

TEST(SequencerTest, ReadoutTablesFromEquivalentTimings) {
    EXPECT_EQ(detail::calculateReadoutStatuses(readoutExample(), hundredMegahertz), readoutExampleWords);

    auto reversed = readoutExample();
    reversed.signals[2] = {150ns, -100ns, false};
    EXPECT_EQ(detail::calculateReadoutStatuses(reversed, hundredMegahertz), readoutExampleWords);

    auto later = readoutExample();
    for (auto &signal : later.signals) {
        signal.start += 1000ns;
    }
    EXPECT_EQ(detail::calculateReadoutStatuses(later, hundredMegahertz), readoutExampleWords);

    // A signal without duration still sets the earliest start: everything else moves 1000 ns later.
    auto idleEarlier = readoutExample();
    idleEarlier.signals[5].start = -1000ns;
    EXPECT_EQ(detail::calculateReadoutStatuses(idleEarlier, hundredMegahertz),
              (Words{0x64004, 0x5005, 0x5001, 0x5000, 0x2004, 0x64008, 0x5009, 0x5001, 0x5000, 0x2008}));

    // Lead words, with every signal idle, whatever the lead's sign.
    auto lead = readoutExample();
    lead.leadTime = -600ns;
    const Words withLead{0x3C004, 0x5005, 0x5001, 0x5000, 0x2004, 0x3C008, 0x5009, 0x5001, 0x5000, 0x2008};
    EXPECT_EQ(detail::calculateReadoutStatuses(lead, hundredMegahertz), withLead);
    lead.leadTime = 600ns;
    EXPECT_EQ(detail::calculateReadoutStatuses(lead, hundredMegahertz), withLead);

    // Without any edge only the tail, and the lead when there is one; here every signal idles at 1.
    ReadoutSequencerConfig flat{};
    flat.tailTime = -30ns;
    EXPECT_EQ(detail::calculateReadoutStatuses(flat, hundredMegahertz), (Words{0x3FF7, 0x3FFB}));
    flat.leadTime = 10ns;
    EXPECT_EQ(detail::calculateReadoutStatuses(flat, hundredMegahertz).size(), 4u);
}

TEST(SequencerTest, ReadoutSpanLimit) {
    ReadoutSequencerConfig config{};
    for (auto &signal : config.signals) {
        signal = {0ns, 0ns, true};
    }
    config.signals[0] = {0ns, 10485750ns, true};
    const auto words = detail::calculateReadoutStatuses(config, hundredMegahertz);
    EXPECT_EQ(words.front(), 0xFFFFF001u);
    config.signals[0].duration = 10485760ns;
    EXPECT_EQ(failureText<std::out_of_range>([&] { detail::calculateReadoutStatuses(config, hundredMegahertz); }),
              "posix:result_out_of_range:range exceeded");
    // A count past 32 bits is refused too, not cut.
    config.signals[0].duration = 42949672960ns + 10ns;
    EXPECT_THROW(detail::calculateReadoutStatuses(config, hundredMegahertz), std::out_of_range);
}

TEST(SequencerTest, GlobalTableLeadAndRounding) {
    const Words example{0xA1, 0x7A04E0, 0x644, 0xA0, 0x642, 0xA0, 0x641};
    EXPECT_EQ(detail::calculateGlobalStatuses(globalExample(), twentyFiveMegahertz), example);

    auto noLead = globalExample();
    noLead.leadTime = -600ns;
    EXPECT_EQ(detail::calculateGlobalStatuses(noLead, twentyFiveMegahertz), Words(example.begin() + 1, example.end()));

    // 20 ns at 25 MHz is half a cycle, rounded away from zero; 60 ns is one and a half.
    GlobalSequencerConfig rounding{};
    rounding.tailTime = 20ns;
    EXPECT_EQ(detail::calculateGlobalStatuses(rounding, twentyFiveMegahertz), Words{0x3F});
    rounding.tailTime = 60ns;
    EXPECT_EQ(detail::calculateGlobalStatuses(rounding, twentyFiveMegahertz), Words{0x5F});
    rounding.tailTime = 19ns;
    EXPECT_EQ(detail::calculateGlobalStatuses(rounding, twentyFiveMegahertz), Words{0x1F});
}

class SequencerWriteTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeSensorTransport> transport = std::make_shared<FakeSensorTransport>(1024);
    std::unique_ptr<Orlith> orlith = Orlith::make(transport, 48, nullptr);
};

TEST_F(SequencerWriteTest, TablesGoOutInOneWriteWithTheirEndWord) {
    EXPECT_EQ(failureText<std::runtime_error>([&] { orlith->sequencer.setReadoutConfig(readoutExample()); }),
              "PBCU clock frequency is not set");
    EXPECT_EQ(failureText<std::runtime_error>([&] { orlith->sequencer.setGlobalConfig(globalExample()); }),
              "Main clock frequency is not set");
    EXPECT_TRUE(transport->transactions().empty());

    orlith->setPbcuClock(true, 5);
    orlith->setMainClockFrequency(twentyFiveMegahertz);
    transport->clearLog();
    orlith->sequencer.setReadoutConfig(readoutExample());
    orlith->sequencer.setGlobalConfig(globalExample());
    EXPECT_EQ(transport->transactions().size(), 2u);
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t k = 0; k < 9; ++k) {
        expected.emplace_back(51 + k, k < 8 ? readoutExampleWords[k] : 0);
    }
    const Words global{0xA1, 0x7A04E0, 0x644, 0xA0, 0x642, 0xA0, 0x641, 0};
    for (uint32_t k = 0; k < global.size(); ++k) {
        expected.emplace_back(31 + k, global[k]);
    }
    EXPECT_EQ(transport->registerWrites(), expected);
}

// No timing of 11 or 5 signals makes more than 48 or 12 words; the limits guard the table writer itself.
TEST_F(SequencerWriteTest, FullTablesHaveNoEndWordAndLongerOnesAreRefused) {
    detail::writeStatusTable<READOUT_STATUS0>(*orlith->access, Words(128, 7), "too long");
    auto writes = transport->registerWrites();
    ASSERT_EQ(writes.size(), 128u);
    EXPECT_EQ(writes.back(), std::make_pair(178u, 7u));

    transport->clearLog();
    EXPECT_EQ(failureText<std::invalid_argument>(
                  [&] { detail::writeStatusTable<READOUT_STATUS0>(*orlith->access, Words(130, 7), "too long"); }),
              "too long");
    EXPECT_EQ(failureText<std::invalid_argument>(
                  [&] { detail::writeStatusTable<GLOBAL_STATUS0>(*orlith->access, Words(21, 7), "too long"); }),
              "too long");
    EXPECT_TRUE(transport->transactions().empty());

    detail::writeStatusTable<GLOBAL_STATUS0>(*orlith->access, Words(19, 7), "too long");
    writes = transport->registerWrites();
    ASSERT_EQ(writes.size(), 20u);
    EXPECT_EQ(writes.back(), std::make_pair(50u, 0u));
}

} // namespace
