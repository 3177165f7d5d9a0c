// The option table: what each factory declares in the tree, keys with a node path, values that
// survive re-declaration, list defaults, priority lists, and how set() writes (equal values,
// refused values, the rate limiter with its clock under the test's control).

#include "config_fixture.hpp"
#include "log_capture.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_helper.h"
#include "ek-sdk/config_node.h"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using ek::ConfigOption;
using ek::RuntimeConfig;
using namespace ek::Config;

// Each case drives a RuntimeConfig through add, set, get and update, then reads the nodes
// directly. The table's cached value and the tree's value are separate states, and many checks
// rest on comparing the two.
class OptionTableTest : public ek::test::ConfigFixture {
protected:
    Node at(const char *path) const { return node(path); }
    Node moduleNode() const { return at("/mainloop/module/"); }

    // Takes ownership of the text: it is copied, then freed, so the pointer must not be used
    // afterwards. A null pointer gives an empty string, and freeing null does nothing.
    static std::string text(char *heapText) {
        std::string copy = (heapText == nullptr) ? "" : heapText;
        std::free(heapText);
        return copy;
    }

    // "<type> <value> <min|max> <flags>" of an attribute, in the tree's own text forms.
    static std::string declaration(Node node, const std::string &key) {
        // The type is looked up first because the reads below address the attribute by key and
        // type together.
        const auto type = ekConfigNodeGetAttributeType(node, key.c_str());
        const ekConfigAttributeValue flat = ekConfigNodeGetAttribute(node, key.c_str(), type);
        const std::string value = text(ekConfigHelperValueToStringConverter(type, flat));
        // A string value comes with heap memory of its own, released here once the conversion
        // above has read it; freeing it earlier would leave the converter reading dead memory.
        if (type == EK_CONFIG_STRING) {
            std::free(flat.stringValue);
        }
        const std::string ranges =
            text(ekConfigHelperRangesToStringConverter(type, ekConfigNodeGetAttributeRanges(node, key.c_str(), type)));
        // An int option of 5 in -3 to 7 without flags gives "int 5 -3|7 0". An empty string value
        // leaves two blanks in a row, as in "string  0|4096 0".
        return std::string(ekConfigHelperTypeToStringConverter(type)) + " " + value + " " + ranges + " " +
               std::to_string(ekConfigNodeGetAttributeFlags(node, key.c_str(), type));
    }
};

// The name serves as the option's key as well as the trace label, so it must be unique in the
// table; the modifier's key is built from it, as "_" + name + a suffix.
struct FactoryCase {
    const char *name;
    // Deferred, so that the option is built inside the loop, under the trace of its own case.
    std::function<ConfigOption()> make;
    std::string declaration;
    // Hidden modifier attribute and its text; empty when the option has none.
    std::string modifierKey;
    std::string modifier;
};

