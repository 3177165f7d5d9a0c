// The attribute store of a node through the flat interface: re-declaration rules, writes and
// reads with their errno results, fatal reports, key lists and the order listeners are told.

#include "config_fixture.hpp"

#include "ek-sdk/config_modifiers.h"
#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using ek::test::ConfigFatalError;
using ek::test::EventLog;

// Drives one node's attributes through the flat C interface and compares values, errno, fatal
// reports and listener events. The setup registers the event log on the node before any attribute
// exists, so creations are logged too, and tests clear the log before the step they examine. Wrong
// use is reported through the process's error callback, which some tests replace for a while with
// one that returns. Strings and key lists from the getters are owned by the caller and freed here.
class NodeAttributeTest : public ek::test::ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        n_ = node("/n/");
        ekConfigNodeAddAttributeListener(n_, &log_, &EventLog::attributeListener);
    }

    ekConfigNode n_ = nullptr;
    EventLog log_;
};

// One declaration of the same attribute, with the event and the value expected after it. The steps
// build on each other, so their order matters.
struct RedeclareStep {
    const char *name;
    int32_t defaultValue;
    int32_t min;
    int32_t max;
    int flags;
    const char *description;
    const char *event; // nullptr: no event
    int32_t valueAfter;
};

// A changed range, description or flag counts as a redeclaration and is told as MODIFIED_CREATE;
// the value changes just when the new range excludes it.
TEST_F(NodeAttributeTest, RedeclarationKeepsTheValueWhileItFits) {
    // The value starts at 5. The range 0 to 20 still holds it, so the new default 9 is ignored; 0
    // to 3 does not, so the default 2 is taken. From there 2 stays. The last step differs from the
    // one before in its default alone, and that is no change and brings no event.
    const RedeclareStep steps[] = {
        {"first creation", 5, 0, 10, 0, "d", "ADDED /n/x=5", 5},
        {"same declaration", 5, 0, 10, 0, "d", nullptr, 5},
        {"wider range keeps value", 9, 0, 20, 0, "d", "MODIFIED_CREATE /n/x=5", 5},
        {"range excluding value takes default", 2, 0, 3, 0, "d", "MODIFIED_CREATE /n/x=2", 2},
        {"other description keeps value", 1, 0, 3, 0, "e", "MODIFIED_CREATE /n/x=2", 2},
        {"other flags keep value", 1, 0, 3, EK_CONFIG_FLAGS_NO_EXPORT, "e", "MODIFIED_CREATE /n/x=2", 2},
        {"same again", 0, 0, 3, EK_CONFIG_FLAGS_NO_EXPORT, "e", nullptr, 2},
    };

    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // Cleared in each round so that the comparison sees the events of this step alone.
        log_.clear();
        ekConfigNodeCreateInt(n_, "x", step.defaultValue, step.min, step.max, step.flags, step.description);

        const auto events = log_.events();
        if (step.event == nullptr) {
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_EQ(events, std::vector<std::string>{step.event});
        }
        EXPECT_EQ(ekConfigNodeGetInt(n_, "x"), step.valueAfter);
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(NodeAttributeTest, SameDeclarationWithValueOutsideResetsToDefault) {
    // Only a default outside its own ranges (reported, stored when the callback returns) leaves
    // a value outside unchanged metadata.
    ekConfigTreeErrorLogCallbackSet([](const char *, bool) {});
    // The default 50 lies outside 0 to 10. Because the callback above returns, the creation goes
    // on and stores it, which gives the state this test needs.
    ekConfigNodeCreateInt(n_, "x", 50, 0, 10, 0, "d");
    // The fixture's callback is back in place before the part under test, so an unexpected report
    // there is not swallowed.
    ekConfigTreeErrorLogCallbackSet(&ek::test::ConfigErrorLog::callback);
    ASSERT_EQ(ekConfigNodeGetInt(n_, "x"), 50);

    log_.clear();
    ekConfigNodeCreateInt(n_, "x", 5, 0, 10, 0, "d");
    // Plain MODIFIED and not MODIFIED_CREATE, since the metadata is the same and just the value
    // was reset.
    EXPECT_EQ(log_.events(), std::vector<std::string>{"MODIFIED /n/x=5"});
    EXPECT_EQ(ekConfigNodeGetInt(n_, "x"), 5);
}

// An attribute's type is fixed by its first declaration unless that declaration carried the
// imported flag.
TEST_F(NodeAttributeTest, ImportedAttributeMayChangeTypeOthersMayNot) {
    ekConfigNodeCreateInt(n_, "x", 1, 0, 10, 0, "d");
    log_.clear();

    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeCreateString(n_, "x", "s", 0, 10, 0, "d"),
        "ekConfigNodeCreateAttribute(): attribute 'x' (type 'string'): attribute already exists and has a "
        "different type of 'int'.");
    EXPECT_EQ(ekConfigNodeGetAttributeType(n_, "x"), EK_CONFIG_INT);
    EXPECT_TRUE(log_.events().empty());

    // Stands for an attribute that came in as text before its real declaration; the imported flag
    // is what permits the type change below.
    ekConfigNodeCreateString(n_, "imp", "3", 0, 100, EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_IMPORTED, "XML");
    log_.clear();
    // The new declaration replaces everything: the value is its default 4, not the imported "3",
    // although 3 would fit the range, and the read-only and imported flags are gone.
    ekConfigNodeCreateInt(n_, "imp", 4, 0, 10, 0, "real");
    EXPECT_EQ(log_.events(), std::vector<std::string>{"MODIFIED_CREATE /n/imp=4"});
    EXPECT_EQ(ekConfigNodeGetAttributeType(n_, "imp"), EK_CONFIG_INT);
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(n_, "imp", EK_CONFIG_INT), 0);
}

