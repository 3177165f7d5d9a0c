// Attribute updaters: registration, removal, the run that writes their values, and the button
// reset built on them.
//
// Locks and their order: docs/locking.md.

#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"
#include "error.hpp"
#include "node.hpp"
#include "tree.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace {

union ekConfigAttributeValue buttonReleased(void *, const char *, enum ekConfigAttributeType) {
    union ekConfigAttributeValue value;
    value.boolValue = false;
    return value;
}

// The attribute a record feeds, looked at under the node's held lock, without touching errno.
bool feedsLivingAttribute(const ek_attribute_updater &record) {
    if (record.node->isDead()) {
        return false;
    }
    const auto it = record.node->attributes.find(record.key);
    return it != record.node->attributes.end() && it->second.value.getType() == record.type;
}

} // namespace

bool operator==(const ek_attribute_updater &lhs, const ek_attribute_updater &rhs) noexcept {
    if (lhs.node != rhs.node || lhs.type != rhs.type || lhs.key != rhs.key) {
        return false;
    }
    if (lhs.function == nullptr || rhs.function == nullptr) {
        return true;
    }
    return lhs.function == rhs.function && lhs.userData == rhs.userData && lhs.runOnce == rhs.runOnce;
}

extern "C" {

EK_SDK_EXPORT void ekConfigNodeAttributeUpdaterAdd(ekConfigNode node, const char *key, enum ekConfigAttributeType type,
                                                   ekConfigAttributeUpdater updater, void *updaterUserData,
                                                   bool runOnce) {
    if (node->isDead()) {
        errno = ENOENT;
        return;
    }

    if (updater == nullptr) {
        ekConfigNodeError("ekConfigNodeAttributeUpdaterAdd", key, type, "updater not specified");
        return;
    }

    // The node's lock is held from the existence check to the append, so the attribute cannot
    // be removed in between (its removal drops its updaters under the same lock).
    std::lock_guard nodeLock(node->attributeLock);

    if (!node->attributeExists(key, type)) {
        if (!node->isDead()) {
            ekConfigNodeError("ekConfigNodeAttributeUpdaterAdd", key, type,
                              "attribute doesn't exist, you must create it first");
        }
        return;
    }

    ek_attribute_updater record{node, key, type, updater, updaterUserData, runOnce};

    ek_config_tree *tree = ekConfigNodeGetGlobal(node);
    ek::MutexLock updaterLock(tree->updaterLock);

    if (std::find(tree->updaters.begin(), tree->updaters.end(), record) == tree->updaters.end()) {
        tree->updaters.push_back(std::move(record));
    }
}

EK_SDK_EXPORT void ekConfigNodeAttributeUpdaterRemove(ekConfigNode node, const char *key,
                                                      enum ekConfigAttributeType type, ekConfigAttributeUpdater updater,
                                                      void *updaterUserData) {
    const ek_attribute_updater record{node, key, type, updater, updaterUserData, false};

    ek_config_tree *tree = ekConfigNodeGetGlobal(node);
    ek::MutexLock updaterLock(tree->updaterLock);

    std::erase(tree->updaters, record);
}

EK_SDK_EXPORT void ekConfigNodeAttributeUpdaterRemoveAll(ekConfigNode node) {
    ek_config_tree *tree = ekConfigNodeGetGlobal(node);
    ek::MutexLock updaterLock(tree->updaterLock);

    std::erase_if(tree->updaters, [node](const ek_attribute_updater &record) { return record.node == node; });
}

EK_SDK_EXPORT void ekConfigTreeAttributeUpdaterRemoveAll(ekConfigTree tree) {
    ek::MutexLock updaterLock(tree->updaterLock);
    tree->updaters.clear();
}

EK_SDK_EXPORT bool ekConfigTreeAttributeUpdaterRun(ekConfigTree tree) {
    ek::MutexLock updaterLock(tree->updaterLock);

    bool result = true;
    size_t index = 0;

    // Updater functions and the listeners a write fires cannot reach this list (they would
    // need updaterLock, which this thread holds), so records stay where they are meanwhile.
    while (index < tree->updaters.size()) {
        const ek_attribute_updater &record = tree->updaters[index];

        std::unique_lock nodeLock(record.node->attributeLock, std::try_to_lock);
        if (!nodeLock.owns_lock()) {
            // Busy: written next run, run-once records included.
            result = false;
            index++;
            continue;
        }

        if (!feedsLivingAttribute(record)) {
            // Its attribute or node went after the record was made: nothing left to feed.
            nodeLock.unlock();
            tree->updaters.erase(tree->updaters.begin() + static_cast<std::ptrdiff_t>(index));
            continue;
        }

        const ek_value value =
            ekConfigValueFromCUnion(record.type, record.function(record.userData, record.key.c_str(), record.type));

        bool written = record.node->putAttribute(record.key, value, false);
        if (!written && errno == EPERM) {
            written = record.node->putAttribute(record.key, value, true);
        }
        if (!written) {
            result = false;
        }

        nodeLock.unlock();

        if (record.runOnce) {
            tree->updaters.erase(tree->updaters.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            index++;
        }
    }

    return result;
}

EK_SDK_EXPORT void ekConfigNodeAttributeBooleanReset(ekConfigNode node, const char *key) {
    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        errno = ENOENT;
        return;
    }

    if (!node->attributeExists(key, EK_CONFIG_BOOL)) {
        ekConfigNodeErrorNoAttribute("ekConfigNodeAttributeBooleanReset", key, EK_CONFIG_BOOL);
        return;
    }

    ekConfigNodeAttributeUpdaterAdd(node, key, EK_CONFIG_BOOL, &buttonReleased, nullptr, true);
}

} // extern "C"
