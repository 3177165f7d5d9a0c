// Reading the tree's XML document into a node; each value goes through the set-or-create step of
// attribute_text.hpp, read leniently.
//
// Configuration files and recorded stream descriptions come from outside: a document with a closing tag that names
// another element, or with a reference to an entity that is not defined, is refused, as XML has it (the reader passes
// over both); an element that would make the tree report a programming error (a name no path can address, a key
// outside both key patterns, a declared attribute given another type, a text that is not UTF-8 or holds a NUL, a
// non-finite placeholder) is skipped, and every element not taken as written is one WARNING.
// The XML reader recurses once per level of element nesting: it runs on a stack sized for the
// document's element starts (ek-sdk/recursive_reader.hpp); documents longer, or with more starts,
// than the bounds of xml.hpp are refused, and so are trees nested deeper than the tree takes,
// measured on what was parsed.
//
// Locks and their order: docs/locking.md.

#include "attribute_text.hpp"
#include "ek-sdk/config_tree.h"
#include "ek-sdk/config_xml.h"
#include "ek-sdk/recursive_reader.hpp"
#include "error.hpp"
#include "helper.hpp"
#include "import_report.hpp"
#include "names.hpp"
#include "node.hpp"
#include "xml.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// One name as a path step, so that every node the import creates can be reached by a path.
bool isValidNodeName(const std::string &name) {
    return name.find('/') == std::string::npos && ekIsValidAbsoluteNodePath("/" + name + "/");
}

std::string xmlAttribute(const pt::ptree &element, const char *name) {
    return element.get(pt::ptree::path_type(std::string("<xmlattr>.") + name), std::string());
}

void consumeAttribute(ek_config_node *node, const std::string &key, const std::string &typeText,
                      const std::string &valueText, ekImportReport &report) {
    if (!ekIsValidKey(key) && !ekIsValidModifierKey(key)) {
        report.warn(fmt::format("attribute key {:s} of '{:s}' is no valid key (a letter, or '_' and a letter, then "
                                "letters, digits, '-', '_' or '.'); value {:s} skipped",
                                ekConfigQuotedText(key), node->path, ekConfigQuotedText(valueText)));
        return;
    }
    const enum ekConfigAttributeType type = ekConfigHelperCppStringToTypeConverter(typeText);
    if (type == EK_CONFIG_UNKNOWN) {
        report.warn(fmt::format("attribute '{:s}' of '{:s}' has the unknown type {:s} (bool, int, long, float, double "
                                "or string); value {:s} skipped",
                                key, node->path, ekConfigQuotedText(typeText), ekConfigQuotedText(valueText)));
        return;
    }

    const ekAttributeTextWrite result =
        ekConfigNodeWriteValueText(node, key, type, valueText, true, ekValueTextMode::LENIENT, report.serial());
    if (!result.problem.empty()) {
        report.warn(fmt::format("{:s}; {:s}", result.problem, result.outcome));
    }
}

bool importFromFile(ek_config_node *node, const char *filePath, bool recursive, bool strict) {
    std::ifstream file(filePath, std::ios::in);
    if (!file.is_open()) {
        return false;
    }
    return ekConfigNodeFromXML(node, file, recursive, strict, filePath);
}

bool importFromString(ek_config_node *node, const char *xmlText, bool recursive, bool strict) {
    std::istringstream stream{std::string(xmlText)};
    return ekConfigNodeFromXML(node, stream, recursive, strict);
}

} // namespace

std::vector<std::reference_wrapper<const pt::ptree>> ekConfigNodeXMLFilterChildNodes(const pt::ptree &content,
                                                                                     std::string_view name) {
    std::vector<std::reference_wrapper<const pt::ptree>> result;
    for (const auto &entry : content) {
        if (entry.first == name) {
            result.emplace_back(entry.second);
        }
    }
    return result;
}

