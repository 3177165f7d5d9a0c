#pragma once

// Plain types of libeksdk's flat configuration interface: node and tree handles,
// attribute types, values, ranges, flags, events and the callback signatures.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(EKSDK_BUILDING)
#define EK_SDK_EXPORT __attribute__((visibility("default")))
#else
#define EK_SDK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct ek_config_node;
struct ek_config_tree;

typedef struct ek_config_node *ekConfigNode;
typedef struct ek_config_tree *ekConfigTree;

enum ekConfigAttributeType {
    EK_CONFIG_UNKNOWN = -1,
    EK_CONFIG_BOOL = 0,
    EK_CONFIG_INT = 1,
    EK_CONFIG_LONG = 2,
    EK_CONFIG_FLOAT = 3,
    EK_CONFIG_DOUBLE = 4,
    EK_CONFIG_STRING = 5,
};

// Exactly one member is meaningful; which one follows from the attribute type.
union ekConfigAttributeValue {
    bool boolValue;
    int32_t intValue;
    int64_t longValue;
    float floatValue;
    double doubleValue;
    char *stringValue;
};

// intValue for INT and STRING (length in bytes), longValue for LONG, floatValue for
// FLOAT, doubleValue for DOUBLE; BOOL ranges are not used.
struct ekConfigAttributeRanges {
    union ekConfigAttributeValue min;
    union ekConfigAttributeValue max;
};

enum ekConfigAttributeFlags {
    EK_CONFIG_FLAGS_NORMAL = 0,
    EK_CONFIG_FLAGS_READ_ONLY = 1,
    EK_CONFIG_FLAGS_NO_EXPORT = 2,
    EK_CONFIG_FLAGS_IMPORTED = 4,
};

enum ekConfigAttributeEvents {
    EK_CONFIG_ATTRIBUTE_ADDED = 0,
    EK_CONFIG_ATTRIBUTE_MODIFIED = 1,
    EK_CONFIG_ATTRIBUTE_REMOVED = 2,
    EK_CONFIG_ATTRIBUTE_MODIFIED_CREATE = 3,
};

enum ekConfigNodeEvents {
    EK_CONFIG_NODE_ADDED = 0,
    EK_CONFIG_NODE_REMOVED = 1,
};

typedef void (*ekConfigNodeListenerFunction)(ekConfigNode node, void *userData, enum ekConfigNodeEvents event,
                                             const char *changeNode);

typedef void (*ekConfigAttributeListenerFunction)(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                                  const char *changeKey, enum ekConfigAttributeType changeType,
                                                  union ekConfigAttributeValue changeValue);

// Produces the fresh value of one attribute when the tree's updaters run.
typedef union ekConfigAttributeValue (*ekConfigAttributeUpdater)(void *userData, const char *key,
                                                                 enum ekConfigAttributeType type);

// Receives every error report of the library; a fatal report must not return
// normally in production callbacks.
typedef void (*ekConfigErrorLogCallback)(const char *msg, bool fatal);

#ifdef __cplusplus
}
#endif
