#include "type_names.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>

namespace {

constexpr size_t TYPE_COUNT = 6;

// Built on first use rather than as a namespace-scope object, so converters called from other
// files' static initialisers (the global tree is created at load time) find it ready.
const std::array<std::string, TYPE_COUNT> &typeStrings() {
    static const std::array<std::string, TYPE_COUNT> strings{"bool", "int", "long", "float", "double", "string"};
    return strings;
}

} // namespace

const std::string &ekConfigHelperCppTypeToStringConverter(enum ekConfigAttributeType type) {
    // Unsigned comparison keeps every negative value out as well.
    if (static_cast<unsigned int>(type) >= TYPE_COUNT) {
        throw std::runtime_error("ekConfigHelperCppTypeToStringConverter(): invalid type given.");
    }
    return typeStrings()[static_cast<size_t>(type)];
}

enum ekConfigAttributeType ekConfigHelperCppStringToTypeConverter(const std::string &typeString) {
    const auto &strings = typeStrings();
    for (size_t i = 0; i < TYPE_COUNT; i++) {
        if (typeString == strings[i]) {
            return static_cast<enum ekConfigAttributeType>(i);
        }
    }
    return EK_CONFIG_UNKNOWN;
}
