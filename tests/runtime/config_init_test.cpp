// The runtime's command line as a pure parse, and the save of the tree to the save file. What the parsed command
// line does to the tree and the process is covered end to end (tests/e2e/).

#include "config_init.hpp"

#include "file_text.hpp"
#include "log_capture.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/command_line_failure.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/config_xml.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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
    // A word without its option is refused, naming it; a file that is there was most likely meant for --config.
    const ek::test::TemporaryDirectory scratch("ek-command-line");
    const std::string existing = (scratch.path() / "pipeline.xml").string();
    std::ofstream(existing) << "<ek/>";
    const std::string missing = (scratch.path() / "gone.xml").string();
    const std::string pointed = "the argument '" + existing +
                                "' belongs to no option; to start on this configuration file, give it as '--config " +
                                existing + "'";
    struct Case {
        std::vector<std::string> options;
        Outcome outcome;
        // For a refusal: the reason, which names the option.
        std::string problem = {};
    };
    const std::vector<Case> cases{
        {{"--help"}, Outcome::HELP},
        // Help is looked at before version.
        {{"-v", "-h"}, Outcome::HELP},
        {{"--version"}, Outcome::VERSION},
        {{"--unknown"}, Outcome::PARSE_ERROR, "unrecognised option '--unknown'"},
        {{"--bogus", "--port", "1"}, Outcome::PARSE_ERROR, "unrecognised option '--bogus'"},
        // Booleans take a value.
        {{"--systemservice"}, Outcome::PARSE_ERROR, "the required argument for option '--systemservice' is missing"},
        {{"--systemservice", "maybe"},
         Outcome::PARSE_ERROR,
         "the argument ('maybe') for option '--systemservice' is invalid. Valid choices are 'on|off', 'yes|no', "
         "'1|0' and 'true|false'"},
        {{"--console", "off"}, Outcome::RUN},
        {{"--port"}, Outcome::PARSE_ERROR, "the required argument for option '--port' is missing"},
        {{"--port", "65535"}, Outcome::RUN},
        {{"--port", "65536"}, Outcome::PARSE_ERROR, "the argument ('65536') for option '--port' is outside 0 to 65535"},
        {{"--port", "70000"}, Outcome::PARSE_ERROR, "the argument ('70000') for option '--port' is outside 0 to 65535"},
        // The option library would read this as 65535 into a 16-bit unsigned value.
        {{"--port", "-1"}, Outcome::PARSE_ERROR, "the argument ('-1') for option '--port' is outside 0 to 65535"},
        {{"--port", "80x"}, Outcome::PARSE_ERROR, "the argument ('80x') for option '--port' is invalid"},
        {{"--port", "abc"}, Outcome::PARSE_ERROR, "the argument ('abc') for option '--port' is invalid"},
        // Lengths the attributes would refuse with a fatal error.
        {{"--ipaddress", "1"},
         Outcome::PARSE_ERROR,
         "the argument ('1') for option '--ipaddress' is shorter than 2 bytes"},
        {{"--ipaddress", std::string(40, '1')},
         Outcome::PARSE_ERROR,
         "the argument for option '--ipaddress' is longer than 39 bytes"},
        {{"--ipaddress", "not-an-address"}, Outcome::RUN},
        {{"--log", ""}, Outcome::PARSE_ERROR, "the argument for option '--log' is empty"},
        // One letter is a path as well ("~" the home directory): whether the log can be opened there is said later.
        {{"--log", "~"}, Outcome::RUN},
        {{"--log", "x"}, Outcome::RUN},
        {{"--log", std::string(5000, 'x')},
         Outcome::PARSE_ERROR,
         "the argument for option '--log' is longer than " + std::to_string(PATH_MAX) + " bytes"},
        {{"--port", "4041", "--log", "run.log", existing}, Outcome::PARSE_ERROR, pointed},
        {{existing, "--port", "4041"}, Outcome::PARSE_ERROR, pointed},
        {{"-c", existing, existing}, Outcome::PARSE_ERROR, pointed},
        {{"--port", "4041", missing}, Outcome::PARSE_ERROR, "the argument '" + missing + "' belongs to no option"},
        {{scratch.path().string()},
         Outcome::PARSE_ERROR,
         "the argument '" + scratch.path().string() + "' belongs to no option"},
        {{"--console", "off", "on"}, Outcome::PARSE_ERROR, "the argument 'on' belongs to no option"},
        // After "--" every word is a stray one.
        {{"--", "--help"}, Outcome::PARSE_ERROR, "the argument '--help' belongs to no option"},
    };
    for (const Case &testCase : cases) {
        std::string shown;
        for (const std::string &option : testCase.options) {
            shown += option.substr(0, 20) + " ";
        }
        const ek::CommandLine parsed = parse(testCase.options);
        EXPECT_EQ(parsed.outcome, testCase.outcome) << shown;
        EXPECT_EQ(parsed.problem, testCase.problem) << shown;
    }
    EXPECT_EQ(ek::commandLineFailure(parse({"--port", "abc"}).problem),
              "Failed to parse command-line options! The argument ('abc') for option '--port' is invalid.");
}