TEST_F(OptionTableTest, FactoriesDeclareTypeDefaultRangeFlagsAndModifiers) {
    ek::ConfigAttributes<STRING> saveChooser;
    saveChooser.range = {0, 100};
    saveChooser.type = ek::ConfigAttributes<STRING>::FILE_CHOOSER;
    saveChooser.fileChooserType = ek::ConfigAttributes<STRING>::SAVE;
    saveChooser.fileAllowedExtensions = "png";
    // A copy with a chooser type of 7 and no extensions. It is expected to come out as plain
    // "DIRECTORY": an unmatched type falls back to that word, and an empty extension list adds no
    // colon.
    ek::ConfigAttributes<STRING> oddChooser = saveChooser;
    oddChooser.fileChooserType = 7;
    oddChooser.fileAllowedExtensions = "";

    // The two chooser cases capture the attributes above by reference, so those must live until
    // the loop has run.
    const std::vector<FactoryCase> cases{
        {"bool", [] { return ConfigOption::boolOption("d", true); }, "bool true 0|1 0", "", ""},
        {"readOnlyBool", [] { return ConfigOption::boolOption("d", false, true); }, "bool false 0|1 3", "", ""},
        {"button", [] { return ConfigOption::buttonOption("d", "Press"); }, "bool false 0|1 0", "_buttonButton",
         "Press"},
        {"int", [] { return ConfigOption::intOption("d", 5, -3, 7); }, "int 5 -3|7 0", "", ""},
        {"long", [] { return ConfigOption::longOption("d", -9, -10, 1000000000000); }, "long -9 -10|1000000000000 0",
         "", ""},
        {"float", [] { return ConfigOption::floatOption("d", 0.5F, 0.0F, 1.0F); }, "float 0.5 0|1 0", "", ""},
        {"double", [] { return ConfigOption::doubleOption("d", 2.25, -1.0, 3.0); }, "double 2.25 -1|3 0", "", ""},
        {"string", [] { return ConfigOption::stringOption("d", "text"); }, "string text 0|2147483647 0", "", ""},
        {"shortString", [] { return ConfigOption::stringOption("d", "ab", 1, 8); }, "string ab 1|8 0", "", ""},
        {"listByText",
         [] {
             return ConfigOption::listOption("d", "on", {"both", "on", "off"});
         },
         "string on 0|2147483647 0", "_listByTextListOptions", "both,on,off"},
        {"listByIndex",
         [] {
             // The default is given by position here: index 1 of {"a", "b"} is declared as the
             // text "b". The final true allows several choices, which shows as "Multi" at the end
             // of the modifier's key.
             return ConfigOption::listOption("d", 1, {"a", "b"}, true);
         },
         "string b 0|2147483647 0", "_listByIndexListOptionsMulti", "a,b"},
        {"open", [] { return ConfigOption::fileOpenOption("d", "aedat4"); }, "string  0|4096 0", "_openFileChooser",
         "OPEN:aedat4"},
        {"openWithDefault", [] { return ConfigOption::fileOpenOption("d", "/tmp/a.aedat4", "aedat4"); },
         "string /tmp/a.aedat4 0|4096 0", "_openWithDefaultFileChooser", "OPEN:aedat4"},
        {"save", [] { return ConfigOption::fileSaveOption("d"); }, "string  0|4096 0", "_saveFileChooser", "SAVE"},
        {"directory", [] { return ConfigOption::directoryOption("d", "/tmp"); }, "string /tmp 0|4096 0",
         "_directoryFileChooser", "DIRECTORY"},
        {"saveChooser", [&] { return ConfigOption::getOption<STRING>("d", "", saveChooser, NORMAL); },
         "string  0|100 0", "_saveChooserFileChooser", "SAVE:png"},
        {"oddChooser", [&] { return ConfigOption::getOption<STRING>("d", "", oddChooser, NORMAL); }, "string  0|100 0",
         "_oddChooserFileChooser", "DIRECTORY"},
        {"unit",
         [] {
             return ConfigOption::getOption<INT>("d", 3, {{0, 9}, "ms"}, NORMAL);
         },
         "int 3 0|9 0", "_unitUnit", "ms"},
        {"statistic", [] { return ConfigOption::statisticOption("d"); }, "long 0 0|9223372036854775807 3", "", ""},
    };

    // One table and one node take all the cases, so a clash between two declarations would show up
    // here too.
    RuntimeConfig config(moduleNode());
    for (const FactoryCase &factory : cases) {
        SCOPED_TRACE(factory.name);
        config.add(factory.name, factory.make());
        EXPECT_EQ(declaration(moduleNode(), factory.name), factory.declaration);
        EXPECT_EQ(text(ekConfigNodeGetAttributeDescription(moduleNode(), factory.name,
                                                           ekConfigNodeGetAttributeType(moduleNode(), factory.name))),
                  "d");
        // Cases without a modifier are skipped, so a stray hint would go unnoticed here; the check
        // after the loop covers that for the unit of a plain int.
        if (!factory.modifierKey.empty()) {
            EXPECT_EQ(moduleNode().get<STRING>(factory.modifierKey), factory.modifier);
        }
    }
    EXPECT_FALSE(moduleNode().exists<STRING>("_intUnit"));
    // A statistic is limited from the start, without a call to setRateLimit.
    EXPECT_TRUE(ConfigOption::statisticOption("d").hasRateLimit());
}

