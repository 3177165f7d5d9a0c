#pragma once

// Text forms of attribute types, values, flags and ranges: the one set of converters used
// wherever these leave the tree (XML files, the configuration protocol, ek-control).
// Returned texts are allocated with malloc and released by the caller with free, except the
// type name, which is the library's own constant text. An invalid type raises
// std::runtime_error; an unreadable number std::invalid_argument or std::out_of_range.

#include "ek-sdk/config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// "bool", "int", "long", "float", "double" or "string"; the same pointer on every call.
EK_SDK_EXPORT const char *ekConfigHelperTypeToStringConverter(enum ekConfigAttributeType type);
// EK_CONFIG_UNKNOWN for any text but an exact type name.
EK_SDK_EXPORT enum ekConfigAttributeType ekConfigHelperStringToTypeConverter(const char *typeString);

EK_SDK_EXPORT char *ekConfigHelperValueToStringConverter(enum ekConfigAttributeType type,
                                                         union ekConfigAttributeValue value);
// For STRING the text member is a malloc'd copy; a null text counts as the empty text.
EK_SDK_EXPORT union ekConfigAttributeValue ekConfigHelperStringToValueConverter(enum ekConfigAttributeType type,
                                                                                const char *valueString);

EK_SDK_EXPORT char *ekConfigHelperFlagsToStringConverter(int flags);
EK_SDK_EXPORT int ekConfigHelperStringToFlagsConverter(const char *flagsString);

EK_SDK_EXPORT char *ekConfigHelperRangesToStringConverter(enum ekConfigAttributeType type,
                                                          struct ekConfigAttributeRanges ranges);
EK_SDK_EXPORT struct ekConfigAttributeRanges ekConfigHelperStringToRangesConverter(enum ekConfigAttributeType type,
                                                                                   const char *rangesString);

#ifdef __cplusplus
}
#endif
