#pragma once

// Flat interface of configuration trees: the process-wide tree and scratch trees, node
// paths, the tree-wide listeners, attribute updaters and the process-wide error-log
// callback through which the library reports programming errors.
//
// Absolute paths look like "/" or "/system/logger/"; relative paths like "./", "a/b/"
// or "../../x/". Malformed paths fail with EINVAL and a non-fatal report.

#include "ek-sdk/config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The process-wide tree; created when the library is loaded and never deleted.
EK_SDK_EXPORT ekConfigTree ekConfigTreeGlobal(void);
// A new, empty tree; NULL when memory runs out.
EK_SDK_EXPORT ekConfigTree ekConfigTreeNew(void);
// Empties and frees a tree made with ekConfigTreeNew; NULL and the process-wide tree are ignored.
EK_SDK_EXPORT void ekConfigTreeDelete(ekConfigTree tree);

// The callback in force; the default one prints to standard error and ends the process on fatal reports.
EK_SDK_EXPORT ekConfigErrorLogCallback ekConfigTreeErrorLogCallbackGet(void);
// Installs a callback for the whole process; NULL installs the default one again.
EK_SDK_EXPORT void ekConfigTreeErrorLogCallbackSet(ekConfigErrorLogCallback errorLogCallback);

// Whether `nodePath` is a well-formed absolute path, reporting nothing: for paths from outside (a client's, a file's),
// which the calls below report as a programming error when they are malformed.
EK_SDK_EXPORT bool ekConfigIsValidAbsoluteNodePath(const char *nodePath);
EK_SDK_EXPORT bool ekConfigTreeExistsNode(ekConfigTree tree, const char *nodePath);
// The node of an absolute path, missing nodes created; NULL on a malformed path.
EK_SDK_EXPORT ekConfigNode ekConfigTreeGetNode(ekConfigTree tree, const char *nodePath);
EK_SDK_EXPORT bool ekConfigNodeExistsRelativeNode(ekConfigNode node, const char *nodePath);
// The node of a relative path, missing nodes created; NULL on a malformed path or a step above the root.
EK_SDK_EXPORT ekConfigNode ekConfigNodeGetRelativeNode(ekConfigNode node, const char *nodePath);

// Tree-wide listeners, told before the node's own listeners; a NULL function switches one off.
EK_SDK_EXPORT void ekConfigTreeGlobalNodeListenerSet(ekConfigTree tree, ekConfigNodeListenerFunction nodeListener,
                                                     void *userData);
EK_SDK_EXPORT void ekConfigTreeGlobalAttributeListenerSet(ekConfigTree tree,
                                                          ekConfigAttributeListenerFunction attributeListener,
                                                          void *userData);

// Registers a function whose value is written into the attribute at every updater run of the
// node's tree (only at the next one when runOnce is set). The attribute must exist.
EK_SDK_EXPORT void ekConfigNodeAttributeUpdaterAdd(ekConfigNode node, const char *key, enum ekConfigAttributeType type,
                                                   ekConfigAttributeUpdater updater, void *updaterUserData,
                                                   bool runOnce);
// With a NULL updater, removes every updater of that attribute; otherwise the matching
// repeating one.
EK_SDK_EXPORT void ekConfigNodeAttributeUpdaterRemove(ekConfigNode node, const char *key,
                                                      enum ekConfigAttributeType type, ekConfigAttributeUpdater updater,
                                                      void *updaterUserData);
EK_SDK_EXPORT void ekConfigNodeAttributeUpdaterRemoveAll(ekConfigNode node);
EK_SDK_EXPORT void ekConfigTreeAttributeUpdaterRemoveAll(ekConfigTree tree);
// Runs every updater of the tree; true when every value was written. A node locked by another
// thread at that moment is left for the next run. Updater functions, and listeners fired by
// the run's writes, must not call the updater functions of the same tree.
EK_SDK_EXPORT bool ekConfigTreeAttributeUpdaterRun(ekConfigTree tree);

#ifdef __cplusplus
}
#endif
