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

// Without exportAll, attributes flagged NO_EXPORT are left out. Placeholders that an import left
// (IMPORTED, not yet declared by their owner) are written, so that a saved tree holds every value a
// file or a client gave, whatever the state of the module that owns it. Node forms write the node's
// own attributes, SubTree forms all descendants too. An existing file is truncated.
EK_SDK_EXPORT bool ekConfigNodeExportNodeToXML(ekConfigNode node, const char *filePath, bool exportAll);
EK_SDK_EXPORT bool ekConfigNodeExportSubTreeToXML(ekConfigNode node, const char *filePath, bool exportAll);
// The document as a malloc'd text (the caller frees it); NULL when it cannot be produced.
EK_SDK_EXPORT char *ekConfigNodeExportNodeToXMLString(ekConfigNode node, bool exportAll);
EK_SDK_EXPORT char *ekConfigNodeExportSubTreeToXMLString(ekConfigNode node, bool exportAll);

// With strict, the document's node must carry the target node's name. Missing child nodes are
// created. Values are read leniently; an element whose value is not taken as written (refused,
// out of range, read only in part) or that is skipped (a key or name no path can hold, an
// unknown type) is logged as one WARNING naming the node, the attribute and the text, and the
// import goes on. An import that fails part-way keeps what it applied.
EK_SDK_EXPORT bool ekConfigNodeImportNodeFromXML(ekConfigNode node, const char *filePath, bool strict);
EK_SDK_EXPORT bool ekConfigNodeImportSubTreeFromXML(ekConfigNode node, const char *filePath, bool strict);
// xmlText must not be NULL.
EK_SDK_EXPORT bool ekConfigNodeImportNodeFromXMLString(ekConfigNode node, const char *xmlText, bool strict);
EK_SDK_EXPORT bool ekConfigNodeImportSubTreeFromXMLString(ekConfigNode node, const char *xmlText, bool strict);

// Why the import refuses the document `xmlText` for its size alone (its length, or its count of '<', which the reader's
// stack is sized by), as a malloc'd text the caller frees: "9437184 bytes, larger than the reader takes (8 MiB)";
// NULL when the import takes a document of its size. A writer of documents that must load again (the runtime's save
// file) asks before it writes.
EK_SDK_EXPORT char *ekConfigXMLDocumentSizeProblem(const char *xmlText);

// Once the owner of `node` has declared its attributes (a module after its start, when a camera has declared the
// settings it found): each attribute at or below `node` that an import left as a placeholder and no declaration took
// names nothing the owner has, and its value is not used. Each is told in one import WARNING naming the node and the
// key, "Configuration import: attribute 'k' of '/n/' names no option of the module, so its value '5' is not used.",
// with the declared key it differs from only in letter case, if there is one; each once, however often this is
// called. Only values an import put there are told, not what the system made itself: hidden attributes (modifiers),
// and what a declaration or a copy (ekConfigNodeCopy, as a module copies what a producer or a recording described)
// has written since, are no user's keys.
EK_SDK_EXPORT void ekConfigNodeReportUnclaimedImports(ekConfigNode node);

// Every import logs its first 20 lines about elements it does not take as written and counts the rest. An import into
// a tree of its own (a recording's description) counts them when its reading ends. The last import into the
// process-wide tree, the configuration file, shares its bound with the lines that come later as owners declare what
// it filled in (values they give up, keys they never declare); lines about other values (a client's) have a bound for
// each run of them. A host calls this now and then: a call that finds no line since the one before ends a run,
// logging how many lines it held back, if any, in one line: "Configuration import: N more elements not taken as
// written, not logged one by one."; the next lines of other values are shown again, the file's only while its bound
// is not spent.
EK_SDK_EXPORT void ekConfigImportReportHeldBack(void);

// Writes the value (given as text of the named type) to the attribute of that key and type, or,
// when there is none, creates a READ_ONLY|IMPORTED placeholder "XML loaded value." holding it.
// overrideReadOnly lets READ_ONLY attributes take the value. A NULL value is the empty text
// for "string". False with errno: EINVAL (unknown type name, unreadable value, invalid UTF-8),
// EPERM, ERANGE (also a non-finite number for a placeholder), ENOENT (removed node).
// Reads the value text leniently (as ekConfigNodeTextToAttribute with EK_CONFIG_TEXT_LENIENT).
EK_SDK_EXPORT bool ekConfigNodeStringToAttributeConverter(ekConfigNode node, const char *key, const char *type,
                                                          const char *value, bool overrideReadOnly);

// How a value text is read.
enum ekConfigValueTextReading {
    // As configuration files are read: leading white space is skipped, a number ends where its characters end and
    // the rest of the text is ignored ("12abc" and "1e3" give the int 12 and 1), every bool text but "true" is false.
    EK_CONFIG_TEXT_LENIENT = 0,
    // The whole text must be one value of the type: "true" or "false", a decimal number with nothing around it.
    EK_CONFIG_TEXT_EXACT = 1,
};

// ekConfigNodeStringToAttributeConverter with a choice of reading, and a report: when problem is not NULL, *problem
// receives NULL, or, when the text was not taken as written (refused, out of the attribute's range, or read only in
// part by the lenient reading, which still writes what it read), a malloc'd line that the caller frees, naming the
// attribute, what it takes and the text: "attribute 'k' of '/n/' (int) takes a whole number from 1 to 1000, not
// '12abc'". A write without overrideReadOnly of a value that an import placed and nothing declared fails with EPERM
// and says so: "attribute 'k' of '/n/' names no option of the module (did you mean 'K'?)".
EK_SDK_EXPORT bool ekConfigNodeTextToAttribute(ekConfigNode node, const char *key, const char *type, const char *value,
                                               bool overrideReadOnly, enum ekConfigValueTextReading reading,
                                               char **problem);

// The same for a value text of `valueSize` bytes that may hold NUL characters (as a client's message may): a text
// holding one is refused, whatever the type, with errno EILSEQ and a problem saying where, because every reader of a
// value takes it as a C text, cut at its first NUL. The file import refuses such a text the same way.
EK_SDK_EXPORT bool ekConfigNodeSizedTextToAttribute(ekConfigNode node, const char *key, const char *type,
                                                    const char *value, size_t valueSize, bool overrideReadOnly,
                                                    enum ekConfigValueTextReading reading, char **problem);

#ifdef __cplusplus
}
#endif