namespace {

void consumeElement(ek_config_node *node, const pt::ptree &content, bool recursive, ekImportReport &report) {
    if (node->isDead()) {
        return;
    }

    for (const pt::ptree &attr : ekConfigNodeXMLFilterChildNodes(content, "attr")) {
        const std::string key = xmlAttribute(attr, "key");
        const std::string type = xmlAttribute(attr, "type");
        if (key.empty() || type.empty()) {
            continue;
        }
        consumeAttribute(node, key, type, attr.data(), report);
    }

    if (!recursive) {
        return;
    }

    for (const pt::ptree &childElement : ekConfigNodeXMLFilterChildNodes(content, "node")) {
        const std::string name = xmlAttribute(childElement, "name");
        if (name.empty()) {
            continue;
        }
        if (!isValidNodeName(name)) {
            report.warn(fmt::format("node name {:s} in '{:s}' is no valid node name (letters, digits, '-' and '_'); "
                                    "node skipped",
                                    ekConfigQuotedText(name), node->path));
            continue;
        }

        // NULL only when the node was removed meanwhile; there is nothing left to fill then.
        ek_config_node *child = ekConfigNodeAddChild(node, name);
        if (child == nullptr) {
            return;
        }
        consumeElement(child, childElement, true, report);
    }
}

} // namespace

void ekConfigNodeConsumeXML(ek_config_node *node, const pt::ptree &content, bool recursive) {
    ekImportReport report(ekConfigNodeGetGlobal(node) == ekConfigTreeGlobal());
    consumeElement(node, content, recursive, report);
}

namespace {

// How deep the elements below `element` nest; XML attributes, texts and comments are no level.
size_t elementDepth(const pt::ptree &element) {
    size_t deepest = 0;
    for (const auto &[name, child] : element) {
        if (!name.starts_with("<xml")) {
            deepest = std::max(deepest, elementDepth(child) + 1);
        }
    }
    return deepest;
}

} // namespace

namespace {

std::string tooLong(const std::string &length) {
    return fmt::format("{:s}, larger than the reader takes ({:d} MiB)", length,
                       ek::config_xml::MAX_DOCUMENT_BYTES >> 20);
}

std::string tooMuchMarkup(size_t markup) {
    return fmt::format("{:d} element starts ('<'), more than the reader takes ({:d})", markup,
                       ek::config_xml::MAX_DOCUMENT_MARKUP);
}

} // namespace

std::string ekConfigXMLSizeProblem(std::string_view text) {
    if (text.size() > ek::config_xml::MAX_DOCUMENT_BYTES) {
        return tooLong(fmt::format("{:d} bytes", text.size()));
    }
    const auto markup = static_cast<size_t>(std::ranges::count(text, '<'));
    return (markup > ek::config_xml::MAX_DOCUMENT_MARKUP) ? tooMuchMarkup(markup) : std::string();
}

