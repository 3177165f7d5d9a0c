#pragma once

// Setting or creating an attribute from a value text: the step behind the XML import and the configuration server's
// writes. It reads the text once (exactly or leniently: the one reading of helper.hpp) and, when the text is not
// taken as written, says so in one line naming the attribute, what it takes (its own range) and the text.
//
// Locks: the node's attributeLock, for the whole step.

#include "ek-sdk/config_types.h"
#include "helper.hpp"
#include "import_report.hpp"

#include <string>
#include <string_view>

struct ek_config_node;

struct ekAttributeTextWrite {
    // The attribute holds the value now; otherwise `error` is the errno of the refusal: EINVAL (a text that is no
    // value of the type, invalid UTF-8, a declared attribute of another type, a new key no path can name), EILSEQ (a
    // text holding a NUL character, whatever the type), EPERM (read-only rule), ERANGE (outside the attribute's
    // ranges; a non-finite number for a new attribute), ENOENT (removed node).
    bool written = false;
    int error = 0;
    // Empty when the text was taken as written or refused for a reason not in the text (EPERM of a declared
    // attribute, ENOENT, a key); else "attribute 'k' of '/n/' (int) takes a whole number from 1 to 1000, not
    // '12abc'", or, for EPERM of a value an import placed and nothing declared, "attribute 'k' of '/n/' names no
    // option of the module (did you mean 'K'?)".
    std::string problem;
    // With a problem, what became of the attribute: "took 12", "kept 5" or "not created".
    std::string outcome;
};

// An attribute of this key with another type is replaced only when it was created by an import (IMPORTED). A new
// attribute is a READ_ONLY | IMPORTED placeholder "XML loaded value." with the whole range of its type, placed by the
// import `placedBy` (a file's, or CLIENT_IMPORT). With overrideReadOnly a READ_ONLY attribute takes the value too.
ekAttributeTextWrite ekConfigNodeWriteValueText(ek_config_node *node, std::string_view key,
                                                enum ekConfigAttributeType type, const std::string &text,
                                                bool overrideReadOnly, ekValueTextMode mode, ekImportSerial placedBy);

// A text as a report quotes it: a long one (a string far beyond its maximum length, a number followed by a page of
// text) is cut at a character boundary, with its length told.
std::string ekConfigQuotedText(std::string_view text);

// "attribute 'k' of '/n/' (int) takes a whole number from 1 to 1000, not '5000'; took the default 100": a value that
// an import left in a placeholder and that the attribute's declaration does not keep (outside its ranges, or of
// another type).
std::string ekConfigImportedValueNotKept(const ek_config_node &node, std::string_view key, const ek_value &imported,
                                         const ek_value &declaredDefault, const ek_ranges &ranges);
