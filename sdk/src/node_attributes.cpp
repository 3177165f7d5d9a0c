// The attribute store of a node: creation and re-declaration, writes, reads, removal and the
// attribute events. Locks: docs/locking.md.

#include "attribute_text.hpp"
#include "ek-sdk/config_tree.h"
#include "error.hpp"
#include "event_text.hpp"
#include "helper.hpp"
#include "import_report.hpp"
#include "names.hpp"
#include "node.hpp"
#include "repeated_reports.hpp"
#include "tree.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace {

// A value that an import left in a placeholder and that a declaration does not keep, logged when this goes out of
// scope.
struct DeferredImportWarning {
    ekImportSerial placedBy = MADE_BY_SYSTEM;
    std::string text;

    DeferredImportWarning() = default;
    DeferredImportWarning(const DeferredImportWarning &) = delete;
    DeferredImportWarning &operator=(const DeferredImportWarning &) = delete;

    ~DeferredImportWarning() {
        if (!text.empty()) {
            ekConfigImportWarning(placedBy, text);
        }
    }
};

// Same alternative: compared by value; otherwise the alternative with the higher index is the greater.
bool minAboveMax(const ek_ranges &ranges) {
    if (ranges.min.index() != ranges.max.index()) {
        return ranges.min.index() > ranges.max.index();
    }
    return std::visit([&ranges](auto min) { return min > std::get<decltype(min)>(ranges.max); }, ranges.min);
}

ek_value zeroValue(enum ekConfigAttributeType type) {
    switch (type) {
    case EK_CONFIG_INT:
        return ek_value(int32_t{0});
    case EK_CONFIG_LONG:
        return ek_value(int64_t{0});
    case EK_CONFIG_FLOAT:
        return ek_value(0.0F);
    case EK_CONFIG_DOUBLE:
        return ek_value(0.0);
    case EK_CONFIG_STRING:
        return ek_value(std::string());
    default:
        return ek_value(false);
    }
}

} // namespace

bool ek_config_node::attributeExists(std::string_view key, enum ekConfigAttributeType type) const {
    std::lock_guard lock(attributeLock);

    if (!isDead()) {
        const auto it = attributes.find(key);
        if (it != attributes.end() && it->second.value.getType() == type) {
            return true;
        }
    }

    errno = ENOENT;
    return false;
}

ek_value ek_config_node::getAttribute(std::string_view key, enum ekConfigAttributeType type) const {
    std::lock_guard lock(attributeLock);

    if (isDead()) {
        errno = ENOENT;
        return zeroValue(type);
    }

    const auto it = attributes.find(key);
    if (it == attributes.end() || it->second.value.getType() != type) {
        errno = ENOENT;
        ekConfigNodeErrorNoAttribute("ekConfigNodeGetAttribute", key, type);
        return zeroValue(type);
    }

    return it->second.value;
}

void ek_config_node::createAttribute(std::string_view key, const ek_value &value, const ek_ranges &ranges,
                                     uint32_t flags, std::string_view description) {
    if (isDead()) {
        errno = ENOENT;
        return;
    }

    if (!ekIsValidKey(key)) {
        ekConfigNodeError("ekConfigNodeCreateAttribute", key, value.getType(),
                          fmt::format("Invalid key name format: '{:s}'.", key));
    }

    createAttributeInternal(key, value, ranges, flags, description);
}

void ek_config_node::createAttributeModifier(std::string_view key, const ek_value &value, const ek_ranges &ranges,
                                             uint32_t flags, std::string_view description) {
    if (isDead()) {
        errno = ENOENT;
        return;
    }

    if (!ekIsValidModifierKey(key)) {
        ekConfigNodeError("ekConfigNodeCreateAttributeModifier", key, value.getType(),
                          fmt::format("Invalid modifier key name format: '{:s}'.", key));
    }

    createAttributeInternal(key, value, ranges, flags, description);
}

