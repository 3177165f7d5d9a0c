#pragma once

// Object layer over the flat configuration interface: trees and nodes as copyable values,
// attribute types as template arguments. It owns nothing and keeps no state: every heap block
// a flat call hands back is copied and freed before the method returns.

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace ek::Config {

// Unscoped so that both AttributeType::INT and the flat numbers convert without casts.
enum AttributeType : int {
    BOOL = EK_CONFIG_BOOL,
    INT = EK_CONFIG_INT,
    LONG = EK_CONFIG_LONG,
    FLOAT = EK_CONFIG_FLOAT,
    DOUBLE = EK_CONFIG_DOUBLE,
    STRING = EK_CONFIG_STRING,
};

enum AttributeFlags : int {
    NORMAL = EK_CONFIG_FLAGS_NORMAL,
    READ_ONLY = EK_CONFIG_FLAGS_READ_ONLY,
    NO_EXPORT = EK_CONFIG_FLAGS_NO_EXPORT,
    IMPORTED = EK_CONFIG_FLAGS_IMPORTED,
};

constexpr AttributeFlags operator|(AttributeFlags lhs, AttributeFlags rhs) noexcept {
    return static_cast<AttributeFlags>(static_cast<int>(lhs) | static_cast<int>(rhs));
}

constexpr AttributeFlags operator&(AttributeFlags lhs, AttributeFlags rhs) noexcept {
    return static_cast<AttributeFlags>(static_cast<int>(lhs) & static_cast<int>(rhs));
}

// The value type of each attribute type, as member `type`: in the order of the types' numbers, BOOL first.
template <AttributeType T>
struct AttributeTypeGenerator {
    static_assert(T >= BOOL && T <= STRING, "not an attribute type");
    using type = std::tuple_element_t<static_cast<std::size_t>(T),
                                      std::tuple<bool, int32_t, int64_t, float, double, std::string>>;
};

// Inclusive bounds of an attribute's value.
template <AttributeType T>
struct AttributeRanges {
    typename AttributeTypeGenerator<T>::type min{};
    typename AttributeTypeGenerator<T>::type max{};
};

// Bounds of the text length in bytes.
template <>
struct AttributeRanges<STRING> {
    int32_t min{0};
    int32_t max{0};
};

// A boolean covers its whole type; the library never tests these bounds.
template <>
struct AttributeRanges<BOOL> {
    int32_t min{0};
    int32_t max{1};
};

namespace detail {

using ek::adoptBlock;
using ek::takeText;

// The flat calls copy every string they are given, so lending the caller's characters is safe.
inline char *lendText(const std::string &text) noexcept {
    return const_cast<char *>(text.c_str());
}

template <AttributeType T>
ekConfigAttributeValue toFlatValue(const typename AttributeTypeGenerator<T>::type &value) noexcept {
    ekConfigAttributeValue flat{};
    if constexpr (T == BOOL) {
        flat.boolValue = value;
    } else if constexpr (T == INT) {
        flat.intValue = value;
    } else if constexpr (T == LONG) {
        flat.longValue = value;
    } else if constexpr (T == FLOAT) {
        flat.floatValue = value;
    } else if constexpr (T == DOUBLE) {
        flat.doubleValue = value;
    } else {
        flat.stringValue = lendText(value);
    }
    return flat;
}

// For STRING the flat value's text is a heap copy that this call takes over and frees.
template <AttributeType T>
typename AttributeTypeGenerator<T>::type fromFlatValue(ekConfigAttributeValue flat) {
    if constexpr (T == BOOL) {
        return flat.boolValue;
    } else if constexpr (T == INT) {
        return flat.intValue;
    } else if constexpr (T == LONG) {
        return flat.longValue;
    } else if constexpr (T == FLOAT) {
        return flat.floatValue;
    } else if constexpr (T == DOUBLE) {
        return flat.doubleValue;
    } else {
        return takeText(flat.stringValue);
    }
}

template <AttributeType T>
ekConfigAttributeRanges toFlatRanges(const AttributeRanges<T> &ranges) noexcept {
    ekConfigAttributeRanges flat{};
    if constexpr (T == BOOL || T == INT || T == STRING) {
        flat.min.intValue = ranges.min;
        flat.max.intValue = ranges.max;
    } else if constexpr (T == LONG) {
        flat.min.longValue = ranges.min;
        flat.max.longValue = ranges.max;
    } else if constexpr (T == FLOAT) {
        flat.min.floatValue = ranges.min;
        flat.max.floatValue = ranges.max;
    } else {
        flat.min.doubleValue = ranges.min;
        flat.max.doubleValue = ranges.max;
    }
    return flat;
}

template <AttributeType T>
AttributeRanges<T> fromFlatRanges(const ekConfigAttributeRanges &flat) noexcept {
    if constexpr (T == BOOL) {
        // The library keeps no bounds for booleans.
        return AttributeRanges<BOOL>{};
    } else if constexpr (T == INT || T == STRING) {
        return {flat.min.intValue, flat.max.intValue};
    } else if constexpr (T == LONG) {
        return {flat.min.longValue, flat.max.longValue};
    } else if constexpr (T == FLOAT) {
        return {flat.min.floatValue, flat.max.floatValue};
    } else {
        return {flat.min.doubleValue, flat.max.doubleValue};
    }
}

// A block of `count` text pointers followed by the texts, released with one free.
inline std::vector<std::string> takeTextList(const char **block, size_t count) {
    const auto owner = adoptBlock(block);
    std::vector<std::string> texts;
    if (owner == nullptr) {
        return texts;
    }
    texts.reserve(count);
    for (size_t i = 0; i < count; i++) {
        texts.emplace_back(block[i]);
    }
    return texts;
}

} // namespace detail

// One node of a tree, passed by value; copies share the node and none of them owns it.
class Node {
public:
    constexpr Node() noexcept = default;

    constexpr Node(ekConfigNode node) noexcept : node_(node) {}

    constexpr operator ekConfigNode() const noexcept { return node_; }

    std::string getName() const { return ekConfigNodeGetName(node_); }

    // Absolute, ending in '/'.
    std::string getPath() const { return ekConfigNodeGetPath(node_); }

    Node getParent() const {
        const ekConfigNode parent = ekConfigNodeGetParent(node_);
        if (parent == nullptr) {
            throw std::out_of_range("Node is root and has no parent.");
        }
        return parent;
    }

    // In ascending byte order of the names.
    std::vector<Node> getChildren() const {
        size_t count = 0;
        const auto children = detail::adoptBlock(ekConfigNodeGetChildren(node_, &count));
        if (children == nullptr) {
            return {};
        }
        return std::vector<Node>(children.get(), children.get() + count);
    }

    std::vector<std::string> getChildNames() const {
        size_t count = 0;
        // A separate statement: the count is only known once the call has returned.
        const char **texts = ekConfigNodeGetChildNames(node_, &count);
        return detail::takeTextList(texts, count);
    }

    std::vector<std::string> getAttributeKeys() const {
        size_t count = 0;
        const char **texts = ekConfigNodeGetAttributeKeys(node_, &count);
        return detail::takeTextList(texts, count);
    }

    // Missing nodes along the path are created.
    Node getRelativeNode(const std::string &relativePath) const {
        const ekConfigNode node = ekConfigNodeGetRelativeNode(node_, relativePath.c_str());
        if (node == nullptr) {
            throw std::out_of_range("Invalid relative node path.");
        }
        return node;
    }

    bool existsRelativeNode(const std::string &relativePath) const {
        return ekConfigNodeExistsRelativeNode(node_, relativePath.c_str());
    }

    void removeNode() const { ekConfigNodeRemoveNode(node_); }

    void removeSubTree() const { ekConfigNodeRemoveSubTree(node_); }

    void clearSubTree(bool clearThisNode) const { ekConfigNodeClearSubTree(node_, clearThisNode); }

    void removeAllAttributes() const { ekConfigNodeRemoveAllAttributes(node_); }

    // Copies the attributes, not the child nodes.
    void copyTo(Node destination) const { ekConfigNodeCopy(node_, destination.node_); }

    // An attribute that exists already keeps its value when it fits the new ranges.
    template <AttributeType T>
    void create(const std::string &key, const typename AttributeTypeGenerator<T>::type &defaultValue,
                const AttributeRanges<T> &ranges, int flags, const std::string &description) const {
        ekConfigNodeCreateAttribute(node_, key.c_str(), static_cast<ekConfigAttributeType>(T),
                                    detail::toFlatValue<T>(defaultValue), detail::toFlatRanges<T>(ranges), flags,
                                    description.c_str());
    }

    template <AttributeType T>
    bool exists(const std::string &key) const {
        return ekConfigNodeExistsAttribute(node_, key.c_str(), static_cast<ekConfigAttributeType>(T));
    }

    template <AttributeType T>
    void remove(const std::string &key) const {
        ekConfigNodeRemoveAttribute(node_, key.c_str(), static_cast<ekConfigAttributeType>(T));
    }

    template <AttributeType T>
    typename AttributeTypeGenerator<T>::type get(const std::string &key) const {
        return detail::fromFlatValue<T>(
            ekConfigNodeGetAttribute(node_, key.c_str(), static_cast<ekConfigAttributeType>(T)));
    }

    // False with errno EPERM (read-only) or ERANGE (out of range).
    template <AttributeType T>
    bool put(const std::string &key, const typename AttributeTypeGenerator<T>::type &value) const {
        return ekConfigNodePutAttribute(node_, key.c_str(), static_cast<ekConfigAttributeType>(T),
                                        detail::toFlatValue<T>(value));
    }

    // The owner's write of a READ_ONLY attribute; false with errno EPERM on a writable one.
    template <AttributeType T>
    bool updateReadOnly(const std::string &key, const typename AttributeTypeGenerator<T>::type &value) const {
        return ekConfigNodeUpdateReadOnlyAttribute(node_, key.c_str(), static_cast<ekConfigAttributeType>(T),
                                                   detail::toFlatValue<T>(value));
    }

    template <AttributeType T>
    std::string getDescription(const std::string &key) const {
        return detail::takeText(
            ekConfigNodeGetAttributeDescription(node_, key.c_str(), static_cast<ekConfigAttributeType>(T)));
    }

    template <AttributeType T>
    AttributeRanges<T> getRanges(const std::string &key) const {
        return detail::fromFlatRanges<T>(
            ekConfigNodeGetAttributeRanges(node_, key.c_str(), static_cast<ekConfigAttributeType>(T)));
    }

    void attributeModifierButton(const std::string &key, const std::string &buttonLabel) const {
        ekConfigNodeAttributeModifierButton(node_, key.c_str(), buttonLabel.c_str());
    }

    void attributeModifierListOptions(const std::string &key, const std::string &listOptions,
                                      bool allowMultipleSelections) const {
        ekConfigNodeAttributeModifierListOptions(node_, key.c_str(), listOptions.c_str(), allowMultipleSelections);
    }

    // "OPEN", "SAVE" or "DIRECTORY", optionally followed by ':' and comma-separated extensions.
    void attributeModifierFileChooser(const std::string &key, const std::string &typeAndExtensions) const {
        ekConfigNodeAttributeModifierFileChooser(node_, key.c_str(), typeAndExtensions.c_str());
    }

    void attributeModifierUnit(const std::string &key, const std::string &unitInformation) const {
        ekConfigNodeAttributeModifierUnit(node_, key.c_str(), unitInformation.c_str());
    }

    void attributeModifierPriorityAttributes(const std::string &priorityAttributes) const {
        ekConfigNodeAttributeModifierPriorityAttributes(node_, priorityAttributes.c_str());
    }

    void attributeModifierGUISupport() const { ekConfigNodeAttributeModifierGUISupport(node_); }

    // The BOOL attribute reads false again after the next run of the tree's updaters.
    void attributeBooleanReset(const std::string &key) const { ekConfigNodeAttributeBooleanReset(node_, key.c_str()); }

    void addAttributeListener(void *userData, ekConfigAttributeListenerFunction listener) const {
        ekConfigNodeAddAttributeListener(node_, userData, listener);
    }

    void removeAttributeListener(void *userData, ekConfigAttributeListenerFunction listener) const {
        ekConfigNodeRemoveAttributeListener(node_, userData, listener);
    }

    void attributeUpdaterAdd(const std::string &key, AttributeType type, ekConfigAttributeUpdater updater,
                             void *userData, bool runOnce) const {
        ekConfigNodeAttributeUpdaterAdd(node_, key.c_str(), static_cast<ekConfigAttributeType>(type), updater, userData,
                                        runOnce);
    }

    void attributeUpdaterRemoveAll() const { ekConfigNodeAttributeUpdaterRemoveAll(node_); }

    std::string exportSubTreeToXMLString(bool exportAllAttributes) const {
        return detail::takeText(ekConfigNodeExportSubTreeToXMLString(node_, exportAllAttributes));
    }

    // Merges the document's node into this one; false after the error has been reported.
    bool importSubTreeFromXMLString(const std::string &xml, bool strict) const {
        return ekConfigNodeImportSubTreeFromXMLString(node_, xml.c_str(), strict);
    }

private:
    ekConfigNode node_{nullptr};
};

// A tree handle; copying copies the handle and nothing ever deletes the tree through it.
class Tree {
public:
    constexpr Tree(ekConfigTree tree) noexcept : tree_(tree) {}

    constexpr operator ekConfigTree() const noexcept { return tree_; }

    // Missing nodes along the path are created.
    Node getNode(const std::string &path) const {
        const ekConfigNode node = ekConfigTreeGetNode(tree_, path.c_str());
        if (node == nullptr) {
            throw std::out_of_range("Invalid absolute node path.");
        }
        return node;
    }

    // Creates nothing; a malformed path does not exist.
    bool existsNode(const std::string &path) const { return ekConfigTreeExistsNode(tree_, path.c_str()); }

private:
    ekConfigTree tree_;
};

// The process-wide tree. Each translation unit initialises its own copy during static
// initialisation, so the tree exists before main runs in any program that includes this.
static const Tree GLOBAL{ekConfigTreeGlobal()};

} // namespace ek::Config
