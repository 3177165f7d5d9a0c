// The tree's XML form: the exact document written for a known tree, file and string round trips,
// the refusals of the reader with their report texts, placeholders for undeclared keys and their
// adoption, and the elements of outside files that are skipped instead of harming the tree.

#include "config_fixture.hpp"
#include "log_capture.hpp"
#include "stack_use.hpp"
#include "temporary_directory.hpp"
#include "xml.hpp"

#include "ek-sdk/config_helper.h"
#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"
#include "ek-sdk/config_xml.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using ek::test::EventLog;

// What the fixture tree below exports as the subtree of /cfg/ without exportAll: attributes by
// byte order of their keys ("Status" first), NO_EXPORT left out, /cfg/hidden/ omitted entirely.
constexpr const char *GOLDEN_CFG = R"(<ek version="2.0">
    <node name="cfg" path="/cfg/">
        <attr key="Status" type="string">ok</attr>
        <attr key="big" type="long">9007199254740993</attr>
        <attr key="blank" type="string">&#32;  </attr>
        <attr key="count" type="int">-5</attr>
        <attr key="enabled" type="bool">true</attr>
        <attr key="gain" type="float">0.1</attr>
        <attr key="label" type="string">  &lt;a&amp;b&gt; &quot;q&quot; &apos;x&apos;  </attr>
        <attr key="none" type="string"/>
        <attr key="rate" type="double">1e-05</attr>
        <attr key="third" type="double">0.3333333333333333</attr>
        <node name="a" path="/cfg/a/">
            <node name="deep" path="/cfg/a/deep/">
                <attr key="on" type="bool">false</attr>
            </node>
        </node>
        <node name="b" path="/cfg/b/">
            <attr key="x" type="int">2</attr>
        </node>
    </node>
</ek>
)";

constexpr const char *EMPTY_DOCUMENT = "<ek version=\"2.0\">\n    <node/>\n</ek>\n";

struct FreeDeleter {
    void operator()(void *memory) const noexcept { std::free(memory); }
};

std::string takeText(char *text) {
    const std::unique_ptr<char, FreeDeleter> owner(text);
    return (text != nullptr) ? std::string(text) : std::string("<null>");
}

std::string exportSubTree(ekConfigNode node, bool exportAll) {
    return takeText(ekConfigNodeExportSubTreeToXMLString(node, exportAll));
}

// A document whose one node element holds the given content.
std::string document(const std::string &content, const std::string &name = "cfg") {
    return "<ek version=\"2.0\"><node name=\"" + name + "\" path=\"/" + name + "/\">" + content + "</node></ek>";
}

std::string readFile(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct ScopedTree {
    ekConfigTree tree = ekConfigTreeNew();
    ~ScopedTree() { ekConfigTreeDelete(tree); }
    ekConfigNode node(const char *path) const { return ekConfigTreeGetNode(tree, path); }
};

class ConfigXmlTest : public ek::test::ConfigFixture {
protected:
    void buildFixtureTree() {
        ekConfigNode cfg = node("/cfg/");
        ekConfigNodeCreateBool(cfg, "enabled", true, 0, "On.");
        ekConfigNodeCreateInt(cfg, "count", -5, -10, 10, 0, "Count.");
        ekConfigNodeCreateLong(cfg, "big", 9007199254740993, 0, std::numeric_limits<int64_t>::max(), 0, "Big.");
        ekConfigNodeCreateFloat(cfg, "gain", 0.1F, 0.0F, 1.0F, 0, "Gain.");
        ekConfigNodeCreateDouble(cfg, "rate", 1e-5, 0.0, 1.0, 0, "Rate.");
        ekConfigNodeCreateDouble(cfg, "third", 1.0 / 3.0, 0.0, 1.0, 0, "Third.");
        ekConfigNodeCreateString(cfg, "label", "  <a&b> \"q\" 'x'  ", 0, 100, 0, "Label.");
        ekConfigNodeCreateString(cfg, "none", "", 0, 10, 0, "Empty.");
        ekConfigNodeCreateString(cfg, "blank", "   ", 0, 10, 0, "Spaces only.");
        ekConfigNodeCreateString(cfg, "Status", "ok", 0, 10, EK_CONFIG_FLAGS_READ_ONLY, "Status.");
        ekConfigNodeCreateInt(cfg, "secret", 1, 0, 10, EK_CONFIG_FLAGS_NO_EXPORT, "Not saved.");
        ekConfigNodeCreateInt(node("/cfg/b/"), "x", 2, 0, 10, 0, "X.");
        ekConfigNodeCreateBool(node("/cfg/a/deep/"), "on", false, 0, "On.");
        ekConfigNodeCreateInt(node("/cfg/hidden/"), "h", 0, 0, 1, EK_CONFIG_FLAGS_NO_EXPORT, "Hidden.");
    }

    // The messages reported so far; none of them may be fatal.
    std::vector<std::string> nonFatalMessages() const {
        std::vector<std::string> messages;
        for (const auto &report : reports()) {
            EXPECT_FALSE(report.fatal) << report.message;
            messages.push_back(report.message);
        }
        return messages;
    }

    const ek::test::TemporaryDirectory scratch_{"ek-config-xml"};
    const std::filesystem::path dir_{scratch_.path()};
};

TEST_F(ConfigXmlTest, SubTreeExportWritesTheExactDocument) {
    buildFixtureTree();

    EXPECT_EQ(exportSubTree(node("/cfg/"), false), GOLDEN_CFG);

    // exportAll adds the NO_EXPORT attribute and, with it, the node that held nothing else.
    const std::string all = exportSubTree(node("/cfg/"), true);
    EXPECT_NE(all.find("        <attr key=\"secret\" type=\"int\">1</attr>\n        <attr key=\"third\""),
              std::string::npos);
    EXPECT_NE(all.find("        <node name=\"hidden\" path=\"/cfg/hidden/\">\n"
                       "            <attr key=\"h\" type=\"int\">0</attr>\n"
                       "        </node>\n    </node>\n</ek>\n"),
              std::string::npos);
    EXPECT_TRUE(reports().empty());
}

TEST_F(ConfigXmlTest, NodeExportLeavesChildrenOutAndAnEmptyNodeIsBare) {
    buildFixtureTree();

    EXPECT_EQ(takeText(ekConfigNodeExportNodeToXMLString(node("/cfg/b/"), false)),
              "<ek version=\"2.0\">\n    <node name=\"b\" path=\"/cfg/b/\">\n"
              "        <attr key=\"x\" type=\"int\">2</attr>\n    </node>\n</ek>\n");
    // Only children, and the node form does not write them.
    EXPECT_EQ(takeText(ekConfigNodeExportNodeToXMLString(node("/cfg/a/"), true)), EMPTY_DOCUMENT);
    // Only a NO_EXPORT attribute.
    EXPECT_EQ(exportSubTree(node("/cfg/hidden/"), false), EMPTY_DOCUMENT);

    // The root is named "" with path "/".
    const std::string root = exportSubTree(node("/"), false);
    EXPECT_EQ(root.rfind("<ek version=\"2.0\">\n    <node name=\"\" path=\"/\">\n        <node name=\"cfg\"", 0), 0U);
}

TEST_F(ConfigXmlTest, FileAndStringRoundTripsRebuildTheSameTree) {
    buildFixtureTree();
    const std::filesystem::path file = dir_ / "config.xml";

    ASSERT_TRUE(ekConfigNodeExportSubTreeToXML(node("/cfg/"), file.c_str(), false));
    EXPECT_EQ(readFile(file), GOLDEN_CFG);

    // An existing file is replaced, not appended to.
    ASSERT_TRUE(ekConfigNodeExportSubTreeToXML(node("/cfg/"), file.c_str(), false));
    EXPECT_EQ(readFile(file), GOLDEN_CFG);

    // Into an empty tree every value arrives as a placeholder and is written back identically.
    ScopedTree fromFile;
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXML(fromFile.node("/cfg/"), file.c_str(), true));
    EXPECT_EQ(exportSubTree(fromFile.node("/cfg/"), true), GOLDEN_CFG);

    ScopedTree fromString;
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(fromString.node("/cfg/"), GOLDEN_CFG, true));
    EXPECT_EQ(exportSubTree(fromString.node("/cfg/"), true), GOLDEN_CFG);

    char *label = ekConfigNodeGetString(fromString.node("/cfg/"), "label");
    EXPECT_STREQ(label, "  <a&b> \"q\" 'x'  ");
    std::free(label);
    char *blank = ekConfigNodeGetString(fromString.node("/cfg/"), "blank");
    EXPECT_STREQ(blank, "   ");
    std::free(blank);

    // A node import takes the attributes and leaves the children alone.
    ScopedTree nodeOnly;
    ASSERT_TRUE(ekConfigNodeImportNodeFromXMLString(nodeOnly.node("/cfg/"), GOLDEN_CFG, true));
    EXPECT_EQ(ekConfigNodeGetInt(nodeOnly.node("/cfg/"), "count"), -5);
    EXPECT_FALSE(ekConfigTreeExistsNode(nodeOnly.tree, "/cfg/b/"));

    // The whole tree from the root, strict: the root's name is empty on both sides.
    ScopedTree wholeTree;
    const std::string rootDocument = exportSubTree(node("/"), false);
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(wholeTree.node("/"), rootDocument.c_str(), true));
    EXPECT_EQ(exportSubTree(wholeTree.node("/"), true), rootDocument);

    EXPECT_TRUE(reports().empty());
}

