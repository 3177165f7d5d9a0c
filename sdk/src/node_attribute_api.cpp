// The flat attribute functions of ek-sdk/config_node.h over the node's attribute store, and
// the conversions between the flat unions and the library's values and ranges.
// Locks and their order: docs/locking.md.

#include "ek-sdk/config_node.h"
#include "error.hpp"
#include "name_array.hpp"
#include "node.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// Being noreturn, it lets the default cases of both conversions below end without a return value.
[[noreturn]] void throwInvalidUnionType() {
    throw std::runtime_error("ekConfig: provided union value type does not match any valid type.");
}

// A malloc'd copy; on a failed allocation the fatal report, then NULL should the callback return.
char *mallocText(std::string_view text, std::string_view functionName) {
    // One byte more for the terminator, so an empty text still asks for one byte and "abc" for
    // four.
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!ekConfigMemoryCheck(copy, functionName)) {
        return nullptr;
    }
    // A default-constructed view, as the description getter passes for a missing attribute, has a
    // null data pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) {
        std::memcpy(copy, text.data(), text.size());
    }
    copy[text.size()] = '\0';
    return copy;
}

// The record of key with type under the held lock; NULL with ENOENT when absent (or the node is
// dead), after the missing-attribute report when the node lives.
const ek_node_attribute *findAttribute(const ek_config_node *node, const char *key, enum ekConfigAttributeType type,
                                       std::string_view functionName) {
    if (node->isDead()) {
        errno = ENOENT;
        return nullptr;
    }

    const auto it = node->attributes.find(std::string_view(key));
    // Another type counts as absent: an attribute stored as INT is not found when asked for as
    // LONG.
    if (it == node->attributes.end() || it->second.value.getType() != type) {
        errno = ENOENT;
        ekConfigNodeErrorNoAttribute(functionName, key, type);
        return nullptr;
    }

    // This points into the node's map, so it may be used only while the caller still holds
    // attributeLock; a removal or re-declaration after that can free or change the record.
    return &it->second;
}

// One fixed pair for every BOOL, so that declaring the same BOOL again compares equal in its
// ranges and is not taken for a changed declaration.
constexpr ek_ranges boolRanges() {
    return ek_ranges{int32_t{0}, int32_t{0}};
}

} // namespace

// The type decides which union member is read, so the caller must have filled exactly that one.
ek_value ekConfigValueFromCUnion(enum ekConfigAttributeType type, union ekConfigAttributeValue value) {
    switch (type) {
    case EK_CONFIG_BOOL:
        return ek_value(value.boolValue);
    case EK_CONFIG_INT:
        return ek_value(value.intValue);
    case EK_CONFIG_LONG:
        return ek_value(value.longValue);
    case EK_CONFIG_FLOAT:
        return ek_value(value.floatValue);
    case EK_CONFIG_DOUBLE:
        return ek_value(value.doubleValue);
    case EK_CONFIG_STRING:
        // The text is copied up to its NUL, so the pointer must not be null and the caller's
        // buffer is not needed afterwards.
        return ek_value(std::string(value.stringValue));
    default:
        throwInvalidUnionType();
    }
}

ek_ranges ekConfigRangesFromCUnion(enum ekConfigAttributeType type, const struct ekConfigAttributeRanges &ranges) {
    switch (type) {
    case EK_CONFIG_BOOL:
        return boolRanges();
    // The ranges of a STRING limit its length and not its content, hence the same int32 bounds as
    // for an INT.
    case EK_CONFIG_INT:
    case EK_CONFIG_STRING:
        return ek_ranges{ranges.min.intValue, ranges.max.intValue};
    case EK_CONFIG_LONG:
        return ek_ranges{ranges.min.longValue, ranges.max.longValue};
    case EK_CONFIG_FLOAT:
        return ek_ranges{ranges.min.floatValue, ranges.max.floatValue};
    case EK_CONFIG_DOUBLE:
        return ek_ranges{ranges.min.doubleValue, ranges.max.doubleValue};
    default:
        throwInvalidUnionType();
    }
}

