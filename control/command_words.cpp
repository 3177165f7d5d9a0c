#include "command_words.hpp"

namespace ek::control {

namespace {

constexpr std::string_view SEPARATORS = " \t";

} // namespace

std::vector<std::string> splitCommandWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;

    for (const char character : line) {
        if (character == '"') {
            quoted = !quoted;
        } else if (!quoted && SEPARATORS.find(character) != std::string_view::npos) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        } else {
            word.push_back(character);
        }
    }
    // A quoted empty word ("") leaves nothing behind, like a run of separators.
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

std::string quotedIfNeeded(std::string_view word) {
    if (word.empty() || word.find_first_of(SEPARATORS) != std::string_view::npos) {
        return "\"" + std::string(word) + "\"";
    }
    return std::string(word);
}

} // namespace ek::control