TEST_F(ConfigXmlTest, FloatingPointValuesReadBackIdentically) {
    const float floats[] = {0.1F, 1.0F / 3.0F, 16777215.0F, 1234567.0F, 3.4028235e38F, -1.17549435e-38F, -0.0F};
    const double doubles[] = {0.1, 1.0 / 3.0, 9007199254740991.0, 1e-300, 1.7976931348623157e308, 100000.0, 1e6, -0.0};

    ekConfigNode source = node("/num/");
    for (size_t i = 0; i < std::size(floats); i++) {
        ekConfigNodeCreateFloat(source, (std::string("f") + std::to_string(i)).c_str(), floats[i],
                                std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max(), 0, "F.");
    }
    for (size_t i = 0; i < std::size(doubles); i++) {
        ekConfigNodeCreateDouble(source, (std::string("d") + std::to_string(i)).c_str(), doubles[i],
                                 std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max(), 0, "D.");
    }

    ScopedTree copy;
    ekConfigNode target = copy.node("/num/");
    ASSERT_TRUE(ekConfigNodeImportNodeFromXMLString(target, exportSubTree(source, false).c_str(), true));

    for (size_t i = 0; i < std::size(floats); i++) {
        const float back = ekConfigNodeGetFloat(target, (std::string("f") + std::to_string(i)).c_str());
        EXPECT_EQ(std::memcmp(&back, &floats[i], sizeof(float)), 0) << "float " << floats[i];
    }
    for (size_t i = 0; i < std::size(doubles); i++) {
        const double back = ekConfigNodeGetDouble(target, (std::string("d") + std::to_string(i)).c_str());
        EXPECT_EQ(std::memcmp(&back, &doubles[i], sizeof(double)), 0) << "double " << doubles[i];
    }
    EXPECT_TRUE(reports().empty());
}

struct RefusedDocument {
    const char *name;
    const char *xml;
    bool strict;
    const char *report; // the whole text, or its beginning when prefixOnly
    bool prefixOnly;
};

TEST_F(ConfigXmlTest, RefusedDocumentsAreReportedAndChangeNothing) {
    const RefusedDocument cases[] = {
        {"not XML", "<ek version=\"2.0\"><node name=\"cfg\">", false,
         "Failed to load XML from input stream. Exception: ", true},
        {"empty text", "", false, "Invalid XML content. Exception: ", true},
        {"other version", "<ek version=\"2.1\"><node name=\"cfg\"><attr key=\"a\" type=\"int\">1</attr></node></ek>",
         false, "Invalid XML content. Exception: unsupported configuration tree version (supported: '2.0').", false},
        {"no version", "<ek><node name=\"cfg\"/></ek>", false, "Invalid XML content. Exception: ", true},
        {"other root", "<config version=\"2.0\"><node name=\"cfg\"/></config>", false,
         "Invalid XML content. Exception: ", true},
        {"two nodes", "<ek version=\"2.0\"><node name=\"cfg\"/><node name=\"cfg\"/></ek>", false,
         "Multiple or no root child nodes present.", false},
        {"no node", "<ek version=\"2.0\"><attr key=\"a\" type=\"int\">1</attr></ek>", false,
         "Multiple or no root child nodes present.", false},
        {"strict, other name",
         "<ek version=\"2.0\"><node name=\"other\"><attr key=\"a\" type=\"int\">1</attr></node></ek>", true,
         "Invalid root node. Exception: names don't match (required in 'strict' mode).", false},
        {"strict, bare node", EMPTY_DOCUMENT, true, "Invalid root node. Exception: ", true},
    };

    ekConfigNode cfg = node("/cfg/");
    EventLog log;
    ekConfigTreeGlobalAttributeListenerSet(tree(), &EventLog::attributeListener, &log);
    ekConfigTreeGlobalNodeListenerSet(tree(), &EventLog::nodeListener, &log);

    for (const auto &refused : cases) {
        SCOPED_TRACE(refused.name);
        clearReports();

        EXPECT_FALSE(ekConfigNodeImportSubTreeFromXMLString(cfg, refused.xml, refused.strict));

        const auto all = reports();
        ASSERT_EQ(all.size(), 1U);
        EXPECT_FALSE(all[0].fatal);
        if (refused.prefixOnly) {
            EXPECT_EQ(all[0].message.rfind(refused.report, 0), 0U) << all[0].message;
            EXPECT_GT(all[0].message.size(), std::strlen(refused.report)) << "the reader's text is missing";
        } else {
            EXPECT_EQ(all[0].message, refused.report);
        }
    }
    EXPECT_TRUE(log.events().empty());

    ekConfigTreeGlobalAttributeListenerSet(tree(), nullptr, nullptr);
    ekConfigTreeGlobalNodeListenerSet(tree(), nullptr, nullptr);
}

TEST_F(ConfigXmlTest, NonStrictImportIgnoresTheNameAndBareNodes) {
    ekConfigNode cfg = node("/cfg/");
    ekConfigNodeCreateInt(cfg, "a", 0, 0, 10, 0, "A.");

    EXPECT_TRUE(ekConfigNodeImportNodeFromXMLString(
        cfg, document("<attr key=\"a\" type=\"int\">7</attr>", "other").c_str(), false));
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "a"), 7);

    EXPECT_TRUE(ekConfigNodeImportSubTreeFromXMLString(cfg, EMPTY_DOCUMENT, false));
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "a"), 7);
    EXPECT_TRUE(reports().empty());
}

TEST_F(ConfigXmlTest, FilesThatCannotBeOpenedOrWrittenGiveFalse) {
    const std::filesystem::path missing = dir_ / "missing.xml";
    EXPECT_FALSE(ekConfigNodeImportSubTreeFromXML(node("/cfg/"), missing.c_str(), false));
    EXPECT_FALSE(ekConfigNodeImportNodeFromXML(node("/cfg/"), missing.c_str(), false));
    EXPECT_FALSE(ekConfigNodeExportSubTreeToXML(node("/cfg/"), (dir_ / "no" / "such.xml").c_str(), false));
    EXPECT_TRUE(reports().empty()) << "a file that cannot be opened is not reported";

    // Opened, but nothing can be written: a failure, never a silent success.
    if (std::filesystem::exists("/dev/full")) {
        buildFixtureTree();
        EXPECT_FALSE(ekConfigNodeExportSubTreeToXML(node("/cfg/"), "/dev/full", false));
        ASSERT_EQ(reports().size(), 1U);
        EXPECT_EQ(lastReport().rfind("Failed to write XML to output stream. Exception: ", 0), 0U) << lastReport();
    }

    // What takes no document is refused at once (a pipe without a reader would hold the call for good), saying what
    // it is, and left as it was.
    const std::filesystem::path pipe = dir_ / "pipe.xml";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const size_t before = reports().size();
    EXPECT_FALSE(ekConfigNodeExportSubTreeToXML(node("/cfg/"), pipe.c_str(), false));
    ASSERT_EQ(reports().size(), before + 1);
    EXPECT_EQ(lastReport(),
              "Could not open output file \"" + pipe.string() + "\": it is a named pipe (FIFO), not a regular file.");
    EXPECT_TRUE(std::filesystem::is_fifo(pipe));
}

TEST_F(ConfigXmlTest, UndeclaredKeyBecomesAPlaceholderThatTheOwnerAdopts) {
    ekConfigNode cfg = node("/cfg/");
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(
        cfg,
        document("<attr key=\"speed\" type=\"int\">7</attr><attr key=\"mode\" type=\"string\">fast</attr>"
                 "<attr key=\"ratio\" type=\"double\">0.5</attr>")
            .c_str(),
        true));

    EXPECT_EQ(ekConfigNodeGetAttributeFlags(cfg, "speed", EK_CONFIG_INT),
              EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_IMPORTED);
    char *description = ekConfigNodeGetAttributeDescription(cfg, "speed", EK_CONFIG_INT);
    EXPECT_STREQ(description, "XML loaded value.");
    std::free(description);
    const auto intRanges = ekConfigNodeGetAttributeRanges(cfg, "speed", EK_CONFIG_INT);
    EXPECT_EQ(intRanges.min.intValue, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(intRanges.max.intValue, std::numeric_limits<int32_t>::max());
    const auto stringRanges = ekConfigNodeGetAttributeRanges(cfg, "mode", EK_CONFIG_STRING);
    EXPECT_EQ(stringRanges.min.intValue, 0);
    EXPECT_EQ(stringRanges.max.intValue, std::numeric_limits<int32_t>::max());
    const auto doubleRanges = ekConfigNodeGetAttributeRanges(cfg, "ratio", EK_CONFIG_DOUBLE);
    EXPECT_EQ(doubleRanges.min.doubleValue, std::numeric_limits<double>::lowest());
    EXPECT_EQ(doubleRanges.max.doubleValue, std::numeric_limits<double>::max());

    // Placeholders are saved as they are: they hold what the file gave for an owner that has not declared it yet (a
    // module not started), and a save loads back into the same placeholders.
    const std::string saved = exportSubTree(cfg, false);
    EXPECT_EQ(saved, exportSubTree(cfg, true));
    EXPECT_NE(saved.find("<attr key=\"speed\" type=\"int\">7</attr>"), std::string::npos);
    ekConfigNode reloaded = node("/reloaded/cfg/");
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(reloaded, saved.c_str(), true));
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(reloaded, "mode", EK_CONFIG_STRING),
              EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_IMPORTED);
    EXPECT_EQ(ekConfigNodeGetInt(reloaded, "speed"), 7);
    EXPECT_EQ(takeText(ekConfigNodeGetString(reloaded, "mode")), "fast");
    EXPECT_EQ(ekConfigNodeGetDouble(reloaded, "ratio"), 0.5);

    // A later import writes placeholders despite READ_ONLY.
    ASSERT_TRUE(
        ekConfigNodeImportNodeFromXMLString(cfg, document("<attr key=\"speed\" type=\"int\">8</attr>").c_str(), true));
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "speed"), 8);

    EventLog log;
    ekConfigNodeAddAttributeListener(cfg, &log, &EventLog::attributeListener);
    const ek::test::LogCapture warnings;

    // The owner's declaration keeps the loaded value when it fits, and takes over flags and ranges.
    ekConfigNodeCreateInt(cfg, "speed", 1, 0, 100, 0, "Speed.");
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "speed"), 8);
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(cfg, "speed", EK_CONFIG_INT), EK_CONFIG_FLAGS_NORMAL);
    EXPECT_TRUE(ekConfigNodePutInt(cfg, "speed", 9));

    // A value outside the declared range gives way to the default.
    ekConfigNodeCreateDouble(cfg, "ratio", 0.25, 0.0, 0.4, 0, "Ratio.");
    EXPECT_EQ(ekConfigNodeGetDouble(cfg, "ratio"), 0.25);

    // A placeholder may be declared with another type.
    ekConfigNodeCreateBool(cfg, "mode", true, 0, "Mode.");
    EXPECT_TRUE(ekConfigNodeGetBool(cfg, "mode"));

    EXPECT_EQ(log.events(),
              (std::vector<std::string>{"MODIFIED_CREATE /cfg/speed=8", "MODIFIED /cfg/speed=9",
                                        "MODIFIED_CREATE /cfg/ratio=0.25", "MODIFIED_CREATE /cfg/mode=true"}));
    EXPECT_TRUE(reports().empty());
    // A loaded value that the declaration gives up is told, once.
    EXPECT_EQ(warnings.messages(ek::logLevel::WARNING),
              (std::vector<std::string>{
                  "Configuration import: attribute 'ratio' of '/cfg/' (double) takes a number from 0 to 0.4, not "
                  "'0.5'; took the default 0.25.",
                  "Configuration import: attribute 'mode' of '/cfg/' has type bool, not string ('fast'); took the "
                  "default true.",
              }));
}