void ek_config_node::createAttributeInternal(std::string_view key, const ek_value &value, const ek_ranges &ranges,
                                             uint32_t flags, std::string_view description, ekImportSerial placedBy) {
    if (isDead()) {
        errno = ENOENT;
        return;
    }

    const enum ekConfigAttributeType type = value.getType();
    constexpr std::string_view functionName{"ekConfigNodeCreateAttribute"};

    // Argument checks: each report lets creation go on should the callback return.
    if (minAboveMax(ranges)) {
        ekConfigNodeError(functionName, key, type, "minimum range cannot be bigger than maximum range.");
    }
    if (type == EK_CONFIG_STRING) {
        const int32_t *minLength = std::get_if<int32_t>(&ranges.min);
        if (minLength != nullptr && *minLength < 0) {
            ekConfigNodeError(functionName, key, EK_CONFIG_STRING, "minimum string range must be positive.");
        }
        const std::string &text = value.get<std::string>();
        if (!text.empty() && !utf8_validate(text)) {
            ekConfigNodeError(functionName, key, EK_CONFIG_STRING, "default value is invalid UTF-8.");
        }
    }
    if (!value.inRange(ranges)) {
        ekConfigNodeError(
            functionName, key, type,
            fmt::format("default value '{:s}' is out of specified range. Please make sure the default value is "
                        "within the given range!",
                        ekConfigHelperCppValueToStringConverter(value)));
    }
    if (!description.empty() && !utf8_validate(description)) {
        ekConfigNodeError(functionName, key, type, "description is invalid UTF-8.");
    }

    // Declared before the lock, so that it is logged once the lock is released.
    DeferredImportWarning importedNotKept;
    std::lock_guard lock(attributeLock);

    if (isDead()) {
        errno = ENOENT;
        return;
    }

    enum ekConfigAttributeEvents event;
    auto it = attributes.find(key);
    // The owner declaring an attribute whose value a user's import left (another import only replaces it). A value
    // that the system copied is not the user's: the owner giving it up is no news to them.
    const bool declaresImported = it != attributes.end() && it->second.placedBy != MADE_BY_SYSTEM &&
                                  placedBy == MADE_BY_SYSTEM && (flags & EK_CONFIG_FLAGS_IMPORTED) == 0;

    if (it == attributes.end()) {
        it = attributes.try_emplace(std::string(key), value, ranges, flags, description).first;
        it->second.placedBy = placedBy;
        event = EK_CONFIG_ATTRIBUTE_ADDED;
    } else if (ek_node_attribute &stored = it->second; stored.value.getType() == type) {
        const bool inside = stored.value.inRange(ranges);
        const bool sameDeclaration =
            stored.flags == flags && stored.ranges == ranges && stored.description == description;
        if (!inside && declaresImported) {
            importedNotKept.placedBy = stored.placedBy;
            importedNotKept.text = ekConfigImportedValueNotKept(*this, key, stored.value, value, ranges);
        }
        stored.placedBy = placedBy;

        if (sameDeclaration) {
            if (inside) {
                return;
            }
            stored.value = value;
            event = EK_CONFIG_ATTRIBUTE_MODIFIED;
        } else {
            if (!inside) {
                stored.value = value;
            }
            stored.ranges = ranges;
            stored.flags = flags;
            stored.description = description;
            event = EK_CONFIG_ATTRIBUTE_MODIFIED_CREATE;
        }
    } else if ((stored.flags & EK_CONFIG_FLAGS_IMPORTED) != 0) {
        if (declaresImported) {
            importedNotKept.placedBy = stored.placedBy;
            importedNotKept.text = ekConfigImportedValueNotKept(*this, key, stored.value, value, ranges);
        }
        stored = ek_node_attribute(value, ranges, flags, description);
        stored.placedBy = placedBy;
        event = EK_CONFIG_ATTRIBUTE_MODIFIED_CREATE;
    } else {
        ekConfigNodeError(functionName, key, type,
                          fmt::format("attribute already exists and has a different type of '{:s}'",
                                      ekConfigHelperCppTypeToStringConverter(stored.value.getType())));
        return;
    }

    // Listeners may change the record, so they are told about a copy.
    const ek_value now = it->second.value;
    tellAttributeEvent(event, key, now);
}

