#pragma once

// What an action threw, in the form tests compare: the summary of a camera-layer exception (its type and text, without
// the stack trace its full text carries), the text of any other standard exception, or "no exception".

#include "ek-processing/exception.hpp"

#include <exception>
#include <functional>
#include <string>

namespace ek::test {

inline std::string failureText(const std::function<void()> &action) {
    try {
        action();
    } catch (const ek::exceptions::Exception &error) {
        return std::string(error.summary());
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no exception";
}

} // namespace ek::test