TEST_F(ConfigXmlTest, ElementFailuresAreSkippedOneByOne) {
    ekConfigNode cfg = node("/cfg/");
    ekConfigNodeCreateInt(cfg, "ranged", 5, 0, 10, 0, "Ranged.");
    ekConfigNodeCreateInt(cfg, "fixed", 1, 0, 10, EK_CONFIG_FLAGS_READ_ONLY, "Fixed.");
    ekConfigNodeCreateFloat(cfg, "level", 0.5F, 0.0F, 1.0F, 0, "Level.");

    const std::string xml = document("<attr key=\"ranged\" type=\"int\">11</attr>"   // out of range
                                     "<attr key=\"level\" type=\"float\">nan</attr>" // NaN fits no range
                                     "<attr key=\"fixed\" type=\"int\">3</attr>"     // READ_ONLY takes imported values
                                     "<attr key=\"letters\" type=\"int\">abc</attr>" // unreadable
                                     "<attr key=\"huge\" type=\"int\">2147483648</attr>"       // beyond int32
                                     "<attr key=\"odd\" type=\"integer\">1</attr>"             // no such type
                                     "<attr key=\"\" type=\"int\">1</attr>"                    // empty key: ignored
                                     "<attr key=\"notype\">1</attr>"                           // no type: ignored
                                     "<node>  <attr key=\"lost\" type=\"int\">1</attr></node>" // no name: ignored
                                     "<attr key=\"last\" type=\"int\">4</attr>");

    const ek::test::LogCapture log;
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(cfg, xml.c_str(), true));

    EXPECT_EQ(ekConfigNodeGetInt(cfg, "ranged"), 5);
    EXPECT_FLOAT_EQ(ekConfigNodeGetFloat(cfg, "level"), 0.5F);
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "fixed"), 3);
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "last"), 4);
    for (const char *absent : {"letters", "huge", "odd", "notype", "lost"}) {
        EXPECT_EQ(ekConfigNodeGetAttributeType(cfg, absent), EK_CONFIG_UNKNOWN) << absent;
    }

    EXPECT_TRUE(nonFatalMessages().empty());
    EXPECT_EQ(log.messages(ek::logLevel::WARNING),
              (std::vector<std::string>{
                  "Configuration import: attribute 'ranged' of '/cfg/' (int) takes a whole number from 0 to 10, not "
                  "'11'; kept 5.",
                  "Configuration import: attribute 'level' of '/cfg/' (float) takes a number from 0 to 1, not 'nan'; "
                  "kept 0.5.",
                  "Configuration import: attribute 'letters' of '/cfg/' (int) takes a whole number from -2147483648 to "
                  "2147483647, not 'abc'; not created.",
                  "Configuration import: attribute 'huge' of '/cfg/' (int) takes a whole number from -2147483648 to "
                  "2147483647, not '2147483648'; not created.",
                  "Configuration import: attribute 'odd' of '/cfg/' has the unknown type 'integer' (bool, int, long, "
                  "float, double or string); value '1' skipped.",
              }));
}

// Leniently read, as files always were, but never silently: a value cut to a number, refused, or outside the
// attribute's own range is one WARNING naming the node, the attribute, what it takes and the text, and what was done.
TEST_F(ConfigXmlTest, ValuesNotTakenAsWrittenAreOneWarningEach) {
    ekConfigNode cfg = node("/cfg/");
    struct Case {
        const char *declared; // k before the import: its declared type, a placeholder an import made, "" for none
        const char *type;     // as the file gives it
        std::string text;
        const char *after;   // k's value afterwards ("" when there is none)
        std::string warning; // "" when there is none
    };
    const std::vector<Case> cases{
        {"int", "int", "7", "7", ""},
        {"int", "int", " 7 ", "7", ""},
        {"int", "int", "12abc", "12",
         "attribute 'k' of '/cfg/' (int) takes a whole number from 1 to 1000, not '12abc'; took 12"},
        {"int", "int", "1e3", "1",
         "attribute 'k' of '/cfg/' (int) takes a whole number from 1 to 1000, not '1e3'; took 1"},
        {"int", "int", "5000", "5",
         "attribute 'k' of '/cfg/' (int) takes a whole number from 1 to 1000, not '5000'; kept 5"},
        {"int", "int", "5000abc", "5",
         "attribute 'k' of '/cfg/' (int) takes a whole number from 1 to 1000, not '5000abc'; kept 5"},
        {"int", "int", "99999999999", "5",
         "attribute 'k' of '/cfg/' (int) takes a whole number from 1 to 1000, not '99999999999'; kept 5"},
        {"int", "string", "http", "5", "attribute 'k' of '/cfg/' has type int, not string ('http'); kept 5"},
        {"long", "long", "3.9", "3",
         "attribute 'k' of '/cfg/' (long) takes a whole number from 1 to 1000, not '3.9'; took 3"},
        {"float", "float", "0.25x", "0.25",
         "attribute 'k' of '/cfg/' (float) takes a number from 0 to 1, not '0.25x'; took 0.25"},
        {"float", "float", "1e-50", "0.5",
         "attribute 'k' of '/cfg/' (float) takes a number from 0 to 1, not '1e-50' (closer to 0 than a float "
         "holds); kept 0.5"},
        {"double", "double", "1e400", "0.5",
         "attribute 'k' of '/cfg/' (double) takes a number from 0 to 1, not '1e400'; kept 0.5"},
        {"bool", "bool", "yes", "false",
         "attribute 'k' of '/cfg/' (bool) takes only 'true' or 'false', not 'yes'; took false"},
        {"bool", "bool", "true", "true", ""},
        {"string", "string", "", "ab",
         "attribute 'k' of '/cfg/' (string) takes a text of 1 to 8 bytes, not ''; kept 'ab'"},
        {"string", "string", "\xC0\x80", "ab",
         "attribute 'k' of '/cfg/' (string) takes a text of 1 to 8 bytes, not a text of 2 bytes that is not valid "
         "UTF-8; kept 'ab'"},
        {"string", "string", std::string(100, 'x'), "ab",
         "attribute 'k' of '/cfg/' (string) takes a text of 1 to 8 bytes, not '" + std::string(64, 'x') +
             "...' (100 bytes); kept 'ab'"},
        // A character reference to NUL, refused whatever the type (a client's value holding one is refused too).
        {"string", "string", "a&#0;b", "ab",
         "attribute 'k' of '/cfg/' (string) takes a text of 1 to 8 bytes, not a text of 3 bytes holding a NUL "
         "character (byte 2); kept 'ab'"},
        {"int", "int", "12&#0;", "5",
         "attribute 'k' of '/cfg/' (int) takes a whole number from 1 to 1000, not a text of 3 bytes holding a NUL "
         "character (byte 3); kept 5"},
        {"", "string", "&#0;x", "",
         "attribute 'k' of '/cfg/' (string) takes a text of at most 2147483647 bytes, not a text of 2 bytes holding "
         "a NUL character (byte 1); not created"},
        {"", "int", "12abc", "12",
         "attribute 'k' of '/cfg/' (int) takes a whole number from -2147483648 to 2147483647, not '12abc'; took 12"},
        {"placeholder", "int", "7", "7", ""},
        {"", "float", "inf", "",
         "attribute 'k' of '/cfg/' (float) takes a number from -3.4028235e+38 to 3.4028235e+38, not 'inf'; not "
         "created"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
        ekConfigNodeRemoveAllAttributes(cfg);
        const std::string declared = c.declared;
        if (declared == "int") {
            ekConfigNodeCreateInt(cfg, "k", 5, 1, 1000, 0, "K.");
        } else if (declared == "long") {
            ekConfigNodeCreateLong(cfg, "k", 5, 1, 1000, 0, "K.");
        } else if (declared == "float") {
            ekConfigNodeCreateFloat(cfg, "k", 0.5F, 0.0F, 1.0F, 0, "K.");
        } else if (declared == "double") {
            ekConfigNodeCreateDouble(cfg, "k", 0.5, 0.0, 1.0, 0, "K.");
        } else if (declared == "bool") {
            ekConfigNodeCreateBool(cfg, "k", false, 0, "K.");
        } else if (declared == "string") {
            ekConfigNodeCreateString(cfg, "k", "ab", 1, 8, 0, "K.");
        } else if (declared == "placeholder") {
            ASSERT_TRUE(ekConfigNodeStringToAttributeConverter(cfg, "k", "string", "abc", true));
        }

        const ek::test::LogCapture log;
        ASSERT_TRUE(ekConfigNodeImportNodeFromXMLString(
            cfg, document(std::string("<attr key=\"k\" type=\"") + c.type + "\">" + c.text + "</attr>").c_str(), true));

        std::string after;
        if (const ekConfigAttributeType type = ekConfigNodeGetAttributeType(cfg, "k"); type != EK_CONFIG_UNKNOWN) {
            const ekConfigAttributeValue value = ekConfigNodeGetAttribute(cfg, "k", type);
            after = takeText(ekConfigHelperValueToStringConverter(type, value));
            if (type == EK_CONFIG_STRING) {
                std::free(value.stringValue);
            }
        }
        EXPECT_EQ(after, c.after);
        const std::vector<std::string> expected =
            c.warning.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{"Configuration import: " + c.warning + "."};
        EXPECT_EQ(log.messages(ek::logLevel::WARNING), expected);
    }
    EXPECT_TRUE(nonFatalMessages().empty());
}

// A file full of bad values cannot flood the log: the first twenty are logged one by one, the rest counted.
TEST_F(ConfigXmlTest, ManyValuesNotTakenEndInOneCount) {
    ekConfigNode cfg = node("/cfg/");
    std::string content;
    for (int i = 0; i < 25; i++) {
        content += "<attr key=\"k" + std::to_string(i) + "\" type=\"int\">" + std::to_string(i) + "x</attr>";
    }
    const ek::test::LogCapture log;
    ASSERT_TRUE(ekConfigNodeImportNodeFromXMLString(cfg, document(content).c_str(), true));

    const std::vector<std::string> warnings = log.messages(ek::logLevel::WARNING);
    ASSERT_EQ(warnings.size(), 21U);
    EXPECT_EQ(warnings.back(), "Configuration import: 5 more elements not taken as written, not logged one by one.");
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "k24"), 24);
}