TEST_F(OptionTableTest, KeysWithANodePathLiveInThatNode) {
    RuntimeConfig config(moduleNode());
    config.add("statistics/count", ConfigOption::intOption("Count.", 1, 0, 100));
    // The last slash splits the key: "a/b/" is the node below the module, "deep" the attribute in
    // it.
    config.add("a/b/deep", ConfigOption::boolOption("Deep.", true));

    const Node statistics = at("/mainloop/module/statistics/");
    EXPECT_EQ(statistics.get<INT>("count"), 1);
    EXPECT_TRUE(at("/mainloop/module/a/b/").get<BOOL>("deep"));
    EXPECT_FALSE(moduleNode().exists<INT>("count"));

    config.set<INT>("statistics/count", 42);
    EXPECT_EQ(statistics.get<INT>("count"), 42);
    EXPECT_EQ(config.get<INT>("statistics/count"), 42);
    // The table looks options up by the full key they were added with, so the bare attribute name
    // is unknown to it.
    EXPECT_THROW(config.get<INT>("count"), std::out_of_range);

    // A node part that is no relative path: nothing is created, and the table stays usable.
    for (const std::string key : {"bad node/x", "/x", "..x/y"}) {
        SCOPED_TRACE(key);
        try {
            // The node part is what fails: a blank in a name, a leading slash, or "..x", which is
            // neither a parent step nor a valid name.
            config.add(key, ConfigOption::intOption("Bad.", 1, 0, 2));
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &error) {
            EXPECT_EQ(std::string(error.what()), "Invalid relative node path.");
        }
    }
    EXPECT_FALSE(ekConfigTreeExistsNode(tree(), "/mainloop/module/bad node/"));
    // The module's own node is still empty, because the two options added before went into nodes
    // below it.
    EXPECT_EQ(moduleNode().getAttributeKeys(), std::vector<std::string>{});
    // An entry left in the table by a refused add could make this refresh fail, as there would be
    // no attribute behind it.
    EXPECT_NO_THROW(config.update());

    // Parent steps are resolved from the module node, but not above the root.
    config.add("../shared", ConfigOption::intOption("Shared.", 3, 0, 9));
    EXPECT_EQ(at("/mainloop/").get<INT>("shared"), 3);
    RuntimeConfig rootConfig(at("/"));
    // The root has no parent, so the same "../" that worked from the module's node is refused
    // here.
    EXPECT_THROW(rootConfig.add("../x", ConfigOption::intOption("Above.", 1, 0, 2)), std::out_of_range);
}

TEST_F(OptionTableTest, ValuesAlreadyInTheTreeWinOverDefaults) {
    const Node module = moduleNode();
    // These attributes exist before the table does, as they would after loading a saved
    // configuration.
    module.create<INT>("inRange", 9, {0, 10}, NORMAL, "Loaded.");
    module.create<INT>("outOfRange", 50, {0, 100}, NORMAL, "Loaded.");
    module.create<STRING>("text", "loaded", {0, 100}, NORMAL, "Loaded.");

    RuntimeConfig config(module);
    config.add("inRange", ConfigOption::intOption("Declared.", 5, 0, 10));
    // The tree holds 50, valid in the old range of 0 to 100 but not in the declared 0 to 10, so
    // the default 5 takes over. The 9 above fits and stays.
    config.add("outOfRange", ConfigOption::intOption("Declared.", 5, 0, 10));
    config.add("text", ConfigOption::stringOption("Declared.", "default"));

    EXPECT_EQ(config.get<INT>("inRange"), 9);
    EXPECT_EQ(config.get<INT>("outOfRange"), 5);
    EXPECT_EQ(config.get<STRING>("text"), "loaded");
    // Keeping the value does not keep the old declaration: the description is replaced.
    EXPECT_EQ(module.getDescription<INT>("inRange"), "Declared.");
}