// A refused put returns false and sets errno, ERANGE for the range and EPERM for the read-only
// rule, and makes no fatal report.
TEST_F(NodeAttributeTest, PutsObeyRangesReadOnlyRuleAndEquality) {
    ekConfigNodeCreateInt(n_, "x", 5, 0, 10, 0, "d");
    ekConfigNodeCreateInt(n_, "ro", 5, 0, 10, EK_CONFIG_FLAGS_READ_ONLY, "d");
    log_.clear();

    errno = 0;
    EXPECT_FALSE(ekConfigNodePutInt(n_, "x", 11));
    EXPECT_EQ(errno, ERANGE);
    EXPECT_TRUE(ekConfigNodePutInt(n_, "x", 5)); // equal: no event
    EXPECT_TRUE(log_.events().empty());
    EXPECT_EQ(ekConfigNodeGetInt(n_, "x"), 5);

    errno = 0;
    EXPECT_FALSE(ekConfigNodePutInt(n_, "ro", 6));
    EXPECT_EQ(errno, EPERM);

    union ekConfigAttributeValue v;
    v.intValue = 6;
    // The update call is the counterpart of the put: it writes read-only attributes and refuses
    // ordinary ones with the same EPERM.
    EXPECT_TRUE(ekConfigNodeUpdateReadOnlyAttribute(n_, "ro", EK_CONFIG_INT, v));
    errno = 0;
    EXPECT_FALSE(ekConfigNodeUpdateReadOnlyAttribute(n_, "x", EK_CONFIG_INT, v));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(ekConfigNodeGetInt(n_, "ro"), 6);
    // A single event for the whole sequence shows that the refused calls and the equal put were
    // silent.
    EXPECT_EQ(log_.events(), std::vector<std::string>{"MODIFIED /n/ro=6"});
}