struct ekConfigAttributeRanges ekConfigRangesToCUnion(const ek_ranges &ranges) noexcept {
    struct ekConfigAttributeRanges result;
    // Each bound writes a single member, which may be narrower than the union, so everything is
    // zeroed first.
    std::memset(&result, 0, sizeof(result));

    // The member written follows from what the bound itself holds, as no attribute type is passed
    // in. BOOL and STRING ranges therefore come out in intValue, where ekConfigRangesFromCUnion
    // reads those of a STRING.
    auto toUnion = [](const ek_range_bound &bound, union ekConfigAttributeValue &out) {
        if (const auto *i = std::get_if<int32_t>(&bound)) {
            out.intValue = *i;
        } else if (const auto *l = std::get_if<int64_t>(&bound)) {
            out.longValue = *l;
        } else if (const auto *f = std::get_if<float>(&bound)) {
            out.floatValue = *f;
        } else if (const auto *d = std::get_if<double>(&bound)) {
            out.doubleValue = *d;
        }
    };
    toUnion(ranges.min, result.min);
    toUnion(ranges.max, result.max);

    return result;
}

extern "C" {

EK_SDK_EXPORT void ekConfigNodeCreateAttribute(ekConfigNode node, const char *key, enum ekConfigAttributeType type,
                                               union ekConfigAttributeValue defaultValue,
                                               struct ekConfigAttributeRanges ranges, int flags,
                                               const char *description) {
    // Converted before the node is touched, so an invalid type throws with nothing created.
    const ek_value value = ekConfigValueFromCUnion(type, defaultValue);
    node->createAttribute(key, value, ekConfigRangesFromCUnion(type, ranges), static_cast<uint32_t>(flags),
                          description);
}

EK_SDK_EXPORT void ekConfigNodeCreateBool(ekConfigNode node, const char *key, bool defaultValue, int flags,
                                          const char *description) {
    node->createAttribute(key, ek_value(defaultValue), boolRanges(), static_cast<uint32_t>(flags), description);
}

// On a re-declaration the default counts only if the stored value no longer fits. With 5 stored,
// default 8 and range 0 to 10 keep the 5, while default 8 and range 6 to 10 replace it by 8.
EK_SDK_EXPORT void ekConfigNodeCreateInt(ekConfigNode node, const char *key, int32_t defaultValue, int32_t minValue,
                                         int32_t maxValue, int flags, const char *description) {
    node->createAttribute(key, ek_value(defaultValue), ek_ranges{minValue, maxValue}, static_cast<uint32_t>(flags),
                          description);
}

EK_SDK_EXPORT void ekConfigNodeCreateLong(ekConfigNode node, const char *key, int64_t defaultValue, int64_t minValue,
                                          int64_t maxValue, int flags, const char *description) {
    node->createAttribute(key, ek_value(defaultValue), ek_ranges{minValue, maxValue}, static_cast<uint32_t>(flags),
                          description);
}

EK_SDK_EXPORT void ekConfigNodeCreateFloat(ekConfigNode node, const char *key, float defaultValue, float minValue,
                                           float maxValue, int flags, const char *description) {
    node->createAttribute(key, ek_value(defaultValue), ek_ranges{minValue, maxValue}, static_cast<uint32_t>(flags),
                          description);
}

EK_SDK_EXPORT void ekConfigNodeCreateDouble(ekConfigNode node, const char *key, double defaultValue, double minValue,
                                            double maxValue, int flags, const char *description) {
    node->createAttribute(key, ek_value(defaultValue), ek_ranges{minValue, maxValue}, static_cast<uint32_t>(flags),
                          description);
}

// The limits are for the length of the text; a negative minLength is reported by
// createAttributeInternal.
EK_SDK_EXPORT void ekConfigNodeCreateString(ekConfigNode node, const char *key, const char *defaultValue,
                                            int32_t minLength, int32_t maxLength, int flags, const char *description) {
    node->createAttribute(key, ek_value(std::string(defaultValue)), ek_ranges{minLength, maxLength},
                          static_cast<uint32_t>(flags), description);
}

// False comes with ENOENT for a missing key, another type or a dead node, EPERM for a read-only
// attribute and ERANGE outside the ranges. Writing the value already stored gives true, but no
// event.
EK_SDK_EXPORT bool ekConfigNodePutAttribute(ekConfigNode node, const char *key, enum ekConfigAttributeType type,
                                            union ekConfigAttributeValue value) {
    return node->putAttribute(key, ekConfigValueFromCUnion(type, value), false);
}

// The forced write is no stronger form of the ordinary one: it is refused with EPERM on an
// attribute that is not read-only.
EK_SDK_EXPORT bool ekConfigNodeUpdateReadOnlyAttribute(ekConfigNode node, const char *key,
                                                       enum ekConfigAttributeType type,
                                                       union ekConfigAttributeValue value) {
    return node->putAttribute(key, ekConfigValueFromCUnion(type, value), true);
}

EK_SDK_EXPORT bool ekConfigNodePutBool(ekConfigNode node, const char *key, bool value) {
    return node->putAttribute(key, ek_value(value), false);
}

// In these typed writers the C++ type of the argument selects the attribute type, so the parameter
// types matter: an int32_t written to a LONG attribute fails with ENOENT after the
// missing-attribute report instead of being widened.
EK_SDK_EXPORT bool ekConfigNodePutInt(ekConfigNode node, const char *key, int32_t value) {
    return node->putAttribute(key, ek_value(value), false);
}

EK_SDK_EXPORT bool ekConfigNodePutLong(ekConfigNode node, const char *key, int64_t value) {
    return node->putAttribute(key, ek_value(value), false);
}

EK_SDK_EXPORT bool ekConfigNodePutFloat(ekConfigNode node, const char *key, float value) {
    return node->putAttribute(key, ek_value(value), false);
}

EK_SDK_EXPORT bool ekConfigNodePutDouble(ekConfigNode node, const char *key, double value) {
    return node->putAttribute(key, ek_value(value), false);
}

EK_SDK_EXPORT bool ekConfigNodePutString(ekConfigNode node, const char *key, const char *value) {
    return node->putAttribute(key, ek_value(std::string(value)), false);
}

EK_SDK_EXPORT union ekConfigAttributeValue ekConfigNodeGetAttribute(ekConfigNode node, const char *key,
                                                                    enum ekConfigAttributeType type) {
    // The value is a copy that dies when this statement ends, so a string handed out must not
    // point into it. The event path, whose value outlives the listener calls, passes false here
    // instead.
    return node->getAttribute(key, type).toCUnion(true);
}

// The get in these typed readers always matches, since getAttribute returns the requested type
// even when it finds nothing. A missing attribute then reads as false, 0 or an empty text, like a
// stored one; errno is ENOENT in that case but is not cleared on success, so a caller who needs
// the difference must reset it first.
EK_SDK_EXPORT bool ekConfigNodeGetBool(ekConfigNode node, const char *key) {
    return node->getAttribute(key, EK_CONFIG_BOOL).get<bool>();
}

EK_SDK_EXPORT int32_t ekConfigNodeGetInt(ekConfigNode node, const char *key) {
    return node->getAttribute(key, EK_CONFIG_INT).get<int32_t>();
}

EK_SDK_EXPORT int64_t ekConfigNodeGetLong(ekConfigNode node, const char *key) {
    return node->getAttribute(key, EK_CONFIG_LONG).get<int64_t>();
}

EK_SDK_EXPORT float ekConfigNodeGetFloat(ekConfigNode node, const char *key) {
    return node->getAttribute(key, EK_CONFIG_FLOAT).get<float>();
}

EK_SDK_EXPORT double ekConfigNodeGetDouble(ekConfigNode node, const char *key) {
    return node->getAttribute(key, EK_CONFIG_DOUBLE).get<double>();
}

EK_SDK_EXPORT char *ekConfigNodeGetString(ekConfigNode node, const char *key) {
    return node->getAttribute(key, EK_CONFIG_STRING).toCUnion(true).stringValue;
}

// Asks without the missing-attribute report that the getters make, so it suits probing for
// optional keys.
EK_SDK_EXPORT bool ekConfigNodeExistsAttribute(ekConfigNode node, const char *key, enum ekConfigAttributeType type) {
    return node->attributeExists(key, type);
}

// The lookup is by key alone, and a missing key is an ordinary answer here: EK_CONFIG_UNKNOWN with
// ENOENT, no report.
EK_SDK_EXPORT enum ekConfigAttributeType ekConfigNodeGetAttributeType(ekConfigNode node, const char *key) {
    // Nodes are marked dead under this same lock, so the answer of isDead holds until the function
    // returns.
    std::lock_guard lock(node->attributeLock);

    if (!node->isDead()) {
        const auto it = node->attributes.find(std::string_view(key));
        if (it != node->attributes.end()) {
            return it->second.value.getType();
        }
    }

    errno = ENOENT;
    return EK_CONFIG_UNKNOWN;
}

EK_SDK_EXPORT struct ekConfigAttributeRanges ekConfigNodeGetAttributeRanges(ekConfigNode node, const char *key,
                                                                            enum ekConfigAttributeType type) {
    std::lock_guard lock(node->attributeLock);

    const ek_node_attribute *attribute = findAttribute(node, key, type, "ekConfigNodeGetAttributeRanges");
    // The bounds are copied out while the lock is held, so the result stays valid whatever happens
    // to the record later.
    return (attribute != nullptr) ? ekConfigRangesToCUnion(attribute->ranges) : ekConfigRangesToCUnion(ek_ranges{});
}

EK_SDK_EXPORT int ekConfigNodeGetAttributeFlags(ekConfigNode node, const char *key, enum ekConfigAttributeType type) {
    std::lock_guard lock(node->attributeLock);

    const ek_node_attribute *attribute = findAttribute(node, key, type, "ekConfigNodeGetAttributeFlags");
    // An attribute stored with flags 0 gives the same result as a missing one; only errno tells
    // them apart.
    return (attribute != nullptr) ? static_cast<int>(attribute->flags) : 0;
}

EK_SDK_EXPORT char *ekConfigNodeGetAttributeDescription(ekConfigNode node, const char *key,
                                                        enum ekConfigAttributeType type) {
    std::lock_guard lock(node->attributeLock);

    // Missing attributes (after a callback that returned) and dead nodes give an empty text,
    // so callers that copy the result without looking never read NULL.
    const ek_node_attribute *attribute = findAttribute(node, key, type, "ekConfigNodeGetAttributeDescription");
    // Copied under the lock, because a re-declaration may replace the description at any time
    // after it is released. The caller owns the copy and frees it.
    return mallocText((attribute != nullptr) ? std::string_view(attribute->description) : std::string_view(),
                      "ekConfigNodeGetAttributeDescription");
}

EK_SDK_EXPORT const char **ekConfigNodeGetAttributeKeys(ekConfigNode node, size_t *numKeys) {
    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        *numKeys = 0;
        errno = ENOENT;
        return nullptr;
    }
    // The lock must span the whole call, as the map is walked twice: first to size the block, then
    // to fill it. Keys "a" and "bc" need two pointers and 2 + 3 text bytes. A living node without
    // attributes gives NULL with ENOENT too, like a dead one.
    return ekConfigNameArray(
        node->attributes, [](const ek_node_attribute &) { return true; }, numKeys, "ekConfigNodeGetAttributeKeys");
}

// Listeners hear of the removal while the record still exists. If one of them puts an attribute of
// another type under the key, that one stays.
EK_SDK_EXPORT void ekConfigNodeRemoveAttribute(ekConfigNode node, const char *key, enum ekConfigAttributeType type) {
    node->removeAttribute(key, type);
}

EK_SDK_EXPORT void ekConfigNodeRemoveAllAttributes(ekConfigNode node) {
    // The member also stops at a dead node but leaves errno alone, so ENOENT has to be set here.
    if (node->isDead()) {
        errno = ENOENT;
        return;
    }
    node->removeAllAttributes();
}

} // extern "C"
