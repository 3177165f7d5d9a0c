#pragma once

// The configuration protocol's framing, shared by the server and its clients: every message is a
// 32-bit little-endian length L followed by L bytes of a "CFGA" FlatBuffers buffer, and L is at
// most 8192. Builders produce the length prefix themselves (a size-prefixed finish), so a finished
// builder is written as it is.

#include <ek-schemas/config_action_data_generated.h>

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace ek::net {

// Largest body (bytes after the length prefix) a receiver accepts.
inline constexpr uint32_t CONFIG_MESSAGE_MAX_SIZE = 8192;
inline constexpr size_t CONFIG_MESSAGE_PREFIX_SIZE = 4;
inline constexpr const char *CONFIG_MESSAGE_IDENTIFIER = "CFGA";

// The fields of one message; those left at their default are not written.
struct ConfigMessageFields {
    ConfigAction action = ConfigAction::CFG_ERROR;
    ConfigNodeEvents nodeEvents = ConfigNodeEvents::NODE_ADDED;
    ConfigAttributeEvents attrEvents = ConfigAttributeEvents::ATTRIBUTE_ADDED;
    uint64_t id = 0;
    std::optional<std::string_view> node;
    std::optional<std::string_view> key;
    ConfigType type = ConfigType::UNKNOWN;
    std::optional<std::string_view> value;
    std::optional<std::string_view> ranges;
    int32_t flags = 0;
    std::optional<std::string_view> description;
};

// A finished, size-prefixed message; the builder's initial room is sized to the texts, so queuing
// many small messages (a tree dump) does not hold a large buffer per message.
std::shared_ptr<flatbuffers::FlatBufferBuilder> buildConfigMessage(const ConfigMessageFields &fields);

// Body length L of a finished message (its size without the length prefix).
inline size_t configMessageBodySize(const flatbuffers::FlatBufferBuilder &message) noexcept {
    return message.GetSize() - CONFIG_MESSAGE_PREFIX_SIZE;
}

// Whether a receiver accepts the finished message (L at most 8192).
inline bool configMessageFits(const flatbuffers::FlatBufferBuilder &message) noexcept {
    return configMessageBodySize(message) <= CONFIG_MESSAGE_MAX_SIZE;
}

// L from the four prefix bytes, independent of the host's byte order.
inline uint32_t decodeConfigMessageLength(const uint8_t prefix[CONFIG_MESSAGE_PREFIX_SIZE]) noexcept {
    return static_cast<uint32_t>(prefix[0]) | (static_cast<uint32_t>(prefix[1]) << 8) |
           (static_cast<uint32_t>(prefix[2]) << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
}

inline void encodeConfigMessageLength(uint32_t length, uint8_t prefix[CONFIG_MESSAGE_PREFIX_SIZE]) noexcept {
    prefix[0] = static_cast<uint8_t>(length);
    prefix[1] = static_cast<uint8_t>(length >> 8);
    prefix[2] = static_cast<uint8_t>(length >> 16);
    prefix[3] = static_cast<uint8_t>(length >> 24);
}

// The message in a received frame (the 4-byte length prefix followed by the L-byte body, L = frameSize - 4),
// or null when the frame is not a well-formed "CFGA" message: L below 8, a prefix that does not match
// L, another identifier, a root offset of 0 or past the end, or a table that fails the FlatBuffers
// verifier at its default limits (nesting depth 64, at most 1000000 tables, alignment checked).
//
// The check runs over the whole frame because the sender aligns the frame, prefix included: 8-byte
// fields (the id) lie on 8-byte boundaries counted from the prefix, never from the body. For the same
// reason the frame should sit at an 8-byte aligned address (any heap block does).
const ConfigActionDataFlatbuffer *verifyConfigMessage(const uint8_t *frame, size_t frameSize) noexcept;

// Why verifyConfigMessage refuses the frame, the first of its checks that fails ("no 'CFGA' identifier"), or nothing
// for a well-formed message.
std::optional<std::string_view> configMessageFault(const uint8_t *frame, size_t frameSize) noexcept;

} // namespace ek::net