namespace {

constexpr unsigned long LAST_CODE_POINT = 0x10FFFF;

// A digit of a numeric character reference as the reader takes it: hexadecimal letters count in decimal ones too.
int referenceDigit(const char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

// `text` with every numeric character reference that the reader would take for another character than the one written
// replaced by one it refuses, or nothing when it holds none. The reader takes the digits of its own table (hexadecimal
// letters in a decimal reference too: "&#4F;" is 4 * 10 + 15, '7'), none at all (NUL for "&#;" and "&#x;") and counts
// them in 64 bits (a reference longer than that wraps around to a character: "&#x10000000000000041;" is 'A'); it
// refuses a reference without its ';' right after the digits ("&#X41;") and one past the last code point. A malformed
// reference becomes "&#X" followed by what stood after its digits, so it is refused as "&#X41;" is; one past the last
// code point gets the digits of the first one past it, which the reader refuses however it counts.
std::optional<std::string> misreadReferencesRefusable(const std::string &text) {
    std::optional<std::string> rewritten;
    size_t copied = 0;
    const auto replace = [&](const size_t from, const size_t to, const std::string_view with) {
        if (!rewritten) {
            rewritten.emplace();
        }
        rewritten->append(text, copied, from - copied);
        rewritten->append(with);
        copied = to;
    };
    for (size_t start = text.find("&#"); start != std::string::npos; start = text.find("&#", start + 2)) {
        const bool hexadecimal = start + 2 < text.size() && text[start + 2] == 'x';
        const size_t first = start + 2 + (hexadecimal ? 1 : 0);
        const unsigned long base = hexadecimal ? 16 : 10;
        unsigned long value = 0;
        bool letters = false;
        size_t end = first;
        for (; end < text.size() && referenceDigit(text[end]) >= 0; end++) {
            letters = letters || referenceDigit(text[end]) > 9;
            // Held just past the last code point: more digits cannot bring it back.
            value = std::min(value * base + static_cast<unsigned long>(referenceDigit(text[end])), LAST_CODE_POINT + 1);
        }
        if (end == first || (letters && !hexadecimal)) {
            replace(start + 2, end, "X");
        } else if (value > LAST_CODE_POINT) {
            replace(first, end, hexadecimal ? "110000" : "1114112");
        }
    }
    if (rewritten) {
        rewritten->append(text, copied);
    }
    return rewritten;
}

// The document with every reference to an entity XML does not define ("&bogus;", which the reader copies into the
// value as it stands) made one to the first code point past the last, which the reader refuses where it expands
// references (not in a comment or a CDATA section); nothing when it holds none.
std::optional<std::string> undefinedEntitiesRefusable(const std::string &text) {
    static constexpr std::array<std::string_view, 5> DEFINED{"amp", "lt", "gt", "quot", "apos"};
    const auto nameCharacter = [](const char character, const bool first) {
        const auto byte = static_cast<unsigned char>(character);
        return std::isalpha(byte) != 0 || character == '_' || character == ':' || byte >= 0x80 ||
               (!first && (std::isdigit(byte) != 0 || character == '-' || character == '.'));
    };
    std::optional<std::string> rewritten;
    size_t copied = 0;
    for (size_t start = text.find('&'); start != std::string::npos; start = text.find('&', start + 1)) {
        size_t end = start + 1;
        while (end < text.size() && nameCharacter(text[end], end == start + 1)) {
            end++;
        }
        const std::string_view name(text.data() + start + 1, end - start - 1);
        if (name.empty() || end == text.size() || text[end] != ';' ||
            std::find(DEFINED.begin(), DEFINED.end(), name) != DEFINED.end()) {
            continue;
        }
        if (!rewritten) {
            rewritten.emplace();
        }
        rewritten->append(text, copied, start - copied);
        rewritten->append("&#1114112");
        copied = end;
    }
    if (rewritten) {
        rewritten->append(text, copied);
    }
    return rewritten;
}

// The reader passes over two faults of a document that XML does not: a closing tag that names another element than
// the one it closes (it closes that one all the same), and a reference to an entity that is not defined. A document
// that holds either is refused with the line of the first, found by the reader itself on a copy.
void refuseWhatTheReaderPassesOver(const std::string &text, const std::string &source) {
    const std::optional<std::string> entities = undefinedEntitiesRefusable(text);
    std::vector<char> probe((entities ? *entities : text).begin(), (entities ? *entities : text).end());
    probe.push_back('\0');
    namespace rapidxml = pt::detail::rapidxml;
    rapidxml::xml_document<char> document;
    try {
        document.parse<rapidxml::parse_validate_closing_tags>(probe.data());
    } catch (const rapidxml::parse_error &error) {
        const auto line = static_cast<unsigned long>(std::count(probe.data(), error.where<char>(), '\n') + 1);
        // The references past the last code point that the text holds itself were refused before.
        const bool entity = entities && std::string_view(error.what()) == "invalid numeric character entity";
        throw pt::xml_parser_error(entity ? "reference to an entity that is not defined (XML defines amp, lt, gt, "
                                            "quot and apos)"
                                          : error.what(),
                                   source, line);
    }
}

void readDocument(const std::string &text, const std::string &source, pt::ptree &document) {
    std::istringstream stream(text);
    try {
        pt::read_xml(stream, document);
    } catch (const pt::xml_parser_error &error) {
        throw pt::xml_parser_error(error.message(), source, error.line());
    }
}

} // namespace

void ekConfigXMLParse(const std::string &text, const std::string &source, pt::ptree &document) {
    // Where the reader expands a reference it would misread (not in a comment or a CDATA section), the same document
    // with a reference the reader refuses in its place is refused, with the line that names it; elsewhere it is text.
    if (const std::optional<std::string> refusable = misreadReferencesRefusable(text)) {
        pt::ptree probe;
        readDocument(*refusable, source, probe);
    }
    pt::ptree parsed;
    readDocument(text, source, parsed);
    refuseWhatTheReaderPassesOver(text, source);
    if (elementDepth(parsed) > ek::config_xml::MAX_ELEMENT_DEPTH) {
        throw pt::xml_parser_error(
            fmt::format("elements nested deeper than {:d} levels", ek::config_xml::MAX_ELEMENT_DEPTH), source, 0);
    }
    document.swap(parsed);
}

bool ekConfigNodeFromXML(ek_config_node *node, std::istream &stream, bool recursive, bool strict,
                         const std::string &source) {
    constexpr size_t LIMIT = ek::config_xml::MAX_DOCUMENT_BYTES;
    pt::ptree document;
    try {
        // One byte beyond the limit tells a document too long, whatever the stream is.
        std::string text;
        std::vector<char> chunk(size_t{1} << 16);
        while (text.size() <= LIMIT && stream) {
            stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            text.append(chunk.data(), static_cast<size_t>(stream.gcount()));
        }
        if (stream.bad()) {
            throw pt::xml_parser_error("read error", source, 0);
        }
        if (text.size() > LIMIT) {
            std::error_code error;
            const uintmax_t size = source.empty() ? 0 : std::filesystem::file_size(source, error);
            const std::string length = (source.empty() || error || size <= LIMIT)
                                           ? fmt::format("more than {:d} bytes", LIMIT)
                                           : fmt::format("{:d} bytes", size);
            throw pt::xml_parser_error(tooLong(length), source, 0);
        }
        // Every level of element nesting opens with a '<', whatever else the bytes hold: the document cannot nest
        // deeper than it has of them, and its stack is sized for those alone.
        const auto levels = static_cast<size_t>(std::ranges::count(text, '<'));
        if (levels > ek::config_xml::MAX_DOCUMENT_MARKUP) {
            throw pt::xml_parser_error(tooMuchMarkup(levels), source, 0);
        }
        const size_t stack = ek::readerStack(levels, ek::config_xml::READER_STACK_PER_LEVEL);
        const auto parsed = ek::callOnStack(stack, [&] { ekConfigXMLParse(text, source, document); });
        if (!parsed) {
            throw pt::xml_parser_error(ek::noReaderStack(stack, parsed.error()), source, 0);
        }
    } catch (const pt::ptree_error &error) {
        ekConfigErrorReport(std::string("Failed to load XML from input stream. Exception: ") + error.what(), false);
        return false;
    }

    const pt::ptree *root = nullptr;
    try {
        const auto version = document.get<std::string>("ek.<xmlattr>.version");
        if (version != "2.0") {
            throw pt::ptree_bad_data("unsupported configuration tree version (supported: '2.0').", version);
        }
        root = &document.get_child("ek");
    } catch (const pt::ptree_error &error) {
        ekConfigErrorReport(std::string("Invalid XML content. Exception: ") + error.what(), false);
        return false;
    }

    const auto elements = ekConfigNodeXMLFilterChildNodes(*root, "node");
    if (elements.size() != 1) {
        ekConfigErrorReport("Multiple or no root child nodes present.", false);
        return false;
    }
    const pt::ptree &element = elements.front();

    if (strict) {
        try {
            const auto name = element.get<std::string>("<xmlattr>.name");
            if (name != node->name) {
                throw pt::ptree_bad_data("names don't match (required in 'strict' mode).", name);
            }
        } catch (const pt::ptree_error &error) {
            ekConfigErrorReport(std::string("Invalid root node. Exception: ") + error.what(), false);
            return false;
        }
    }

    ekConfigNodeConsumeXML(node, element, recursive);
    return true;
}

extern "C" {

EK_SDK_EXPORT bool ekConfigNodeImportNodeFromXML(ekConfigNode node, const char *filePath, bool strict) {
    return importFromFile(node, filePath, false, strict);
}

EK_SDK_EXPORT bool ekConfigNodeImportSubTreeFromXML(ekConfigNode node, const char *filePath, bool strict) {
    return importFromFile(node, filePath, true, strict);
}

EK_SDK_EXPORT bool ekConfigNodeImportNodeFromXMLString(ekConfigNode node, const char *xmlText, bool strict) {
    return importFromString(node, xmlText, false, strict);
}

EK_SDK_EXPORT bool ekConfigNodeImportSubTreeFromXMLString(ekConfigNode node, const char *xmlText, bool strict) {
    return importFromString(node, xmlText, true, strict);
}

EK_SDK_EXPORT char *ekConfigXMLDocumentSizeProblem(const char *xmlText) {
    if (xmlText == nullptr) {
        return nullptr;
    }
    try {
        const std::string problem = ekConfigXMLSizeProblem(xmlText);
        return problem.empty() ? nullptr : strdup(problem.c_str());
    } catch (const std::exception &) {
        return strdup("too large to be measured");
    }
}

} // extern "C"