TEST_F(OptionTableTest, UnknownKeysAndWrongTypesThrowWithoutChangingAnything) {
    RuntimeConfig config(moduleNode());
    config.add("x", ConfigOption::intOption("X.", 1, 0, 10));

    try {
        config.get<INT>("nope");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_EQ(std::string(error.what()), "RuntimeConfig.get(\"nope\"): key doesn't exist.");
    }
    try {
        config.set<INT>("nope", 2);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_EQ(std::string(error.what()), "RuntimeConfig.set(\"nope\"): key doesn't exist.");
    }
    // The key exists, so a wrong type is reported by another exception than an unknown key. The
    // type must match exactly: a LONG of 2 is refused although it would fit the INT option.
    EXPECT_THROW(config.get<STRING>("x"), std::invalid_argument);
    EXPECT_THROW(config.set<LONG>("x", 2), std::invalid_argument);
    // The refused set must have thrown before it touched the cached value.
    EXPECT_EQ(config.get<INT>("x"), 1);
    EXPECT_EQ(config.getCopy<INT>("x"), 1);
}

TEST_F(OptionTableTest, ListDefaultsMustBeExactlyOneChoice) {
    struct Case {
        const char *name;
        std::string defaultChoice;
        std::vector<std::string> choices;
        bool multiple;
    };
    // Allowing several choices does not allow several defaults: "a,b" is compared as one text and
    // matches neither "a" nor "b". Letter case counts as well.
    for (const Case &bad : std::vector<Case>{{"missing", "c", {"a", "b"}, false},
                                             {"noChoices", "", {}, false},
                                             {"twoChoices", "a,b", {"a", "b"}, true},
                                             {"caseDiffers", "A", {"a"}, false}}) {
        SCOPED_TRACE(bad.name);
        try {
            ConfigOption::listOption("d", bad.defaultChoice, bad.choices, bad.multiple);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &error) {
            EXPECT_EQ(std::string(error.what()), "List config option default choice not in list of choices.");
        }
    }
    // Index 2 is one past the end of two choices, and index 0 is past the end of an empty list.
    EXPECT_THROW(ConfigOption::listOption("d", 2, {"a", "b"}), std::out_of_range);
    EXPECT_THROW(ConfigOption::listOption("d", 0, {}), std::out_of_range);
    // An empty default is accepted when the empty text is itself a choice, unlike in the noChoices
    // case.
    EXPECT_NO_THROW(ConfigOption::listOption("d", "", {"", "a"}));
}

