// Reading the tree's XML document into a node; each value goes through the set-or-create step of
// attribute_text.hpp, read leniently.
//
// Configuration files and recorded stream descriptions come from outside: an element that would
// make the tree report a programming error (a name no path can address, a key outside both key
// patterns, a declared attribute given another type, a text that is not UTF-8, a non-finite
// placeholder) is skipped, and every element not taken as written is one WARNING;
// a document nested deep enough to exhaust the reader's stack is refused before it is parsed.
//
// Locks and their order: docs/locking.md.

#include "attribute_text.hpp"
#include "ek-sdk/config_xml.h"
#include "ek-sdk/xml_nesting.hpp"
#include "error.hpp"
#include "helper.hpp"
#include "names.hpp"
#include "node.hpp"
#include "xml.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pt = boost::property_tree;

namespace {

// The XML reader recurses once per level of element nesting, so a crafted document could exhaust
// the stack; real configuration trees are a few levels deep.
constexpr size_t MAX_NESTING = 256;

// One name as a path step, so that every node the import creates can be reached by a path.
bool isValidNodeName(const std::string &name) {
    return name.find('/') == std::string::npos && ekIsValidAbsoluteNodePath("/" + name + "/");
}

std::string xmlAttribute(const pt::ptree &element, const char *name) {
    return element.get(pt::ptree::path_type(std::string("<xmlattr>.") + name), std::string());
}

// The lines of one import about the elements it does not take as written: one WARNING each for the first few, then
// one closing line with how many more there were, so that a file full of bad values cannot flood the log.
class ImportReport {
public:
    void warn(std::string_view text) {
        if (++count_ <= SHOWN) {
            ekConfigImportWarning(text);
        }
    }

    void finish() const {
        if (count_ > SHOWN) {
            ekConfigImportWarning(
                fmt::format("{:d} more elements not taken as written, not logged one by one", count_ - SHOWN));
        }
    }

private:
    static constexpr size_t SHOWN = 20;

    size_t count_ = 0;
};

void consumeAttribute(ek_config_node *node, const std::string &key, const std::string &typeText,
                      const std::string &valueText, ImportReport &report) {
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
        ekConfigNodeWriteValueText(node, key, type, valueText, true, ekValueTextMode::LENIENT);
    if (!result.problem.empty()) {
        report.warn(fmt::format("{:s}; {:s}", result.problem, result.outcome));
    }
}

bool importFromFile(ek_config_node *node, const char *filePath, bool recursive, bool strict) {
    std::ifstream file(filePath, std::ios::in);
    if (!file.is_open()) {
        return false;
    }
    return ekConfigNodeFromXML(node, file, recursive, strict);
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

void consumeElement(ek_config_node *node, const pt::ptree &content, bool recursive, ImportReport &report) {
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
    ImportReport report;
    consumeElement(node, content, recursive, report);
    report.finish();
}

bool ekConfigNodeFromXML(ek_config_node *node, std::istream &stream, bool recursive, bool strict) {
    pt::ptree document;
    try {
        std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        if (stream.bad()) {
            throw pt::xml_parser_error("read error", std::string(), 0);
        }
        if (ek::xmlNestingBeyond(text, MAX_NESTING)) {
            throw pt::xml_parser_error(fmt::format("elements nested deeper than {:d} levels", MAX_NESTING),
                                       std::string(), 0);
        }
        std::istringstream checked(std::move(text));
        pt::read_xml(checked, document);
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

} // extern "C"
