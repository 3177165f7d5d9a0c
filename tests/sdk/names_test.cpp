// The linear validators against the patterns they replace, on a table of cases.

#include "names.hpp"
#include "utf8.hpp"

#include "ek-sdk/config_tree.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <regex>
#include <string>

namespace {

// Runs the name, path and UTF-8 checks over tables of accepted and refused texts. Each name row
// goes through the validators and through these regular expressions, so a wrong row can be told
// from a wrong validator. Further tests cover a check that must stay silent on malformed input, a
// very long path, and the lookup that names a refused control character.
const std::regex keyPattern("^[a-zA-Z][a-zA-Z-_\\d\\.]*$");
// A letter must follow the underscore, which is why "_1", "__a" and "_" alone are refused.
const std::regex modifierKeyPattern("^_[a-zA-Z][a-zA-Z-_\\d\\.]*$");
// The repeated group may be empty, so "/" itself passes. Each name must end in a slash, and the
// dot is outside the class, which refuses both "/a.b/" and "/../".
const std::regex absolutePathPattern("^/([a-zA-Z-_\\d]+/)*$");
// Either "./" alone, or steps up followed by names, where both parts may be empty. So "" and
// "../../x/" pass, while "a/../" fails because a step up may not follow a name.
const std::regex relativePathPattern("^((\\./)|((\\.\\./)*([a-zA-Z-_\\d]+/)*))$");

// A text and the verdict expected for each of four grammars. The flat interface's check shares the
// absolute path column.
struct NameCase {
    std::string text;
    bool key;
    bool modifierKey;
    bool absolutePath;
    bool relativePath;
};

TEST(NamesTest, ValidatorsAcceptExactlyTheLanguagesOfThePatterns) {
    // Many rows are near misses of an accepted one, such as "/a/" beside "/a" and "/a//b/". The
    // row with a trailing line feed makes sure that the end of the text is meant, not the end of a
    // line.
    const NameCase cases[] = {
        // text                key    mod    abs    rel
        {"", false, false, false, true},
        {"a", true, false, false, false},
        {"a.b-c_1", true, false, false, false},
        {"Z9", true, false, false, false},
        {"1a", false, false, false, false},
        {"_a", false, true, false, false},
        {"_1", false, false, false, false},
        {"__a", false, false, false, false},
        {"_", false, false, false, false},
        {"a b", false, false, false, false},
        {"a\n", false, false, false, false},
        {"a/", false, false, false, true},
        {"/", false, false, true, false},
        {"/a/", false, false, true, false},
        {"/system/logger/", false, false, true, false},
        {"/a-b_9/C/", false, false, true, false},
        {"/a", false, false, false, false},
        {"//", false, false, false, false},
        {"/a//b/", false, false, false, false},
        {"/a b/", false, false, false, false},
        {"/a.b/", false, false, false, false},
        {"/../", false, false, false, false},
        {"./", false, false, false, true},
        {"./a/", false, false, false, false},
        {".", false, false, false, false},
        {"../", false, false, false, true},
        {"../../", false, false, false, true},
        {"../../x/", false, false, false, true},
        {"../s/t/", false, false, false, true},
        {"a/b/", false, false, false, true},
        {"a/../", false, false, false, false},
        {"../a/../", false, false, false, false},
        {".../", false, false, false, false},
        {"..", false, false, false, false},
        {"../..", false, false, false, false},
        {"./../", false, false, false, false},
        {"a.b/", false, false, false, false},
        {"\xC3\xA9/", false, false, false, false},
    };

    for (const auto &c : cases) {
        // The quotes keep the empty text and trailing blanks visible in a failure message.
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(ekIsValidKey(c.text), c.key);
        EXPECT_EQ(ekIsValidModifierKey(c.text), c.modifierKey);
        EXPECT_EQ(ekIsValidAbsoluteNodePath(c.text), c.absolutePath);
        EXPECT_EQ(ekIsValidRelativeNodePath(c.text), c.relativePath);
        // The flat interface's check, for paths from outside.
        EXPECT_EQ(ekConfigIsValidAbsoluteNodePath(c.text.c_str()), c.absolutePath);

        // The table itself must agree with the patterns.
        EXPECT_EQ(std::regex_match(c.text, keyPattern), c.key);
        // regex_match demands that the whole text matches, so the anchors in the patterns add
        // nothing here.
        EXPECT_EQ(std::regex_match(c.text, modifierKeyPattern), c.modifierKey);
        EXPECT_EQ(std::regex_match(c.text, absolutePathPattern), c.absolutePath);
        EXPECT_EQ(std::regex_match(c.text, relativePathPattern), c.relativePath);
    }
}

// The flat interface's check of a path from outside answers without a report, which the tree's calls make of a
// malformed path as of a caller's programming error.
TEST(NamesTest, OutsidePathsAreCheckedWithoutAReport) {
    // Static, because a lambda that converts to a plain function pointer cannot capture a local
    // variable.
    static int reports = 0;
    const ekConfigErrorLogCallback before = ekConfigTreeErrorLogCallbackGet();
    // This callback returns, so the tree's call further down can go on after its report and answer
    // false.
    ekConfigTreeErrorLogCallbackSet([](const char *, bool) { reports++; });
    EXPECT_FALSE(ekConfigIsValidAbsoluteNodePath("cstest"));
    EXPECT_FALSE(ekConfigIsValidAbsoluteNodePath(""));
    EXPECT_FALSE(ekConfigIsValidAbsoluteNodePath(nullptr));
    EXPECT_TRUE(ekConfigIsValidAbsoluteNodePath("/a/"));
    EXPECT_EQ(reports, 0);
    // The same malformed path through the tree's call must raise the counter to 1, which also
    // proves that the counter works and that the zero above means something.
    EXPECT_FALSE(ekConfigTreeExistsNode(ekConfigTreeGlobal(), "cstest"));
    EXPECT_EQ(reports, 1) << "the tree's own call reports it";
    // The earlier callback is put back so that later tests do not report into this counter.
    ekConfigTreeErrorLogCallbackSet(before);
}

// The path grows to 1 + 50000 * 5 = 250001 characters. No time is measured; the test needs the
// validator to cope with that length and still notice the one unfinished name at the end.
TEST(NamesTest, LongPathsAreCheckedInLinearTime) {
    std::string path = "/";
    for (int i = 0; i < 50000; i++) {
        path += "node/";
    }
    EXPECT_TRUE(ekIsValidAbsoluteNodePath(path));
    path += "x";
    EXPECT_FALSE(ekIsValidAbsoluteNodePath(path));
}

// The bytes are a std::string so that a row can hold a NUL; the name serves failure messages.
struct Utf8Case {
    const char *name;
    std::string bytes;
    bool valid;
};

TEST(Utf8Test, AcceptsWellFormedTextWithPrintableSingleBytes) {
    // Rows stand in pairs on both sides of a limit, such as the last code point before the
    // surrogates and the first surrogate. Rows with a NUL inside give the length explicitly, since
    // a string built from the bare literal would end there. A NUL where a continuation byte is due
    // is malformed, but one after complete text ends the check, so the control byte behind it goes
    // unnoticed.
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"printable ASCII", "Hello, world ~", true},
        {"tab, line feed, carriage return", "a\tb\nc\rd", true},
        {"DEL", "a\x7F", false},
        {"other control byte", "a\x01", false},
        {"two-byte e acute", "\xC3\xA9", true},
        {"lone continuation", "\x80", false},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong two-byte lead C1", "\xC1\xBF", false},
        {"three-byte euro", "\xE2\x82\xAC", true},
        {"overlong three-byte", "\xE0\x80\x80", false},
        {"lowest three-byte", "\xE0\xA0\x80", true},
        {"encoded surrogate", "\xED\xA0\x80", false},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"four-byte emoji", "\xF0\x9F\x98\x80", true},
        {"overlong four-byte", "\xF0\x80\x80\x80", false},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"truncated three-byte", "\xE2\x82", false},
        {"truncated at the end", "abc\xF0\x9F\x98", false},
        {"NUL inside a sequence", std::string("\xC3\0\xA9", 3), false},
        {"checked up to the first NUL", std::string("ok\0\x01", 4), true},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(utf8_validate(c.bytes), c.valid) << c.name;
    }
}

