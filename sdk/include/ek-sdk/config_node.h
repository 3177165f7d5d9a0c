#pragma once

// Flat interface of one configuration node: its typed attributes, its place in the
// hierarchy, its listeners, subtree clearing and removal, and copying.
//
// Failures are told through errno with a false, -1 or NULL result (EINVAL, ENOENT,
// EPERM, ERANGE); programming errors go to the error-log callback (config_tree.h).
// A node that was removed stays a valid handle: every call on it behaves as on a
// missing node (ENOENT, nothing changed).
// Returned strings and arrays are malloc'd and released by the caller with free().

#include "ek-sdk/config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creation. A re-declaration keeps the current value whenever it still fits.
EK_SDK_EXPORT void ekConfigNodeCreateAttribute(ekConfigNode node, const char *key, enum ekConfigAttributeType type,
                                               union ekConfigAttributeValue defaultValue,
                                               struct ekConfigAttributeRanges ranges, int flags,
                                               const char *description);
EK_SDK_EXPORT void ekConfigNodeCreateBool(ekConfigNode node, const char *key, bool defaultValue, int flags,
                                          const char *description);
EK_SDK_EXPORT void ekConfigNodeCreateInt(ekConfigNode node, const char *key, int32_t defaultValue, int32_t minValue,
                                         int32_t maxValue, int flags, const char *description);
EK_SDK_EXPORT void ekConfigNodeCreateLong(ekConfigNode node, const char *key, int64_t defaultValue, int64_t minValue,
                                          int64_t maxValue, int flags, const char *description);
EK_SDK_EXPORT void ekConfigNodeCreateFloat(ekConfigNode node, const char *key, float defaultValue, float minValue,
                                           float maxValue, int flags, const char *description);
EK_SDK_EXPORT void ekConfigNodeCreateDouble(ekConfigNode node, const char *key, double defaultValue, double minValue,
                                            double maxValue, int flags, const char *description);
EK_SDK_EXPORT void ekConfigNodeCreateString(ekConfigNode node, const char *key, const char *defaultValue,
                                            int32_t minLength, int32_t maxLength, int flags, const char *description);

// Writing: true when the attribute now holds the value.
EK_SDK_EXPORT bool ekConfigNodePutAttribute(ekConfigNode node, const char *key, enum ekConfigAttributeType type,
                                            union ekConfigAttributeValue value);
// The owner's write of a READ_ONLY attribute (refused with EPERM on writable ones).
EK_SDK_EXPORT bool ekConfigNodeUpdateReadOnlyAttribute(ekConfigNode node, const char *key,
                                                       enum ekConfigAttributeType type,
                                                       union ekConfigAttributeValue value);
EK_SDK_EXPORT bool ekConfigNodePutBool(ekConfigNode node, const char *key, bool value);
EK_SDK_EXPORT bool ekConfigNodePutInt(ekConfigNode node, const char *key, int32_t value);
EK_SDK_EXPORT bool ekConfigNodePutLong(ekConfigNode node, const char *key, int64_t value);
EK_SDK_EXPORT bool ekConfigNodePutFloat(ekConfigNode node, const char *key, float value);
EK_SDK_EXPORT bool ekConfigNodePutDouble(ekConfigNode node, const char *key, double value);
EK_SDK_EXPORT bool ekConfigNodePutString(ekConfigNode node, const char *key, const char *value);

// Reading. STRING results are malloc'd copies.
EK_SDK_EXPORT union ekConfigAttributeValue ekConfigNodeGetAttribute(ekConfigNode node, const char *key,
                                                                    enum ekConfigAttributeType type);
EK_SDK_EXPORT bool ekConfigNodeGetBool(ekConfigNode node, const char *key);
EK_SDK_EXPORT int32_t ekConfigNodeGetInt(ekConfigNode node, const char *key);
EK_SDK_EXPORT int64_t ekConfigNodeGetLong(ekConfigNode node, const char *key);
EK_SDK_EXPORT float ekConfigNodeGetFloat(ekConfigNode node, const char *key);
EK_SDK_EXPORT double ekConfigNodeGetDouble(ekConfigNode node, const char *key);
EK_SDK_EXPORT char *ekConfigNodeGetString(ekConfigNode node, const char *key);

