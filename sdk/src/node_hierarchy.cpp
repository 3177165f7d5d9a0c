// Nodes as a hierarchy: creation, children, node and attribute listener lists, node events,
// clearing and removal of subtrees, and copying attributes between nodes.
//
// Locks and their order: docs/locking.md.

#include "ek-sdk/config_node.h"
#include "error.hpp"
#include "event_text.hpp"
#include "name_array.hpp"
#include "node.hpp"
#include "repeated_reports.hpp"
#include "tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// The root, which has no parent, gets "/" whatever its name. Below it each path ends in a slash:
// parent "/a/" and name "b" give "/a/b/". The closing slash lets a plain prefix test tell
// ancestors apart, since "/a/" is no prefix of "/ab/".
std::string makePath(std::string_view name, const ek_config_node *parent) {
    if (parent == nullptr) {
        return "/";
    }
    std::string path;
    path.reserve(parent->path.size() + name.size() + 1);
    path.append(parent->path).append(name).append("/");
    return path;
}

// Marks an unlinked node dead, frees what it held and hands it to its tree. Children added
// while its removal ran are buried with it.
void buryNode(ek_config_node *node) {
    // The children are swapped out under the locks and buried after both are released, so the
    // recursion holds no lock of this node while it takes those of a child.
    std::map<std::string, ek_config_node *, std::less<>> lateChildren;
    {
        std::lock_guard attributeLock(node->attributeLock);
        ek::WriteLock childrenLock(node->childrenLock);

        node->dead.store(true, std::memory_order_release);
        lateChildren.swap(node->children);
        // Dropped without going through removeAllAttributes. Name, path, tree and parent stay as
        // they are, so a holder of the dead node can still read them.
        node->attributes.clear();
        // Swapping with an empty vector gives the memory back, which clear() would not do; the
        // dead node is kept by its tree.
        std::vector<ek_config_node::NodeListener>().swap(node->nodeListeners);
        std::vector<ek_config_node::AttributeListener>().swap(node->attributeListeners);
    }

    ekConfigTreeKeepDeadNode(node->tree, node);

    for (const auto &entry : lateChildren) {
        buryNode(entry.second);
    }
}

// Buries the nodes it was given when it goes, also when a listener throws meanwhile.
class ekUnlinkedNodes {
public:
    ekUnlinkedNodes() = default;

    ekUnlinkedNodes(const ekUnlinkedNodes &) = delete;
    ekUnlinkedNodes &operator=(const ekUnlinkedNodes &) = delete;

    // Burying takes the node's own locks, so an instance must be declared before the lock on the
    // parent's children: locals go in reverse order, and that lock is then free when this runs.
    ~ekUnlinkedNodes() {
        for (ek_config_node *node : nodes_) {
            buryNode(node);
        }
    }

    void add(ek_config_node *node) { nodes_.push_back(node); }

private:
    std::vector<ek_config_node *> nodes_;
};

// Empties a subtree from the bottom up but leaves its nodes and their node listeners in place. The
// flag spares the attributes and attribute listeners of the start node alone; the recursion passes
// true for everything below it.
void clearSubTree(ek_config_node *node, bool clearStartNode) {
    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        return;
    }

    for (ek_config_node *child : node->livingChildren()) {
        clearSubTree(child, true);
    }

    if (clearStartNode) {
        node->removeAllAttributes();
        // Cleared after the attributes, so the listeners are still registered while
        // removeAllAttributes runs.
        node->attributeListeners.clear();
    }
}

// Removes everything below the node, which itself stays linked and alive. Deeper levels go first:
// with "/a/b/" present, a call on the root tells that b left a, and then that a left the root.
void removeSubTree(ek_config_node *node) {
    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        return;
    }

    for (ek_config_node *child : node->livingChildren()) {
        removeSubTree(child);
    }

    {
        ekUnlinkedNodes unlinked;
        ek::WriteLock childrenLock(node->childrenLock);

        // The first entry is looked up afresh on each pass, so no iterator has to survive the
        // event. Dead children that livingChildren() left out above are unlinked here too.
        while (!node->children.empty()) {
            const auto first = node->children.begin();
            // A copy, because erasing the entry destroys the key and the event still needs the
            // name.
            const std::string name = first->first;
            ek_config_node *child = first->second;
            node->children.erase(first);
            unlinked.add(child);
            node->tellNodeEvent(EK_CONFIG_NODE_REMOVED, name);
        }
        // The children lock goes first (declared last), then the unlinked nodes are buried.
    }

    // Cleared last, so that the node's listeners hear of each child removed above.
    node->nodeListeners.clear();
}

