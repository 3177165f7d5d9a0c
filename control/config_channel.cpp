#include "config_channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ek::control {

namespace {

constexpr size_t FRAME_CAPACITY = net::CONFIG_MESSAGE_PREFIX_SIZE + net::CONFIG_MESSAGE_MAX_SIZE;

// Reads and drops `size` bytes in bounded pieces, so an announcement of any size costs no memory.
void discard(ByteStream &stream, uint32_t size) {
    std::array<uint8_t, 4096> sink{};
    while (size > 0) {
        const auto piece = static_cast<uint32_t>(std::min<size_t>(size, sink.size()));
        stream.readExactly(sink.data(), piece);
        size -= piece;
    }
}

} // namespace

ConfigChannel::ConfigChannel(ByteStream &stream_)
    : stream(stream_), dataBufferReceive(std::make_unique<uint8_t[]>(FRAME_CAPACITY)) {}

void ConfigChannel::sendMessage(const net::ConfigMessageFields &request) {
    const auto message = net::buildConfigMessage(request);
    // The server would drop the connection over a longer one; refusing here keeps it usable.
    if (!net::configMessageFits(*message)) {
        throw RequestTooLongError(fmt::format("Error: request too long ({:d} bytes, at most {:d}).",
                                              net::configMessageBodySize(*message), net::CONFIG_MESSAGE_MAX_SIZE));
    }
    stream.writeAll(message->GetBufferPointer(), message->GetSize());
}

const ConfigActionDataFlatbuffer &ConfigChannel::receiveMessage() {
    uint8_t *frame = dataBufferReceive.get();
    stream.readExactly(frame, net::CONFIG_MESSAGE_PREFIX_SIZE);

    const uint32_t length = net::decodeConfigMessageLength(frame);
    if (length > net::CONFIG_MESSAGE_MAX_SIZE) {
        // Skipping the body keeps the next reply's length prefix where the next read looks for it.
        discard(stream, length);
        throw MessageError(fmt::format("Message length error: reply too long ({:d} bytes, at most {:d}).", length,
                                       net::CONFIG_MESSAGE_MAX_SIZE));
    }

    stream.readExactly(frame + net::CONFIG_MESSAGE_PREFIX_SIZE, length);
    const ConfigActionDataFlatbuffer *message =
        net::verifyConfigMessage(frame, net::CONFIG_MESSAGE_PREFIX_SIZE + length);
    if (message == nullptr) {
        throw MessageError("Message verification error.");
    }
    return *message;
}

} // namespace ek::control