// A text outside a list's choices stands for the list's fallback (its default unless declared), and one warning names
// the option, the text and the choice used (and the default, where the fallback is another choice) each time the
// option takes such a text: looking it up again says nothing.
TEST_F(OptionTableTest, TextsOutsideTheChoicesAreTheFallbackWithOneWarningPerText) {
    ek::test::LogCapture capture;
    RuntimeConfig config(moduleNode());
    config.add("mode", ConfigOption::listOption("d", "b", {"a", "b", "c"}));
    ConfigOption rate = ConfigOption::listOption("d", "x", {"x", "y", "z"});
    // Set before the option is moved into the table below.
    rate.setFallbackChoice("z");
    config.add("group/rate", std::move(rate));

    struct Lookup {
        const char *key;
        const char *text;
        size_t index;
        const char *warning; // nullptr: none
    };
    // The rows run in order and depend on those before them. 'r' warns, 'c' is a valid text, and
    // then 'r' warns again, because the option left that text in between. 'Z' reaches index 2 as a
    // slip of 'z', so its line lacks the remark on the default; 'w' reaches the same index through
    // the fallback and gets it.
    const std::vector<Lookup> lookups{
        {"mode", "a", 0, nullptr},
        {"mode", "q", 1, "Option 'mode': 'q' is not one of its choices (a, b, c); using 'b' instead."},
        {"mode", "q", 1, nullptr},
        {"mode", "r", 1, "Option 'mode': 'r' is not one of its choices (a, b, c); using 'b' instead."},
        {"mode", "c", 2, nullptr},
        {"mode", "r", 1, "Option 'mode': 'r' is not one of its choices (a, b, c); using 'b' instead."},
        {"group/rate", "Z", 2, "Option 'group/rate': 'Z' is not one of its choices (x, y, z); using 'z' instead."},
        // A fallback other than the default says so: a user would take it for the default.
        {"group/rate", "", 2,
         "Option 'group/rate': '' is not one of its choices (x, y, z); using 'z' instead, the choice this option takes "
         "for any other text (its default is 'x')."},
        {"group/rate", "w", 2,
         "Option 'group/rate': 'w' is not one of its choices (x, y, z); using 'z' instead, the choice this option "
         "takes for any other text (its default is 'x')."},
        {"group/rate", "y", 1, nullptr},
        // A slip of letter case or of blanks around a choice is that choice, not the fallback.
        {"group/rate", "X", 0, "Option 'group/rate': 'X' is not one of its choices (x, y, z); using 'x' instead."},
        // The tab reaches the log as its escape.
        {"mode", " C\t", 2, "Option 'mode': ' C\\x09' is not one of its choices (a, b, c); using 'c' instead."},
        {"mode", "c c", 1, "Option 'mode': 'c c' is not one of its choices (a, b, c); using 'b' instead."},
        {"mode", "\xc3\xa9", 1, "Option 'mode': '\xc3\xa9' is not one of its choices (a, b, c); using 'b' instead."},
    };
    for (const Lookup &lookup : lookups) {
        SCOPED_TRACE(std::string(lookup.key) + " = '" + lookup.text + "'");
        // The capture keeps collecting over all rows, so a row is judged by how much the count
        // grows.
        const size_t before = capture.messages(ek::logLevel::WARNING).size();
        EXPECT_EQ(config.choiceIndex(lookup.key, lookup.text), lookup.index);
        const std::vector<std::string> warnings = capture.messages(ek::logLevel::WARNING);
        // An assertion that ends the test, since the check below reads the last warning and needs
        // one to be there.
        ASSERT_EQ(warnings.size(), before + (lookup.warning != nullptr ? 1 : 0));
        if (lookup.warning != nullptr) {
            EXPECT_EQ(warnings.back(), lookup.warning);
        }
    }

    // The cached value, as the text of the choice it stands for.
    moduleNode().put<STRING>("mode", "zz");
    // The put above changed the tree alone; the table sees "zz" after this refresh.
    config.update();
    EXPECT_EQ(config.choice("mode"), "b");
    // With a second argument, that text is looked up instead of the cached value.
    EXPECT_EQ(config.choice("mode", "c"), "c");

    EXPECT_THROW(config.choiceIndex("missing", "a"), std::out_of_range);
    config.add("plain", ConfigOption::stringOption("d", "a"));
    // A plain string option has no choices to look in, and is reported like a missing key.
    EXPECT_THROW(config.choiceIndex("plain", "a"), std::out_of_range);
    ConfigOption plain = ConfigOption::stringOption("d", "a");
    EXPECT_THROW(plain.setFallbackChoice("a"), std::invalid_argument);
    ConfigOption list = ConfigOption::listOption("d", "a", {"a", "b"});
    try {
        // A fallback must equal a choice exactly: "B" is refused here, though a lookup would take
        // it for "b".
        list.setFallbackChoice("B");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_EQ(std::string(error.what()), "List config option fallback choice not in list of choices.");
    }
}