// The caller passes the list by reference before the lock is held, which reads nothing yet; its
// content is touched under attributeLock. Function and user data are compared together: the same
// pair twice is kept once, while one function with two different user data is called for both.
template <typename Listener>
void addListener(ek_config_node *node, std::vector<Listener> &listeners, const Listener &listener) {
    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        errno = ENOENT;
        return;
    }
    if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
        listeners.push_back(listener);
    }
}

// A pair that is not registered leaves the list as it was and sets no error; errno changes for a
// dead node alone.
template <typename Listener>
void removeListener(ek_config_node *node, std::vector<Listener> &listeners, const Listener &listener) {
    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        errno = ENOENT;
        return;
    }
    std::erase(listeners, listener);
}

template <typename Listener>
void removeAllListeners(ek_config_node *node, std::vector<Listener> &listeners) {
    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        errno = ENOENT;
        return;
    }
    listeners.clear();
}

} // namespace

// Sets the link to the parent but does not enter the node among the parent's children;
// ekConfigNodeAddChild does that. The path is built once, from the parent's finished path.
ek_config_node::ek_config_node(std::string_view nodeName, ek_config_node *parentNode, ek_config_tree *ownerTree)
    : name(nodeName), path(makePath(nodeName, parentNode)), tree(ownerTree), parent(parentNode) {}

// A snapshot in name order. The read lock ends with the call, so callers can recurse into the
// children without holding it; a child may be marked dead after it was listed, which is why the
// recursive helpers check again.
std::vector<ek_config_node *> ek_config_node::livingChildren() const {
    ek::ReadLock lock(childrenLock);

    std::vector<ek_config_node *> result;
    result.reserve(children.size());
    for (const auto &entry : children) {
        if (!entry.second->isDead()) {
            result.push_back(entry.second);
        }
    }
    return result;
}

// Calls the tree's listener first, then the node's own in the order they were added. The callers
// in this file hold the node's attributeLock and its children write lock meanwhile.
void ek_config_node::tellNodeEvent(enum ekConfigNodeEvents event, std::string_view childName) {
    const auto treeListener = tree->nodeListener.get();
    if (treeListener.function == nullptr && nodeListeners.empty()) {
        return;
    }

    const ekEventText nameText(childName);

    if (treeListener.function != nullptr) {
        treeListener.function(this, treeListener.userData, event, nameText.c_str());
    }

    // While the node's own listeners run, the thread counts as listening for the module that owns
    // this node or its nearest ancestor with one. Null leaves the scope inactive and saves the
    // walk up the parents.
    const ek::ListenerScope scope(nodeListeners.empty() ? nullptr : ek::moduleOwning(this));
    // By index and with a copy of the entry, because a listener may change this list while it
    // runs. The size is read again on each pass, so one added meanwhile is called too.
    for (size_t i = 0; i < nodeListeners.size(); i++) {
        const NodeListener listener = nodeListeners[i];
        listener.first(this, listener.second, event, nameText.c_str());
    }
}

ek_config_node *ekConfigNodeNew(std::string_view name, ek_config_node *parent, ek_config_tree *tree) {
    auto *node = new (std::nothrow) ek_config_node(name, parent, tree);
    ekConfigMemoryCheck(node, "ekConfigNodeNew");
    return node;
}

void ekConfigNodeDestroy(ek_config_node *node) {
    delete node;
}