// A text refused only for a control character has that character named; one that is malformed besides, or that
// passes, has none.
TEST(Utf8Test, NamesTheControlCharacterOfAnOtherwiseWellFormedText) {
    const struct {
        const char *name;
        std::string bytes;
        // Code and offset; a code of 0 for none.
        unsigned char code;
        // Counted in bytes, not characters: the form feed behind one two-byte letter is at offset
        // 2.
        size_t offset;
    } cases[] = {
        {"vertical tab", "a\vb", 0x0B, 1},
        {"form feed after a two-byte letter", "\xC3\xA9\f", 0x0C, 2},
        {"escape sequence: the first one", "\x1B[2J\x1B", 0x1B, 0},
        {"DEL", "ok\x7F", 0x7F, 2},
        {"malformed besides", "\x01\xFF", 0, 0},
        {"after the first NUL", std::string("ok\0\x01", 4), 0, 0},
        {"tab, line feed, carriage return", "a\tb\nc\rd", 0, 0},
    };
    for (const auto &c : cases) {
        const std::optional<Utf8Control> control = utf8_refused_control(c.bytes);
        // The table's code of 0 stands for no result, so presence is compared first; the fields
        // are read just when there is a result.
        ASSERT_EQ(control.has_value(), c.code != 0) << c.name;
        if (control) {
            EXPECT_EQ(control->code, c.code) << c.name;
            EXPECT_EQ(control->offset, c.offset) << c.name;
        }
    }
}

} // namespace