// Where a text that stands for no choice fails the module, the lookup gives the line that says why instead of a
// fallback, and logs nothing for it; a slip is still taken, with its warning. A slip that fits two choices (they differ
// only in case) stands for neither.
TEST_F(OptionTableTest, StrictLookupsRefuseWithTheTextAndTheChoices) {
    ek::test::LogCapture capture;
    RuntimeConfig config(moduleNode());
    config.add("method", ConfigOption::listOption("d", "TIME", {"TIME", "NUMBER"}));
    config.add("cased", ConfigOption::listOption("d", "x", {"x", "X", "y"}));

    EXPECT_EQ(config.strictChoice("method", "NUMBER"), "NUMBER");
    // The leading blank is dropped and the case ignored; the result is the choice as declared.
    EXPECT_EQ(config.strictChoice("method", " number"), "NUMBER");
    EXPECT_EQ(capture.messages(ek::logLevel::WARNING),
              std::vector<std::string>{
                  "Option 'method': ' number' is not one of its choices (TIME, NUMBER); using 'NUMBER' instead."});
    for (const char *text : {"", "TIMES", "TIME NUMBER"}) {
        // A refusal is returned as an error, not thrown. Its line ends after the choices, with no
        // "using ... instead", since nothing is used.
        EXPECT_EQ(config.strictChoice("method", text).error(),
                  "Option 'method': '" + std::string(text) + "' is not one of its choices (TIME, NUMBER).");
    }
    EXPECT_EQ(config.strictChoice("cased", "Y"), "y");
    EXPECT_EQ(config.strictChoice("cased", " x"), "x") << "exact but for blanks";
    // Blanks are stripped before the case is ignored, so " X " matches "X" exactly and does not
    // hesitate between "x" and "X".
    EXPECT_EQ(config.strictChoice("cased", " X "), "X");
    EXPECT_EQ(config.choice("cased", "x "), "x");
    EXPECT_FALSE(config.strictChoice("cased", "xx").has_value());
    // The five are " number", "Y", " x", " X " and "x ", one warning for each slip taken.
    EXPECT_EQ(capture.messages(ek::logLevel::WARNING).size(), 5U) << "refusals log nothing";

    moduleNode().put<STRING>("method", "");
    config.update();
    try {
        // The caller's sentence is put in front of the strict lookup's refusal, and both are
        // thrown as one runtime_error.
        config.requiredChoice("method", "Unknown slice method selected.");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Unknown slice method selected. Option 'method': '' is not one of its choices (TIME, NUMBER).");
    }
    moduleNode().put<STRING>("method", "Time");
    config.update();
    // The slip comes back in the declared spelling, so callers can compare the result exactly.
    EXPECT_EQ(config.requiredChoice("method", "Unknown slice method selected."), "TIME");
}

TEST_F(OptionTableTest, PriorityListsAreGroupedByNodeSortedAndDeduplicated) {
    RuntimeConfig config(moduleNode());
    // Keys are split at the last slash. "y", "x", "x" become "x,y" in the module's node, the empty
    // key adds nothing, "sub/z" puts "z" into sub, and "system/" names a node without an
    // attribute, which gives that node an empty list.
    config.setPriorityOptions({"y", "x", "x", "", "sub/z", "system/"});
    EXPECT_EQ(moduleNode().get<STRING>("_priorityAttributes"), "x,y");
    EXPECT_EQ(at("/mainloop/module/sub/").get<STRING>("_priorityAttributes"), "z");
    EXPECT_EQ(at("/mainloop/module/system/").get<STRING>("_priorityAttributes"), "");

    config.setPriorityOptions({});
    EXPECT_EQ(moduleNode().get<STRING>("_priorityAttributes"), "");
    // An empty list clears the module's own node; a node that the new list does not mention keeps
    // its earlier one.
    EXPECT_EQ(at("/mainloop/module/sub/").get<STRING>("_priorityAttributes"), "z");

    EXPECT_THROW(config.setPriorityOptions({"bad node/x"}), std::out_of_range);
}