// Returns the living child of that name if there is one, without an event, and makes one
// otherwise. Null means that the node is dead (ENOENT) or that the new node could not be
// allocated.
ek_config_node *ekConfigNodeAddChild(ek_config_node *node, std::string_view name) {
    // Declared before the locks, so a replaced node is buried after both are released.
    ekUnlinkedNodes replaced;
    std::lock_guard attributeLock(node->attributeLock);
    ek::WriteLock childrenLock(node->childrenLock);

    // Checked under attributeLock, which is also held wherever this file marks a node dead, so the
    // answer stays true until the child is linked.
    if (node->isDead()) {
        errno = ENOENT;
        return nullptr;
    }

    auto it = node->children.find(name);
    if (it != node->children.end()) {
        if (!it->second->isDead()) {
            return it->second;
        }

        // Its removal has not unlinked it yet: unlink it here (its remover then finds another
        // node in its place and leaves it), so the name is free for a new node at once.
        replaced.add(it->second);
        node->children.erase(it);
        node->tellNodeEvent(EK_CONFIG_NODE_REMOVED, name);
    }

    ek_config_node *child = ekConfigNodeNew(name, node, node->tree);
    if (child == nullptr) {
        return nullptr;
    }

    // Linked before the event is told. When a dead node was replaced, listeners get the removal
    // first and then the addition under the same name.
    node->children.emplace(std::string(name), child);
    node->tellNodeEvent(EK_CONFIG_NODE_ADDED, name);

    return child;
}

// A child that is marked dead but still linked counts as absent. Unlike the exported functions,
// this leaves errno alone.
ek_config_node *ekConfigNodeGetChild(ek_config_node *node, std::string_view name) {
    ek::ReadLock lock(node->childrenLock);

    const auto it = node->children.find(name);
    if (it == node->children.end() || it->second->isDead()) {
        return nullptr;
    }
    return it->second;
}

ek_config_tree *ekConfigNodeGetGlobal(ek_config_node *node) {
    return node->tree;
}