// A node of the process-wide tree, where a configuration file is imported and its owners declare what it filled in;
// removed with its subtree at the end, and whatever lines of its import are left are ended.
class ProcessWideNode {
public:
    explicit ProcessWideNode(const char *path) : node_(ekConfigTreeGetNode(ekConfigTreeGlobal(), path)) {}
    ~ProcessWideNode() {
        ekConfigNodeRemoveNode(node_);
        ekConfigImportReportHeldBack();
        ekConfigImportReportHeldBack();
    }
    ProcessWideNode(const ProcessWideNode &) = delete;
    ProcessWideNode &operator=(const ProcessWideNode &) = delete;

    ekConfigNode get() const { return node_; }
    ekConfigNode child(const char *name) const {
        return ekConfigTreeGetNode(ekConfigTreeGlobal(), (std::string(ekConfigNodeGetPath(node_)) + name).c_str());
    }

private:
    ekConfigNode node_;
};

// The lines of an import into the process-wide tree and those that its owners' declarations give later share one
// bound and one count: the first twenty are logged and, once they stop (a host's call that finds none since the one
// before), the rest are counted in one line; lines that come after that are shown again. A recording's description
// read into a tree of its own meanwhile is bounded on its own, and takes nothing of the file's bound.
TEST_F(ConfigXmlTest, AnImportsLinesAndThoseOfItsOwnersShareOneBoundAndOneCount) {
    constexpr size_t SHOWN = 20;
    constexpr size_t DESCRIPTION_LINES = 3;
    struct Case {
        // Values the reading does not take as written, and values it takes that their declarations then give up.
        size_t read;
        size_t givenUp;
    };
    for (const Case c : {Case{25, 0}, Case{0, 25}, Case{15, 15}, Case{12, 5}, Case{20, 1}}) {
        SCOPED_TRACE(fmt::format("{:d} read, {:d} given up", c.read, c.givenUp));
        const ProcessWideNode file("/importBound/");
        std::string content;
        for (size_t i = 0; i < c.read; i++) {
            content += fmt::format("<attr key=\"r{:d}\" type=\"int\">{:d}x</attr>", i, i);
        }
        for (size_t i = 0; i < c.givenUp; i++) {
            content += fmt::format("<attr key=\"g{:d}\" type=\"int\">5000</attr>", i);
        }
        const ek::test::LogCapture log;
        const auto lines = [&log] { return log.messages(ek::logLevel::WARNING); };
        ASSERT_TRUE(ekConfigNodeImportNodeFromXMLString(file.get(), document(content, "importBound").c_str(), true));

        std::string description;
        for (size_t i = 0; i < DESCRIPTION_LINES; i++) {
            description += fmt::format("<attr key=\"d{:d}\" type=\"int\">{:d}y</attr>", i, i);
        }
        const ScopedTree stream;
        ASSERT_TRUE(ekConfigNodeImportNodeFromXMLString(stream.node("/"), document(description).c_str(), false));

        for (size_t i = 0; i < c.givenUp; i++) {
            ekConfigNodeCreateInt(file.get(), fmt::format("g{:d}", i).c_str(), 1, 0, 10, 0, "Declared.");
        }
        const size_t total = c.read + c.givenUp;
        const size_t shown = std::min(total, SHOWN) + DESCRIPTION_LINES;
        EXPECT_EQ(lines().size(), shown);
        ekConfigImportReportHeldBack();
        EXPECT_EQ(lines().size(), shown) << "lines came since the host last asked: not counted yet";
        ekConfigImportReportHeldBack();
        std::vector<std::string> warnings = lines();
        if (total > SHOWN) {
            ASSERT_EQ(warnings.size(), shown + 1);
            EXPECT_EQ(warnings.back(), fmt::format("Configuration import: {:d} more elements not taken as written, not "
                                                   "logged one by one.",
                                                   total - SHOWN));
        } else {
            EXPECT_EQ(warnings.size(), shown);
        }
        ekConfigImportReportHeldBack();
        EXPECT_EQ(lines().size(), warnings.size()) << "counted once";

        // A value given up later (one a client wrote before the module that declares it came) is shown.
        const ekConfigNode late = file.child("late/");
        ASSERT_TRUE(ekConfigNodeStringToAttributeConverter(late, "k", "int", "5000", false));
        ekConfigNodeCreateInt(late, "k", 1, 0, 10, 0, "Declared.");
        warnings = lines();
        ASSERT_FALSE(warnings.empty());
        EXPECT_NE(warnings.back().find("'k' of '/importBound/late/'"), std::string::npos) << warnings.back();
    }
}

// A key that an import put below an owner's node and that no declaration took, once the owner has declared everything
// it has, is a mistake (a misspelt option): told once, naming the node and the key, with the declared key it differs
// from only in letter case or separators, wherever it is below the owner's node. Hidden keys are no options; what the
// system wrote itself (a declaration, a copy of what a producer or a recording described, placeholders copied with it)
// is no user's key, and neither is a file's value that a copy has written over; a copied value that a declaration gives
// up is not the user's either.
TEST_F(ConfigXmlTest, KeysNoDeclarationTookAreToldOnce) {
    const ProcessWideNode owner("/acc/");
    const ekConfigNode acc = owner.get();
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(
        acc,
        document("<attr key=\"accumulationtime\" type=\"int\">5000</attr>"
                 "<attr key=\"decayFunktion\" type=\"string\">Linear</attr>"
                 "<attr key=\"_accumulationtimeListOptions\" type=\"string\">a,b</attr>"
                 "<attr key=\"eventsOn\" type=\"bool\">true</attr>"
                 "<attr key=\"events_on\" type=\"bool\">true</attr>"
                 "<node name=\"frames\" path=\"/acc/frames/\"><attr key=\"sizes\" type=\"int\">3</attr></node>"
                 "<node name=\"outputs\" path=\"/acc/outputs/\"><node name=\"frames\" path=\"/acc/outputs/frames/\">"
                 "<node name=\"info\" path=\"/acc/outputs/frames/info/\"><attr key=\"sizeX\" type=\"int\">346</attr>"
                 "<attr key=\"remark\" type=\"string\">mine</attr></node></node></node>",
                 "acc")
            .c_str(),
        true));
    ekConfigNodeCreateInt(acc, "accumulationTime", 33, 1, 1000, 0, "Declared.");
    ekConfigNodeCreateBool(acc, "eventsOn", false, 0, "Declared.");

    // A recording's description, read into a tree of its own: its values are placeholders there.
    const ScopedTree recording;
    ASSERT_TRUE(ekConfigNodeImportNodeFromXMLString(
        recording.node("/"),
        document("<attr key=\"sizeX\" type=\"int\">640</attr><attr key=\"source\" type=\"string\">Camera</attr>")
            .c_str(),
        false));
    // What the module describes of its output, from the recording: over the file's value, and beside it.
    ekConfigNodeCopy(recording.node("/"), owner.child("outputs/frames/info/"));
    EXPECT_EQ(ekConfigNodeGetInt(owner.child("outputs/frames/info/"), "sizeX"), 640);
    // A recorder's copy of what it records.
    ekConfigNodeCopy(recording.node("/"), owner.child("outInfo/0/info/"));

    const ek::test::LogCapture log;
    // A declaration that does not keep a copied value: the system's, so no line.
    ekConfigNodeCreateInt(owner.child("outInfo/0/info/"), "sizeX", 1, 1, 10, 0, "Declared.");
    ekConfigNodeReportUnclaimedImports(acc);
    EXPECT_EQ(log.messages(ek::logLevel::WARNING),
              (std::vector<std::string>{
                  "Configuration import: attribute 'accumulationtime' of '/acc/' names no option of the module, so its "
                  "value '5000' is not used (did you mean 'accumulationTime'?).",
                  "Configuration import: attribute 'decayFunktion' of '/acc/' names no option of the module, so its "
                  "value 'Linear' is not used.",
                  "Configuration import: attribute 'events_on' of '/acc/' names no option of the module, so its "
                  "value 'true' is not used (did you mean 'eventsOn'?).",
                  "Configuration import: attribute 'sizes' of '/acc/frames/' names no option of the module, so its "
                  "value '3' is not used.",
                  "Configuration import: attribute 'remark' of '/acc/outputs/frames/info/' names no option of the "
                  "module, so its value 'mine' is not used.",
              }));
    EXPECT_EQ(ekConfigNodeGetInt(acc, "accumulationtime"), 5000) << "the file's value stays where it was put";
    ekConfigNodeReportUnclaimedImports(acc);
    EXPECT_EQ(log.messages(ek::logLevel::WARNING).size(), 5U) << "each once";
}

