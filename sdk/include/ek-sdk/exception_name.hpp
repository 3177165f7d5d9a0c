#pragma once

// The readable type name of a caught exception, as the "'<type> :: <message>'" reports of the runtime, the
// gateway and the module glue show it.

#include <boost/core/demangle.hpp>

#include <exception>
#include <string>
#include <typeinfo>

namespace ek {

inline std::string exceptionTypeName(const std::exception &exception) {
    const char *raw = typeid(exception).name();
    if (raw[0] == '*') {
        raw++;
    }
    return boost::core::demangle(raw);
}

} // namespace ek