TEST_F(NodeAttributeTest, StringLengthsCountBytesAndFloatNaNIsOutOfRange) {
    ekConfigNodeCreateString(n_, "s", "", 0, 3, 0, "d");
    EXPECT_TRUE(ekConfigNodePutString(n_, "s", "abc"));
    errno = 0;
    EXPECT_FALSE(ekConfigNodePutString(n_, "s", "abcd"));
    EXPECT_EQ(errno, ERANGE);
    // Two characters but three bytes, which just fits the maximum of 3. With one more letter the
    // next text has three characters and four bytes, and is refused.
    EXPECT_TRUE(ekConfigNodePutString(n_, "s", "a\xC3\xA9"));
    EXPECT_FALSE(ekConfigNodePutString(n_, "s", "ab\xC3\xA9"));

    ekConfigNodeCreateFloat(n_, "f", 0.0F, -1.0F, 1.0F, 0, "d");
    errno = 0;
    // Every ordered comparison with NaN is false, so a check that merely asks for "below minimum
    // or above maximum" would let it through.
    EXPECT_FALSE(ekConfigNodePutFloat(n_, "f", std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(errno, ERANGE);

    // -0.0 equals 0.0: nothing changes, nobody is told.
    log_.clear();
    EXPECT_TRUE(ekConfigNodePutFloat(n_, "f", -0.0F));
    EXPECT_TRUE(log_.events().empty());
}

// Reads back each type's value and metadata, none of which may cause a report.
TEST_F(NodeAttributeTest, GettersReturnCopiesAndMetadata) {
    ekConfigNodeCreateString(n_, "s", "hello", 1, 10, EK_CONFIG_FLAGS_NO_EXPORT, "A text.");
    ekConfigNodeCreateLong(n_, "l", -5, -10, 10, 0, "d");
    ekConfigNodeCreateDouble(n_, "d", 0.25, 0.0, 1.0, 0, "d");
    ekConfigNodeCreateBool(n_, "b", true, 0, "d");

    char *text = ekConfigNodeGetString(n_, "s");
    EXPECT_STREQ(text, "hello");
    std::free(text);

    // The generic getter returns the string inside the union, and the caller has to free it just
    // as with the typed getter.
    union ekConfigAttributeValue value = ekConfigNodeGetAttribute(n_, "s", EK_CONFIG_STRING);
    EXPECT_STREQ(value.stringValue, "hello");
    std::free(value.stringValue);

    EXPECT_EQ(ekConfigNodeGetLong(n_, "l"), -5);
    EXPECT_EQ(ekConfigNodeGetDouble(n_, "d"), 0.25);
    EXPECT_TRUE(ekConfigNodeGetBool(n_, "b"));

    // A string's range is its permitted length in bytes and sits in the intValue members, while a
    // long uses longValue.
    const auto sRanges = ekConfigNodeGetAttributeRanges(n_, "s", EK_CONFIG_STRING);
    EXPECT_EQ(sRanges.min.intValue, 1);
    EXPECT_EQ(sRanges.max.intValue, 10);
    const auto lRanges = ekConfigNodeGetAttributeRanges(n_, "l", EK_CONFIG_LONG);
    EXPECT_EQ(lRanges.min.longValue, -10);
    EXPECT_EQ(lRanges.max.longValue, 10);
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(n_, "s", EK_CONFIG_STRING), EK_CONFIG_FLAGS_NO_EXPORT);

    char *description = ekConfigNodeGetAttributeDescription(n_, "s", EK_CONFIG_STRING);
    EXPECT_STREQ(description, "A text.");
    std::free(description);

    EXPECT_TRUE(ekConfigNodeExistsAttribute(n_, "l", EK_CONFIG_LONG));
    errno = 0;
    // Existence is asked for key and type together, so a long does not answer for an int. The type
    // query below goes by key alone and returns the unknown type for a missing one.
    EXPECT_FALSE(ekConfigNodeExistsAttribute(n_, "l", EK_CONFIG_INT));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(ekConfigNodeGetAttributeType(n_, "missing"), EK_CONFIG_UNKNOWN);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(reports().empty());
}

TEST_F(NodeAttributeTest, BoolRangesAreStoredAsZeroWhateverIsGiven) {
    // These bounds mean nothing for a bool. They go in through the generic call, which must store
    // zeros so that "b1" reads the same as "b2", created without ranges.
    struct ekConfigAttributeRanges ranges;
    ranges.min.intValue = 3;
    ranges.max.intValue = 9;
    union ekConfigAttributeValue value;
    value.boolValue = true;
    ekConfigNodeCreateAttribute(n_, "b1", EK_CONFIG_BOOL, value, ranges, 0, "d");
    ekConfigNodeCreateBool(n_, "b2", false, 0, "d");

    for (const char *key : {"b1", "b2"}) {
        const auto stored = ekConfigNodeGetAttributeRanges(n_, key, EK_CONFIG_BOOL);
        EXPECT_EQ(stored.min.intValue, 0) << key;
        EXPECT_EQ(stored.max.intValue, 0) << key;
    }
}

// Misuse by the caller, such as a wrong type, a bad key or invalid UTF-8, ends in a fatal report
// with a fixed text, unlike a put outside the range, which just returns false.
TEST_F(NodeAttributeTest, ProgrammingErrorsMakeTheExactFatalReports) {
    ekConfigNodeCreateLong(n_, "l", 0, 0, 10, 0, "d");

    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeGetInt(n_, "foo"),
        "ekConfigNodeGetAttribute(): attribute 'foo' (type 'int'): attribute doesn't exist, you must create it "
        "first.");
    // "l" exists as a long, so an access as int is reported as a missing attribute and not as a
    // type conflict.
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodePutInt(n_, "l", 1),
        "ekConfigNodePutAttribute(): attribute 'l' (type 'int'): attribute doesn't exist, you must create it "
        "first.");
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeGetAttributeFlags(n_, "l", EK_CONFIG_FLOAT),
        "ekConfigNodeGetAttributeFlags(): attribute 'l' (type 'float'): attribute doesn't exist, you must create "
        "it first.");
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeCreateInt(n_, "1a", 0, 0, 1, 0, "d"),
        "ekConfigNodeCreateAttribute(): attribute '1a' (type 'int'): Invalid key name format: '1a'..");
    // Each of the following creations of "k" breaks one rule, so each meets its own message.
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeCreateInt(n_, "k", 0, 5, 1, 0, "d"),
        "ekConfigNodeCreateAttribute(): attribute 'k' (type 'int'): minimum range cannot be bigger than maximum "
        "range..");
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeCreateString(n_, "k", "", -1, 1, 0, "d"),
        "ekConfigNodeCreateAttribute(): attribute 'k' (type 'string'): minimum string range must be positive..");
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeCreateString(n_, "k", "\x80", 0, 5, 0, "d"),
        "ekConfigNodeCreateAttribute(): attribute 'k' (type 'string'): default value is invalid UTF-8..");
    EK_EXPECT_FATAL_REPORT(
        ekConfigNodeCreateInt(n_, "k", 11, 0, 10, 0, "d"),
        "ekConfigNodeCreateAttribute(): attribute 'k' (type 'int'): default value '11' is out of specified "
        "range. Please make sure the default value is within the given range!.");
    EK_EXPECT_FATAL_REPORT(ekConfigNodeCreateInt(n_, "k", 1, 0, 10, 0, "\xFF"),
                           "ekConfigNodeCreateAttribute(): attribute 'k' (type 'int'): description is invalid UTF-8..");

    ekConfigNodeCreateString(n_, "s", "", 0, 10, 0, "d");
    // Invalid UTF-8 in a put is treated as a programming error, while a text that is merely too
    // long returns false with ERANGE.
    EK_EXPECT_FATAL_REPORT(ekConfigNodePutString(n_, "s", "\xED\xA0\x80"),
                           "ekConfigNodePutAttribute(): attribute 's' (type 'string'): value is invalid UTF-8..");

    // None of them changed anything.
    EXPECT_FALSE(ekConfigNodeExistsAttribute(n_, "k", EK_CONFIG_INT));
    // Asked for both types, because the refused creations tried "k" as int and as string and the
    // check matches the type too.
    EXPECT_FALSE(ekConfigNodeExistsAttribute(n_, "k", EK_CONFIG_STRING));
}

