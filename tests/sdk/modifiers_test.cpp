// Attribute modifiers: the hidden attributes they create and their failures.

#include "config_fixture.hpp"

#include "ek-sdk/config_modifiers.h"
#include "ek-sdk/config_node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using ek::test::EventLog;

// Exercises the modifier calls, which attach hidden string attributes to a node as hints about its
// visible ones. The setup declares a bool, a string and a float on one node and registers the
// event log after them, so the log holds just what a test causes. The tests then call modifiers,
// read the hints back by their derived keys through the text helper, and check that refused calls
// leave no event behind.
class ModifiersTest : public ek::test::ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        n_ = node("/n/");
        ekConfigNodeCreateBool(n_, "run", false, 0, "d");
        ekConfigNodeCreateString(n_, "mode", "a", 0, 10, 0, "d");
        ekConfigNodeCreateFloat(n_, "speed", 1.0F, 0.0F, 10.0F, 0, "d");
        ekConfigNodeAddAttributeListener(n_, &log_, &EventLog::attributeListener);
    }

    // The getter hands over a buffer that the caller must release, so the text is copied into a
    // std::string before the free.
    std::string text(const char *key) {
        char *value = ekConfigNodeGetString(n_, key);
        std::string result(value);
        std::free(value);
        return result;
    }

    ekConfigNode n_ = nullptr;
    EventLog log_;
};

// One expected hint. The maximum length is no column because the loop expects the int32_t maximum
// for every row.
struct HintCase {
    const char *key;
    const char *value;
    int32_t minLength;
    int flags;
};

// Each modifier call is made once on a fresh node, then every resulting attribute is compared with
// its table row.
TEST_F(ModifiersTest, HintsAreHiddenStringAttributes) {
    ekConfigNodeAttributeModifierButton(n_, "run", "Start");
    ekConfigNodeAttributeModifierListOptions(n_, "mode", "a,b", false);
    ekConfigNodeAttributeModifierListOptions(n_, "mode", "a,b,c", true);
    ekConfigNodeAttributeModifierFileChooser(n_, "mode", "SAVE:png,jpg");
    ekConfigNodeAttributeModifierUnit(n_, "speed", "m/s");
    ekConfigNodeAttributeModifierPriorityAttributes(n_, "");
    ekConfigNodeAttributeModifierGUISupport(n_);

    // A hint's key is an underscore, the attribute's key and a suffix: "run" with the button
    // modifier gives "_runButton". The last two hints belong to the node as a whole and carry no
    // attribute key. List options and units, whose empty text is refused, have a minimum length of
    // 1.
    const HintCase hints[] = {
        {"_runButton", "Start", 0, 3},
        {"_modeListOptions", "a,b", 1, 3},
        {"_modeListOptionsMulti", "a,b,c", 1, 3},
        {"_modeFileChooser", "SAVE:png,jpg", 1, 3},
        {"_speedUnit", "m/s", 1, 1},
        {"_priorityAttributes", "", 0, 0},
        {"_guiSupport", "", 0, 0},
    };
    for (const auto &hint : hints) {
        SCOPED_TRACE(hint.key);
        // An assertion and not an expectation, because the reads below need the attribute to
        // exist.
        ASSERT_TRUE(ekConfigNodeExistsAttribute(n_, hint.key, EK_CONFIG_STRING));
        EXPECT_EQ(text(hint.key), hint.value);
        EXPECT_EQ(ekConfigNodeGetAttributeFlags(n_, hint.key, EK_CONFIG_STRING), hint.flags);
        const auto ranges = ekConfigNodeGetAttributeRanges(n_, hint.key, EK_CONFIG_STRING);
        EXPECT_EQ(ranges.min.intValue, hint.minLength);
        EXPECT_EQ(ranges.max.intValue, std::numeric_limits<int32_t>::max());
    }
    // The button modifier was the first call after the log was registered, so its event leads the
    // list.
    EXPECT_EQ(log_.events().front(), "ADDED /n/_runButton=Start");

    // Another text later changes nothing and tells nobody.
    log_.clear();
    ekConfigNodeAttributeModifierListOptions(n_, "mode", "x,y", false);
    EXPECT_EQ(text("_modeListOptions"), "a,b");
    EXPECT_TRUE(log_.events().empty());

    // Client-owned hints are writable.
    EXPECT_TRUE(ekConfigNodePutString(n_, "_guiSupport", "layout=2"));
    // Both puts succeed because these two hints have flags of 0 and so lack the read-only flag.
    EXPECT_TRUE(ekConfigNodePutString(n_, "_priorityAttributes", "run,mode"));
}

TEST_F(ModifiersTest, FileChooserTypeMustBeExact) {
    for (const char *accepted : {"OPEN", "DIRECTORY", "SAVE:png"}) {
        // An existing hint keeps its first text, so without this removal the second round would
        // still read "OPEN" in place of "DIRECTORY".
        ekConfigNodeRemoveAttribute(n_, "_modeFileChooser", EK_CONFIG_STRING);
        ekConfigNodeAttributeModifierFileChooser(n_, "mode", accepted);
        EXPECT_EQ(text("_modeFileChooser"), accepted);
    }
    // The match is case-sensitive, and a list of extensions needs SAVE before its colon.
    for (const char *refused : {"open", "LOAD", "", ":png"}) {
        SCOPED_TRACE(refused);
        EK_EXPECT_FATAL_REPORT(
            ekConfigNodeAttributeModifierFileChooser(n_, "mode", refused),
            "ekConfigNodeAttributeModifierFileChooser(): attribute 'mode' (type 'string'): Unknown FileChooser type; "
            "permitted are: DIRECTORY, OPEN or SAVE..");
    }
}

// A modifier looks its attribute up by key and type together. "mode" exists as a string, so the
// button modifier, which needs a bool, reports it as not existing.
TEST_F(ModifiersTest, WrongOrMissingAttributesAndEmptyTextsAreFatal) {
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeAttributeModifierButton(n_, "mode", "Go"),
        "ekConfigNodeAttributeModifierButton(): attribute 'mode' (type 'bool'): attribute doesn't exist, you must "
        "create it first.");
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeAttributeModifierListOptions(n_, "run", "a", false),
        "ekConfigNodeAttributeModifierListOptions(): attribute 'run' (type 'string'): attribute doesn't exist, you "
        "must create it first.");
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeAttributeModifierListOptions(n_, "mode", "", false),
        "ekConfigNodeAttributeModifierListOptions(): attribute 'mode' (type 'string'): List options cannot be "
        "empty..");
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeAttributeModifierUnit(n_, "mode", "m"),
        "ekConfigNodeAttributeModifierUnit(): attribute 'mode' (type 'int'): attribute doesn't exist, you must "
        "create it first.");
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeAttributeModifierUnit(n_, "speed", ""),
        "ekConfigNodeAttributeModifierUnit(): attribute 'speed' (type 'int'): Unit information cannot be empty..");
    EXPECT_TRUE(log_.events().empty());
}

} // namespace
