#pragma once

// One node of a configuration tree: its identity and children, its typed attribute store
// and the listeners told about changes to either. The flat ekConfigNode* functions of
// ek-sdk/config_node.h are built on the members and functions declared here.
//
// Locks and their order: docs/locking.md.
//
// Removed nodes are not freed: they are unlinked, marked dead and kept by their tree until
// it is deleted, because other threads may still hold their handles. Every operation on a
// dead node behaves as on a missing node (ENOENT, nothing changed, no report).

#include "ek-sdk/config_types.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"
#include "import_report.hpp"
#include "value.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ek_config_tree;
struct ekModuleDataS;

struct ek_node_attribute {
    ek_value value;
    ek_ranges ranges;
    uint32_t flags;
    std::string description;
    // Who made the record: MADE_BY_SYSTEM (a declaration, or a copy of what a module or the runtime describes), or the
    // import of outside text (a configuration file, a client's value) that put a value where nobody had declared one
    // and that no declaration or copy has taken since. Only the latter is a user's value to be told about; the
    // system's own copies of placeholders are not, whatever their flags say.
    ekImportSerial placedBy = MADE_BY_SYSTEM;
    // For an import's placeholder: its owner's declarations are over without it, and the import's report said so.
    bool unclaimedTold = false;

    ek_node_attribute(const ek_value &value_, const ek_ranges &ranges_, uint32_t flags_, std::string_view description_)
        : value(value_), ranges(ranges_), flags(flags_), description(description_) {}
};

struct ek_config_node {
    using NodeListener = std::pair<ekConfigNodeListenerFunction, void *>;
    using AttributeListener = std::pair<ekConfigAttributeListenerFunction, void *>;

    const std::string name;
    const std::string path;
    ek_config_tree *const tree;
    ek_config_node *const parent;
    // Over `children`. Taken after attributeLock (docs/locking.md).
    mutable ek::SharedMutex childrenLock;
    std::map<std::string, ek_config_node *, std::less<>> children EK_GUARDED_BY(childrenLock);
    // Over the attributes and the listeners. It is recursive (a listener may use its node's attributes), which the
    // thread-safety analysis cannot follow: the data it guards is not marked.
    mutable std::recursive_mutex attributeLock;
    std::map<std::string, ek_node_attribute, std::less<>> attributes;
    std::vector<NodeListener> nodeListeners;
    std::vector<AttributeListener> attributeListeners;
    // Set once, under attributeLock, when the node is removed.
    std::atomic<bool> dead{false};
    // The module whose node this is (ekModuleBindNode): what listeners on it and below log is that module's.
    std::atomic<ekModuleDataS *> module{nullptr};

    ek_config_node(std::string_view nodeName, ek_config_node *parentNode, ek_config_tree *ownerTree);

    ek_config_node(const ek_config_node &) = delete;
    ek_config_node &operator=(const ek_config_node &) = delete;

    bool isDead() const noexcept { return dead.load(std::memory_order_acquire); }

    // Children that are not dead, in name order, listed under childrenLock (shared). A dead child
    // is still linked only while its removal is finishing, and counts as gone already.
    std::vector<ek_config_node *> livingChildren() const;

    // False with ENOENT when the key is absent or holds another type.
    bool attributeExists(std::string_view key, enum ekConfigAttributeType type) const;
    // A missing attribute is a fatal report; a dead node gives the zero value with ENOENT.
    ek_value getAttribute(std::string_view key, enum ekConfigAttributeType type) const;

    // Creation with the ordinary key check, with the hidden-modifier key check, and without any
    // key check (copy and XML import). The value is only a default for a re-declaration. The record is then
    // `placedBy`'s: only an import's placeholder is made with its serial.
    void createAttribute(std::string_view key, const ek_value &value, const ek_ranges &ranges, uint32_t flags,
                         std::string_view description);
    void createAttributeModifier(std::string_view key, const ek_value &value, const ek_ranges &ranges, uint32_t flags,
                                 std::string_view description);
    void createAttributeInternal(std::string_view key, const ek_value &value, const ek_ranges &ranges, uint32_t flags,
                                 std::string_view description, ekImportSerial placedBy = MADE_BY_SYSTEM);

    // Ordinary writes (force clear) only for writable attributes, forced writes only for READ_ONLY
    // ones (EPERM otherwise); ERANGE outside the ranges; an equal value changes nothing.
    bool putAttribute(std::string_view key, const ek_value &value, bool force);

    // Each tells ATTRIBUTE_REMOVED before the record goes and drops the attribute's updaters.
    void removeAttribute(std::string_view key, enum ekConfigAttributeType type);
    void removeAllAttributes();

    // Tree-wide listener first, then the node's own in registration order. Caller holds
    // attributeLock (and childrenLock for node events).
    void tellAttributeEvent(enum ekConfigAttributeEvents event, std::string_view key, const ek_value &value);
    void tellNodeEvent(enum ekConfigNodeEvents event, std::string_view childName);
};

// Internal node functions (C++ linkage, so none of them is exported).
ek_config_node *ekConfigNodeNew(std::string_view name, ek_config_node *parent, ek_config_tree *tree);
// Frees the node and its records, not its children.
void ekConfigNodeDestroy(ek_config_node *node);
// The child of that name, created (with NODE_ADDED) when absent; NULL with ENOENT on a dead node.
ek_config_node *ekConfigNodeAddChild(ek_config_node *node, std::string_view name);
// The living child of that name or NULL (errno untouched).
ek_config_node *ekConfigNodeGetChild(ek_config_node *node, std::string_view name);
ek_config_tree *ekConfigNodeGetGlobal(ek_config_node *node);

// Conversions between the flat unions and the library's value and ranges. A type outside
// BOOL..STRING throws "ekConfig: provided union value type does not match any valid type.".
ek_value ekConfigValueFromCUnion(enum ekConfigAttributeType type, union ekConfigAttributeValue value);
// BOOL ranges are stored as int32 0 and 0 whatever is given.
ek_ranges ekConfigRangesFromCUnion(enum ekConfigAttributeType type, const struct ekConfigAttributeRanges &ranges);
struct ekConfigAttributeRanges ekConfigRangesToCUnion(const ek_ranges &ranges) noexcept;
