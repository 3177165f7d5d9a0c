#pragma once

// Test support for the configuration protocol: a raw client over plain TCP or TLS that writes whole
// messages or arbitrary bytes and reads messages back, every wait bounded by a time-out, so that a
// server that answers nothing fails a test instead of hanging it. Messages read back are decoded into
// plain values with the protocol's defaults applied. The socket lives in config_test_client.cpp (library
// ek_test_support), so the many end-to-end tests that include this header do not compile Asio each.

#include <ek-net/config_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

    // Connects to 127.0.0.1:`port` (throws boost::system::system_error when that fails).
    ConfigTestClient(uint16_t port, const ConfigTestClientOptions &options = {});
    ~ConfigTestClient();

    ConfigTestClient(const ConfigTestClient &) = delete;
    ConfigTestClient &operator=(const ConfigTestClient &) = delete;

    // Client side of the TLS handshake; false when the server refused it or did not finish in time.
    bool handshake(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Throws boost::system::system_error when the bytes could not be written in time.
    void sendRaw(const std::vector<uint8_t> &bytes, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // The finished message as it goes on the wire, length prefix included.
    static std::vector<uint8_t> encode(const net::ConfigMessageFields &fields);

    // A length prefix followed by the given body.
    static std::vector<uint8_t> frame(const std::vector<uint8_t> &body);

    void send(const net::ConfigMessageFields &fields) { sendRaw(encode(fields)); }

    // The next message, or nothing when the connection ended, failed or stayed silent too long.
    std::optional<ConfigReply> receive(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Sends and waits for the next message, which must come.
    ConfigReply request(const net::ConfigMessageFields &fields);

    // Whether the server ends the connection (end of file or an error) within the time-out, without
    // sending anything first.
    bool closedByServer(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Whether the server ends the connection within the time-out, reading past any messages it sends first
    // (notifications already on their way, for instance).
    bool closedByServerAfterMessages(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Whether nothing at all arrives (and the connection stays open) for the given time.
    bool silentFor(std::chrono::milliseconds duration);

    void close();

    // `frame`: the verified message with its length prefix.
    static ConfigReply decode(const ConfigActionDataFlatbuffer &message, const uint8_t *frame);

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

} // namespace ek::test
