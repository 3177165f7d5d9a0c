#include "command_words.hpp"

namespace ek::control {

namespace {

constexpr std::string_view SEPARATORS = " \t";

} // namespace

std::vector<std::string> splitCommandWords(std::string_view line, bool keepQuotedEmpty) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    // A quote seen in the current word: with `keepQuotedEmpty`, such a word is kept even when empty.
    bool quotedWord = false;

    const auto endWord = [&] {
        if (!word.empty() || (keepQuotedEmpty && quotedWord)) {
            words.push_back(std::move(word));
            word.clear();
        }
        quotedWord = false;
    };
    for (const char character : line) {
        if (character == '"') {
            quoted = !quoted;
            quotedWord = true;
        } else if (!quoted && SEPARATORS.find(character) != std::string_view::npos) {
            endWord();
        } else {
            word.push_back(character);
        }
    }
    endWord();
    return words;
}

std::string quotedIfNeeded(std::string_view word) {
    if (word.empty() || word.find_first_of(SEPARATORS) != std::string_view::npos) {
        // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) in `"\"" + std::string(word)`.
        std::string quoted;
        quoted.reserve(word.size() + 2);
        quoted.push_back('"');
        quoted.append(word);
        quoted.push_back('"');
        return quoted;
    }
    return std::string(word);
}

} // namespace ek::control
