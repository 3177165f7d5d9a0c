#pragma once

// Test support for the configuration protocol: a raw client over plain TCP or TLS that writes whole
// messages or arbitrary bytes and reads messages back, every wait bounded by a time-out, so that a
// server that answers nothing fails a test instead of hanging it. Messages read back are decoded into
// plain values with the protocol's defaults applied.

#include <ek-net/config_protocol.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ek::test {

// One received message, defaults applied; `hasAction` tells an absent action from CFG_ERROR sent.
struct ConfigReply {
    bool hasAction = false;
    ConfigAction action = ConfigAction::CFG_ERROR;
    ConfigNodeEvents nodeEvents = ConfigNodeEvents::NODE_ADDED;
    ConfigAttributeEvents attrEvents = ConfigAttributeEvents::ATTRIBUTE_ADDED;
    uint64_t id = 0;
    std::optional<std::string> node;
    std::optional<std::string> key;
    ConfigType type = ConfigType::UNKNOWN;
    std::optional<std::string> value;
    std::optional<std::string> ranges;
    int32_t flags = 0;
    std::optional<std::string> description;

    bool isError() const { return action == ConfigAction::CFG_ERROR; }
    std::string valueText() const { return value.value_or(""); }
};

struct ConfigTestClientOptions {
    bool tls = false;
    // Client certificate and key presented to the server (none when empty).
    std::string certFile;
    std::string keyFile;
    // Authority the server's certificate is checked against (not checked when empty).
    std::string caFile;
};

