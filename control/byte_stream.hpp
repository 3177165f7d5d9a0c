#pragma once

// The blocking byte transport under ek-control's messages: the server connection (plain or TLS)
// in the program, a scripted fake server in the tests.

#include <cstddef>
#include <cstdint>

namespace ek::control {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Both block until every byte has moved and throw boost::system::system_error on failure.
    virtual void writeAll(const uint8_t *data, size_t size) = 0;
    virtual void readExactly(uint8_t *data, size_t size) = 0;
};

} // namespace ek::control
