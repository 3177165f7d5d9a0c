#include "value_text_refusal.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

namespace ek {

namespace {

// The tree's readings (strtol and strtod) skip leading white space and stop where the number ends; here the whole
// text must be the number.
bool startsAsNumber(const std::string &text) {
    return !text.empty() && text.find_first_of(" \t\n\v\f\r") != 0;
}

template <typename T>
std::optional<std::string> integerRefusal(const std::string &text) {
    const std::string takes =
        fmt::format("a whole number from {:d} to {:d}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!startsAsNumber(text)) {
        return takes;
    }
    char *end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || errno == ERANGE || number < std::numeric_limits<T>::min() ||
        number > std::numeric_limits<T>::max()) {
        return takes;
    }
    return std::nullopt;
}

// As the tree reads them: a result too small to be told from zero, or too large to be finite, is out of the type's
// range; a subnormal one is kept.
template <typename T>
std::optional<std::string> floatingRefusal(const std::string &text) {
    const std::string takes = fmt::format("a number a {:s} holds (from {:g} to {:g} in magnitude, or 0)",
                                          std::is_same_v<T, float> ? "float" : "double",
                                          std::numeric_limits<T>::denorm_min(), std::numeric_limits<T>::max());
    if (!startsAsNumber(text)) {
        return takes;
    }
    char *end = nullptr;
    errno = 0;
    const T number = std::is_same_v<T, float> ? std::strtof(text.c_str(), &end) : std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || (errno == ERANGE && (number == T{0} || std::isinf(number)))) {
        return takes;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> valueTextRefusal(const ekConfigAttributeType type, const std::string_view text) {
    const std::string whole(text);
    switch (type) {
    case EK_CONFIG_BOOL:
        if (text == "true" || text == "false") {
            return std::nullopt;
        }
        return "only 'true' or 'false'";
    case EK_CONFIG_INT:
        return integerRefusal<int32_t>(whole);
    case EK_CONFIG_LONG:
        return integerRefusal<int64_t>(whole);
    case EK_CONFIG_FLOAT:
        return floatingRefusal<float>(whole);
    case EK_CONFIG_DOUBLE:
        return floatingRefusal<double>(whole);
    default:
        return std::nullopt;
    }
}

} // namespace ek