class ConfigTestClient {
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};

    ConfigTestClient(uint16_t port, const ConfigTestClientOptions &options = {})
        : tlsContext_(boost::asio::ssl::context::tls_client), tls_(options.tls) {
        // The context is complete before the stream is made: the stream's engine copies it.
        if (!options.certFile.empty()) {
            tlsContext_.use_certificate_chain_file(options.certFile);
            tlsContext_.use_private_key_file(options.keyFile, boost::asio::ssl::context::pem);
        }
        if (!options.caFile.empty()) {
            tlsContext_.load_verify_file(options.caFile);
        }
        socket_.emplace(io_, tlsContext_);
        if (!options.caFile.empty()) {
            socket_->set_verify_mode(boost::asio::ssl::verify_peer);
            socket_->set_verify_callback(boost::asio::ssl::host_name_verification("127.0.0.1"));
        } else {
            socket_->set_verify_mode(boost::asio::ssl::verify_none);
        }

        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
        socket_->next_layer().connect(endpoint);
        socket_->next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    }

    ConfigTestClient(const ConfigTestClient &) = delete;
    ConfigTestClient &operator=(const ConfigTestClient &) = delete;

    // Client side of the TLS handshake; false when the server refused it or did not finish in time.
    bool handshake(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
        boost::system::error_code result = boost::asio::error::would_block;
        socket_->async_handshake(boost::asio::ssl::stream_base::client,
                                 [&result](const boost::system::error_code &error) { result = error; });
        run(timeout, result);
        return !result;
    }

    void sendRaw(const std::vector<uint8_t> &bytes, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
        boost::system::error_code result = boost::asio::error::would_block;
        const auto done = [&result](const boost::system::error_code &error, size_t) { result = error; };
        if (tls_) {
            boost::asio::async_write(*socket_, boost::asio::buffer(bytes), done);
        } else {
            boost::asio::async_write(socket_->next_layer(), boost::asio::buffer(bytes), done);
        }
        run(timeout, result);
        if (result) {
            throw boost::system::system_error(result);
        }
    }

    // The finished message as it goes on the wire, length prefix included.
    static std::vector<uint8_t> encode(const net::ConfigMessageFields &fields) {
        const auto message = net::buildConfigMessage(fields);
        return std::vector<uint8_t>(message->GetBufferPointer(), message->GetBufferPointer() + message->GetSize());
    }

    // A length prefix followed by the given body.
    static std::vector<uint8_t> frame(const std::vector<uint8_t> &body) {
        std::vector<uint8_t> bytes(net::CONFIG_MESSAGE_PREFIX_SIZE + body.size());
        net::encodeConfigMessageLength(static_cast<uint32_t>(body.size()), bytes.data());
        std::copy(body.begin(), body.end(), bytes.begin() + net::CONFIG_MESSAGE_PREFIX_SIZE);
        return bytes;
    }

    void send(const net::ConfigMessageFields &fields) { sendRaw(encode(fields)); }

    // The next message, or nothing when the connection ended, failed or stayed silent too long.
    std::optional<ConfigReply> receive(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
        std::array<uint8_t, net::CONFIG_MESSAGE_PREFIX_SIZE> prefix{};
        if (readExactly(boost::asio::buffer(prefix), timeout)) {
            return std::nullopt;
        }
        const uint32_t length = net::decodeConfigMessageLength(prefix.data());
        if (length > net::CONFIG_MESSAGE_MAX_SIZE) {
            throw std::runtime_error("server sent a message of " + std::to_string(length) + " bytes");
        }
        // Read behind the prefix, where the sender aligned the message.
        std::vector<uint8_t> frame(net::CONFIG_MESSAGE_PREFIX_SIZE + length);
        std::copy(prefix.begin(), prefix.end(), frame.begin());
        if (readExactly(boost::asio::buffer(frame.data() + net::CONFIG_MESSAGE_PREFIX_SIZE, length), timeout)) {
            return std::nullopt;
        }
        const ConfigActionDataFlatbuffer *message = net::verifyConfigMessage(frame.data(), frame.size());
        if (message == nullptr) {
            throw std::runtime_error("server sent a message that does not verify");
        }
        return decode(*message, frame.data());
    }

    // Sends and waits for the next message, which must come.
    ConfigReply request(const net::ConfigMessageFields &fields) {
        send(fields);
        std::optional<ConfigReply> reply = receive();
        if (!reply) {
            throw std::runtime_error("no reply");
        }
        return *reply;
    }

    // Whether the server ends the connection (end of file or an error) within the time-out, without
    // sending anything first.
    bool closedByServer(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
        uint8_t byte = 0;
        const boost::system::error_code error = readExactly(boost::asio::buffer(&byte, 1), timeout);
        return error && error != boost::asio::error::timed_out;
    }

    // Whether the server ends the connection within the time-out, reading past any messages it sends first
    // (notifications already on their way, for instance).
    bool closedByServerAfterMessages(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            std::array<uint8_t, 4096> bytes{};
            boost::system::error_code result = boost::asio::error::would_block;
            const auto done = [&result](const boost::system::error_code &error, size_t) { result = error; };
            if (tls_) {
                socket_->async_read_some(boost::asio::buffer(bytes), done);
            } else {
                socket_->next_layer().async_read_some(boost::asio::buffer(bytes), done);
            }
            run(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()), result);
            if (result) {
                return result != boost::asio::error::timed_out;
            }
        }
        return false;
    }

    // Whether nothing at all arrives (and the connection stays open) for the given time.
    bool silentFor(std::chrono::milliseconds duration) {
        uint8_t byte = 0;
        return readExactly(boost::asio::buffer(&byte, 1), duration) == boost::asio::error::timed_out;
    }

    void close() {
        boost::system::error_code ignored;
        socket_->next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_->next_layer().close(ignored);
    }

    // `frame`: the verified message with its length prefix.
    static ConfigReply decode(const ConfigActionDataFlatbuffer &message, const uint8_t *frame) {
        const auto *table = flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(frame);
        const auto text = [](const flatbuffers::String *member) -> std::optional<std::string> {
            return (member == nullptr) ? std::nullopt : std::optional<std::string>(member->str());
        };
        ConfigReply reply;
        reply.hasAction = table->CheckField(ConfigActionDataFlatbuffer::VT_ACTION);
        reply.action = message.action();
        reply.nodeEvents = message.nodeEvents();
        reply.attrEvents = message.attrEvents();
        reply.id = message.id();
        reply.node = text(message.node());
        reply.key = text(message.key());
        reply.type = message.type();
        reply.value = text(message.value());
        reply.ranges = text(message.ranges());
        reply.flags = message.flags();
        reply.description = text(message.description());
        return reply;
    }

private:
    // Runs the I/O until the operation reports (result no longer would_block) or the time-out passes,
    // in which case the socket is closed and the result is timed_out.
    void run(std::chrono::milliseconds timeout, boost::system::error_code &result) {
        io_.restart();
        io_.run_for(timeout);
        if (result == boost::asio::error::would_block) {
            boost::system::error_code ignored;
            socket_->next_layer().cancel(ignored);
            io_.restart();
            io_.run();
            result = boost::asio::error::timed_out;
        }
    }

    boost::system::error_code readExactly(boost::asio::mutable_buffer buffer, std::chrono::milliseconds timeout) {
        boost::system::error_code result = boost::asio::error::would_block;
        const auto done = [&result](const boost::system::error_code &error, size_t) { result = error; };
        if (tls_) {
            boost::asio::async_read(*socket_, buffer, done);
        } else {
            boost::asio::async_read(socket_->next_layer(), buffer, done);
        }
        run(timeout, result);
        return result;
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context tlsContext_;
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> socket_;
    bool tls_;
};

} // namespace ek::test
