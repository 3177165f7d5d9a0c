#pragma once

// The tagged attribute value and the ranges of one attribute, as the library holds
// them; the flat interface passes them as ekConfigAttributeValue unions.

#include "ek-sdk/config_types.h"

#include <cstdint>
#include <string>
#include <variant>

// Alternative index equals the ekConfigAttributeType of the value.
using ek_value_variant = std::variant<bool, int32_t, int64_t, float, double, std::string>;

// Alternatives: int32 (INT, STRING lengths, BOOL), int64 (LONG), float, double.
using ek_range_bound = std::variant<int32_t, int64_t, float, double>;

struct ek_ranges {
    ek_range_bound min{int32_t{0}};
    ek_range_bound max{int32_t{0}};

    bool operator==(const ek_ranges &rhs) const = default;
};

class ek_value {
public:
    ek_value() = default;

    template <typename T>
    requires std::is_constructible_v<ek_value_variant, T> ek_value(T &&v) : value_(std::forward<T>(v)) {}

    enum ekConfigAttributeType getType() const noexcept {
        return value_.valueless_by_exception() ? EK_CONFIG_UNKNOWN
                                               : static_cast<enum ekConfigAttributeType>(value_.index());
    }

    template <typename T>
    bool holds() const noexcept {
        return std::holds_alternative<T>(value_);
    }

    template <typename T>
    const T &get() const {
        return std::get<T>(value_);
    }

    const ek_value_variant &variant() const noexcept { return value_; }

    bool operator==(const ek_value &rhs) const = default;

    // True when the value lies within the ranges (strings: their byte length); never throws.
    bool inRange(const ek_ranges &ranges) const noexcept;

    // The value as the flat union. With copy, a string is duplicated with malloc (caller frees);
    // without, it points at this value's own characters.
    union ekConfigAttributeValue toCUnion(bool copy) const;

private:
    ek_value_variant value_;
};
