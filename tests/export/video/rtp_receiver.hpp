#pragma once

// Test support for the live stream: a UDP socket of the test on a loopback address that takes the RTP packets sent
// to it, checks their headers and keeps their payloads (MPEG-TS) in order, for ffprobe to read as a file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ek::test {

class RtpReceiver {
public:
    // Binds a free port of `address` ("127.0.0.1", "::1"); bound() tells whether that worked.
    explicit RtpReceiver(const std::string &address);
    ~RtpReceiver();

    RtpReceiver(const RtpReceiver &) = delete;
    RtpReceiver &operator=(const RtpReceiver &) = delete;

    bool bound() const noexcept { return socket_ >= 0; }
    uint16_t port() const noexcept { return port_; }

    // Ends the receiving once everything sent so far is read, and writes the payloads into `file`. Returns the
    // problems found in the packets (payload type, sequence), empty when there are none.
    std::vector<std::string> finish(const std::filesystem::path &file);

    size_t packets() const noexcept { return packets_; }

private:
    void receive();

    int socket_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Written by the receiving thread until finish() joins it.
    std::vector<uint8_t> payload_;
    std::vector<std::string> problems_;
    size_t packets_ = 0;
};

} // namespace ek::test
