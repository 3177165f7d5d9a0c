#pragma once

// The names of the attribute types ("bool", "int", "long", "float", "double", "string"), which
// error reports, the text converters and the XML form all use.

#include "ek-sdk/config_types.h"

#include <string>

// Throws std::runtime_error for a type outside BOOL..STRING.
const std::string &ekConfigHelperCppTypeToStringConverter(enum ekConfigAttributeType type);

// EK_CONFIG_UNKNOWN for anything but an exact type name.
enum ekConfigAttributeType ekConfigHelperCppStringToTypeConverter(const std::string &typeString);
