// The memory figures ek-runtime publishes, read from the kernel's status text.

#include "process_memory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ProcessMemoryTest, StatusTextTable) {
    struct Case {
        const char *name;
        std::string text;
        // Empty when the text must be refused as a whole: one missing or malformed field is
        // enough, and no partial figures are returned.
        std::optional<ek::ProcessMemory> expected;
    };
    // Holds well-formed lines that the parser has to skip, and none of the three it needs.
    const std::string head = "Name:\tek-runtime\nVmPeak:\t  900 kB\nVmSize:\t  800 kB\n";
    // The kernel gives kB and the result is in bytes. In the typical text, privateBytes is data
    // plus stack, (360 + 132) * 1024 = 503808, and workingSet is VmRSS, 1748 * 1024 = 1789952. The
    // second text also has the fields in another order.
    const std::vector<Case> cases{
        {"typical", head + "VmRSS:\t    1748 kB\nVmData:\t     360 kB\nVmStk:\t     132 kB\nVmExe:\t 20 kB\n",
         ek::ProcessMemory{(360 + 132) * 1024, 1748 * 1024}},
        {"last line without newline", "VmData:\t1 kB\nVmStk:\t2 kB\nVmRSS:\t3 kB",
         ek::ProcessMemory{3 * 1024, 3 * 1024}},
        // A kernel thread has no memory lines at all.
        {"fields missing", head, std::nullopt},
        {"stack missing", "VmData:\t1 kB\nVmRSS:\t3 kB\n", std::nullopt},
        // Only whole field names count.
        {"similar name only", "VmDataX:\t1 kB\nVmStk:\t2 kB\nVmRSS:\t3 kB\n", std::nullopt},
        {"not a number", "VmData:\tlots kB\nVmStk:\t2 kB\nVmRSS:\t3 kB\n", std::nullopt},
        {"negative", "VmData:\t-1 kB\nVmStk:\t2 kB\nVmRSS:\t3 kB\n", std::nullopt},
        {"other unit", "VmData:\t1 MB\nVmStk:\t2 kB\nVmRSS:\t3 kB\n", std::nullopt},
        {"bytes overflow", "VmData:\t9223372036854775807 kB\nVmStk:\t0 kB\nVmRSS:\t3 kB\n", std::nullopt},
        {"sum overflow", "VmData:\t9223372036854775807 kB\nVmStk:\t1 kB\nVmRSS:\t3 kB\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case &testCase : cases) {
        const auto parsed = ek::parseProcessMemory(testCase.text);
        // Stops the test on a mismatch, because the comparisons below dereference the expected
        // value.
        ASSERT_EQ(parsed.has_value(), testCase.expected.has_value()) << testCase.name;
        if (parsed) {
            EXPECT_EQ(parsed->privateBytes, testCase.expected->privateBytes) << testCase.name;
            EXPECT_EQ(parsed->workingSet, testCase.expected->workingSet) << testCase.name;
        }
    }
}

TEST(ProcessMemoryTest, OwnProcessHasFigures) {
    const auto memory = ek::readProcessMemory();
    ASSERT_TRUE(memory.has_value());
    // The real figures change from run to run, so only their sign is checked.
    EXPECT_GT(memory->privateBytes, 0);
    EXPECT_GT(memory->workingSet, 0);
}

} // namespace
