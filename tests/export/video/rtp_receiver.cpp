/*
 * Receives UDP datagrams on a thread of its own, checks each as an RTP packet and appends what
 * follows the header to one growing buffer. The constructor starts the thread only once the socket
 * is bound; finish() and the destructor set stopping_ and join it. The thread alone writes the
 * payload, the problems and the packet count, without a lock, so they may be read only after that
 * join.
 */
#include "rtp_receiver.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ek::test {

namespace {

// MPEG-TS in RTP.
constexpr int PAYLOAD_TYPE = 33;
constexpr size_t FIXED_HEADER = 12;

} // namespace

RtpReceiver::RtpReceiver(const std::string &address) {
    // Zeroed storage leaves the port at 0, which makes bind() pick a free one.
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) {
            return;
        }
        length = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) {
            return;
        }
        length = sizeof(sockaddr_in);
    }
    const int made = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (made < 0) {
        return;
    }
    // Room for a burst: the module sends as fast as it encodes.
    const int buffer = 4 << 20;
    ::setsockopt(made, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    // getsockname() overwrites the storage with the bound address, from which the chosen port is
    // then read.
    if (::bind(made, reinterpret_cast<const sockaddr *>(&storage), length) != 0 ||
        ::getsockname(made, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        ::close(made);
        return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port
                     : reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    // Set before the thread starts, since receive() polls this member. The early returns above
    // leave it at -1, which bound() reports as false.
    socket_ = made;
    thread_ = std::thread([this] { receive(); });
}

// After finish() the thread is no longer joinable and only the socket is left to close. The join
// comes first because the thread still polls the descriptor.
RtpReceiver::~RtpReceiver() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

void RtpReceiver::receive() {
    // Larger than any UDP datagram, so recv() cuts none short.
    std::vector<uint8_t> datagram(65536);
    std::optional<uint16_t> lastSequence;
    for (;;) {
        pollfd ready{socket_, POLLIN, 0};
        // The timeout of 20 ms bounds how long a stop goes unnoticed once the socket is quiet.
        const int polled = ::poll(&ready, 1, 20);
        if (polled == 0) {
            // Nothing queued: once asked to stop, everything sent before is read.
            if (stopping_) {
                return;
            }
            continue;
        }
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            problems_.push_back(fmt::format("poll: {}", std::strerror(errno)));
            return;
        }
        const ssize_t received = ::recv(socket_, datagram.data(), datagram.size(), 0);
        if (received < 0) {
            continue;
        }
        // Counted before the checks, so the packet numbers in the problems start at 1 and include
        // refused packets.
        packets_++;
        const auto size = static_cast<size_t>(received);
        if (size < FIXED_HEADER || (datagram[0] >> 6) != 2) {
            problems_.push_back(fmt::format("packet {} is no RTP packet", packets_));
            continue;
        }
        // The low four bits count the contributing sources, four bytes each: a first byte of 0x82
        // gives 12 + 4 * 2 = 20 bytes.
        const size_t header = FIXED_HEADER + 4 * static_cast<size_t>(datagram[0] & 0x0F);
        // The mask drops the marker bit: 0xA1 still gives type 33.
        if ((datagram[1] & 0x7F) != PAYLOAD_TYPE || size < header) {
            problems_.push_back(
                fmt::format("packet {}: payload type {}, {} bytes", packets_, datagram[1] & 0x7F, size));
            continue;
        }
        const auto sequence = static_cast<uint16_t>((datagram[2] << 8) | datagram[3]);
        // The cast wraps the expected number, so 0 is right after 65535. A gap is only noted: the
        // payload is kept and counting goes on from this packet.
        if (lastSequence && sequence != static_cast<uint16_t>(*lastSequence + 1)) {
            problems_.push_back(fmt::format("packet {}: sequence {} after {}", packets_, sequence, *lastSequence));
        }
        lastSequence = sequence;
        payload_.insert(payload_.end(), datagram.begin() + static_cast<std::ptrdiff_t>(header),
                        datagram.begin() + static_cast<std::ptrdiff_t>(size));
    }
}

std::vector<std::string> RtpReceiver::finish(const std::filesystem::path &file) {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // caller gets the problems.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(payload_.data()), static_cast<std::streamsize>(payload_.size()));
    return problems_;
}

} // namespace ek::test
