#pragma once

// A configuration tree: the root node, the attribute updaters of all its nodes, the two
// tree-wide listeners, and the removed nodes it keeps until it is deleted.
//
// Locks and their order: docs/locking.md.

#include "ek-sdk/config_types.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ek_config_node;

// A tree-wide listener: function and user data are read together, never one of a previous
// setting with one of the next, and without a lock on the event path.
template <typename Function>
class ekTreeListener {
public:
    struct Pair {
        Function function;
        void *userData;
    };

    // Callers serialise setters (the tree's listenerLock). The odd sequence number is stored
    // before the fields (the release stores keep it first), the even one after them.
    void set(Function newFunction, void *newUserData) noexcept {
        const uint64_t seq = sequence_.load(std::memory_order_relaxed);
        sequence_.store(seq + 1, std::memory_order_relaxed);
        function_.store(newFunction, std::memory_order_release);
        userData_.store(newUserData, std::memory_order_release);
        sequence_.store(seq + 2, std::memory_order_release);
    }

    // The acquire loads of the fields keep the second sequence load after them.
    Pair get() const noexcept {
        while (true) {
            const uint64_t before = sequence_.load(std::memory_order_acquire);
            const Pair pair{function_.load(std::memory_order_acquire), userData_.load(std::memory_order_acquire)};
            const uint64_t after = sequence_.load(std::memory_order_relaxed);
            if (before == after && (before & 1) == 0) {
                return pair;
            }
        }
    }

    Function function() const noexcept { return function_.load(std::memory_order_acquire); }

    void *userData() const noexcept { return userData_.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> sequence_{0};
    std::atomic<Function> function_{nullptr};
    std::atomic<void *> userData_{nullptr};
};

struct ek_attribute_updater {
    ek_config_node *node;
    std::string key;
    enum ekConfigAttributeType type;
    ekConfigAttributeUpdater function;
    void *userData;
    bool runOnce;
};

// Node, key and type decide alone when either record has no function.
bool operator==(const ek_attribute_updater &lhs, const ek_attribute_updater &rhs) noexcept;

struct ek_config_tree {
    ek_config_node *root = nullptr;
    ek::Mutex updaterLock;
    std::vector<ek_attribute_updater> updaters EK_GUARDED_BY(updaterLock);
    ekTreeListener<ekConfigNodeListenerFunction> nodeListener;
    ekTreeListener<ekConfigAttributeListenerFunction> attributeListener;
    // Serialises the setters of the two listeners above, which are read without it.
    ek::Mutex listenerLock;
    ek::Mutex deadNodesLock;
    std::vector<ek_config_node *> deadNodes EK_GUARDED_BY(deadNodesLock);
};

// Tree-wide listener fields, read without a lock.
ekConfigNodeListenerFunction ekConfigGlobalNodeListenerGetFunction(ek_config_tree *tree);
void *ekConfigGlobalNodeListenerGetUserData(ek_config_tree *tree);
ekConfigAttributeListenerFunction ekConfigGlobalAttributeListenerGetFunction(ek_config_tree *tree);
void *ekConfigGlobalAttributeListenerGetUserData(ek_config_tree *tree);

// Takes over an unlinked, dead node; it is freed with the tree.
void ekConfigTreeKeepDeadNode(ek_config_tree *tree, ek_config_node *node);

// Both report a malformed path to the error-log callback (non-fatal) and return false.
bool ekConfigCheckAbsoluteNodePath(std::string_view nodePath);
bool ekConfigCheckRelativeNodePath(std::string_view nodePath);