// A client's write of a key that an import placed and no declaration took is refused for that reason, in the words
// of the import's line, with the key meant: not as a write of a read-only option. Before the owner has declared all
// it has, the key is one nothing has declared yet. Declared options, the import's own writes and placeholders copied
// by the system keep their rules.
TEST_F(ConfigXmlTest, WritesOfKeysNoDeclarationTookSayWhy) {
    const ProcessWideNode owner("/accw/");
    const ekConfigNode acc = owner.get();
    ASSERT_TRUE(
        ekConfigNodeImportSubTreeFromXMLString(acc,
                                               document("<attr key=\"accumulationtime\" type=\"int\">5000</attr>"
                                                        "<attr key=\"decayFunktion\" type=\"string\">Linear</attr>"
                                                        "<attr key=\"frame-Count\" type=\"long\">4</attr>",
                                                        "accw")
                                                   .c_str(),
                                               true));
    ekConfigNodeCreateInt(acc, "accumulationTime", 33, 1, 1000, 0, "Declared.");
    ekConfigNodeCreateLong(acc, "frameCount", 1, 0, 10, EK_CONFIG_FLAGS_READ_ONLY, "Declared, read-only.");
    // A copy the system made of a placeholder: read-only like any option.
    const ScopedTree recording;
    ASSERT_TRUE(ekConfigNodeImportNodeFromXMLString(
        recording.node("/"), document("<attr key=\"source\" type=\"string\">Camera</attr>").c_str(), false));
    ekConfigNodeCopy(recording.node("/"), owner.child("info/"));

    struct Case {
        const char *key;
        const char *type;
        const char *value;
        int error;
        std::string problem;
    };
    const auto write = [](ekConfigNode node, const Case &c, bool overrideReadOnly) {
        char *problem = nullptr;
        errno = 0;
        const bool written = ekConfigNodeSizedTextToAttribute(node, c.key, c.type, c.value, std::strlen(c.value),
                                                              overrideReadOnly, EK_CONFIG_TEXT_EXACT, &problem);
        const int error = written ? 0 : errno;
        return std::make_pair(error, takeText(problem));
    };
    const auto check = [&](ekConfigNode node, const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.key);
            const auto [error, problem] = write(node, c, false);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(problem, c.problem.empty() ? "<null>" : c.problem);
        }
    };
    const std::string notYet = "' of '/accw/' holds a value of a configuration import that nothing has declared yet";
    check(acc, {
                   {"accumulationtime", "int", "20", EPERM,
                    "attribute 'accumulationtime" + notYet + " (did you mean 'accumulationTime'?)"},
                   {"decayFunktion", "string", "Exp", EPERM, "attribute 'decayFunktion" + notYet},
               });
    ekConfigNodeReportUnclaimedImports(acc);
    const std::string noOption = "' of '/accw/' names no option of the module";
    check(acc, {
                   {"accumulationtime", "int", "20", EPERM,
                    "attribute 'accumulationtime" + noOption + " (did you mean 'accumulationTime'?)"},
                   {"decayFunktion", "string", "Exp", EPERM, "attribute 'decayFunktion" + noOption},
                   // Whatever the text: the key is what is wrong.
                   {"accumulationtime", "int", "twenty", EPERM,
                    "attribute 'accumulationtime" + noOption + " (did you mean 'accumulationTime'?)"},
                   {"frame-Count", "long", "5", EPERM,
                    "attribute 'frame-Count" + noOption + " (did you mean 'frameCount'?)"},
                   {"accumulationTime", "int", "20", 0, ""},
                   {"frameCount", "long", "5", EPERM, ""},
               });
    check(owner.child("info/"), {{"source", "string", "File", EPERM, ""}});
    EXPECT_EQ(ekConfigNodeGetInt(acc, "accumulationtime"), 5000);
    EXPECT_EQ(ekConfigNodeGetInt(acc, "accumulationTime"), 20);

    // What may write read-only values still writes them.
    EXPECT_EQ(write(acc, {"accumulationtime", "int", "7", 0, ""}, true), std::make_pair(0, std::string("<null>")));
    EXPECT_EQ(ekConfigNodeGetInt(acc, "accumulationtime"), 7);
}

TEST_F(ConfigXmlTest, AttributesApplyBeforeChildNodesAndPathsPlayNoPart) {
    EventLog log;
    ekConfigTreeGlobalAttributeListenerSet(tree(), &EventLog::attributeListener, &log);
    ekConfigTreeGlobalNodeListenerSet(tree(), &EventLog::nodeListener, &log);

    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(
        node("/"),
        document("<node name=\"child\" path=\"/elsewhere/\"><attr key=\"y\" type=\"int\">2</attr></node>"
                 "<attr key=\"x\" type=\"int\">1</attr>",
                 "top")
            .c_str(),
        false));

    EXPECT_EQ(log.events(), (std::vector<std::string>{"ADDED /x=1", "NODE_ADDED /child/", "ADDED /child/y=2"}));
    EXPECT_FALSE(ekConfigTreeExistsNode(tree(), "/elsewhere/"));

    ekConfigTreeGlobalAttributeListenerSet(tree(), nullptr, nullptr);
    ekConfigTreeGlobalNodeListenerSet(tree(), nullptr, nullptr);
}

TEST_F(ConfigXmlTest, InvalidNamesAndKeysFromFilesAreSkipped) {
    ekConfigNode cfg = node("/cfg/");
    const std::string xml = document("<attr key=\"1a\" type=\"int\">1</attr>"
                                     "<attr key=\"a b\" type=\"int\">1</attr>"
                                     "<attr key=\"__x\" type=\"int\">1</attr>"
                                     "<attr key=\"_hidden\" type=\"int\">5</attr>" // a modifier key is a valid key
                                     "<attr key=\"a.b-c_1\" type=\"int\">6</attr>"
                                     "<node name=\"a b\"><attr key=\"k\" type=\"int\">1</attr></node>"
                                     "<node name=\"..\"><attr key=\"k\" type=\"int\">1</attr></node>"
                                     "<node name=\"x.y\"><attr key=\"k\" type=\"int\">1</attr></node>"
                                     "<node name=\"p/q\"><attr key=\"k\" type=\"int\">1</attr></node>"
                                     "<node name=\"good-1_A\"><attr key=\"k\" type=\"int\">7</attr></node>");

    const ek::test::LogCapture log;
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(cfg, xml.c_str(), false));

    EXPECT_EQ(ekConfigNodeGetInt(cfg, "_hidden"), 5);
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "a.b-c_1"), 6);
    EXPECT_EQ(ekConfigNodeGetInt(node("/cfg/good-1_A/"), "k"), 7);

    size_t keyCount = 0;
    std::free(ekConfigNodeGetAttributeKeys(cfg, &keyCount));
    EXPECT_EQ(keyCount, 2U);
    size_t childCount = 0;
    const char **children = ekConfigNodeGetChildNames(cfg, &childCount);
    ASSERT_EQ(childCount, 1U);
    EXPECT_STREQ(children[0], "good-1_A");
    std::free(children);

    EXPECT_TRUE(nonFatalMessages().empty());
    const std::string key = "is no valid key (a letter, or '_' and a letter, then letters, digits, '-', '_' or '.')";
    const std::string name = "is no valid node name (letters, digits, '-' and '_'); node skipped.";
    EXPECT_EQ(log.messages(ek::logLevel::WARNING),
              (std::vector<std::string>{
                  "Configuration import: attribute key '1a' of '/cfg/' " + key + "; value '1' skipped.",
                  "Configuration import: attribute key 'a b' of '/cfg/' " + key + "; value '1' skipped.",
                  "Configuration import: attribute key '__x' of '/cfg/' " + key + "; value '1' skipped.",
                  "Configuration import: node name 'a b' in '/cfg/' " + name,
                  "Configuration import: node name '..' in '/cfg/' " + name,
                  "Configuration import: node name 'x.y' in '/cfg/' " + name,
                  "Configuration import: node name 'p/q' in '/cfg/' " + name,
              }));
}