TEST_F(NodeAttributeTest, ReportingCallbackThatReturnsLetsCreationGoOn) {
    // A callback that returns (unlike the system's two) sees every report of one creation.
    static std::vector<std::string> seen;
    // The vector is static so that the captureless callback can reach it, and it therefore keeps
    // its contents if the test is run again in the same process.
    seen.clear();
    ekConfigTreeErrorLogCallbackSet([](const char *msg, bool) { seen.emplace_back(msg); });

    // One call that breaks four rules at once: the minimum -1, the invalid default, its length
    // outside the range, and a control byte in the description.
    ekConfigNodeCreateString(n_, "s", "\x80", -1, 5, 0, "\x01");
    ekConfigTreeErrorLogCallbackSet(&ek::test::ConfigErrorLog::callback);

    // Negative minimum, invalid default, default out of range (a negative minimum admits no
    // length), invalid description.
    EXPECT_EQ(seen.size(), 4U);
    // Reports alone do not stop a creation; with a callback that returns, the attribute is stored
    // in spite of them.
    EXPECT_TRUE(ekConfigNodeExistsAttribute(n_, "s", EK_CONFIG_STRING));
}

TEST_F(NodeAttributeTest, InvalidUnionTypeThrowsBeforeAnythingHappens) {
    union ekConfigAttributeValue value;
    value.intValue = 1;
    struct ekConfigAttributeRanges ranges {};
    try {
        // The cast forces a type number that the library does not accept. This is answered by an
        // exception, not by the error callback.
        ekConfigNodeCreateAttribute(n_, "x", static_cast<enum ekConfigAttributeType>(6), value, ranges, 0, "d");
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "ekConfig: provided union value type does not match any valid type.");
    }
    EXPECT_THROW(ekConfigNodePutAttribute(n_, "x", EK_CONFIG_UNKNOWN, value), std::runtime_error);
    size_t count = 0;
    // The list is still empty, so the creation threw before it stored anything.
    EXPECT_EQ(ekConfigNodeGetAttributeKeys(n_, &count), nullptr);
}

