// Reading the tree's XML document into a node, and the set-or-create step that stores a typed
// value given as text (also used by the configuration server).
//
// Configuration files and recorded stream descriptions come from outside: an element that would
// make the tree report a programming error (a name no path can address, a key outside both key
// patterns, a declared attribute given another type, a text that is not UTF-8, a non-finite
// placeholder) is skipped, with a non-fatal report where the import would otherwise be silent.
// The XML reader recurses once per level of element nesting: it runs on a stack sized for the
// document's length (ek-sdk/recursive_reader.hpp), documents longer than that allows are refused,
// and so are trees nested deeper than the tree takes, measured on what was parsed.
//
// Locks and their order: docs/locking.md.

#include "ek-sdk/config_xml.h"
#include "ek-sdk/recursive_reader.hpp"
#include "error.hpp"
#include "helper.hpp"
#include "names.hpp"
#include "node.hpp"
#include "utf8.hpp"
#include "xml.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pt = boost::property_tree;

namespace {

constexpr std::string_view CONSUME_FUNCTION{"ekConfigNodeConsumeXML"};

template <typename T>
ek_ranges fullRanges() {
    return ek_ranges{std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max()};
}

// The whole range of the type: what a placeholder accepts until its owner declares it.
ek_ranges placeholderRanges(enum ekConfigAttributeType type) {
    switch (type) {
    case EK_CONFIG_INT:
        return fullRanges<int32_t>();
    case EK_CONFIG_LONG:
        return fullRanges<int64_t>();
    case EK_CONFIG_FLOAT:
        return fullRanges<float>();
    case EK_CONFIG_DOUBLE:
        return fullRanges<double>();
    case EK_CONFIG_STRING:
        return ek_ranges{int32_t{0}, std::numeric_limits<int32_t>::max()};
    default:
        return ek_ranges{int32_t{0}, int32_t{0}};
    }
}

// One name as a path step, so that every node the import creates can be reached by a path.
bool isValidNodeName(const std::string &name) {
    return name.find('/') == std::string::npos && ekIsValidAbsoluteNodePath("/" + name + "/");
}

std::string xmlAttribute(const pt::ptree &element, const char *name) {
    return element.get(pt::ptree::path_type(std::string("<xmlattr>.") + name), std::string());
}

// The tree's attribute error form; a type name that is none of the six is quoted as given.
void reportAttribute(std::string_view key, const std::string &typeText, std::string_view reason) {
    const enum ekConfigAttributeType type = ekConfigHelperCppStringToTypeConverter(typeText);
    if (type != EK_CONFIG_UNKNOWN) {
        ekConfigNodeError(CONSUME_FUNCTION, key, type, reason, false);
        return;
    }
    ekConfigErrorReport(
        fmt::format("{:s}(): attribute '{:s}' (type '{:s}'): {:s}.", CONSUME_FUNCTION, key, typeText, reason), false);
}

void consumeAttribute(ek_config_node *node, const std::string &key, const std::string &typeText,
                      const std::string &valueText) {
    if (!ekIsValidKey(key) && !ekIsValidModifierKey(key)) {
        ekConfigErrorReport(fmt::format("{:s}(): invalid key name format '{:s}' in node '{:s}', attribute skipped.",
                                        CONSUME_FUNCTION, key, node->path),
                            false);
        return;
    }

    std::lock_guard lock(node->attributeLock);

    // Re-typing a declared attribute is a programming error for the tree; from a file it is bad input.
    const enum ekConfigAttributeType type = ekConfigHelperCppStringToTypeConverter(typeText);
    if (const auto it = node->attributes.find(key); type != EK_CONFIG_UNKNOWN && it != node->attributes.end()) {
        const ek_node_attribute &stored = it->second;
        if (stored.value.getType() != type && (stored.flags & EK_CONFIG_FLAGS_IMPORTED) == 0) {
            reportAttribute(
                key, typeText,
                fmt::format("attribute already exists and has a different type of '{:s}', value string was '{:s}'",
                            ekConfigHelperCppTypeToStringConverter(stored.value.getType()), valueText));
            return;
        }
    }

    if (ekConfigNodeStringToAttributeConverter(node, key.c_str(), typeText.c_str(), valueText.c_str(), true)) {
        return;
    }
    if (errno == EPERM || errno == ERANGE || errno == ENOENT) {
        return;
    }
    reportAttribute(key, typeText,
                    fmt::format("failed to convert attribute from XML, value string was '{:s}'", valueText));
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

void ekConfigNodeConsumeXML(ek_config_node *node, const pt::ptree &content, bool recursive) {
    if (node->isDead()) {
        return;
    }

    for (const pt::ptree &attr : ekConfigNodeXMLFilterChildNodes(content, "attr")) {
        const std::string key = xmlAttribute(attr, "key");
        const std::string type = xmlAttribute(attr, "type");
        if (key.empty() || type.empty()) {
            continue;
        }
        consumeAttribute(node, key, type, attr.data());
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
            ekConfigErrorReport(fmt::format("{:s}(): invalid node name format '{:s}' in node '{:s}', node skipped.",
                                            CONSUME_FUNCTION, name, node->path),
                                false);
            continue;
        }

        // NULL only when the node was removed meanwhile; there is nothing left to fill then.
        ek_config_node *child = ekConfigNodeAddChild(node, name);
        if (child == nullptr) {
            return;
        }
        ekConfigNodeConsumeXML(child, childElement, true);
    }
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

void ekConfigXMLParse(const std::string &text, const std::string &source, pt::ptree &document) {
    std::istringstream stream(text);
    pt::ptree parsed;
    try {
        pt::read_xml(stream, parsed);
    } catch (const pt::xml_parser_error &error) {
        throw pt::xml_parser_error(error.message(), source, error.line());
    }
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
            throw pt::xml_parser_error(
                fmt::format("{:s}, larger than the reader takes ({:d} MiB)", length, LIMIT >> 20), source, 0);
        }
        const size_t stack = ek::readerStack(text.size(), ek::config_xml::READER_STACK_PER_LEVEL);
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

EK_SDK_EXPORT bool ekConfigNodeStringToAttributeConverter(ekConfigNode node, const char *key, const char *type,
                                                          const char *value, bool overrideReadOnly) {
    const enum ekConfigAttributeType attributeType = ekConfigHelperCppStringToTypeConverter(type);
    if (attributeType == EK_CONFIG_UNKNOWN || (value == nullptr && attributeType != EK_CONFIG_STRING)) {
        errno = EINVAL;
        return false;
    }

    ek_value converted;
    try {
        converted = ekConfigHelperCppStringToValueConverter(attributeType, (value != nullptr) ? value : "");
    } catch (const std::invalid_argument &) {
        errno = EINVAL;
        return false;
    } catch (const std::out_of_range &) {
        errno = EINVAL;
        return false;
    }

    // The tree treats invalid UTF-8 as a programming error; here the text comes from outside.
    if (converted.holds<std::string>() && !utf8_validate(converted.get<std::string>())) {
        errno = EINVAL;
        return false;
    }

    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        errno = ENOENT;
        return false;
    }

    if (const auto it = node->attributes.find(std::string_view(key));
        it != node->attributes.end() && it->second.value.getType() == attributeType) {
        const bool readOnly = (it->second.flags & EK_CONFIG_FLAGS_READ_ONLY) != 0;
        return node->putAttribute(key, converted, overrideReadOnly && readOnly);
    }

    // Outside input creates no attribute that the tree's own creation would refuse.
    if (!ekIsValidKey(key) && !ekIsValidModifierKey(key)) {
        errno = EINVAL;
        return false;
    }

    // A placeholder must hold its own default: NaN and infinities fit no range.
    const ek_ranges ranges = placeholderRanges(attributeType);
    if (!converted.inRange(ranges)) {
        errno = ERANGE;
        return false;
    }

    node->createAttributeInternal(key, converted, ranges, EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_IMPORTED,
                                  "XML loaded value.");
    return node->attributeExists(key, attributeType);
}

} // extern "C"