// What the runtime saves, its next start loads: a configuration larger than the configuration import takes (8 MiB)
// is not saved, in one line naming its size and the bound, and the file keeps what it held; one larger than the
// import took before (1 MiB) is saved, said in one line naming the file, and loads whole.
TEST(SaveFileTest, OnlyWhatTheImportTakesIsSaved) {
    const ek::test::TemporaryDirectory scratch("ek-save-file");
    const std::filesystem::path file = scratch.path() / "saved.xml";
    const std::string before = "<ek version=\"2.0\"><node name=\"\" path=\"/\"/></ek>\n";
    std::ofstream(file) << before;

    const ek::Config::Node config = ek::Config::GLOBAL.getNode("/system/config/");
    config.create<ek::Config::STRING>("saveFile", "", {0, 4096}, ek::Config::NORMAL,
                                      "File path to save the current configuration to.");
    ASSERT_TRUE(config.put<ek::Config::STRING>("saveFile", file.string()));
    const ek::Config::Node saved = ek::Config::GLOBAL.getNode("/saveFileTest/");
    saved.create<ek::Config::STRING>("text", "", {0, std::numeric_limits<int32_t>::max()}, ek::Config::NORMAL, "Text.");

    ASSERT_TRUE(saved.put<ek::Config::STRING>("text", std::string(size_t{8} << 20, 'x')));
    {
        const ek::test::LogCapture log;
        EXPECT_FALSE(ek::ConfigWriteSaveFile());
        const std::vector<std::string> errors = log.messages(ek::logLevel::ERROR);
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_TRUE(errors[0].starts_with("Configuration could not be written to specified save file '" +
                                          file.string() + "': the document would be "))
            << errors[0];
        EXPECT_TRUE(errors[0].ends_with(" bytes, larger than the reader takes (8 MiB), and could not be loaded "
                                        "again; the file keeps what it held."))
            << errors[0];
        EXPECT_TRUE(log.messages(ek::logLevel::INFO).empty());
    }
    EXPECT_EQ(ek::test::readFileText(file), before);

    const std::string text(size_t{2} << 20, 'y');
    ASSERT_TRUE(saved.put<ek::Config::STRING>("text", text));
    {
        const ek::test::LogCapture log;
        EXPECT_TRUE(ek::ConfigWriteSaveFile());
        EXPECT_TRUE(log.messages(ek::logLevel::ERROR).empty());
        EXPECT_EQ(log.messages(ek::logLevel::INFO),
                  std::vector<std::string>{"Configuration saved to '" + file.string() + "'."});
    }
    const std::unique_ptr<ek_config_tree, decltype(&ekConfigTreeDelete)> loaded(ekConfigTreeNew(), &ekConfigTreeDelete);
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXML(ekConfigTreeGetNode(loaded.get(), "/"), file.c_str(), true));
    EXPECT_EQ(ek::Config::Tree(loaded.get()).getNode("/saveFileTest/").get<ek::Config::STRING>("text"), text);
    saved.removeNode();
}

} // namespace
