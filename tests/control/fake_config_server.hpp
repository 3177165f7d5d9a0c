#pragma once

// A configuration server in a byte stream, for driving ek-control's interpreter and completion
// in-process: every request written is decoded and recorded, and a handler decides the exact bytes
// that come back (well-formed replies, or broken frames). Reading past what the handler queued is
// the end of the stream, as when a real server goes away.

#include "byte_stream.hpp"

#include <config_test_client.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <vector>

namespace ek::test {

class FakeConfigServer final : public control::ByteStream {
public:
    using Bytes = std::vector<uint8_t>;
    // The bytes to answer one request with.
    using Handler = std::function<Bytes(const ConfigReply &request)>;

    explicit FakeConfigServer(Handler handler_ = {}) : handler(std::move(handler_)) {}

    static Bytes reply(const net::ConfigMessageFields &fields) { return ConfigTestClient::encode(fields); }

    static Bytes concat(std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes &part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    void setHandler(Handler handler_) { handler = std::move(handler_); }

    // Makes every later write fail as a broken connection does.
    void breakWrites() { writesBroken = true; }

    void writeAll(const uint8_t *data, size_t size) override {
        if (writesBroken) {
            throw boost::system::system_error(boost::asio::error::broken_pipe);
        }
        written.insert(written.end(), data, data + size);
        // Requests arrive whole, one write each.
        while (written.size() >= net::CONFIG_MESSAGE_PREFIX_SIZE) {
            const size_t frameSize = net::CONFIG_MESSAGE_PREFIX_SIZE + net::decodeConfigMessageLength(written.data());
            if (written.size() < frameSize) {
                break;
            }
            // Copied into a heap block, where 8-byte fields are aligned as the sender placed them.
            std::unique_ptr<uint8_t[]> frame(new uint8_t[frameSize]);
            std::copy_n(written.begin(), frameSize, frame.get());
            written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(frameSize));
            const ConfigActionDataFlatbuffer *message = net::verifyConfigMessage(frame.get(), frameSize);
            if (message == nullptr) {
                throw std::logic_error("the client wrote a request that does not verify");
            }
            requests.push_back(ConfigTestClient::decode(*message, frame.get()));
            if (handler) {
                const Bytes answer = handler(requests.back());
                pending.insert(pending.end(), answer.begin(), answer.end());
            }
        }
    }

    void readExactly(uint8_t *data, size_t size) override {
        if (pending.size() < size) {
            pending.clear();
            throw boost::system::system_error(boost::asio::error::eof);
        }
        std::copy_n(pending.begin(), size, data);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
    }

    // Every request received, in order.
    std::vector<ConfigReply> requests;
    // Bytes queued for the client and not read yet.
    std::deque<uint8_t> pending;

private:
    Handler handler;
    Bytes written;
    bool writesBroken = false;
};

} // namespace ek::test
