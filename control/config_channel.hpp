#pragma once

// ek-control's side of the configuration protocol's message layer: one request out, one message
// in, over a blocking byte stream. Errors of the stream itself arrive as
// boost::system::system_error; the two message-layer errors below leave the stream in step, so the
// next exchange on it still works.

#include "byte_stream.hpp"

#include <ek-net/config_protocol.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace ek::control {

// A reply that announced more than 8192 bytes (its body was read and thrown away) or that failed
// verification. what() is the text shown to the user.
class MessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request the server would refuse for its length; nothing was sent. what() is the text shown to
// the user.
class RequestTooLongError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigChannel {
public:
    explicit ConfigChannel(ByteStream &stream);

    ConfigChannel(const ConfigChannel &) = delete;
    ConfigChannel &operator=(const ConfigChannel &) = delete;

    void sendMessage(const net::ConfigMessageFields &request);

    // The next message; it stays valid until the next call.
    const ConfigActionDataFlatbuffer &receiveMessage();

private:
    ByteStream &stream;
    // Length prefix and body of the last message; a heap block, so 8-byte fields stay aligned.
    std::unique_ptr<uint8_t[]> dataBufferReceive;
};

} // namespace ek::control
