#pragma once

// The values of one option group as its node held them when they were read: an apply reads them before it takes
// the module's lock, so that no thread holds that lock while it waits for a node.

#include "ek-sdk/config.hpp"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>

namespace ek_runtime {

class GroupSnapshot {
public:
    explicit GroupSnapshot(const ek::Config::Node node) {
        for (const std::string &key : node.getAttributeKeys()) {
            if (key.starts_with('_')) {
                continue;
            }
            if (node.exists<ek::Config::BOOL>(key)) {
                values_.emplace(key, node.get<ek::Config::BOOL>(key));
            } else if (node.exists<ek::Config::INT>(key)) {
                values_.emplace(key, node.get<ek::Config::INT>(key));
            } else if (node.exists<ek::Config::STRING>(key)) {
                values_.emplace(key, node.get<ek::Config::STRING>(key));
            } else if (node.exists<ek::Config::FLOAT>(key)) {
                values_.emplace(key, node.get<ek::Config::FLOAT>(key));
            }
        }
    }

    // Throws std::out_of_range for an option the node did not hold (or not of this type).
    template <ek::Config::AttributeType T>
    typename ek::Config::AttributeTypeGenerator<T>::type get(const std::string &key) const {
        using Value = typename ek::Config::AttributeTypeGenerator<T>::type;
        const auto found = values_.find(key);
        if (found == values_.end() || !std::holds_alternative<Value>(found->second)) {
            throw std::out_of_range("Option '" + key + "' missing.");
        }
        return std::get<Value>(found->second);
    }

    // Which read this was, for the module to order its applies.
    uint64_t readNumber = 0;

private:
    std::map<std::string, std::variant<bool, int32_t, std::string, float>, std::less<>> values_;
};

} // namespace ek_runtime