// Inputs the tree would otherwise treat as programming errors (ending the process under the
// default error-log callback): here each is skipped and the import goes on.
TEST_F(ConfigXmlTest, OutsideInputNeverMakesAFatalReport) {
    ekConfigNode cfg = node("/cfg/");
    ekConfigNodeCreateInt(cfg, "port", 4040, 1, 65535, 0, "Port.");

    const std::string xml = document("<attr key=\"port\" type=\"string\">http</attr>"
                                     "<attr key=\"name\" type=\"string\">bad\xC0\x80</attr>"
                                     "<attr key=\"inf\" type=\"float\">inf</attr>"
                                     "<attr key=\"nan\" type=\"double\">nan</attr>"
                                     "<attr key=\"after\" type=\"bool\">true</attr>");

    const ek::test::LogCapture log;
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(cfg, xml.c_str(), true));

    EXPECT_EQ(ekConfigNodeGetInt(cfg, "port"), 4040);
    EXPECT_TRUE(ekConfigNodeGetBool(cfg, "after"));
    for (const char *absent : {"name", "inf", "nan"}) {
        EXPECT_EQ(ekConfigNodeGetAttributeType(cfg, absent), EK_CONFIG_UNKNOWN) << absent;
    }

    EXPECT_TRUE(nonFatalMessages().empty());
    EXPECT_EQ(log.messages(ek::logLevel::WARNING).size(), 4U);
}

TEST_F(ConfigXmlTest, CrLfDeclarationsCommentsAndCdataAreAccepted) {
    const std::string xml = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                            "<!-- saved on another system -->\r\n"
                            "<ek version=\"2.0\">\r\n"
                            "    <node name=\"cfg\" path=\"/cfg/\">\r\n"
                            "        <attr key=\"n\" type=\"int\">12</attr>\r\n"
                            "        <!-- a comment -->\r\n"
                            "        <attr key=\"s\" type=\"string\"> a<![CDATA[<b>]]>&amp;c </attr>\r\n"
                            "        <attr key=\"e\" type=\"string\"/>\r\n"
                            "        <node name=\"sub\" path=\"/cfg/sub/\">\r\n"
                            "            <attr key=\"on\" type=\"bool\">true</attr>\r\n"
                            "        </node>\r\n"
                            "    </node>\r\n"
                            "</ek>\r\n";

    ekConfigNode cfg = node("/cfg/");
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(cfg, xml.c_str(), true));

    EXPECT_EQ(ekConfigNodeGetInt(cfg, "n"), 12);
    char *text = ekConfigNodeGetString(cfg, "s");
    EXPECT_STREQ(text, " a<b>&c ");
    std::free(text);
    char *empty = ekConfigNodeGetString(cfg, "e");
    EXPECT_STREQ(empty, "");
    std::free(empty);
    EXPECT_TRUE(ekConfigNodeGetBool(node("/cfg/sub/"), "on"));
    EXPECT_TRUE(reports().empty());

    // Written back with line feeds only.
    const std::filesystem::path file = dir_ / "lf.xml";
    ASSERT_TRUE(ekConfigNodeExportSubTreeToXML(cfg, file.c_str(), true));
    EXPECT_EQ(readFile(file).find('\r'), std::string::npos);
}

// Elements nested as deep as the reader takes are parsed on a stack that holds them, then refused for nesting deeper
// than the tree takes, with nothing applied; and so are fragments that open one level and close it again only in a
// place the reader skips, or that hold what a scan might take for the start or the end of such a place, the depth
// being measured on what was parsed.
TEST_F(ConfigXmlTest, DeepDocumentsAreRefusedWithoutHarm) {
    constexpr size_t LIMIT = ek::config_xml::MAX_DOCUMENT_BYTES;
    struct Nesting {
        std::string name;
        std::string open;
        std::string close;
        // As deep as the reader takes, or this deep.
        size_t depth = 0;
    };
    std::vector<Nesting> cases{
        {"shortest", "<a>", "</a>"},
        {"plain", "<node name=\"a\">", "</node>", 1000},
        {"close in a comment", "<node name=\"a\"><!-- > </node> -->", "</node>", 1000},
        {"close in CDATA", "<node name=\"a\"><![CDATA[ > </node> ]]>", "</node>", 1000},
        {"close in an attribute value", "<node name=\"a\" path=\"> </node>\">", "</node>", 1000},
        {"close in a processing instruction", "<node name=\"a\"><?pi > </node> ?>", "</node>", 1000},
        {"close in a DOCTYPE subset", "<node name=\"a\"><!DOCTYPE x [ <!ENTITY e \"a\"> </node> ]>", "</node>", 1000},
    };
    // Each construct after every start tag, and before every end tag.
    for (const std::string construct :
         {"\"", "'", "&amp;", "&#60;", ">", "]]>", "-->", "?>", "<!-- c -->", "<?pi x?>", "<![CDATA[x]]>", "<a/>",
          "<a x='>'/>", "<a x='1' y=\"2\"/>", "<a>x</a>", "<a\n/>", "\n", "\t"}) {
        cases.push_back({"after the start: " + construct, "<node name=\"a\">" + construct, "</node>", 1000});
        cases.push_back({"before the end: " + construct, "<node name=\"a\">", construct + "</node>", 1000});
    }

    auto nested = [](const Nesting &nesting, size_t depth) {
        std::string xml = "<ek version=\"2.0\"><node name=\"x\">";
        for (size_t i = 0; i < depth; i++) {
            xml += nesting.open;
        }
        for (size_t i = 0; i < depth; i++) {
            xml += nesting.close;
        }
        return xml + "</node></ek>";
    };

    for (const auto &nesting : cases) {
        SCOPED_TRACE(nesting.name);
        clearReports();

        // The construct itself is fine where the nesting is shallow.
        EXPECT_TRUE(ekConfigNodeImportSubTreeFromXMLString(node("/x/"), nested(nesting, 3).c_str(), false));
        EXPECT_TRUE(reports().empty());

        // Bounded by the length and by the '<' (two of them around the nesting, two in each level).
        const size_t depth = (nesting.depth != 0)
                                 ? nesting.depth
                                 : std::min((LIMIT - 50) / (nesting.open.size() + nesting.close.size()),
                                            (ek::config_xml::MAX_DOCUMENT_MARKUP - 4) / 2);
        EXPECT_FALSE(ekConfigNodeImportSubTreeFromXMLString(node("/"), nested(nesting, depth).c_str(), false));
        ASSERT_EQ(reports().size(), 1U);
        EXPECT_EQ(lastReport(), "Failed to load XML from input stream. Exception: <unspecified file>: elements "
                                "nested deeper than 256 levels");
    }
    EXPECT_FALSE(ekConfigTreeExistsNode(tree(), "/a/"));

    // The bound is the depth of what was parsed: the root element is the first level, the deepest attribute the
    // 256th; a tree one level deeper is refused.
    const auto nodes = [](size_t depth) {
        std::string xml = "<ek version=\"2.0\">";
        for (size_t i = 0; i < depth; i++) {
            xml += "<node name=\"a\"><attr key=\"k\" type=\"int\">1</attr>";
        }
        for (size_t i = 0; i < depth; i++) {
            xml += "</node>";
        }
        return xml + "</ek>";
    };
    clearReports();
    EXPECT_FALSE(ekConfigNodeImportSubTreeFromXMLString(node("/"), nodes(255).c_str(), false));
    EXPECT_EQ(reports().size(), 1U);
    EXPECT_FALSE(ekConfigTreeExistsNode(tree(), "/a/"));
    clearReports();
    EXPECT_TRUE(ekConfigNodeImportSubTreeFromXMLString(node("/"), nodes(254).c_str(), false));
    EXPECT_TRUE(reports().empty());
    std::string deepest = "/";
    for (int i = 0; i < 253; i++) {
        deepest += "a/";
    }
    EXPECT_EQ(ekConfigNodeGetInt(node(deepest.c_str()), "k"), 1);
}

