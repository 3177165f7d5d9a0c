#pragma once

// XML form of the configuration tree: saving a node (alone or with its subtree) to a file or a
// text and loading it back, and the set-or-create step that stores a typed value given as text.
//
// Import is tolerant of attributes nobody has declared yet: they become READ_ONLY|IMPORTED
// placeholders that the owner's later declaration adopts. Reading and writing errors go to the
// error-log callback (config_tree.h) as non-fatal reports and give false; a file that cannot be
// opened gives false without a report. File paths are UTF-8.

#include "ek-sdk/config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Without exportAll, attributes flagged NO_EXPORT or IMPORTED are left out. Node forms write the
// node's own attributes, SubTree forms all descendants too. An existing file is truncated.
EK_SDK_EXPORT bool ekConfigNodeExportNodeToXML(ekConfigNode node, const char *filePath, bool exportAll);
EK_SDK_EXPORT bool ekConfigNodeExportSubTreeToXML(ekConfigNode node, const char *filePath, bool exportAll);
// The document as a malloc'd text (the caller frees it); NULL when it cannot be produced.
EK_SDK_EXPORT char *ekConfigNodeExportNodeToXMLString(ekConfigNode node, bool exportAll);
EK_SDK_EXPORT char *ekConfigNodeExportSubTreeToXMLString(ekConfigNode node, bool exportAll);

// With strict, the document's node must carry the target node's name. Missing child nodes are
// created; values refused by ranges or read-only rules are passed over, other failed elements
// are reported and skipped. An import that fails part-way keeps what it applied.
EK_SDK_EXPORT bool ekConfigNodeImportNodeFromXML(ekConfigNode node, const char *filePath, bool strict);
EK_SDK_EXPORT bool ekConfigNodeImportSubTreeFromXML(ekConfigNode node, const char *filePath, bool strict);
// xmlText must not be NULL.
EK_SDK_EXPORT bool ekConfigNodeImportNodeFromXMLString(ekConfigNode node, const char *xmlText, bool strict);
EK_SDK_EXPORT bool ekConfigNodeImportSubTreeFromXMLString(ekConfigNode node, const char *xmlText, bool strict);

// Writes the value (given as text of the named type) to the attribute of that key and type, or,
// when there is none, creates a READ_ONLY|IMPORTED placeholder "XML loaded value." holding it.
// overrideReadOnly lets READ_ONLY attributes take the value. A NULL value is the empty text
// for "string". False with errno: EINVAL (unknown type name, unreadable value, invalid UTF-8),
// EPERM, ERANGE (also a non-finite number for a placeholder), ENOENT (removed node).
EK_SDK_EXPORT bool ekConfigNodeStringToAttributeConverter(ekConfigNode node, const char *key, const char *type,
                                                          const char *value, bool overrideReadOnly);

#ifdef __cplusplus
}
#endif
