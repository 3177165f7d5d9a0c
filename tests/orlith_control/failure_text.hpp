#pragma once

// The text of the exception of class Exception that a call throws, or "no failure"; a throw of any other class
// escapes and fails the test.

#include <string>
#include <utility>

namespace ek::test {

template <typename Exception, typename Call>
std::string failureText(Call &&call) {
    try {
        std::forward<Call>(call)();
    } catch (const Exception &error) {
        return error.what();
    }
    return "no failure";
}

} // namespace ek::test
