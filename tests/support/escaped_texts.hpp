#pragma once

// Test support for tests of what a line shows of a text: the control characters and bytes that are not UTF-8 a text
// may hold, each with the escape a line shows instead, and the same text written in a configuration file.

#include <string>
#include <vector>

namespace ek::test {

struct EscapedText {
    const char *what;
    std::string given;
    // What a line shows of it.
    std::string shown;
    // The same text written in a configuration file (character references), or "" when a file cannot hold it.
    std::string inXml;
};

inline const std::vector<EscapedText> &escapedTexts() {
    static const std::vector<EscapedText> texts{
        {"NUL", std::string("cut\0here", 8), "cut\\x00here", "cut&#0;here"},
        {"tab", "cut\there", "cut\\x09here", "cut&#9;here"},
        {"line feed", "cut\nhere", "cut\\x0Ahere", "cut&#10;here"},
        {"terminal sequence", "cut\x1B[31mhere", "cut\\x1B[31mhere", "cut&#27;[31mhere"},
        {"DEL", "cut\x7Fhere", "cut\\x7Fhere", "cut&#127;here"},
        {"next line (C1)", "cut\xC2\x85here", "cut\\xC2\\x85here", "cut&#133;here"},
        {"not UTF-8", "cut\xFFhere", "cut\\xFFhere", ""},
        {"two NULs and the end", std::string("\0cut\0", 5), "\\x00cut\\x00", "&#0;cut&#0;"},
        // A line break that would forge a line of its own, and the blanks and quotation mark a joined text loses.
        {"forged line", "cut\n> ERROR: Forged: line", "cut\\x0A> ERROR: Forged: line",
         "cut&#10;&gt; ERROR: Forged: line"},
    };
    return texts;
}

} // namespace ek::test
