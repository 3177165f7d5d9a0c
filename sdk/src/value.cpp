/*
 * Checks a value against its attribute's bounds and converts it to the flat union. Both methods
 * switch on getType(), which is the index of the variant's alternative, so the std::get in each
 * case matches what is held. A valueless variant reports EK_CONFIG_UNKNOWN and reaches the default
 * branch, which refuses it in the range check and throws in the conversion.
 */
#include "value.hpp"

#include "error.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Bounds always hold the alternative of the value's type (creation guarantees it); a
// mismatch counts as out of range rather than throwing.
template <typename T>
bool numberInRange(T value, const ek_ranges &ranges) noexcept {
    // The alternative must be exactly T, with no numeric conversion: an int64 value against int32
    // bounds is refused.
    const T *min = std::get_if<T>(&ranges.min);
    const T *max = std::get_if<T>(&ranges.max);
    if (min == nullptr || max == nullptr) {
        return false;
    }
    // Written as two >= / <= tests so that NaN is never in range.
    return value >= *min && value <= *max;
}

bool lengthInRange(size_t length, const ek_ranges &ranges) noexcept {
    const int32_t *min = std::get_if<int32_t>(&ranges.min);
    const int32_t *max = std::get_if<int32_t>(&ranges.max);
    if (min == nullptr || max == nullptr) {
        return false;
    }
    // The bounds are widened to 64 bits instead of the length being narrowed, so a length of 2^32
    // + 5 is not mistaken for 5. Both bounds are inclusive.
    const auto low = static_cast<uint64_t>(static_cast<int64_t>(*min));
    const auto high = static_cast<uint64_t>(static_cast<int64_t>(*max));
    return low <= length && length <= high;
}

} // namespace

bool ek_value::inRange(const ek_ranges &ranges) const noexcept {
    switch (getType()) {
    case EK_CONFIG_BOOL:
        // Both values are allowed, so the bounds are not looked at.
        return true;
    case EK_CONFIG_INT:
        return numberInRange(std::get<int32_t>(value_), ranges);
    case EK_CONFIG_LONG:
        return numberInRange(std::get<int64_t>(value_), ranges);
    case EK_CONFIG_FLOAT:
        return numberInRange(std::get<float>(value_), ranges);
    case EK_CONFIG_DOUBLE:
        return numberInRange(std::get<double>(value_), ranges);
    case EK_CONFIG_STRING:
        // Bytes are counted, not characters: a lone euro sign has length 3 in UTF-8.
        return lengthInRange(std::get<std::string>(value_).size(), ranges);
    default:
        return false;
    }
}

union ekConfigAttributeValue ek_value::toCUnion(bool copy) const {
    union ekConfigAttributeValue result;
    // A member such as boolValue fills only part of the union; clearing it first leaves the
    // remaining bytes defined.
    std::memset(&result, 0, sizeof(result));

    switch (getType()) {
    case EK_CONFIG_BOOL:
        result.boolValue = std::get<bool>(value_);
        break;
    case EK_CONFIG_INT:
        result.intValue = std::get<int32_t>(value_);
        break;
    case EK_CONFIG_LONG:
        result.longValue = std::get<int64_t>(value_);
        break;
    case EK_CONFIG_FLOAT:
        result.floatValue = std::get<float>(value_);
        break;
    case EK_CONFIG_DOUBLE:
        result.doubleValue = std::get<double>(value_);
        break;
    case EK_CONFIG_STRING: {
        const std::string &text = std::get<std::string>(value_);
        // The borrowed pointer holds only while this value lives unchanged; the duplicate outlives
        // it. The extra byte is for the terminating NUL, which c_str() guarantees and memcpy
        // carries over.
        if (copy) {
            auto *duplicate = static_cast<char *>(std::malloc(text.size() + 1));
            if (ekConfigMemoryCheck(duplicate, "ek_value.toCUnion")) {
                std::memcpy(duplicate, text.c_str(), text.size() + 1);
            }
            result.stringValue = duplicate;
        } else {
            // The flat interface never writes through it.
            result.stringValue = const_cast<char *>(text.c_str());
        }
        break;
    }
    default:
        throw std::runtime_error("ekConfig: internal value type does not match any valid type.");
    }

    return result;
}