TEST_F(NodeAttributeTest, KeysComeInByteOrderAsOneBlock) {
    // Starts at a value other than zero, so the check below proves that the call writes the count
    // even when it returns null.
    size_t count = 99;
    errno = 0;
    EXPECT_EQ(ekConfigNodeGetAttributeKeys(n_, &count), nullptr);
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(errno, ENOENT);

    ekConfigNodeCreateBool(n_, "b", false, 0, "d");
    ekConfigNodeCreateBool(n_, "a", false, 0, "d");
    ekConfigNodeCreateBool(n_, "B", false, 0, "d");
    ekConfigNodeAttributeModifierButton(n_, "a", "Go"); // adds _aButton

    const char **keys = ekConfigNodeGetAttributeKeys(n_, &count);
    ASSERT_EQ(count, 4U);
    // Order by byte value: B is 0x42, the underscore 0x5F, a is 0x61 and b is 0x62. Upper case
    // therefore comes before the hidden key, and that before lower case.
    EXPECT_EQ(std::vector<std::string>(keys, keys + count), (std::vector<std::string>{"B", "_aButton", "a", "b"}));
    // A single free releases the array together with the key texts, so the keys were copied into
    // strings before it.
    std::free(keys);
}

TEST_F(NodeAttributeTest, ListenersAreToldTreeWideFirstThenInRegistrationOrder) {
    // Drops the fixture's event log, leaving just the listeners registered below.
    ekConfigNodeRemoveAllAttributeListeners(n_);

    static std::vector<std::string> calls;
    calls.clear();
    // The user data is the listener's label, so one function can serve all three and the recorded
    // labels show the order of calls.
    auto record = [](ekConfigNode, void *userData, enum ekConfigAttributeEvents, const char *,
                     enum ekConfigAttributeType,
                     union ekConfigAttributeValue) { calls.emplace_back(static_cast<const char *>(userData)); };
    char a[] = "A", b[] = "B", t[] = "T";

    ekConfigTreeGlobalAttributeListenerSet(tree(), record, t);
    ekConfigNodeAddAttributeListener(n_, a, record);
    ekConfigNodeAddAttributeListener(n_, b, record);
    ekConfigNodeAddAttributeListener(n_, a, record); // duplicate pair: ignored

    ekConfigNodeCreateInt(n_, "x", 0, 0, 10, 0, "d");
    EXPECT_EQ(calls, (std::vector<std::string>{"T", "A", "B"}));

    calls.clear();
    // Removing and adding again puts the listener at the end, so the order turns from T, A, B into
    // T, B, A.
    ekConfigNodeRemoveAttributeListener(n_, a, record);
    ekConfigNodeAddAttributeListener(n_, a, record);
    ekConfigNodePutInt(n_, "x", 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"T", "B", "A"}));

    ekConfigTreeGlobalAttributeListenerSet(tree(), nullptr, nullptr);
}