extern "C" {

EK_SDK_EXPORT const char *ekConfigNodeGetName(ekConfigNode node) {
    return node->name.c_str();
}

EK_SDK_EXPORT const char *ekConfigNodeGetPath(ekConfigNode node) {
    return node->path.c_str();
}

EK_SDK_EXPORT ekConfigNode ekConfigNodeGetParent(ekConfigNode node) {
    if (node->isDead()) {
        errno = ENOENT;
        return nullptr;
    }
    return node->parent;
}

// The array comes from malloc and has to be released with free. Null with a count of 0 also stands
// for a living node without children; ENOENT is set just for a dead one.
EK_SDK_EXPORT ekConfigNode *ekConfigNodeGetChildren(ekConfigNode node, size_t *numChildren) {
    *numChildren = 0;

    const std::vector<ek_config_node *> children = node->livingChildren();
    if (children.empty()) {
        if (node->isDead()) {
            errno = ENOENT;
        }
        return nullptr;
    }

    auto *array = static_cast<ekConfigNode *>(std::malloc(children.size() * sizeof(ekConfigNode)));
    if (!ekConfigMemoryCheck(array, "ekConfigNodeGetChildren")) {
        return nullptr;
    }
    std::copy(children.begin(), children.end(), array);

    *numChildren = children.size();
    return array;
}

EK_SDK_EXPORT const char **ekConfigNodeGetChildNames(ekConfigNode node, size_t *numNames) {
    // Held while the names are gathered from the map's keys, so no child can be unlinked halfway
    // through.
    ek::ReadLock lock(node->childrenLock);

    return ekConfigNameArray(
        node->children, [](const ek_config_node *child) { return !child->isDead(); }, numNames,
        "ekConfigNodeGetChildNames");
}

EK_SDK_EXPORT void ekConfigNodeAddNodeListener(ekConfigNode node, void *userData,
                                               ekConfigNodeListenerFunction nodeListener) {
    addListener(node, node->nodeListeners, ek_config_node::NodeListener{nodeListener, userData});
}

EK_SDK_EXPORT void ekConfigNodeRemoveNodeListener(ekConfigNode node, void *userData,
                                                  ekConfigNodeListenerFunction nodeListener) {
    removeListener(node, node->nodeListeners, ek_config_node::NodeListener{nodeListener, userData});
}

EK_SDK_EXPORT void ekConfigNodeRemoveAllNodeListeners(ekConfigNode node) {
    removeAllListeners(node, node->nodeListeners);
}

EK_SDK_EXPORT void ekConfigNodeAddAttributeListener(ekConfigNode node, void *userData,
                                                    ekConfigAttributeListenerFunction attributeListener) {
    addListener(node, node->attributeListeners, ek_config_node::AttributeListener{attributeListener, userData});
}

EK_SDK_EXPORT void ekConfigNodeRemoveAttributeListener(ekConfigNode node, void *userData,
                                                       ekConfigAttributeListenerFunction attributeListener) {
    removeListener(node, node->attributeListeners, ek_config_node::AttributeListener{attributeListener, userData});
}

EK_SDK_EXPORT void ekConfigNodeRemoveAllAttributeListeners(ekConfigNode node) {
    removeAllListeners(node, node->attributeListeners);
}

// The dead check is repeated here because the recursive helper returns silently, and the caller is
// to see ENOENT.
EK_SDK_EXPORT void ekConfigNodeClearSubTree(ekConfigNode startNode, bool clearStartNode) {
    if (startNode->isDead()) {
        errno = ENOENT;
        return;
    }
    clearSubTree(startNode, clearStartNode);
}

EK_SDK_EXPORT void ekConfigNodeRemoveSubTree(ekConfigNode node) {
    if (node->isDead()) {
        errno = ENOENT;
        return;
    }
    removeSubTree(node);
}

EK_SDK_EXPORT void ekConfigNodeRemoveNode(ekConfigNode node) {
    // A module's node goes when the module is removed: its counted repeats are summed up first, while the module can
    // still log.
    ek::repeatedReportsNodeRemoved(node);
    {
        // Held across both steps below, which lock it again on the same thread, so this mutex has
        // to be recursive.
        std::lock_guard lock(node->attributeLock);

        if (node->isDead()) {
            errno = ENOENT;
            return;
        }

        // Clearing comes first: removeSubTree leaves attributes to buryNode, which drops them
        // without calling removeAllAttributes.
        clearSubTree(node, true);
        removeSubTree(node);

        // The root is emptied but stays alive, as it has no parent to be unlinked from.
        if (node->parent == nullptr) {
            return;
        }

        // Dead from here on, so nothing can be added to it between this lock and the parent's.
        node->dead.store(true, std::memory_order_release);
    }

    // The node's own lock was released above before the parent's is taken. The recursive helpers
    // lock a parent and then its child, so holding both the other way round could deadlock.
    ek_config_node *parent = node->parent;
    ekUnlinkedNodes unlinked;
    std::lock_guard attributeLock(parent->attributeLock);
    ek::WriteLock childrenLock(parent->childrenLock);

    // Another thread may have unlinked it meanwhile (the parent's own removal, or a new child of
    // the same name taking its place); then that thread has told the event and buries it.
    const auto it = parent->children.find(node->name);
    if (it == parent->children.end() || it->second != node) {
        return;
    }

    parent->children.erase(it);
    unlinked.add(node);
    parent->tellNodeEvent(EK_CONFIG_NODE_REMOVED, node->name);
}

// Copies attributes, not children or listeners, and keeps keys that the destination alone has: x=1
// copied onto x=0, y=2 gives x=1, y=2 if the write of x is accepted.
EK_SDK_EXPORT void ekConfigNodeCopy(ekConfigNode source, ekConfigNode destination) {
    // Both locks are taken together with deadlock avoidance, so two threads copying in opposite
    // directions cannot block each other.
    std::scoped_lock locks(source->attributeLock, destination->attributeLock);

    if (source->isDead() || destination->isDead()) {
        errno = ENOENT;
        return;
    }

    // A snapshot, since the destination's listeners may change the source.
    const std::vector<std::pair<std::string, ek_node_attribute>> snapshot(source->attributes.begin(),
                                                                          source->attributes.end());

    for (const auto &[key, attribute] : snapshot) {
        if (destination->attributes.contains(key)) {
            // A user's placeholder that the copy wrote holds the system's value from now on; one that refused it
            // keeps the user's value, and stays theirs.
            if (destination->putAttribute(key, attribute.value, (attribute.flags & EK_CONFIG_FLAGS_READ_ONLY) != 0)) {
                // Looked up again after the write, since the entry may be gone by then.
                if (const auto written = destination->attributes.find(key); written != destination->attributes.end()) {
                    written->second.placedBy = MADE_BY_SYSTEM;
                }
            }
        } else {
            // A new key takes over ranges, flags and description as well; for an existing key the
            // branch above passes on the value and whether the source is read-only.
            destination->createAttributeInternal(key, attribute.value, attribute.ranges, attribute.flags,
                                                 attribute.description);
        }
    }
}

} // extern "C"
