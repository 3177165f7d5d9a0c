// A line shows what was given: a NUL and every other control character of a text reaches the log as its escape,
// never as the end of the line, on every path a line takes through libeksdk: the ways a module logs, the import of a
// configuration file, the tree's own reports. The gateway and the tree's report callback take C strings, which a NUL
// would cut short ("attribute key 'file" for a key "file<NUL>name").

#include "config_fixture.hpp"
#include "escaped_texts.hpp"
#include "log_capture.hpp"
#include "tree.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_xml.h"
#include "ek-sdk/log.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/repeated_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using ek::logLevel;

using ek::test::EscapedText;
using ek::test::escapedTexts;

class EscapedLinesTest : public ek::test::ConfigFixture {
protected:
    ekModuleDataS moduleData(const std::string &path) const { return ekModuleDataS{node(path.c_str()), nullptr}; }

    ek::test::LogCapture capture;
};

// Every way a module logs, with a module of its own for each text, so that nothing is said twice.
TEST_F(EscapedLinesTest, AModulesLineShowsEveryControlCharacter) {
    using Path = std::function<void(ekModuleDataS & module, const std::string &text)>;
    const std::vector<std::pair<const char *, Path>> paths{
        {"ek::Log", [](ekModuleDataS &, const std::string &text) { ek::Log(logLevel::WARNING, "{:s}", text); }},
        {"stream and commit",
         [](ekModuleDataS &, const std::string &text) {
             ek::Logger log;
             log.warning << text;
             log.warning.commit();
         }},
        {"stream format", [](ekModuleDataS &, const std::string &text) { ek::Logger().warning.format("{:s}", text); }},
        {"stream write", [](ekModuleDataS &, const std::string &text) { ek::Logger().warning.write(text); }},
        {"shared log",
         [](ekModuleDataS &module, const std::string &text) { ek::SharedLog(&module).write(logLevel::WARNING, text); }},
        {"shared log, a change",
         [](ekModuleDataS &module, const std::string &text) {
             ek::SharedLog(&module).change(logLevel::WARNING, text);
         }},
        {"repeated report",
         [](ekModuleDataS &module, const std::string &text) {
             ek::RepeatedReport(&module, logLevel::WARNING, "read").write(text);
         }},
    };
    // The data of every module lives to the end: libeksdk knows a module by it.
    std::deque<ekModuleDataS> modules;
    for (const auto &[pathName, path] : paths) {
        for (const EscapedText &text : escapedTexts()) {
            SCOPED_TRACE(std::string(pathName) + ", " + text.what);
            ekModuleDataS &module = modules.emplace_back(moduleData(fmt::format("/mainloop/m{:d}/", modules.size())));
            capture.clear();
            path(module, text.given);
            EXPECT_EQ(capture.messages(logLevel::WARNING), std::vector<std::string>{text.shown});
        }
    }
    ekConfigNodeRemoveNode(node("/mainloop/"));
}

// Each name of a configuration file that a text is refused as (an attribute key, a type, a node name): the line names
// it whole, and says what was done after it.
TEST_F(EscapedLinesTest, AnImportLineShowsEveryControlCharacter) {
    struct Place {
        const char *what;
        std::function<std::string(const std::string &name)> element;
        std::function<std::string(const std::string &shown)> told;
    };
    const std::vector<Place> places{
        {"attribute key",
         [](const std::string &name) { return "<attr key=\"file" + name + "\" type=\"int\">1</attr>"; },
         [](const std::string &shown) {
             return "Configuration import: attribute key 'file" + shown +
                    "' of '/cfg/' is no valid key (a letter, or '_' and a letter, then letters, digits, '-', '_' or "
                    "'.'); value '1' skipped.";
         }},
        {"type", [](const std::string &name) { return "<attr key=\"file\" type=\"int" + name + "\">1</attr>"; },
         [](const std::string &shown) {
             return "Configuration import: attribute 'file' of '/cfg/' has the unknown type 'int" + shown +
                    "' (bool, int, long, float, double or string); value '1' skipped.";
         }},
        {"node name",
         [](const std::string &name) { return "<node name=\"n" + name + "\" path=\"/cfg/n" + name + "/\"/>"; },
         [](const std::string &shown) {
             return "Configuration import: node name 'n" + shown +
                    "' in '/cfg/' is no valid node name (letters, digits, '-' and '_'); node skipped.";
         }},
    };
    for (const Place &place : places) {
        for (const EscapedText &text : escapedTexts()) {
            if (text.inXml.empty()) {
                continue;
            }
            SCOPED_TRACE(std::string(place.what) + ", " + text.what);
            capture.clear();
            const std::string xml =
                "<ek version=\"2.0\"><node name=\"cfg\" path=\"/cfg/\">" + place.element(text.inXml) + "</node></ek>";
            ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(node("/cfg/"), xml.c_str(), true));
            EXPECT_EQ(capture.messages(logLevel::WARNING), std::vector<std::string>{place.told(text.shown)});
        }
    }
}

// The tree's reports pass one C string to their callback: a path a client gave, NUL and all, is named as given.
TEST_F(EscapedLinesTest, ATreeReportShowsEveryControlCharacter) {
    for (const EscapedText &text : escapedTexts()) {
        SCOPED_TRACE(text.what);
        clearReports();
        EXPECT_FALSE(ekConfigCheckAbsoluteNodePath("/mainloop/" + text.given + "/"));
        EXPECT_EQ(lastReport(), "Invalid absolute node path format: '/mainloop/" + text.shown + "/'.");
    }
}

} // namespace