// Documents longer than the reader takes, or with more '<' than its stack is sized for, are refused, saying so (with
// the file and its length where it is a file); up to those bounds, what the project saves loads. The check a writer
// asks before it writes (the runtime's save) draws the same line.
TEST_F(ConfigXmlTest, DocumentsLongerThanTheReaderTakesAreRefused) {
    constexpr size_t LIMIT = ek::config_xml::MAX_DOCUMENT_BYTES;
    constexpr size_t MARKUP = ek::config_xml::MAX_DOCUMENT_MARKUP;
    const auto sizeProblem = [](const std::string &text) {
        char *problem = ekConfigXMLDocumentSizeProblem(text.c_str());
        return (problem != nullptr) ? takeText(problem) : std::string();
    };
    const std::string saved = document("<attr key=\"k\" type=\"int\">3</attr>");
    const std::string longest = saved + std::string(LIMIT - saved.size(), '\n');
    EXPECT_EQ(sizeProblem(longest), "");
    EXPECT_TRUE(ekConfigNodeImportSubTreeFromXMLString(node("/cfg/"), longest.c_str(), true));
    EXPECT_EQ(ekConfigNodeGetInt(node("/cfg/"), "k"), 3);
    EXPECT_TRUE(reports().empty());

    const std::string tooLong = longest + "\n";
    EXPECT_EQ(sizeProblem(tooLong), "8388609 bytes, larger than the reader takes (8 MiB)");
    EXPECT_FALSE(ekConfigNodeImportSubTreeFromXMLString(node("/cfg/"), tooLong.c_str(), true));
    EXPECT_EQ(lastReport(), "Failed to load XML from input stream. Exception: <unspecified file>: more than 8388608 "
                            "bytes, larger than the reader takes (8 MiB)");

    // Longer than the reader reads of it: the length is the file's.
    const std::filesystem::path file = dir_ / "long.xml";
    std::ofstream(file, std::ios::binary) << tooLong << std::string(size_t{1} << 20, ' ');
    EXPECT_FALSE(ekConfigNodeImportSubTreeFromXML(node("/cfg/"), file.c_str(), true));
    EXPECT_EQ(lastReport(), "Failed to load XML from input stream. Exception: " + file.string() +
                                ": 9437185 bytes, larger than the reader takes (8 MiB)");
    EXPECT_EQ(reports().size(), 2U);

    // Each processing instruction (which the reader skips) holds one '<'; the document's own elements hold the other
    // six.
    const auto withMarkup = [&](size_t markup) {
        std::string instructions;
        for (size_t i = 6; i < markup; i++) {
            instructions += "<?a?>";
        }
        return document("<attr key=\"k\" type=\"int\">4</attr>" + instructions);
    };
    clearReports();
    const std::string most = withMarkup(MARKUP);
    EXPECT_EQ(sizeProblem(most), "");
    EXPECT_TRUE(ekConfigNodeImportSubTreeFromXMLString(node("/cfg/"), most.c_str(), true));
    EXPECT_EQ(ekConfigNodeGetInt(node("/cfg/"), "k"), 4);
    EXPECT_TRUE(reports().empty());
    const std::string tooMany = withMarkup(MARKUP + 1);
    EXPECT_EQ(sizeProblem(tooMany), "262145 element starts ('<'), more than the reader takes (262144)");
    EXPECT_FALSE(ekConfigNodeImportSubTreeFromXMLString(node("/cfg/"), tooMany.c_str(), true));
    EXPECT_EQ(lastReport(), "Failed to load XML from input stream. Exception: <unspecified file>: 262145 element "
                            "starts ('<'), more than the reader takes (262144)");
}

// Nothing of the refused documents reached the tree: no node "n" below the node, no attribute on it.
void expectNothingApplied(ekConfigTree tree, ekConfigNode cfg) {
    EXPECT_FALSE(ekConfigTreeExistsNode(tree, "/cfg/n/"));
    size_t applied = 0;
    std::free(static_cast<void *>(ekConfigNodeGetAttributeKeys(cfg, &applied)));
    EXPECT_EQ(applied, 0U) << "nothing was applied";
}

// A numeric character reference is read as the character it writes or refused, where the reader expands it (an
// element's text, an XML attribute), with the very line that refuses a reference of its kind, which names where it
// stands: one past the last code point (U+10FFFF) names no character, however many digits carry it, and refuses as
// the first one past does; a malformed one (no digits, letters in a decimal reference, an upper-case 'X') refuses as
// "&#X41;" does. Where the reader expands nothing (a comment, a CDATA section), each is text like any other.
TEST_F(ConfigXmlTest, CharacterReferencesAreReadAsWrittenOrRefused) {
    struct Kind {
        const char *model;
        const char *refusal;
        std::vector<const char *> references;
    };
    const Kind kinds[] = {
        {"&#x110000;",
         "invalid numeric character entity",
         {
             "&#x110000;",
             "&#1114112;",
             // 2^64 + 'A': a reader counting in 64 bits would take it for 'A'.
             "&#x10000000000000041;",
             "&#18446744073709551681;",
             "&#x1000000000000000000000000000000000000000000041;",
             "&#xFFFFFFFFFFFFFFFF;",
             // 2^64: NUL in 64 bits.
             "&#x10000000000000000;",
             "&#x10000000000000041",
         }},
        {"&#X41;",
         "expected ;",
         {
             // Hexadecimal letters in a decimal reference: 4 * 10 + 15 would be '7'.
             "&#4F;",
             "&#A;",
             "&#6a;",
             "&#0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
             "0000000004F;",
             "&#1F4F4F4F4F4F4F4F4F4F4F4F4F;",
             "&#F;",
             "&#1e3;",
             // No digits: NUL for a reader that counts none.
             "&#;",
             "&#x;",
             // Not a digit of the reference's base.
             "&#x4G;",
             "&#4G;",
             "&#X41;",
             "&#-65;",
             "&# 65;",
             "&#x 41;",
             "&#65",
             "&#x41",
         }},
    };
    // Where a reference stands, "REF" replaced: on the third line of the document, so that the line is seen.
    const std::string places[] = {
        "\n\n<attr key=\"k\" type=\"string\">xREF</attr>",
        "\n\n<attr key=\"kREF\" type=\"string\">x</attr>",
        "\n<node name=\"n\">\n<attr key=\"k\" type=\"string\">REF</attr></node>",
        "\n\n<attr key=\"k\" type=\"string\">a&#65;REF&#x42;</attr>",
    };
    const auto placed = [](const std::string &place, const std::string &reference) {
        std::string text = place;
        text.replace(text.find("REF"), 3, reference);
        return document(text);
    };
    ekConfigNode cfg = node("/cfg/");
    for (const Kind &kind : kinds) {
        for (const std::string &place : places) {
            clearReports();
            EXPECT_FALSE(ekConfigNodeImportSubTreeFromXMLString(cfg, placed(place, kind.model).c_str(), true));
            const std::string refusal = lastReport();
            EXPECT_NE(refusal.find(fmt::format("(3): {:s}", kind.refusal)), std::string::npos) << refusal;
            for (const char *reference : kind.references) {
                SCOPED_TRACE(place + " " + reference);
                clearReports();
                EXPECT_FALSE(ekConfigNodeImportSubTreeFromXMLString(cfg, placed(place, reference).c_str(), true));
                EXPECT_EQ(reports().size(), 1U);
                EXPECT_EQ(lastReport(), refusal);
            }
        }
    }
    expectNothingApplied(tree(), cfg);

    // The same texts outside what the reader expands, and code points written with many leading zeros or upper-case
    // hexadecimal digits, are taken.
    clearReports();
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(
        cfg,
        document(
            "<!-- &#x10000000000000041; &#4F; &#; --><attr key=\"c\" type=\"string\"><![CDATA[&#x10000000000000041;"
            "&#4F;&#;]]></attr><attr key=\"z\" type=\"string\">&#x000000000000000000000000041;"
            "&#0000000000000000000065;&#x10FFFF;&#x4f;&#x4F;&#79;</attr>")
            .c_str(),
        true));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(takeText(ekConfigNodeGetString(cfg, "c")), "&#x10000000000000041;&#4F;&#;");
    EXPECT_EQ(takeText(ekConfigNodeGetString(cfg, "z")), "AA\xf4\x8f\xbf\xbfOOO");
}

// Two faults of a document that the reader would pass over are refused as XML has it, with the line they stand on: a
// closing tag that names another element than the one it closes, and a reference to an entity XML does not define,
// where the reader expands references (it would copy "&bogus;" into the value as it stands). A comment or a CDATA
// section holds such a text like any other, and a reference written as text ("&amp;bogus;") is taken.
TEST_F(ConfigXmlTest, WhatTheReaderWouldPassOverIsRefusedWithItsLine) {
    struct Case {
        const char *name;
        std::string inside;
        std::string report;
    };
    const std::vector<Case> cases{
        {"closing tag of another name", "\n\n<node name=\"n\"><attr key=\"k\" type=\"int\">1</attr></nod>",
         "(3): invalid closing tag name"},
        {"closing tag of an attribute", "\n\n<attr key=\"k\" type=\"int\">1</node>", "(3): invalid closing tag name"},
        {"entity in a value", "\n\n<attr key=\"k\" type=\"string\">x&bogus;</attr>",
         "(3): reference to an entity that is not defined (XML defines amp, lt, gt, quot and apos)"},
        {"entity in an XML attribute", "\n\n<attr key=\"k&nbsp;\" type=\"string\">x</attr>",
         "(3): reference to an entity that is not defined (XML defines amp, lt, gt, quot and apos)"},
        {"entity beside a defined one", "\n\n<attr key=\"k\" type=\"string\">&lt;&ampx;</attr>",
         "(3): reference to an entity that is not defined (XML defines amp, lt, gt, quot and apos)"},
    };
    ekConfigNode cfg = node("/cfg/");
    for (const Case &refused : cases) {
        SCOPED_TRACE(refused.name);
        clearReports();
        EXPECT_FALSE(ekConfigNodeImportSubTreeFromXMLString(cfg, document(refused.inside).c_str(), true));
        ASSERT_EQ(reports().size(), 1U);
        EXPECT_NE(lastReport().find(refused.report), std::string::npos) << lastReport();
    }
    expectNothingApplied(tree(), cfg);

    clearReports();
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXMLString(
        cfg,
        document("<!-- &bogus; </nod> --><attr key=\"c\" type=\"string\"><![CDATA[&bogus;]]></attr>"
                 "<attr key=\"t\" type=\"string\">&amp;bogus; &lt;&gt;&quot;&apos; AT&T</attr>")
            .c_str(),
        true));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(takeText(ekConfigNodeGetString(cfg, "c")), "&bogus;");
    EXPECT_EQ(takeText(ekConfigNodeGetString(cfg, "t")), "&bogus; <>\"' AT&T");
}