EK_SDK_EXPORT bool ekConfigNodeExistsAttribute(ekConfigNode node, const char *key, enum ekConfigAttributeType type);
// EK_CONFIG_UNKNOWN (-1) with ENOENT when there is no attribute of that key.
EK_SDK_EXPORT enum ekConfigAttributeType ekConfigNodeGetAttributeType(ekConfigNode node, const char *key);
EK_SDK_EXPORT struct ekConfigAttributeRanges ekConfigNodeGetAttributeRanges(ekConfigNode node, const char *key,
                                                                            enum ekConfigAttributeType type);
EK_SDK_EXPORT int ekConfigNodeGetAttributeFlags(ekConfigNode node, const char *key, enum ekConfigAttributeType type);
EK_SDK_EXPORT char *ekConfigNodeGetAttributeDescription(ekConfigNode node, const char *key,
                                                        enum ekConfigAttributeType type);
// All keys in byte order as one block (pointer array followed by the strings); one free() releases it.
// NULL, count 0 and ENOENT for a node without attributes.
EK_SDK_EXPORT const char **ekConfigNodeGetAttributeKeys(ekConfigNode node, size_t *numKeys);

// Removal.
EK_SDK_EXPORT void ekConfigNodeRemoveAttribute(ekConfigNode node, const char *key, enum ekConfigAttributeType type);
EK_SDK_EXPORT void ekConfigNodeRemoveAllAttributes(ekConfigNode node);

// Asks for a BOOL attribute (a button) to be put back to false at the tree's next updater run.
EK_SDK_EXPORT void ekConfigNodeAttributeBooleanReset(ekConfigNode node, const char *key);

// Hierarchy. Name and path point into the node (no copy).
EK_SDK_EXPORT const char *ekConfigNodeGetName(ekConfigNode node);
EK_SDK_EXPORT const char *ekConfigNodeGetPath(ekConfigNode node);
// NULL for the root (and for a removed node, with ENOENT).
EK_SDK_EXPORT ekConfigNode ekConfigNodeGetParent(ekConfigNode node);
// Children in name order as a malloc'd array; NULL and count 0 when there are none.
EK_SDK_EXPORT ekConfigNode *ekConfigNodeGetChildren(ekConfigNode node, size_t *numChildren);
// Child names in name order as one block like the keys list; NULL, count 0 and ENOENT when there are none.
EK_SDK_EXPORT const char **ekConfigNodeGetChildNames(ekConfigNode node, size_t *numNames);

// Listeners: a (function, user data) pair is registered at most once; calls follow registration order.
EK_SDK_EXPORT void ekConfigNodeAddNodeListener(ekConfigNode node, void *userData,
                                               ekConfigNodeListenerFunction nodeListener);
EK_SDK_EXPORT void ekConfigNodeRemoveNodeListener(ekConfigNode node, void *userData,
                                                  ekConfigNodeListenerFunction nodeListener);
EK_SDK_EXPORT void ekConfigNodeRemoveAllNodeListeners(ekConfigNode node);
EK_SDK_EXPORT void ekConfigNodeAddAttributeListener(ekConfigNode node, void *userData,
                                                    ekConfigAttributeListenerFunction attributeListener);
EK_SDK_EXPORT void ekConfigNodeRemoveAttributeListener(ekConfigNode node, void *userData,
                                                       ekConfigAttributeListenerFunction attributeListener);
EK_SDK_EXPORT void ekConfigNodeRemoveAllAttributeListeners(ekConfigNode node);

// Removes the attributes and attribute listeners of every descendant, and of the node itself when
// clearStartNode is set. Nodes and node listeners stay.
EK_SDK_EXPORT void ekConfigNodeClearSubTree(ekConfigNode startNode, bool clearStartNode);
// Removes every descendant of the node (not the node); clear the subtree first.
EK_SDK_EXPORT void ekConfigNodeRemoveSubTree(ekConfigNode node);
// Clears and removes the node with its subtree; the root is only emptied.
EK_SDK_EXPORT void ekConfigNodeRemoveNode(ekConfigNode node);

// Copies every attribute of source into destination (children and listeners are not copied).
EK_SDK_EXPORT void ekConfigNodeCopy(ekConfigNode source, ekConfigNode destination);

#ifdef __cplusplus
}
#endif