// An updater belongs to the attribute it was added for: it goes with the removal and must not act
// on a later attribute of the same key and type.
TEST_F(NodeAttributeTest, RemovalTellsTheRemovedValueAndDropsUpdaters) {
    ekConfigNodeCreateInt(n_, "x", 3, 0, 10, 0, "d");
    ekConfigNodeCreateInt(n_, "y", 4, 0, 10, 0, "d");
    static int calls = 0;
    calls = 0;
    // Returns 7, which fits the range but differs from the created 3, so an updater that survived
    // would show in the value as well as in the counter.
    auto updater = [](void *, const char *, enum ekConfigAttributeType) {
        calls++;
        union ekConfigAttributeValue v;
        v.intValue = 7;
        return v;
    };
    ekConfigNodeAttributeUpdaterAdd(n_, "x", EK_CONFIG_INT, updater, nullptr, false);
    log_.clear();

    errno = 0;
    // Removal matches key and type, so asking for a long leaves the int in place and sets ENOENT.
    ekConfigNodeRemoveAttribute(n_, "x", EK_CONFIG_LONG); // other type: nothing
    EXPECT_EQ(errno, ENOENT);
    ekConfigNodeRemoveAttribute(n_, "x", EK_CONFIG_INT);
    EXPECT_EQ(log_.events(), std::vector<std::string>{"REMOVED /n/x=3"});

    // The run succeeds with no updater left to call.
    EXPECT_TRUE(ekConfigTreeAttributeUpdaterRun(tree()));
    EXPECT_EQ(calls, 0);

    // Re-created: the old updater does not come back.
    ekConfigNodeCreateInt(n_, "x", 3, 0, 10, 0, "d");
    EXPECT_TRUE(ekConfigTreeAttributeUpdaterRun(tree()));
    EXPECT_EQ(ekConfigNodeGetInt(n_, "x"), 3);

    log_.clear();
    ekConfigNodeRemoveAllAttributes(n_);
    // Removing everything tells one event per attribute, each with the value it had last.
    EXPECT_EQ(log_.events(), (std::vector<std::string>{"REMOVED /n/x=3", "REMOVED /n/y=4"}));
    size_t count = 0;
    EXPECT_EQ(ekConfigNodeGetAttributeKeys(n_, &count), nullptr);
}

// A listener may empty the listener list while an event is being delivered, so the delivery must
// not depend on that list staying unchanged.
TEST_F(NodeAttributeTest, ListenerRemovingItselfDoesNotBreakTheCall) {
    static std::vector<std::string> calls;
    calls.clear();
    auto selfRemoving = [](ekConfigNode node, void *userData, enum ekConfigAttributeEvents, const char *,
                           enum ekConfigAttributeType, union ekConfigAttributeValue) {
        calls.emplace_back("self");
        ekConfigNodeRemoveAllAttributeListeners(node);
        (void)userData;
    };
    ekConfigNodeRemoveAllAttributeListeners(n_);
    ekConfigNodeAddAttributeListener(n_, nullptr, selfRemoving);
    // A second listener stands behind the one that removes all, so the list shrinks while there is
    // still an entry after the current one.
    ekConfigNodeAddAttributeListener(n_, &log_, &EventLog::attributeListener);

    ekConfigNodeCreateInt(n_, "x", 3, 0, 10, 0, "d");
    // Checks that the removing listener ran exactly once; whether the second one was still told is
    // left open.
    EXPECT_EQ(calls.size(), 1U);
}

} // namespace
