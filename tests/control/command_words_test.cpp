// How ek-control cuts a command line into words: the rules the interpreter and the completion share.

#include "command_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

TEST(CommandWordsTest, QuotingAndSeparatorRules) {
    struct Case {
        const char *line;
        Words words;
    };
    const Case cases[] = {
        {"", {}},
        {" \t  \t", {}},
        {"get /system/ running", {"get", "/system/", "running"}},
        {"  get\t\t/system/   running  ", {"get", "/system/", "running"}},
        // Separators inside quotes belong to the word; the quotes go.
        {"put /a/ k \"two words\"", {"put", "/a/", "k", "two words"}},
        {"put /a/ k \"tab\there\"", {"put", "/a/", "k", "tab\there"}},
        // Quoting switches anywhere in a word, also in its middle.
        {"put /a/ k ab\"c d\"ef", {"put", "/a/", "k", "abc def"}},
        {"\"get\" \"/a/\"", {"get", "/a/"}},
        // A quoted empty word is dropped like a run of blanks.
        {"put /a/ k \"\"", {"put", "/a/", "k"}},
        {"\"\" get", {"get"}},
        // An unclosed quote runs to the end of the line.
        {"put /a/ k \"open  ended ", {"put", "/a/", "k", "open  ended "}},
        // No escape character: a backslash is an ordinary character.
        {"put /a/ k a\\ b", {"put", "/a/", "k", "a\\", "b"}},
        {"put /a/ k \\\"x y\\\"", {"put", "/a/", "k", "\\x y\\"}},
        // Other whitespace does not separate.
        {"get\n/a/", {"get\n/a/"}},
    };
    for (const Case &testCase : cases) {
        EXPECT_EQ(ek::control::splitCommandWords(testCase.line), testCase.words) << '[' << testCase.line << ']';
    }
}

TEST(CommandWordsTest, QuotedEmptyWordsKeptOnRequest) {
    EXPECT_EQ(ek::control::splitCommandWords("put /a/ k \"\" ", true), (Words{"put", "/a/", "k", ""}));
    EXPECT_EQ(ek::control::splitCommandWords("\"\"x  \"\"\"\"", true), (Words{"x", ""}));
    EXPECT_EQ(ek::control::splitCommandWords("a  b ", true), (Words{"a", "b"}));
}

TEST(CommandWordsTest, QuotedWordReadsBackAsOneWord) {
    for (const char *word : {"plain", "", "two words", "tab\there", " lead", "trail "}) {
        const std::string line = "put /a/ k " + ek::control::quotedIfNeeded(word);
        const Words words = ek::control::splitCommandWords(line);
        if (*word == '\0') {
            EXPECT_EQ(words, (Words{"put", "/a/", "k"}));
        } else {
            EXPECT_EQ(words, (Words{"put", "/a/", "k", word})) << line;
        }
    }
    EXPECT_EQ(ek::control::quotedIfNeeded("plain"), "plain");
}

} // namespace
