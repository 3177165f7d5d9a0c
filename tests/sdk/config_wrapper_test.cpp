// The object layer over the flat configuration interface: typed values and ranges in and out
// of the flat unions, the copies of returned texts and lists, the layer's own errors, and
// the forwarding of listeners, updaters, modifiers and structure operations.

#include "ek-sdk/config.hpp"

#include "config_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace cfg = ek::Config;

// Drives the object layer and looks at the same tree through the flat functions, or the other way
// round, so a mistake made alike in writing and reading cannot hide. The fixture supplies the
// tree; a test fetches nodes by path, creates attributes on them and checks the results. Refused
// writes return false with errno set: ERANGE for a value outside its range, EPERM for the wrong
// kind of write. Bad paths arrive as exceptions, misuse of attributes as fatal reports. A Node
// acts as a handle, so a const one still changes the tree behind it.
template <typename Exception>
void expectThrowWithText(const std::function<void()> &function, const std::string &text) {
    // An exception of an unrelated type passes through and fails the test, so the type is checked
    // along with the text.
    try {
        function();
        ADD_FAILURE() << "expected an exception with text '" << text << "'";
    } catch (const Exception &e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

class ConfigWrapper : public ek::test::ConfigFixture {
protected:
    // The base class must be set up before its tree is asked for; as this override replaces the
    // base version, leaving out that call would skip its preparation altogether.
    void SetUp() override {
        ConfigFixture::SetUp();
        tree_ = tree();
    }

    // Null until SetUp, because the fixture's tree is fetched only after construction.
    cfg::Tree tree_{nullptr};
};

// One attribute type's trip through the layer: the typed value and ranges must land in the
// union member of their type, and come back from it.
template <cfg::AttributeType T>
struct TypedCase {
    using Value = typename cfg::AttributeTypeGenerator<T>::type;

    // Must lie within the ranges, as creating an attribute with a default outside them ends in a
    // fatal report.
    Value defaultValue;
    cfg::AttributeRanges<T> ranges;
    Value inside;
    Value outside;
    // Reads the stored ranges through the member the type must use.
    std::function<bool(const ekConfigAttributeRanges &)> flatRangesMatch;
    // Reads the stored value through the flat typed getter.
    std::function<Value(ekConfigNode, const char *)> flatGet;
};

// Takes one attribute through creation, the lookup of its ranges, an accepted put and a refused
// one. Values and ranges are read by the layer and by the flat functions, because a wrong union
// member used for both writing and reading would still look right within the layer.
template <cfg::AttributeType T>
void checkTypedCase(cfg::Node node, const std::string &key, const TypedCase<T> &c) {
    SCOPED_TRACE(key);
    // The cast holds only while both enumerations number their types alike; the type check below
    // fails if they drift apart.
    const auto type = static_cast<ekConfigAttributeType>(T);

    node.create<T>(key, c.defaultValue, c.ranges, cfg::NORMAL, "About " + key + ".");
    EXPECT_TRUE(node.exists<T>(key));
    // The Node converts to the flat handle, so this call looks at the very attribute that the
    // layer created.
    EXPECT_EQ(ekConfigNodeGetAttributeType(node, key.c_str()), type);
    EXPECT_EQ(node.get<T>(key), c.defaultValue);
    EXPECT_EQ(node.getDescription<T>(key), "About " + key + ".");

    EXPECT_TRUE(c.flatRangesMatch(ekConfigNodeGetAttributeRanges(node, key.c_str(), type)));
    const cfg::AttributeRanges<T> ranges = node.getRanges<T>(key);
    EXPECT_EQ(ranges.min, c.ranges.min);
    EXPECT_EQ(ranges.max, c.ranges.max);

    EXPECT_TRUE(node.put<T>(key, c.inside));
    EXPECT_EQ(c.flatGet(node, key.c_str()), c.inside);
    EXPECT_EQ(node.get<T>(key), c.inside);

    // Cleared first, so that an ERANGE left by an earlier call cannot pass for this one.
    errno = 0;
    EXPECT_FALSE(node.put<T>(key, c.outside));
    EXPECT_EQ(errno, ERANGE);
    // A refused put must keep the last accepted value, neither returning to the default nor
    // clamping to the nearest bound.
    EXPECT_EQ(node.get<T>(key), c.inside);
}

// The braces of each call fill TypedCase in the order of its fields: default, ranges, a value
// inside, a value outside, then the two readers. Keep that order, since values of the same type
// could be swapped without a compiler error.
TEST_F(ConfigWrapper, TypedValuesAndRangesUseTheirUnionMembers) {
    const cfg::Node node = tree_.getNode("/typed/");

    // Bounds beyond 32 bits and fractions would not survive the wrong member.
    checkTypedCase<cfg::AttributeType::INT>(
        node, "int",
        {-3,
         {-7, 1 << 30},
         1 << 29,
         -8,
         [](const ekConfigAttributeRanges &r) { return r.min.intValue == -7 && r.max.intValue == 1 << 30; },
         [](ekConfigNode n, const char *k) { return ekConfigNodeGetInt(n, k); }});

    // 2^40 is 1099511627776, whose low 32 bits are zero, so a bound sent through a 32-bit member
    // would arrive as 0. Being constexpr, the constant can be used in the lambdas without a
    // capture.
    constexpr int64_t big = int64_t{1} << 40;
    checkTypedCase<cfg::AttributeType::LONG>(
        node, "long",
        {-big,
         {-big, big},
         big - 1,
         big + 1,
         [](const ekConfigAttributeRanges &r) { return r.min.longValue == -big && r.max.longValue == big; },
         [](ekConfigNode n, const char *k) { return ekConfigNodeGetLong(n, k); }});

    // These fractions are exact in binary, so plain == is enough. The inside value equals the
    // maximum, which shows that the bound itself is allowed.
    checkTypedCase<cfg::AttributeType::FLOAT>(
        node, "float",
        {0.5F,
         {-1.5F, 2.25F},
         2.25F,
         2.5F,
         [](const ekConfigAttributeRanges &r) { return r.min.floatValue == -1.5F && r.max.floatValue == 2.25F; },
         [](ekConfigNode n, const char *k) { return ekConfigNodeGetFloat(n, k); }});

    // As floats, 1e-300 would become 0 and 1e300 infinity, so a detour through the float member
    // shows. Infinity is above any finite maximum and must be refused.
    checkTypedCase<cfg::AttributeType::DOUBLE>(
        node, "double",
        {1e-300,
         {-1e300, 1e300},
         0.1,
         std::numeric_limits<double>::infinity(),
         [](const ekConfigAttributeRanges &r) { return r.min.doubleValue == -1e300 && r.max.doubleValue == 1e300; },
         [](ekConfigNode n, const char *k) { return ekConfigNodeGetDouble(n, k); }});

    // STRING ranges bound the length in bytes: "µs" is three bytes.
    checkTypedCase<cfg::AttributeType::STRING>(
        node, "string",
        {"ab",
         {2, 5},
         "µs",
         "abcdef",
         [](const ekConfigAttributeRanges &r) { return r.min.intValue == 2 && r.max.intValue == 5; },
         [](ekConfigNode n, const char *k) {
             // The caller has to free this text, so it is copied into a std::string first; the
             // copy stays valid after the release.
             char *text = ekConfigNodeGetString(n, k);
             std::string copy{text};
             std::free(text);
             return copy;
         }});
    // checkTypedCase tried one outside value, six bytes against a limit of five; this covers the
    // lower limit with one byte against two.
    errno = 0;
    EXPECT_FALSE(node.put<cfg::STRING>("string", "a"));
    EXPECT_EQ(errno, ERANGE);
}

// BOOL has no value outside its range, which checkTypedCase would need for its refused put, so it
// is tested on its own.
TEST_F(ConfigWrapper, BooleansCoverTheirWholeType) {
    const cfg::Node node = tree_.getNode("/typed/");
    // Empty braces and {0, 1} both leave the whole type allowed, because a default-built range of
    // BOOL already has 1 as its maximum.
    node.create<cfg::BOOL>("flag", true, {}, cfg::NORMAL, "A flag.");
    node.create<cfg::BOOL>("other", false, {0, 1}, cfg::NORMAL, "Another flag.");

    EXPECT_TRUE(node.get<cfg::BOOL>("flag"));
    EXPECT_FALSE(node.get<cfg::BOOL>("other"));
    EXPECT_TRUE(node.put<cfg::BOOL>("flag", false));
    EXPECT_FALSE(ekConfigNodeGetBool(node, "flag"));
    // Written on the flat side and read through the layer, the reverse of the check just above.
    ASSERT_TRUE(ekConfigNodePutBool(node, "other", true));
    EXPECT_TRUE(node.get<cfg::BOOL>("other"));

    const cfg::AttributeRanges<cfg::BOOL> ranges = node.getRanges<cfg::BOOL>("flag");
    EXPECT_EQ(ranges.min, 0);
    EXPECT_EQ(ranges.max, 1);
    EXPECT_EQ(cfg::AttributeRanges<cfg::BOOL>{}.max, 1);
}

TEST_F(ConfigWrapper, FlagsAndReadOnlyWrites) {
    const cfg::Node node = tree_.getNode("/flags/");
    node.create<cfg::LONG>("counter", 0, {0, 100}, cfg::READ_ONLY | cfg::NO_EXPORT, "A counter.");
    node.create<cfg::STRING>("text", "", {0, 10}, cfg::NORMAL, "A text.");
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(node, "counter", EK_CONFIG_LONG),
              EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_NO_EXPORT);

    // The flag separates two ways of writing: put is refused with EPERM on a READ_ONLY attribute,
    // and updateReadOnly is refused with the same EPERM on one without the flag. Code that
    // publishes into a read-only attribute therefore has to call updateReadOnly.
    errno = 0;
    EXPECT_FALSE(node.put<cfg::LONG>("counter", 5));
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(node.updateReadOnly<cfg::LONG>("counter", 5));
    EXPECT_EQ(node.get<cfg::LONG>("counter"), 5);

    errno = 0;
    EXPECT_FALSE(node.updateReadOnly<cfg::STRING>("text", "x"));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(node.get<cfg::STRING>("text"), "");
}

TEST_F(ConfigWrapper, StringResultsAreIndependentCopies) {
    const cfg::Node node = tree_.getNode("/strings/");
    node.create<cfg::STRING>("name", "first", {0, 100}, cfg::NORMAL, "A name.");

    // The string owns its characters, so the put that follows cannot change it; a pointer into the
    // stored text would give no such promise.
    const std::string before = node.get<cfg::STRING>("name");
    ASSERT_TRUE(node.put<cfg::STRING>("name", "second value"));
    EXPECT_EQ(before, "first");
    EXPECT_EQ(node.get<cfg::STRING>("name"), "second value");

    // The caller's text is only lent to the call: changing it later changes nothing stored.
    std::string text = "lent";
    ASSERT_TRUE(node.put<cfg::STRING>("name", text));
    text[0] = 'b';
    EXPECT_EQ(node.get<cfg::STRING>("name"), "lent");
}

TEST_F(ConfigWrapper, ListsAreCopiedInNameOrder) {
    const cfg::Node empty = tree_.getNode("/empty/");
    EXPECT_TRUE(empty.getChildNames().empty());
    EXPECT_TRUE(empty.getAttributeKeys().empty());
    EXPECT_TRUE(empty.getChildren().empty());

    const cfg::Node node = tree_.getNode("/lists/");
    for (const char *name : {"b/", "2/", "10/"}) {
        node.getRelativeNode(name);
    }
    node.create<cfg::INT>("z", 1, {0, 2}, cfg::NORMAL, "z.");
    node.create<cfg::INT>("a", 1, {0, 2}, cfg::NORMAL, "a.");
    node.attributeModifierUnit("a", "ms");

    // Names are ordered by character, not by number: "10" comes before "2" because '1' is less
    // than '2'. The underscore sorts before the small letters, which puts the attribute made by
    // the unit modifier first.
    EXPECT_EQ(node.getChildNames(), (std::vector<std::string>{"10", "2", "b"}));
    EXPECT_EQ(node.getAttributeKeys(), (std::vector<std::string>{"_aUnit", "a", "z"}));

    std::vector<std::string> paths;
    for (const cfg::Node &child : node.getChildren()) {
        paths.push_back(child.getPath());
        // Comparing the flat handles shows that it is the same node; an equal path would show only
        // the same name.
        EXPECT_EQ(static_cast<ekConfigNode>(child.getParent()), static_cast<ekConfigNode>(node));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/lists/10/", "/lists/2/", "/lists/b/"}));
}

TEST_F(ConfigWrapper, MalformedPathsAndTheRootThrow) {
    const cfg::Node root = tree_.getNode("/");
    const cfg::Node child = tree_.getNode("/a/");

    // An absolute path needs a slash at both ends and no blank in a name; a relative one must not
    // begin with a slash. Going up is accepted at the start of a relative path, but not past the
    // root and not after a name, as in "x/../". The lambdas hold references, so the calls run only
    // in the loop below, while root and child are still alive.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { tree_.getNode("a/b/"); }, "Invalid absolute node path."},
        {[&] { tree_.getNode("/a b/"); }, "Invalid absolute node path."},
        {[&] { tree_.getNode("/a"); }, "Invalid absolute node path."},
        {[&] { root.getRelativeNode("../"); }, "Invalid relative node path."},
        {[&] { child.getRelativeNode("../../"); }, "Invalid relative node path."},
        {[&] { child.getRelativeNode("/x/"); }, "Invalid relative node path."},
        {[&] { child.getRelativeNode("x/../"); }, "Invalid relative node path."},
        {[&] { root.getParent(); }, "Node is root and has no parent."},
    };
    for (const auto &[call, text] : cases) {
        SCOPED_TRACE(text);
        expectThrowWithText<std::out_of_range>(call, text);
    }

    // Asking whether a node exists answers false for a malformed path, while getNode throws for
    // the same "a/b/".
    EXPECT_FALSE(tree_.existsNode("a/b/"));
    EXPECT_FALSE(tree_.existsNode("/x/"));
    // Covers the refused "x/../": had its first step been carried out before the refusal, /a/x/
    // would exist now.
    EXPECT_FALSE(child.existsRelativeNode("x/"));
    // Nothing was created on the way to a refusal.
    EXPECT_EQ(root.getChildNames(), std::vector<std::string>{"a"});
}

TEST_F(ConfigWrapper, PathsCreateAndNavigate) {
    const cfg::Node root = tree_.getNode("/");
    EXPECT_EQ(root.getName(), "");
    EXPECT_EQ(root.getPath(), "/");

    // existsNode only looks, while getNode creates each missing node on the way, so this check has
    // to come before the call that also brings /one/ into being.
    EXPECT_FALSE(tree_.existsNode("/one/two/"));
    const cfg::Node two = tree_.getNode("/one/two/");
    EXPECT_TRUE(tree_.existsNode("/one/"));
    EXPECT_TRUE(tree_.existsNode("/one/two/"));
    EXPECT_EQ(two.getName(), "two");
    EXPECT_EQ(two.getPath(), "/one/two/");

    const cfg::Node one = two.getParent();
    EXPECT_EQ(one.getPath(), "/one/");
    // Equal handles show that "../" and "./" lead to the existing nodes and do not create new
    // ones.
    EXPECT_EQ(static_cast<ekConfigNode>(two.getRelativeNode("../")), static_cast<ekConfigNode>(one));
    EXPECT_EQ(static_cast<ekConfigNode>(one.getRelativeNode("./")), static_cast<ekConfigNode>(one));
    EXPECT_EQ(static_cast<ekConfigNode>(two.getParent().getParent()), static_cast<ekConfigNode>(root));
    EXPECT_TRUE(one.existsRelativeNode("two/"));
    // From /one/two/ the path climbs to /one/ and then creates "three" below it.
    EXPECT_EQ(two.getRelativeNode("../three/").getPath(), "/one/three/");
}

TEST_F(ConfigWrapper, ProgrammingErrorsPassThrough) {
    const cfg::Node node = tree_.getNode("/errors/");
    node.create<cfg::INT>("number", 1, {0, 2}, cfg::NORMAL, "A number.");

    // The template argument must reach the flat call as the attribute type.
    EK_EXPECT_FATAL_REPORT(
        node.get<cfg::INT>("missing"),
        "ekConfigNodeGetAttribute(): attribute 'missing' (type 'int'): attribute doesn't exist, you must create "
        "it first.");
    // An attribute is found by its name and type together: "number" exists as INT, so asking for a
    // STRING reports it as missing, not as having the wrong type.
    EK_EXPECT_FATAL_REPORT(
        node.get<cfg::STRING>("number"),
        "ekConfigNodeGetAttribute(): attribute 'number' (type 'string'): attribute doesn't exist, you must "
        "create it first.");
    EK_EXPECT_FATAL_REPORT(
        node.getDescription<cfg::LONG>("number"),
        "ekConfigNodeGetAttributeDescription(): attribute 'number' (type 'long'): attribute doesn't exist, you "
        "must create it first.");
    // The default 5 is above the maximum 2. Such a mistake is a fatal report, unlike a put out of
    // range, which returns false.
    EK_EXPECT_FATAL_REPORT(
        node.create<cfg::INT>("bad", 5, {0, 2}, cfg::NORMAL, "Bad."),
        "ekConfigNodeCreateAttribute(): attribute 'bad' (type 'int'): default value '5' is out of specified "
        "range. Please make sure the default value is within the given range!.");
    // The refused creation must leave nothing behind.
    EXPECT_FALSE(node.exists<cfg::INT>("bad"));
    EXPECT_FALSE(node.exists<cfg::LONG>("number"));
}

TEST_F(ConfigWrapper, ListenersAreAddedOnceAndRemoved) {
    const cfg::Node node = tree_.getNode("/listened/");
    node.create<cfg::INT>("value", 0, {0, 10}, cfg::NORMAL, "A value.");
    ek::test::EventLog first("first");
    ek::test::EventLog second("second");

    // The same pair twice is one registration.
    node.addAttributeListener(&first, &ek::test::EventLog::attributeListener);
    node.addAttributeListener(&first, &ek::test::EventLog::attributeListener);
    // A registration is the pair of object and function. Both logs share the function and differ
    // in the object, so removing the first later must leave the second in place.
    node.addAttributeListener(&second, &ek::test::EventLog::attributeListener);
    ASSERT_TRUE(node.put<cfg::INT>("value", 7));
    EXPECT_EQ(first.events(), std::vector<std::string>{"first MODIFIED /listened/value=7"});
    EXPECT_EQ(second.events(), std::vector<std::string>{"second MODIFIED /listened/value=7"});

    node.removeAttributeListener(&first, &ek::test::EventLog::attributeListener);
    ASSERT_TRUE(node.put<cfg::INT>("value", 8));
    // The first log still holds only the event for 7; the second has those for 7 and 8.
    EXPECT_EQ(first.events().size(), 1U);
    EXPECT_EQ(second.events().size(), 2U);

    // The logs live in this function, so a registration that outlasted it would leave the node
    // with a pointer to a dead object.
    node.removeAttributeListener(&second, &ek::test::EventLog::attributeListener);
    ASSERT_TRUE(node.put<cfg::INT>("value", 9));
    EXPECT_EQ(second.events().size(), 2U);
}

// Reads the int32_t behind userData on each call, so a later change of the variable reaches the
// next run. It fills intValue without looking at the type, so it fits INT attributes only, and the
// variable must outlive the registration.
ekConfigAttributeValue updaterValue(void *userData, const char *, ekConfigAttributeType) {
    ekConfigAttributeValue value{};
    value.intValue = *static_cast<int32_t *>(userData);
    return value;
}

TEST_F(ConfigWrapper, UpdatersAndButtonResets) {
    const cfg::Node node = tree_.getNode("/updated/");
    node.create<cfg::INT>("once", 0, {0, 100}, cfg::NORMAL, "Once.");
    node.create<cfg::INT>("always", 0, {0, 100}, cfg::NORMAL, "Always.");
    node.create<cfg::BOOL>("button", false, {}, cfg::NORMAL, "A button.");
    node.attributeModifierButton("button", "Press");

    int32_t source = 42;
    // The last argument asks for a single run: after the source changes to 43, "once" keeps 42
    // while "always" follows.
    node.attributeUpdaterAdd("once", cfg::INT, &updaterValue, &source, true);
    node.attributeUpdaterAdd("always", cfg::AttributeType::INT, &updaterValue, &source, false);
    ASSERT_TRUE(node.put<cfg::BOOL>("button", true));
    // The effect is checked only after the next updater run, so this test does not promise that
    // the button is false at once.
    node.attributeBooleanReset("button");

    // The results are read straight after the call, so the updaters must have finished by the time
    // it returns.
    ekConfigTreeAttributeUpdaterRun(tree_);
    EXPECT_EQ(node.get<cfg::INT>("once"), 42);
    EXPECT_EQ(node.get<cfg::INT>("always"), 42);
    EXPECT_FALSE(node.get<cfg::BOOL>("button"));

    source = 43;
    ekConfigTreeAttributeUpdaterRun(tree_);
    EXPECT_EQ(node.get<cfg::INT>("once"), 42);
    EXPECT_EQ(node.get<cfg::INT>("always"), 43);

    // With the updater gone, the 44 set next must not arrive and 43 stays.
    node.attributeUpdaterRemoveAll();
    source = 44;
    ekConfigTreeAttributeUpdaterRun(tree_);
    EXPECT_EQ(node.get<cfg::INT>("always"), 43);
}

TEST_F(ConfigWrapper, ModifiersCreateTheirHiddenAttributes) {
    const cfg::Node node = tree_.getNode("/modified/");
    node.create<cfg::BOOL>("go", false, {}, cfg::NORMAL, "Go.");
    node.create<cfg::STRING>("mode", "a", {0, 10}, cfg::NORMAL, "Mode.");
    node.create<cfg::STRING>("file", "", {0, 4096}, cfg::NORMAL, "File.");
    node.create<cfg::FLOAT>("delay", 1.0F, {0.0F, 10.0F}, cfg::NORMAL, "Delay.");

    // A modifier attribute is named with an underscore, the attribute's name and a suffix: "go"
    // gives "_goButton". The true for "mode" selects the suffix ListOptionsMulti. The last two
    // calls concern the node as a whole, so their names contain no attribute.
    node.attributeModifierButton("go", "Go!");
    node.attributeModifierListOptions("mode", "a,b,c", true);
    node.attributeModifierFileChooser("file", "OPEN:aedat4");
    node.attributeModifierUnit("delay", "ms");
    node.attributeModifierPriorityAttributes("mode,go");
    node.attributeModifierGUISupport();

    // Ten keys: the four attributes created above and one for each of the six modifier calls.
    EXPECT_EQ(
        node.getAttributeKeys(),
        (std::vector<std::string>{"_delayUnit", "_fileFileChooser", "_goButton", "_guiSupport", "_modeListOptionsMulti",
                                  "_priorityAttributes", "delay", "file", "go", "mode"}));
    EXPECT_EQ(node.get<cfg::STRING>("_goButton"), "Go!");
    EXPECT_EQ(node.get<cfg::STRING>("_modeListOptionsMulti"), "a,b,c");
    EXPECT_EQ(node.get<cfg::STRING>("_fileFileChooser"), "OPEN:aedat4");
    EXPECT_EQ(node.get<cfg::STRING>("_delayUnit"), "ms");
    EXPECT_EQ(node.get<cfg::STRING>("_priorityAttributes"), "mode,go");
}

TEST_F(ConfigWrapper, StructureOperations) {
    const cfg::Node source = tree_.getNode("/source/");
    source.create<cfg::INT>("a", 1, {0, 9}, cfg::NORMAL, "a.");
    source.create<cfg::STRING>("b", "text", {0, 9}, cfg::READ_ONLY, "b.");
    source.getRelativeNode("child/").create<cfg::INT>("c", 3, {0, 9}, cfg::NORMAL, "c.");

    const cfg::Node destination = tree_.getNode("/destination/");
    // Copies the attributes of this one node, the read-only one included; the child stays behind,
    // as the empty list of names shows.
    source.copyTo(destination);
    EXPECT_EQ(destination.getAttributeKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(destination.get<cfg::STRING>("b"), "text");
    EXPECT_TRUE(destination.getChildNames().empty());

    // The argument says whether the node itself is cleared too: with false its own two attributes
    // survive and only those below it go.
    source.clearSubTree(false);
    EXPECT_EQ(source.getAttributeKeys().size(), 2U);
    EXPECT_TRUE(source.getRelativeNode("child/").getAttributeKeys().empty());
    source.clearSubTree(true);
    EXPECT_TRUE(source.getAttributeKeys().empty());

    // Removes the nodes below and keeps the node itself, which is why /source/ still exists and
    // can be used again further down.
    source.removeSubTree();
    EXPECT_TRUE(source.getChildNames().empty());
    EXPECT_TRUE(tree_.existsNode("/source/"));

    destination.removeAllAttributes();
    EXPECT_TRUE(destination.getAttributeKeys().empty());
    // The handle stands for a removed node from here on, so the check asks the tree by path and
    // not the handle.
    destination.removeNode();
    EXPECT_FALSE(tree_.existsNode("/destination/"));

    source.create<cfg::INT>("gone", 1, {0, 9}, cfg::NORMAL, "Gone.");
    source.remove<cfg::INT>("gone");
    EXPECT_FALSE(source.exists<cfg::INT>("gone"));
}

TEST_F(ConfigWrapper, XMLTextRoundTrip) {
    const cfg::Node node = tree_.getNode("/saved/");
    node.create<cfg::INT>("visible", 3, {0, 9}, cfg::NORMAL, "Visible.");
    node.create<cfg::INT>("hidden", 4, {0, 9}, cfg::NO_EXPORT, "Hidden.");
    node.getRelativeNode("child/").create<cfg::STRING>("text", "a b", {0, 9}, cfg::NORMAL, "Text.");

    // False leaves out attributes flagged NO_EXPORT, true includes them.
    const std::string exported = node.exportSubTreeToXMLString(false);
    EXPECT_NE(exported.find("key=\"visible\""), std::string::npos) << exported;
    EXPECT_EQ(exported.find("key=\"hidden\""), std::string::npos) << exported;
    EXPECT_NE(node.exportSubTreeToXMLString(true).find("key=\"hidden\""), std::string::npos);

    // Nothing exists below /copy/ yet, so the import has to create the attributes and the child
    // node by itself.
    const cfg::Node copy = tree_.getNode("/copy/");
    EXPECT_TRUE(copy.importSubTreeFromXMLString(exported, false));
    EXPECT_EQ(copy.get<cfg::INT>("visible"), 3);
    EXPECT_EQ(copy.getRelativeNode("child/").get<cfg::STRING>("text"), "a b");
    EXPECT_FALSE(copy.exists<cfg::INT>("hidden"));

    // Strict import wants the document's node to carry the target's name.
    EXPECT_FALSE(copy.importSubTreeFromXMLString(exported, true));
    // The element is never closed, so this is not well-formed XML; the import answers false and
    // does not throw.
    EXPECT_FALSE(copy.importSubTreeFromXMLString("<ek version=\"2.0\">", false));
}

TEST(ConfigWrapperGlobal, GlobalIsTheProcessWideTree) {
    EXPECT_EQ(static_cast<ekConfigTree>(cfg::GLOBAL), ekConfigTreeGlobal());
    // Copying a Tree copies the handle, so both objects stand for one tree.
    const cfg::Tree copy = cfg::GLOBAL;
    EXPECT_EQ(static_cast<ekConfigTree>(copy), ekConfigTreeGlobal());
    EXPECT_EQ(cfg::GLOBAL.getNode("/").getPath(), "/");
}

} // namespace
