// Configuration trees: creation and deletion, the process-wide tree, the tree-wide listeners
// and the keeping of removed nodes. Locks: docs/locking.md.

#include "tree.hpp"
#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"
#include "error.hpp"
#include "node.hpp"

#include <mutex>
#include <new>

namespace {

std::once_flag ekConfigGlobalTreeIsInitialized;
ek_config_tree *ekConfigGlobalTree = nullptr;

void ekConfigGlobalInitialize() {
    ekConfigGlobalTree = ekConfigTreeNew();
}

// Frees the root, every removed node and the tree itself.
void destroyTree(ek_config_tree *tree) {
    ekConfigNodeDestroy(tree->root);
    {
        ek::MutexLock lock(tree->deadNodesLock);
        for (ek_config_node *node : tree->deadNodes) {
            ekConfigNodeDestroy(node);
        }
    }
    delete tree;
}

// The process-wide tree exists from the moment the library is loaded.
[[maybe_unused]] const bool globalTreeAtLoad = (ekConfigTreeGlobal() != nullptr);

} // namespace

ekConfigNodeListenerFunction ekConfigGlobalNodeListenerGetFunction(ek_config_tree *tree) {
    return tree->nodeListener.function();
}

void *ekConfigGlobalNodeListenerGetUserData(ek_config_tree *tree) {
    return tree->nodeListener.userData();
}

ekConfigAttributeListenerFunction ekConfigGlobalAttributeListenerGetFunction(ek_config_tree *tree) {
    return tree->attributeListener.function();
}

void *ekConfigGlobalAttributeListenerGetUserData(ek_config_tree *tree) {
    return tree->attributeListener.userData();
}

void ekConfigTreeKeepDeadNode(ek_config_tree *tree, ek_config_node *node) {
    ek::MutexLock lock(tree->deadNodesLock);
    tree->deadNodes.push_back(node);
}

extern "C" {

EK_SDK_EXPORT ekConfigTree ekConfigTreeGlobal(void) {
    std::call_once(ekConfigGlobalTreeIsInitialized, &ekConfigGlobalInitialize);
    return ekConfigGlobalTree;
}

EK_SDK_EXPORT ekConfigTree ekConfigTreeNew(void) {
    auto *tree = new (std::nothrow) ek_config_tree();
    if (!ekConfigMemoryCheck(tree, "ekConfigTreeNew")) {
        return nullptr;
    }

    tree->root = ekConfigNodeNew("", nullptr, tree);
    if (tree->root == nullptr) {
        delete tree;
        return nullptr;
    }

    return tree;
}

EK_SDK_EXPORT void ekConfigTreeDelete(ekConfigTree tree) {
    if (tree == nullptr || tree == ekConfigTreeGlobal()) {
        return;
    }

    // Listeners hear the removal of everything; the memory goes even when one of them throws.
    struct Destroyer {
        ek_config_tree *tree;
        ~Destroyer() { destroyTree(tree); }
    } destroyer{tree};

    ekConfigNodeRemoveNode(tree->root);
}

EK_SDK_EXPORT void ekConfigTreeGlobalNodeListenerSet(ekConfigTree tree, ekConfigNodeListenerFunction nodeListener,
                                                     void *userData) {
    ek::MutexLock lock(tree->listenerLock);
    tree->nodeListener.set(nodeListener, userData);
}

EK_SDK_EXPORT void ekConfigTreeGlobalAttributeListenerSet(ekConfigTree tree,
                                                          ekConfigAttributeListenerFunction attributeListener,
                                                          void *userData) {
    ek::MutexLock lock(tree->listenerLock);
    tree->attributeListener.set(attributeListener, userData);
}

} // extern "C"