bool ek_config_node::putAttribute(std::string_view key, const ek_value &value, bool force) {
    if (isDead()) {
        errno = ENOENT;
        return false;
    }

    if (value.holds<std::string>()) {
        const std::string &text = value.get<std::string>();
        if (!text.empty() && !utf8_validate(text)) {
            ekConfigNodeError("ekConfigNodePutAttribute", key, EK_CONFIG_STRING, "value is invalid UTF-8.");
        }
    }

    {
        std::lock_guard lock(attributeLock);

        if (isDead()) {
            errno = ENOENT;
            return false;
        }

        const auto it = attributes.find(key);
        if (it == attributes.end() || it->second.value.getType() != value.getType()) {
            errno = ENOENT;
            ekConfigNodeErrorNoAttribute("ekConfigNodePutAttribute", key, value.getType());
            return false;
        }

        ek_node_attribute &stored = it->second;

        // Forced writes exist only for read-only attributes, ordinary ones only for writable ones.
        const bool readOnly = (stored.flags & EK_CONFIG_FLAGS_READ_ONLY) != 0;
        if (readOnly != force) {
            errno = EPERM;
            return false;
        }

        if (!value.inRange(stored.ranges)) {
            errno = ERANGE;
            return false;
        }

        if (stored.value == value) {
            return true;
        }

        stored.value = value;

        // A setting changed (read-only attributes are what a module reports, not what it is told): what the modules
        // it concerns say about it is news, also what their listeners say when they are told next, after the counts
        // of what came before (logged under the lock, as a listener's lines are).
        if (!force) {
            ek::repeatedReportsNodeChanged(this, key).log();
        }

        // The caller's value stays unchanged for the whole call, whatever listeners do to the record.
        tellAttributeEvent(EK_CONFIG_ATTRIBUTE_MODIFIED, key, value);
    }

    return true;
}

void ek_config_node::removeAttribute(std::string_view key, enum ekConfigAttributeType type) {
    std::lock_guard lock(attributeLock);

    if (!attributeExists(key, type)) {
        return;
    }

    {
        const ek_value removed = attributes.find(key)->second.value;
        tellAttributeEvent(EK_CONFIG_ATTRIBUTE_REMOVED, key, removed);
    }

    const ekEventText keyText(key);
    ekConfigNodeAttributeUpdaterRemove(this, keyText.c_str(), type, nullptr, nullptr);

    // A listener may have removed or replaced it meanwhile.
    const auto it = attributes.find(key);
    if (it != attributes.end() && it->second.value.getType() == type) {
        attributes.erase(it);
    }
}

void ek_config_node::removeAllAttributes() {
    std::lock_guard lock(attributeLock);

    if (isDead()) {
        return;
    }

    // Every removal is told before any record goes; by key, as listeners may change the map.
    std::vector<std::string> keys;
    keys.reserve(attributes.size());
    for (const auto &entry : attributes) {
        keys.push_back(entry.first);
    }

    for (const auto &key : keys) {
        const auto it = attributes.find(key);
        if (it != attributes.end()) {
            const ek_value removed = it->second.value;
            tellAttributeEvent(EK_CONFIG_ATTRIBUTE_REMOVED, key, removed);
        }
    }

    ekConfigNodeAttributeUpdaterRemoveAll(this);

    attributes.clear();
}

void ek_config_node::tellAttributeEvent(enum ekConfigAttributeEvents event, std::string_view key,
                                        const ek_value &value) {
    const auto treeListener = tree->attributeListener.get();
    if (treeListener.function == nullptr && attributeListeners.empty()) {
        return;
    }

    const ekEventText keyText(key);
    const enum ekConfigAttributeType type = value.getType();
    const union ekConfigAttributeValue eventValue = value.toCUnion(false);

    if (treeListener.function != nullptr) {
        treeListener.function(this, treeListener.userData, event, keyText.c_str(), type, eventValue);
    }

    // What a listener of a module's node logs is that module's, whichever thread tells it.
    const ek::ListenerScope scope(attributeListeners.empty() ? nullptr : ek::moduleOwning(this));
    // By index and by copy: a listener that changes this list must not make the loop read freed memory.
    for (size_t i = 0; i < attributeListeners.size(); i++) {
        const AttributeListener listener = attributeListeners[i];
        listener.first(this, listener.second, event, keyText.c_str(), type, eventValue);
    }
}
