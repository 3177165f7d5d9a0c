#pragma once

// The XML description a network stream's header carries: a configuration subtree copied into an in-memory tree
// (`ek::xml_compat`), then rendered by `ek::io::support::XMLConfigWriter` in the element vocabulary of the
// configuration files ("ek" version 2.0, nested "node" elements with name and path, "attr" elements with key and
// type). Paths are relative to the copied subtree; entries are sorted by the bytes of their names, nodes without
// anything to show are left out. Heavy (Boost.PropertyTree): include it only where a description is made.

#include "ek-sdk/config.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ek::io::support {

struct XMLTreeCommon {
    std::string name;

    // By the bytes of the names as unsigned values; a prefix sorts first.
    friend auto operator<=>(const XMLTreeCommon &lhs, const XMLTreeCommon &rhs) noexcept {
        return lhs.name <=> rhs.name;
    }
    friend bool operator==(const XMLTreeCommon &lhs, const XMLTreeCommon &rhs) noexcept { return lhs.name == rhs.name; }
};

struct XMLTreeAttribute : XMLTreeCommon {
    // BOOL, INT, LONG, FLOAT, DOUBLE, STRING.
    std::variant<bool, int32_t, int64_t, float, double, std::string> value;
};

struct XMLTreeNode : XMLTreeCommon {
    std::vector<XMLTreeNode> children;
    std::vector<XMLTreeAttribute> attributes;
};

class XMLConfigWriter {
public:
    using AttributeValue = decltype(XMLTreeAttribute::value);

    // Replaces the text with the XML of the tree rooted at `root`. Throws boost::property_tree::ptree_error when
    // the text cannot be written.
    void writeXML(const XMLTreeNode &root) {
        boost::property_tree::ptree document;
        document.put("ek.<xmlattr>.version", "2.0");
        document.get_child("ek").push_back({"node", generateXML(root, root.name.empty() ? "" : "/")});

        std::ostringstream stream;
        // The element writer, not write_xml: no declaration line.
        boost::property_tree::xml_parser::write_xml_element(
            stream, std::string(), document, -1, boost::property_tree::xml_writer_make_settings<std::string>(' ', 4));
        if (!stream) {
            throw boost::property_tree::ptree_error("Failed to write XML to output stream.");
        }
        text = std::move(stream).str();
    }

    const std::string &getText() const noexcept { return text; }

    // The element of `node`, whose parent's path is `prefix`; empty when neither it nor any node below it holds an
    // attribute.
    static boost::property_tree::ptree generateXML(const XMLTreeNode &node, const std::string &prefix) {
        const std::string path = prefix + node.name + "/";
        boost::property_tree::ptree element;

        for (const XMLTreeNode &child : sortedUnique(node.children)) {
            boost::property_tree::ptree childElement = generateXML(child, path);
            if (!childElement.empty()) {
                element.push_back({"node", std::move(childElement)});
            }
        }

        // Attributes ahead of the child nodes, in key order.
        auto firstNode = element.begin();
        for (const XMLTreeAttribute &attribute : sortedUnique(node.attributes)) {
            auto [type, value] = valueToStringConverter(attribute.value);
            boost::property_tree::ptree attributeElement(value);
            attributeElement.put("<xmlattr>.key", attribute.name);
            attributeElement.put("<xmlattr>.type", type);
            element.insert(firstNode, {"attr", std::move(attributeElement)});
        }

        if (element.empty()) {
            return element;
        }
        element.put("<xmlattr>.name", node.name);
        element.put("<xmlattr>.path", path);
        return element;
    }

    // Type name and value text. Floating-point values in their shortest text that reads back the same.
    static std::pair<std::string, std::string> valueToStringConverter(const AttributeValue &value) {
        return std::visit(
            [](const auto &held) -> std::pair<std::string, std::string> {
                using T = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<T, bool>) {
                    return {"bool", held ? "true" : "false"};
                } else if constexpr (std::is_same_v<T, int32_t>) {
                    return {"int", fmt::format("{}", held)};
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    return {"long", fmt::format("{}", held)};
                } else if constexpr (std::is_same_v<T, float>) {
                    return {"float", fmt::format("{}", held)};
                } else if constexpr (std::is_same_v<T, double>) {
                    return {"double", fmt::format("{}", held)};
                } else {
                    return {"string", held};
                }
            },
            value);
    }

private:
    // Sorted by name; of entries with equal names the first one stays.
    template <typename Entry>
    static std::vector<Entry> sortedUnique(std::vector<Entry> entries) {
        std::stable_sort(entries.begin(), entries.end(), std::less<XMLTreeCommon>());
        entries.erase(std::unique(entries.begin(), entries.end(),
                                  [](const Entry &lhs, const Entry &rhs) { return lhs.name == rhs.name; }),
                      entries.end());
        return entries;
    }

    std::string text;
};

} // namespace ek::io::support

namespace ek::xml_compat {

// Appends one entry per attribute of `node`, flags regardless.
inline void transferNodeAttributes(const Config::Node &node, io::support::XMLTreeNode &xmlNode) {
    for (const std::string &key : node.getAttributeKeys()) {
        io::support::XMLTreeAttribute attribute;
        attribute.name = key;
        switch (ekConfigNodeGetAttributeType(node, key.c_str())) {
        case EK_CONFIG_BOOL:
            attribute.value = node.get<Config::BOOL>(key);
            break;
        case EK_CONFIG_INT:
            attribute.value = node.get<Config::INT>(key);
            break;
        case EK_CONFIG_LONG:
            attribute.value = node.get<Config::LONG>(key);
            break;
        case EK_CONFIG_FLOAT:
            attribute.value = node.get<Config::FLOAT>(key);
            break;
        case EK_CONFIG_DOUBLE:
            attribute.value = node.get<Config::DOUBLE>(key);
            break;
        case EK_CONFIG_STRING:
            attribute.value = node.get<Config::STRING>(key);
            break;
        default:
            // Removed since the keys were listed.
            continue;
        }
        xmlNode.attributes.push_back(std::move(attribute));
    }
}

// Appends one entry per child node of `node`, filled depth first.
inline void transferNodeChildren(const Config::Node &node, io::support::XMLTreeNode &xmlNode) {
    for (const Config::Node &child : node.getChildren()) {
        io::support::XMLTreeNode &entry = xmlNode.children.emplace_back();
        entry.name = child.getName();
        transferNodeAttributes(child, entry);
        transferNodeChildren(child, entry);
    }
}

} // namespace ek::xml_compat