// What the import gives the XML reader per level holds what the reader uses per level (parsing, building the tree,
// measuring it and taking it apart), as this build compiled it: a build or a version of the reader that needs more
// fails here instead of overrunning a stack.
TEST(ConfigXmlStackTest, StackUsePerLevelIsWithinWhatTheReaderIsGiven) {
    const auto read = [](const std::string &text) {
        boost::property_tree::ptree document;
        EXPECT_THROW(ekConfigXMLParse(text, "", document), boost::property_tree::ptree_error);
    };
    for (const std::string open : {"<a>", "<node name=\"a\">", "<a x='1' y=\"2\">"}) {
        SCOPED_TRACE(open);
        const std::string name = open.substr(1, open.find_first_of(" >") - 1);
        const auto document = [&](size_t levels) {
            std::string xml = "<ek version=\"2.0\">";
            for (size_t i = 0; i < levels; i++) {
                xml += open;
            }
            for (size_t i = 0; i < levels; i++) {
                xml += "</" + name + ">";
            }
            return xml + "</ek>";
        };
        const double perLevel = ek::test::stackPerLevel(document, read);
        EXPECT_GT(perLevel, 0.0);
        EXPECT_LE(perLevel, ek::config_xml::READER_STACK_PER_LEVEL);
    }
}

// Runs of every byte value, and of every pair of XML's indicator characters, within a node element: each is applied
// or refused with one report. No run of one or two characters makes an element of another; the deepest documents the
// reader takes are read by the tests above.
TEST_F(ConfigXmlTest, RunsOfAnyBytesAreAppliedOrRefused) {
    constexpr size_t RUN_BYTES = size_t{16} << 10;
    const std::string head = "<ek version=\"2.0\"><node name=\"cfg\">";
    const std::string tail = "</node></ek>";
    std::vector<std::string> runs;
    for (int byte = 1; byte < 256; byte++) {
        runs.emplace_back(1, static_cast<char>(byte));
    }
    const std::string indicators = "<>/!?=\"'&;[]- a";
    for (const char first : indicators) {
        for (const char second : indicators) {
            runs.push_back({first, second});
        }
    }
    for (const std::string &run : runs) {
        SCOPED_TRACE(testing::PrintToString(run));
        std::string xml = head;
        while (xml.size() + run.size() + tail.size() <= RUN_BYTES) {
            xml += run;
        }
        xml += tail;
        clearReports();
        const bool applied = ekConfigNodeImportSubTreeFromXMLString(node("/cfg/"), xml.c_str(), false);
        EXPECT_EQ(reports().size(), applied ? 0U : 1U);
    }
}

// A saved configuration of the size users have, with quotes and apostrophes in its texts (which a scan ahead of the
// reader once took for texts that never end), loads whole.
TEST_F(ConfigXmlTest, SavedConfigurationsOfTheSizeUsersHaveLoad) {
    ekConfigNode saved = node("/saved/");
    for (int i = 0; i < 1000; i++) {
        const std::string value = fmt::format("it's \"value\" {:d}, 'quoted'", i);
        ekConfigNodeCreateString(ekConfigNodeGetRelativeNode(saved, fmt::format("m{:d}/", i % 10).c_str()),
                                 fmt::format("text{:d}", i).c_str(), value.c_str(), 0, 100, 0, "Text.");
    }
    const std::filesystem::path file = dir_ / "saved.xml";
    ASSERT_TRUE(ekConfigNodeExportSubTreeToXML(saved, file.c_str(), false));

    ekConfigNode loaded = node("/loaded/");
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXML(loaded, file.c_str(), false));
    EXPECT_TRUE(reports().empty());
    for (int i = 0; i < 1000; i++) {
        const ekConfigNode module = ekConfigNodeGetRelativeNode(loaded, fmt::format("m{:d}/", i % 10).c_str());
        char *text = ekConfigNodeGetString(module, fmt::format("text{:d}", i).c_str());
        EXPECT_EQ(std::string(text), fmt::format("it's \"value\" {:d}, 'quoted'", i));
        std::free(text);
    }

    // A large set-up: 300 exports with long file names, over a megabyte.
    ekConfigNode exports = node("/exports/");
    const auto fileName = [](int i) { return fmt::format("/data/{:s}/export{:d}.csv", std::string(4000, 'd'), i); };
    for (int i = 0; i < 300; i++) {
        ekConfigNodeCreateString(ekConfigNodeGetRelativeNode(exports, fmt::format("csv{:d}/", i).c_str()), "fileName",
                                 fileName(i).c_str(), 0, 4096, 0, "File.");
    }
    ASSERT_TRUE(ekConfigNodeExportSubTreeToXML(exports, file.c_str(), false));
    ASSERT_GT(std::filesystem::file_size(file), size_t{1} << 20);
    ekConfigNode copy = node("/copy/");
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXML(copy, file.c_str(), false));
    EXPECT_TRUE(reports().empty());
    for (int i = 0; i < 300; i++) {
        EXPECT_EQ(takeText(ekConfigNodeGetString(ekConfigNodeGetRelativeNode(copy, fmt::format("csv{:d}/", i).c_str()),
                                                 "fileName")),
                  fileName(i));
    }
}

// A NUL that a character reference brings into a file's text is refused with one WARNING, and the export of the tree
// afterwards is the whole document: nothing the tree holds can cut a document short.
TEST_F(ConfigXmlTest, ANulFromAFileNeverReachesTheTreeOrAnExport) {
    ekConfigNode cfg = node("/cfg/");
    ekConfigNodeCreateString(cfg, "label", "kept", 0, 100, 0, "Label.");
    const ek::test::LogCapture log;
    ASSERT_TRUE(ekConfigNodeImportNodeFromXMLString(
        cfg,
        document("<attr key=\"label\" type=\"string\">cut&#0;here</attr>"
                 "<attr key=\"fresh\" type=\"string\">&#x0;</attr><attr key=\"after\" type=\"int\">3</attr>")
            .c_str(),
        true));
    EXPECT_EQ(log.messages(ek::logLevel::WARNING).size(), 2U);
    EXPECT_EQ(takeText(ekConfigNodeGetString(cfg, "label")), "kept");
    EXPECT_FALSE(ekConfigNodeExistsAttribute(cfg, "fresh", EK_CONFIG_STRING));
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "after"), 3);

    char *exported = ekConfigNodeExportNodeToXMLString(cfg, true);
    ASSERT_NE(exported, nullptr);
    const std::string text = takeText(exported);
    EXPECT_TRUE(text.ends_with("</ek>\n")) << text;
    EXPECT_NE(text.find("<attr key=\"label\" type=\"string\">kept</attr>"), std::string::npos) << text;
    EXPECT_TRUE(nonFatalMessages().empty());
}

struct ConverterCase {
    const char *name;
    const char *key;
    const char *type;
    const char *value;
    bool overrideReadOnly;
    bool result;
    int error; // errno when result is false
};

TEST_F(ConfigXmlTest, StringToAttributeConverterSetsOrCreates) {
    ekConfigNode cfg = node("/cfg/");
    ekConfigNodeCreateInt(cfg, "w", 1, 0, 10, 0, "Writable.");
    ekConfigNodeCreateInt(cfg, "r", 1, 0, 10, EK_CONFIG_FLAGS_READ_ONLY, "Read-only.");

    const ConverterCase cases[] = {
        {"write", "w", "int", "4", false, true, 0},
        {"override on a writable attribute is a plain write", "w", "int", "5", true, true, 0},
        {"out of range", "w", "int", "11", false, false, ERANGE},
        {"read-only refuses", "r", "int", "2", false, false, EPERM},
        {"read-only with override", "r", "int", "3", true, true, 0},
        {"unknown type", "w", "Int", "1", false, false, EINVAL},
        {"unreadable", "w", "int", "x", false, false, EINVAL},
        {"null value for a number", "w", "int", nullptr, false, false, EINVAL},
        {"null value for a string creates empty", "s", "string", nullptr, false, true, 0},
        {"placeholder", "p", "long", "-9223372036854775808", false, true, 0},
        {"invalid UTF-8", "u", "string", "\xFF", false, false, EINVAL},
        {"infinite placeholder", "f", "float", "-inf", false, false, ERANGE},
        {"new key with a path", "../x", "int", "1", false, false, EINVAL},
        {"new key with a space", "a b", "int", "1", false, false, EINVAL},
        {"new key with a leading digit", "9x", "int", "1", false, false, EINVAL},
        {"new modifier key", "_hidden", "int", "1", false, true, 0},
    };

    for (const auto &converter : cases) {
        SCOPED_TRACE(converter.name);
        errno = 0;
        EXPECT_EQ(ekConfigNodeStringToAttributeConverter(cfg, converter.key, converter.type, converter.value,
                                                         converter.overrideReadOnly),
                  converter.result);
        if (!converter.result) {
            EXPECT_EQ(errno, converter.error);
        }
    }

    EXPECT_EQ(ekConfigNodeGetInt(cfg, "w"), 5);
    EXPECT_EQ(ekConfigNodeGetInt(cfg, "r"), 3);
    EXPECT_EQ(ekConfigNodeGetLong(cfg, "p"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(cfg, "s", EK_CONFIG_STRING),
              EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_IMPORTED);
    EXPECT_TRUE(reports().empty());
}

TEST_F(ConfigXmlTest, RemovedNodeImportsNothing) {
    ekConfigNode gone = node("/gone/");
    ekConfigNodeRemoveNode(gone);

    EXPECT_TRUE(ekConfigNodeImportSubTreeFromXMLString(
        gone, document("<attr key=\"a\" type=\"int\">1</attr><node name=\"c\"/>", "gone").c_str(), true));
    errno = 0;
    EXPECT_FALSE(ekConfigNodeStringToAttributeConverter(gone, "a", "int", "1", true));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(exportSubTree(gone, true), EMPTY_DOCUMENT);
    EXPECT_TRUE(reports().empty());
}

} // namespace