TEST_F(OptionTableTest, SetWritesChangesOnlyAndUpdateRestoresWhatTheTreeRefused) {
    const Node module = moduleNode();
    RuntimeConfig config(module);
    config.add("level", ConfigOption::intOption("Level.", 1, 0, 10));
    config.add("status", ConfigOption::boolOption("Status.", false, true));
    config.add("name", ConfigOption::stringOption("Name.", "a"));

    // The listener is attached after the options are added, so their declarations do not appear
    // among the events.
    ek::test::EventLog events;
    module.addAttributeListener(&events, &ek::test::EventLog::attributeListener);

    config.set<INT>("level", 1);
    config.set<STRING>("name", "a");
    // Both sets repeat the current values, so nothing is written and no listener runs.
    EXPECT_TRUE(events.events().empty());

    config.set<INT>("level", 4);
    // The option is read-only in the tree, yet the table that declared it can write it.
    config.set<BOOL>("status", true);
    config.set<STRING>("name", "ab");
    EXPECT_EQ(events.events(),
              (std::vector<std::string>{"MODIFIED /mainloop/module/level=4", "MODIFIED /mainloop/module/status=true",
                                        "MODIFIED /mainloop/module/name=ab"}));

    // The tree refuses a value outside the range: the cache keeps it until the next update.
    config.set<INT>("level", 50);
    EXPECT_EQ(config.get<INT>("level"), 50);
    EXPECT_EQ(module.get<INT>("level"), 4);
    // A client's change reaches the cache only through update.
    module.put<STRING>("name", "client");
    EXPECT_EQ(config.get<STRING>("name"), "ab");
    config.update();
    // The refused 50 is gone: the refresh takes back the 4 that the tree kept.
    EXPECT_EQ(config.get<INT>("level"), 4);
    EXPECT_EQ(config.get<STRING>("name"), "client");
    // The listener holds a pointer to the local event log, so it must be detached before that log
    // goes out of scope.
    module.removeAttributeListener(&events, &ek::test::EventLog::attributeListener);
}

TEST_F(OptionTableTest, AddingAKeyAgainReplacesTheOption) {
    RuntimeConfig config(moduleNode());
    config.add("mode", ConfigOption::intOption("Old.", 1, 0, 10));
    // The 1 left by the first declaration is outside 5 to 10, so the new default 7 applies. Had it
    // been in range, it would have been kept.
    config.add("mode", ConfigOption::intOption("New.", 7, 5, 10));
    EXPECT_EQ(config.get<INT>("mode"), 7);
    EXPECT_EQ(moduleNode().getDescription<INT>("mode"), "New.");
    EXPECT_EQ(moduleNode().getRanges<INT>("mode").min, 5);

    // Hints follow the latest declaration, though the tree keeps a hint's first text.
    config.add("choice", ConfigOption::listOption("Choice.", "a", {"a", "b"}));
    config.add("choice", ConfigOption::listOption("Choice.", "a", {"a", "c"}));
    EXPECT_EQ(moduleNode().get<STRING>("_choiceListOptions"), "a,c");
}

// The limiter's clock, driven by the test.
int64_t fakeNow = 0;

// Handed over as a plain function pointer, which can capture nothing, so the time it returns is a
// global.
int64_t fakeClock() noexcept {
    return fakeNow;
}

// The clock counts nanoseconds; this is one millisecond of them.
constexpr int64_t MS = 1'000'000;

class StatisticLimiterTest : public OptionTableTest {
protected:
    void SetUp() override {
        OptionTableTest::SetUp();
        // The fake time is global and would otherwise carry over from the test before.
        fakeNow = 0;
        config = std::make_unique<RuntimeConfig>(moduleNode());
        ConfigOption statistic = ConfigOption::statisticOption("Packets.");
        // The first number is tokens earned per millisecond, the second the most that can be kept:
        // 0.001 * 1000 ms = 1 token, so one write a second with no burst after a pause.
        statistic.setRateLimit(0.001F, 1.0F, &fakeClock);
        config->add("statistics/packets", std::move(statistic));
        statistics = at("/mainloop/module/statistics/");
    }

    // Moves the clock before setting, so the limiter sees the given time. Times are absolute and
    // should not go backwards within a test.
    void set(int64_t value, int64_t atMs, bool force = false) {
        fakeNow = atMs * MS;
        config->set<LONG>("statistics/packets", value, force);
    }

