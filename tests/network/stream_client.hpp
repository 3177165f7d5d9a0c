#pragma once

// A client of the AEDAT 4 network stream for the tests: a plain blocking socket whose bytes a thread of its own
// collects until the server closes (or the client is closed), and the collected bytes taken apart by hand (length,
// "IOHE" header, packet records) and decoded with the codec libraries and the type system's unpack functions.

#include "aedat4_test_reader.hpp"
#include "module_harness.hpp"

#include "ek-processing/io/io_header.hpp"
#include "ek-processing/io/packet_header.hpp"

#include "ek-sdk/mutex.hpp"

#include "ek-types/packed_type_verifier.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ek::test {

struct StreamRecord {
    PacketHeader header;
    // As sent (compressed).
    std::vector<uint8_t> data;
};

struct StreamLayout {
    uint32_t headerLength{0};
    std::vector<uint8_t> headerBytes;
    std::optional<IOHeader> header;
    std::vector<StreamRecord> records;
    // Bytes after the last whole record.
    size_t trailing{0};
};

// Splits received bytes into the header and whole records.
inline StreamLayout parseStream(const std::vector<uint8_t> &bytes) {
    StreamLayout layout;
    if (bytes.size() < 4) {
        layout.trailing = bytes.size();
        return layout;
    }
    layout.headerLength = readUint32(bytes, 0);
    if (bytes.size() < 4 + static_cast<size_t>(layout.headerLength)) {
        layout.trailing = bytes.size();
        return layout;
    }
    layout.headerBytes.assign(bytes.begin(), bytes.begin() + 4 + layout.headerLength);
    layout.header = unpackIOHeader(layout.headerBytes);

    size_t offset = 4 + layout.headerLength;
    while (offset + sizeof(PacketHeader) <= bytes.size()) {
        StreamRecord record;
        std::memcpy(&record.header, bytes.data() + offset, sizeof(PacketHeader));
        const size_t start = offset + sizeof(PacketHeader);
        if (record.header.Size() < 0 || start + static_cast<size_t>(record.header.Size()) > bytes.size()) {
            break;
        }
        record.data.assign(bytes.begin() + static_cast<ptrdiff_t>(start),
                           bytes.begin() + static_cast<ptrdiff_t>(start + static_cast<size_t>(record.header.Size())));
        offset = start + static_cast<size_t>(record.header.Size());
        layout.records.push_back(std::move(record));
    }
    layout.trailing = bytes.size() - offset;
    return layout;
}

// Every record of the stream decompressed as its header says, verified as a packet of `identifier` and unpacked.
template <typename T>
std::vector<T> decodeRecords(const StreamLayout &layout, const char *identifier) {
    std::vector<T> packets;
    if (!layout.header) {
        ADD_FAILURE() << "no stream header";
        return packets;
    }
    const Types::PackedTypeVerifier *verifier = Types::findPackedTypeVerifier(identifier);
    for (const StreamRecord &record : layout.records) {
        EXPECT_EQ(record.header.StreamID(), 0);
        const std::vector<uint8_t> data = decompress(layout.header->compression, record.data);
        EXPECT_TRUE(verifier->verifySizePrefixedBuffer(data.data(), data.size()));
        const UnpackedPacket unpacked(systemType(identifier), data);
        packets.push_back(unpacked.as<T>());
    }
    return packets;
}

class StreamClient {
public:
    // Connects to the loopback address of the family (AF_INET or AF_INET6). Without `collect`, nothing reads the
    // socket (a stalled client); a small receive buffer keeps what the system holds for it small.
    explicit StreamClient(const uint16_t port, const bool collect = true, const int family = AF_INET,
                          const int receiveBuffer = 0)
        : descriptor(::socket(family, SOCK_STREAM, 0)) {
        if (descriptor < 0) {
            throw std::runtime_error("no socket");
        }
        if (receiveBuffer > 0) {
            ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        int result = -1;
        if (family == AF_INET6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            result = ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            result = ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
        }
        if (result != 0) {
            ::close(descriptor);
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
        if (collect) {
            reader = std::thread([this] { readAll(); });
        }
    }

    ~StreamClient() {
        ::shutdown(descriptor, SHUT_RDWR);
        if (reader.joinable()) {
            reader.join();
        }
        ::close(descriptor);
    }

    StreamClient(const StreamClient &) = delete;
    StreamClient &operator=(const StreamClient &) = delete;

    std::vector<uint8_t> bytes() const {
        MutexLock lock(mutex);
        return received;
    }

    size_t size() const {
        MutexLock lock(mutex);
        return received.size();
    }

    // The server closed the connection (or it broke).
    bool ended() const noexcept { return closed.load(); }

    StreamLayout layout() const { return parseStream(bytes()); }

    void send(const uint8_t byte) { ASSERT_EQ(::send(descriptor, &byte, 1, MSG_NOSIGNAL), 1); }

    // Ends the connection with a reset instead of a close.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        ::close(descriptor);
        descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    }

    // Closes the sending side; the server reads the end of the stream.
    void finish() { ::shutdown(descriptor, SHUT_WR); }

private:
    void readAll() {
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t got = ::recv(descriptor, chunk, sizeof(chunk), 0);
            if (got <= 0) {
                break;
            }
            MutexLock lock(mutex);
            received.insert(received.end(), chunk, chunk + got);
        }
        closed.store(true);
    }

    int descriptor;
    std::thread reader;
    mutable Mutex mutex;
    // Filled by the reader thread, read by the test's.
    std::vector<uint8_t> received EK_GUARDED_BY(mutex);
    std::atomic<bool> closed{false};
};

} // namespace ek::test
