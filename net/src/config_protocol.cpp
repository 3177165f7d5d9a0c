/*
 * Builds configuration messages as size-prefixed FlatBuffers and checks received frames before
 * they are read as such messages. Building adds the texts, then the table that refers to them, and
 * returns the builder, which owns the finished bytes. Checking runs from the cheapest test to the
 * full verifier and stops at the first fault. A frame without a fault yields a table pointer into
 * the caller's own memory, so the frame has to outlive it.
 */
#include <ek-net/config_protocol.hpp>

#include <cstring>

namespace ek::net {
namespace {

// Table, vtable, scalars and the size prefix of the largest message, beside its texts.
constexpr size_t MESSAGE_OVERHEAD = 128;
// Each text adds its length field, terminator and padding.
constexpr size_t TEXT_OVERHEAD = 8;

size_t textRoom(const std::optional<std::string_view> &text) noexcept {
    return text ? text->size() + TEXT_OVERHEAD : 0;
}

// An absent text gives the null offset, by which buildConfigMessage leaves the field out. A
// present but empty text still becomes a string, so the two stay distinct.
flatbuffers::Offset<flatbuffers::String> addText(flatbuffers::FlatBufferBuilder &builder,
                                                 const std::optional<std::string_view> &text) {
    if (!text) {
        return 0;
    }
    return builder.CreateString(text->data(), text->size());
}

} // namespace

std::shared_ptr<flatbuffers::FlatBufferBuilder> buildConfigMessage(const ConfigMessageFields &fields) {
    // Room for the whole message avoids regrowing the builder: a node of 3 bytes and no other text
    // asks for 128 + 3 + 8 = 139 bytes.
    const size_t room = MESSAGE_OVERHEAD + textRoom(fields.node) + textRoom(fields.key) + textRoom(fields.value) +
                        textRoom(fields.ranges) + textRoom(fields.description);
    auto builder = std::make_shared<flatbuffers::FlatBufferBuilder>(room);

    // Texts go in before the table is started.
    const auto node = addText(*builder, fields.node);
    const auto key = addText(*builder, fields.key);
    const auto value = addText(*builder, fields.value);
    const auto ranges = addText(*builder, fields.ranges);
    const auto description = addText(*builder, fields.description);

    ConfigActionDataFlatbufferBuilder table(*builder);
    table.add_id(fields.id);
    table.add_flags(fields.flags);
    if (!node.IsNull()) {
        table.add_node(node);
    }
    if (!key.IsNull()) {
        table.add_key(key);
    }
    if (!value.IsNull()) {
        table.add_value(value);
    }
    if (!ranges.IsNull()) {
        table.add_ranges(ranges);
    }
    if (!description.IsNull()) {
        table.add_description(description);
    }
    table.add_action(fields.action);
    table.add_nodeEvents(fields.nodeEvents);
    table.add_attrEvents(fields.attrEvents);
    table.add_type(fields.type);
    builder->FinishSizePrefixed(table.Finish(), CONFIG_MESSAGE_IDENTIFIER);
    return builder;
}

std::optional<std::string_view> configMessageFault(const uint8_t *frame, size_t frameSize) noexcept {
    // The 8 bytes are the root offset and the identifier, which are read below before the verifier
    // runs. They also keep both subtractions from wrapping.
    if (frame == nullptr || frameSize < CONFIG_MESSAGE_PREFIX_SIZE + 8) {
        return "a body shorter than 8 bytes";
    }
    const size_t length = frameSize - CONFIG_MESSAGE_PREFIX_SIZE;
    if (decodeConfigMessageLength(frame) != length) {
        return "a length prefix that does not match the body";
    }
    const uint8_t *body = frame + CONFIG_MESSAGE_PREFIX_SIZE;
    if (std::memcmp(body + 4, CONFIG_MESSAGE_IDENTIFIER, 4) != 0) {
        return "no 'CFGA' identifier";
    }
    const uint32_t rootOffset = decodeConfigMessageLength(body);
    if (rootOffset == 0 || rootOffset > length - 1) {
        return "a root table offset outside the body";
    }
    // Default limits: nesting depth 64, at most 1000000 tables, alignment checked.
    flatbuffers::Verifier verifier(frame, frameSize);
    if (!VerifySizePrefixedConfigActionDataFlatbufferBuffer(verifier)) {
        return "a table that is no configuration message";
    }
    // No value means no fault, so verifyConfigMessage returns the table exactly when this is
    // empty.
    return std::nullopt;
}

const ConfigActionDataFlatbuffer *verifyConfigMessage(const uint8_t *frame, size_t frameSize) noexcept {
    return configMessageFault(frame, frameSize) ? nullptr : GetSizePrefixedConfigActionDataFlatbuffer(frame);
}

} // namespace ek::net