    // Reads the tree, not the table: a value held back shows in config->get but not here.
    int64_t published() const { return statistics.get<LONG>("packets"); }

    std::unique_ptr<RuntimeConfig> config;
    Node statistics;
};

TEST_F(StatisticLimiterTest, WritesAtMostOncePerSecondUnlessForced) {
    set(1, 0);
    // The limiter starts with its token ready, so the first value is written at time 0.
    EXPECT_EQ(published(), 1);

    set(2, 500);
    EXPECT_EQ(published(), 1);
    EXPECT_EQ(config->get<LONG>("statistics/packets"), 2);

    // Forced: written, and no token taken.
    set(3, 600, true);
    EXPECT_EQ(published(), 3);

    set(4, 999);
    EXPECT_EQ(published(), 3);
    set(5, 1000);
    // The token spent at 0 is whole again at 1000 ms. Had the forced write at 600 taken one, this
    // value would still be held back.
    EXPECT_EQ(published(), 5);
    set(6, 1999);
    EXPECT_EQ(published(), 5);
}

TEST_F(StatisticLimiterTest, AValueHeldBackReachesTheTreeWhenItStopsChanging) {
    set(1, 0);
    set(2, 10);
    EXPECT_EQ(published(), 1);
    // The module keeps setting the same count: once a token is there, the tree catches up.
    set(2, 500);
    EXPECT_EQ(published(), 1);
    set(2, 1010);
    // The table already caches 2, so the comparison that skips equal values must be with what the
    // tree holds, or this write would never happen.
    EXPECT_EQ(published(), 2);
}

TEST_F(StatisticLimiterTest, SettingThePublishedValueTakesNoToken) {
    set(1, 0);
    // A token is back; setting what the tree holds must not spend it.
    set(1, 1000);
    set(2, 1000);
    // Both sets happen at 1000 ms with a single token; 2 gets through because the first set left
    // it alone.
    EXPECT_EQ(published(), 2);
}

TEST_F(StatisticLimiterTest, ARefreshKeepsAHeldBackValueButTakesAnotherWriters) {
    set(1, 0);
    set(2, 10);
    // The tree shows what the table wrote last: the value held back is the newer one.
    config->update();
    // The tree still shows 1, the table's own last write, so the refresh does not replace the
    // newer 2.
    EXPECT_EQ(config->get<LONG>("statistics/packets"), 2);

    // Someone else writes; the table's next granted write must not undo it, the next refresh takes it.
    ASSERT_TRUE(statistics.updateReadOnly<LONG>("packets", 40));
    set(3, 1000);
    // A token was there at 1000 ms, but the tree held 40 instead of the 1 the table had written,
    // so the 3 was not put over it.
    EXPECT_EQ(published(), 40);
    config->update();
    EXPECT_EQ(config->get<LONG>("statistics/packets"), 40);
    set(41, 2000);
    // The refresh made 40 the common state of table and tree, so the next granted write goes
    // through again.
    EXPECT_EQ(published(), 41);
}

TEST_F(StatisticLimiterTest, CallsFasterThanAMillisecondStillEarnTokens) {
    set(1, 0);
    // Every 0.6 ms, for 1.2 s: the fractions add up to the one token a second grants.
    int64_t now = 0;
    int64_t value = 1;
    int writes = 0;
    // 2000 calls * 0.6 ms = 1200 ms, worth 1.2 tokens. The one write falls near call 1667, where
    // the sum passes 1000 ms; counting whole milliseconds per call would earn nothing.
    for (int call = 0; call < 2000; call++) {
        now += 600'000;
        fakeNow = now;
        const int64_t before = published();
        config->set<LONG>("statistics/packets", ++value);
        // The value grows with each call, so a change of the published figure means that this call
        // wrote.
        writes += (published() != before) ? 1 : 0;
    }
    EXPECT_EQ(writes, 1);
}

} // namespace
