// The runtime's command line as a pure parse, and the atomic replacement of the save file. What the parsed command
// line does to the tree and the process is covered end to end (tests/e2e/).

#include "config_init.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Outcome = ek::CommandLine::Outcome;

ek::CommandLine parse(std::vector<std::string> options) {
    options.insert(options.begin(), "ek-runtime");
    return ek::ParseCommandLine(options);
}

TEST(CommandLineTest, DefaultsWithoutOptions) {
    const ek::CommandLine commandLine = parse({});
    EXPECT_EQ(commandLine.outcome, Outcome::RUN);
    EXPECT_EQ(commandLine.ipAddress, "127.0.0.1");
    EXPECT_EQ(commandLine.portNumber, 4040);
    EXPECT_FALSE(commandLine.logFile.has_value());
    EXPECT_FALSE(commandLine.systemService);
    EXPECT_TRUE(commandLine.consoleOutput);
    EXPECT_FALSE(commandLine.configFile.has_value());
}

TEST(CommandLineTest, HelpTextListsEveryOptionWithItsDefault) {
    const std::string help = parse({}).helpText;
    EXPECT_EQ(help.rfind("Command-line options:", 0), 0u) << help;
    for (const char *text : {"--help", "print help text", "--version", "print runtime version", "--ipaddress",
                             "127.0.0.1)", "--port", "4040)", "--log", "(default '$HOME/.ek-runtime.log')",
                             "--systemservice", "Enable system service mode (default OFF)", "--console",
                             "Log messages to the console (default ON)", "--config"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

TEST(CommandLineTest, ValuesAreTaken) {
    const ek::CommandLine commandLine = parse({"-i", "::1", "--port=0", "-l", "relative/run.log", "--systemservice",
                                               "on", "--console", "no", "-c", "setup.xml"});
    ASSERT_EQ(commandLine.outcome, Outcome::RUN);
    EXPECT_EQ(commandLine.ipAddress, "::1");
    EXPECT_EQ(commandLine.portNumber, 0);
    EXPECT_EQ(commandLine.logFile, "relative/run.log");
    EXPECT_TRUE(commandLine.systemService);
    EXPECT_FALSE(commandLine.consoleOutput);
    EXPECT_EQ(commandLine.configFile, "setup.xml");
}

TEST(CommandLineTest, OutcomeTable) {
    struct Case {
        std::vector<std::string> options;
        Outcome outcome;
    };
    const std::vector<Case> cases{
        {{"--help"}, Outcome::HELP},
        // Help is looked at before version.
        {{"-v", "-h"}, Outcome::HELP},
        {{"--version"}, Outcome::VERSION},
        {{"--unknown"}, Outcome::PARSE_ERROR},
        // Booleans take a value.
        {{"--systemservice"}, Outcome::PARSE_ERROR},
        {{"--systemservice", "maybe"}, Outcome::PARSE_ERROR},
        {{"--console", "off"}, Outcome::RUN},
        {{"--port"}, Outcome::PARSE_ERROR},
        {{"--port", "65535"}, Outcome::RUN},
        {{"--port", "65536"}, Outcome::PARSE_ERROR},
        // The option library would read this as 65535 into a 16-bit unsigned value.
        {{"--port", "-1"}, Outcome::PARSE_ERROR},
        {{"--port", "80x"}, Outcome::PARSE_ERROR},
        // Lengths the attributes would refuse with a fatal error.
        {{"--ipaddress", "1"}, Outcome::PARSE_ERROR},
        {{"--ipaddress", std::string(40, '1')}, Outcome::PARSE_ERROR},
        {{"--ipaddress", "not-an-address"}, Outcome::RUN},
        {{"--log", ""}, Outcome::PARSE_ERROR},
        {{"--log", std::string(5000, 'x')}, Outcome::PARSE_ERROR},
    };
    for (const Case &testCase : cases) {
        std::string shown;
        for (const std::string &option : testCase.options) {
            shown += option.substr(0, 20) + " ";
        }
        EXPECT_EQ(parse(testCase.options).outcome, testCase.outcome) << shown;
    }
}

class AtomicWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ek-save-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }

    void TearDown() override {
        std::error_code error;
        fs::remove_all(directory, error);
    }

    static std::string read(const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void write(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

    // Nothing but the named files: no temporary file left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path directory;
};

TEST_F(AtomicWriteTest, CreatesAndReplacesKeepingPermissions) {
    const fs::path target = directory / "config.xml";
    ASSERT_TRUE(ek::WriteFileAtomically(target.string(), "first"));
    EXPECT_EQ(read(target), "first");

    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const auto permissionsBefore = fs::status(target).permissions();
    ASSERT_TRUE(ek::WriteFileAtomically(target.string(), "second, longer than the first"));
    EXPECT_EQ(read(target), "second, longer than the first");
    EXPECT_EQ(fs::status(target).permissions(), permissionsBefore);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.xml"});
}

TEST_F(AtomicWriteTest, WritesThroughALinkToItsTarget) {
    const fs::path real = directory / "real.xml";
    const fs::path link = directory / "link.xml";
    write(real, "old");
    fs::create_symlink(real, link);

    ASSERT_TRUE(ek::WriteFileAtomically(link.string(), "new"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(read(real), "new");
}

TEST_F(AtomicWriteTest, ADirectoryInThePlaceOfTheFileIsNotReplaced) {
    const fs::path target = directory / "config.xml";
    fs::create_directory(target);
    write(target / "inside", "kept");

    EXPECT_FALSE(ek::WriteFileAtomically(target.string(), "replacement"));
    EXPECT_EQ(read(target / "inside"), "kept");
    EXPECT_EQ(entries(), std::vector<std::string>{"config.xml"});
}

TEST_F(AtomicWriteTest, MissingDirectoryFails) {
    EXPECT_FALSE(ek::WriteFileAtomically((directory / "absent" / "config.xml").string(), "text"));
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

} // namespace
