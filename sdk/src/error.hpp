#pragma once

// Reports of the configuration library to the process-wide error-log callback: attribute
// errors in the fixed "{name}(): attribute '{key}' (type '{type}'): {reason}." form, failed
// allocations, and plain texts (malformed paths).

#include "ek-sdk/config_types.h"

#include <string>
#include <string_view>

// Prints to standard error; a fatal report ends the process with status 1.
void ekConfigDefaultErrorLogCallback(const char *msg, bool fatal);

// Passes the text to the callback in force.
void ekConfigErrorReport(const std::string &message, bool fatal);

// Throws the type-name converter's runtime error for a type outside BOOL..STRING.
void ekConfigNodeError(std::string_view functionName, std::string_view key, enum ekConfigAttributeType type,
                       std::string_view reason, bool fatal = true);

void ekConfigNodeErrorNoAttribute(std::string_view functionName, std::string_view key, enum ekConfigAttributeType type);

// The fatal "{name}(): unable to allocate memory." report.
void ekConfigMemoryFailure(std::string_view functionName);

// False (after the fatal report) when memory is NULL. Inline, so the compiler sees that the
// fresh memory is not read.
inline bool ekConfigMemoryCheck(const void *memory, std::string_view functionName) {
    if (memory != nullptr) {
        return true;
    }
    ekConfigMemoryFailure(functionName);
    return false;
}
