// Node paths: their checks and their resolution, absolute from a tree's root or relative from
// a node. Each step takes one node's locks at a time (through the child look-up and creation).

#include "ek-sdk/config_tree.h"
#include "error.hpp"
#include "names.hpp"
#include "node.hpp"
#include "tree.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string_view>
#include <thread>

namespace {

// Calls step(piece) for each non-empty piece between slashes; stops at the first false.
template <typename Step>
bool forEachPiece(std::string_view path, Step &&step) {
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        path.remove_prefix((slash == std::string_view::npos) ? path.size() : slash + 1);
        if (!piece.empty() && !step(piece)) {
            return false;
        }
    }
    return true;
}

// The child of that name, created when missing; NULL when node died meanwhile (or memory ran out).
ek_config_node *childOrNew(ek_config_node *node, std::string_view name) {
    ek_config_node *child = ekConfigNodeGetChild(node, name);
    return (child != nullptr) ? child : ekConfigNodeAddChild(node, name);
}

} // namespace

bool ekConfigCheckAbsoluteNodePath(std::string_view nodePath) {
    if (nodePath.empty()) {
        ekConfigErrorReport("Absolute node path cannot be empty.", false);
        return false;
    }
    if (!ekIsValidAbsoluteNodePath(nodePath)) {
        ekConfigErrorReport(fmt::format("Invalid absolute node path format: '{:s}'.", nodePath), false);
        return false;
    }
    return true;
}

bool ekConfigCheckRelativeNodePath(std::string_view nodePath) {
    if (nodePath.empty()) {
        ekConfigErrorReport("Relative node path cannot be empty.", false);
        return false;
    }
    if (!ekIsValidRelativeNodePath(nodePath)) {
        ekConfigErrorReport(fmt::format("Invalid relative node path format: '{:s}'.", nodePath), false);
        return false;
    }
    return true;
}

extern "C" {

EK_SDK_EXPORT bool ekConfigIsValidAbsoluteNodePath(const char *nodePath) {
    return nodePath != nullptr && ekIsValidAbsoluteNodePath(nodePath);
}

EK_SDK_EXPORT bool ekConfigTreeExistsNode(ekConfigTree tree, const char *nodePath) {
    if (!ekConfigCheckAbsoluteNodePath(nodePath)) {
        errno = EINVAL;
        return false;
    }

    ek_config_node *node = tree->root;
    const bool found = forEachPiece(nodePath, [&node](std::string_view name) {
        node = ekConfigNodeGetChild(node, name);
        return node != nullptr;
    });

    if (!found) {
        errno = ENOENT;
    }
    return found;
}

EK_SDK_EXPORT ekConfigNode ekConfigTreeGetNode(ekConfigTree tree, const char *nodePath) {
    if (!ekConfigCheckAbsoluteNodePath(nodePath)) {
        errno = EINVAL;
        return nullptr;
    }

    // A node on the way may be removed by another thread while we walk; the walk then starts
    // again from the root (which never dies) and creates what is missing by then.
    while (true) {
        ek_config_node *node = tree->root;
        const bool walked = forEachPiece(nodePath, [&node](std::string_view name) {
            ek_config_node *child = childOrNew(node, name);
            if (child == nullptr) {
                return false;
            }
            node = child;
            return true;
        });

        if (walked) {
            return node;
        }
        if (!node->isDead()) {
            return nullptr;
        }
        std::this_thread::yield();
    }
}

EK_SDK_EXPORT bool ekConfigNodeExistsRelativeNode(ekConfigNode node, const char *nodePath) {
    if (!ekConfigCheckRelativeNodePath(nodePath)) {
        errno = EINVAL;
        return false;
    }

    ek_config_node *current = node;
    const bool found = !current->isDead() && forEachPiece(nodePath, [&current](std::string_view piece) {
        if (piece == ".") {
            return true;
        }
        if (piece == "..") {
            current = current->isDead() ? nullptr : current->parent;
        } else {
            current = ekConfigNodeGetChild(current, piece);
        }
        return current != nullptr;
    });

    if (!found) {
        errno = ENOENT;
    }
    return found;
}

EK_SDK_EXPORT ekConfigNode ekConfigNodeGetRelativeNode(ekConfigNode node, const char *nodePath) {
    if (!ekConfigCheckRelativeNodePath(nodePath)) {
        errno = EINVAL;
        return nullptr;
    }

    while (true) {
        if (node->isDead()) {
            errno = ENOENT;
            return nullptr;
        }

        ek_config_node *current = node;
        bool aboveRoot = false;
        const bool walked = forEachPiece(nodePath, [&](std::string_view piece) {
            if (piece == ".") {
                return true;
            }
            if (piece == "..") {
                if (current->parent == nullptr) {
                    aboveRoot = true;
                    return false;
                }
                current = current->parent;
                return true;
            }
            ek_config_node *child = childOrNew(current, piece);
            if (child == nullptr) {
                return false;
            }
            current = child;
            return true;
        });

        if (walked) {
            return current;
        }
        if (aboveRoot) {
            errno = EINVAL;
            return nullptr;
        }
        if (!current->isDead()) {
            return nullptr;
        }
        // Something on the way was removed meanwhile: walk again (from a start node that may be
        // dead by now, which ends the walk).
        std::this_thread::yield();
    }
}

} // extern "C"
