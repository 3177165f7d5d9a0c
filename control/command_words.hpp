#pragma once

// The one way ek-control cuts a command line into words, shared by the interpreter and the
// completion so that a completed line always reads back as the words it was built from.

#include <string>
#include <string_view>
#include <vector>

namespace ek::control {

// Blanks and tabs separate words; a double quote switches quoting on or off anywhere in a word
// (separators inside quotes belong to the word, the quotes themselves are dropped, an unclosed
// quote runs to the end of the line); there is no escape character; empty words are dropped, and
// so are quoted empty words ("") unless `keepQuotedEmpty` is set.
std::vector<std::string> splitCommandWords(std::string_view line, bool keepQuotedEmpty = false);

// The word as it must be written in a command line to read back as this one word: in double
// quotes when it is empty or holds a separator, else unchanged.
std::string quotedIfNeeded(std::string_view word);

} // namespace ek::control
