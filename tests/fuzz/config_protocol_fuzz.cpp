// The configuration protocol's frames, read by both ends. The server's end: the input is what one client sends over a
// real loopback connection, read, framed and verified by the server's connection and answered by its request handler
// on a small tree, until the client has sent everything or the server has dropped it. The client's end: the same
// bytes are what ek-control receives from its server, replying to a fixed series of commands, which it prints. The
// tree is set back after every input.

#include "fuzz_support.hpp"

#include "client_fault_log.hpp"
#include "config_server_actions.hpp"
#include "config_server_connection.hpp"
#include "connection_registry.hpp"

#include "byte_stream.hpp"
#include "command_interpreter.hpp"
#include "config_channel.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_helper.h"
#include "ek-sdk/config_xml.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace Config = ek::Config;

// The server's bookkeeping of one connection at a time.
class Registry final : public ConnectionRegistry {
public:
    void removeClient(ConfigServerConnection *) override {}
    void addPushClient(ConfigServerConnection *) override {}
    void removePushClient(ConfigServerConnection *) override {}
    void setCurrentClient(uint64_t) noexcept override {}
    void countQueuedBytes(int64_t change) noexcept override { queued += change; }
    void reportClientFault(std::string_view kind, ek::logLevel level, const std::string &line) override {
        faults.report(kind, level, line);
    }

    int64_t queued = 0;
    ClientFaultLog faults;
};

// Nodes and attributes of every type, range and flag that the requests can reach.
void buildTree() {
    const Config::Node node = Config::GLOBAL.getNode("/fuzz/");
    node.create<Config::BOOL>("enabled", false, {}, Config::NORMAL, "A flag.");
    node.create<Config::INT>("count", 3, {-10, 10}, Config::NORMAL, "A bounded integer.");
    node.create<Config::LONG>("position", 0, {0, INT64_MAX}, Config::NORMAL, "A position.");
    node.create<Config::FLOAT>("gain", 0.5F, {0.0F, 1.0F}, Config::NORMAL, "A gain.");
    node.create<Config::DOUBLE>("rate", 1e-5, {-1e300, 1e300}, Config::NORMAL, "A rate.");
    node.create<Config::STRING>("name", "fuzz", {0, 32}, Config::NORMAL, "A name.");
    node.create<Config::STRING>("fixed", "read only", {0, 32}, Config::READ_ONLY, "Read only.");
    node.create<Config::BOOL>("press", false, {}, Config::NORMAL | Config::NO_EXPORT, "A button.");
    Config::GLOBAL.getNode("/fuzz/child/deep/").create<Config::INT>("depth", 2, {0, 100}, Config::NORMAL, "Depth.");
}

// An attribute as text, by its type.
struct AttributeText {
    ekConfigAttributeType type;
    std::string value;
};

AttributeText attributeText(ekConfigNode node, const std::string &key) {
    const ekConfigAttributeType type = ekConfigNodeGetAttributeType(node, key.c_str());
    const ekConfigAttributeValue value = ekConfigNodeGetAttribute(node, key.c_str(), type);
    const std::unique_ptr<char, decltype(&std::free)> owned((type == EK_CONFIG_STRING) ? value.stringValue : nullptr,
                                                            &std::free);
    const std::unique_ptr<char, decltype(&std::free)> text(ekConfigHelperValueToStringConverter(type, value),
                                                           &std::free);
    return {type, (text != nullptr) ? text.get() : ""};
}

// The tree as it was before the first input, by node path and attribute key: requests may add nodes and attributes
// and change values, which go back after each input. The nodes stay (the tree keeps every removed node until it is
// deleted, and the process's tree never is: removing and making them again would grow it with every input).
using Snapshot = std::map<std::string, std::map<std::string, AttributeText>>;

void take(const Config::Node &node, Snapshot &snapshot) {
    auto &attributes = snapshot[node.getPath()];
    for (const std::string &key : node.getAttributeKeys()) {
        attributes.emplace(key, attributeText(node, key));
    }
    for (const Config::Node &child : node.getChildren()) {
        take(child, snapshot);
    }
}

const Snapshot &baseline() {
    static const Snapshot kept = [] {
        buildTree();
        Snapshot snapshot;
        take(Config::GLOBAL.getNode("/"), snapshot);
        return snapshot;
    }();
    return kept;
}

void restore(const Config::Node &node) {
    const auto kept = baseline().find(node.getPath());
    if (kept == baseline().end()) {
        node.removeNode();
        return;
    }
    for (const std::string &key : node.getAttributeKeys()) {
        const AttributeText now = attributeText(node, key);
        const auto before = kept->second.find(key);
        if (before == kept->second.end() || before->second.type != now.type) {
            ekConfigNodeRemoveAttribute(node, key.c_str(), now.type);
        } else if (before->second.value != now.value) {
            ekConfigNodeStringToAttributeConverter(node, key.c_str(), ekConfigHelperTypeToStringConverter(now.type),
                                                   before->second.value.c_str(), true);
        }
    }
    for (const Config::Node &child : node.getChildren()) {
        restore(child);
    }
}

void resetTree() {
    (void)baseline();
    restore(Config::GLOBAL.getNode("/"));
}

// One client over loopback, on the server's event loop: it sends the input and half-closes, and reads whatever the
// server answers until the server ends the connection.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context &context, std::span<const uint8_t> bytes) : socket(context), bytes(bytes) {}

    void start() {
        asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                          [self = shared_from_this()](const boost::system::error_code &error, size_t) {
                              if (!error) {
                                  boost::system::error_code ignored;
                                  self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                              }
                          });
        read();
    }

    tcp::socket socket;

private:
    void read() {
        socket.async_read_some(asio::buffer(replies),
                               [self = shared_from_this()](const boost::system::error_code &error, size_t) {
                                   if (!error) {
                                       self->read();
                                   }
                               });
    }

    std::span<const uint8_t> bytes;
    std::array<uint8_t, 65536> replies{};
};

void serverEnd(std::span<const uint8_t> bytes) {
    static asio::io_context context;
    static tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    static Registry registry;

    auto client = std::make_shared<Client>(context, bytes);
    // Asynchronous, so that the interruptions of libFuzzer's timer do not end the connection.
    tcp::socket accepted(context);
    boost::system::error_code accepting;
    boost::system::error_code connecting;
    acceptor.async_accept(accepted, [&accepting](const boost::system::error_code &error) { accepting = error; });
    client->socket.async_connect(acceptor.local_endpoint(),
                                 [&connecting](const boost::system::error_code &error) { connecting = error; });
    context.restart();
    context.run();
    if (accepting || connecting) {
        throw boost::system::system_error(accepting ? accepting : connecting);
    }
    // Replies go out at once, as the client asks again at once: no wait for an acknowledgement.
    client->socket.set_option(tcp::no_delay(true));
    accepted.set_option(tcp::no_delay(true));
    auto connection = std::make_shared<ConfigServerConnection>(std::move(accepted), false, nullptr, registry,
                                                               &ConfigServerHandleRequest);
    connection->start();
    client->start();
    connection.reset();
    client.reset();
    context.restart();
    context.run();
}

// The server's bytes, read once; what is read beyond them fails as a connection the server closed.
class ReplyStream final : public ek::control::ByteStream {
public:
    explicit ReplyStream(std::span<const uint8_t> bytes) : bytes(bytes) {}

    void writeAll(const uint8_t *, size_t) override {}

    void readExactly(uint8_t *data, size_t size) override {
        if (size > bytes.size()) {
            throw boost::system::system_error(asio::error::eof);
        }
        std::memcpy(data, bytes.data(), size);
        bytes = bytes.subspan(size);
    }

    bool empty() const noexcept { return bytes.empty(); }

private:
    std::span<const uint8_t> bytes;
};

void clientEnd(std::span<const uint8_t> bytes) {
    static constexpr std::array<std::string_view, 9> COMMANDS{"dump_tree",
                                                              "get /fuzz/ count",
                                                              "get_children /fuzz/",
                                                              "put /fuzz/ name x",
                                                              "get_type /fuzz/ gain",
                                                              "help /fuzz/ rate",
                                                              "attr_exists /fuzz/ enabled bool",
                                                              "add_module camera ek_tarin",
                                                              "get_client_id"};
    ReplyStream stream(bytes);
    ek::control::ConfigChannel channel(stream);
    std::ostringstream out;
    std::ostringstream err;
    ek::control::CommandInterpreter interpreter(channel, out, err);
    for (size_t i = 0; !stream.empty() && !interpreter.sessionFailed(); i++) {
        interpreter.handleInputLine(COMMANDS[i % COMMANDS.size()]);
        out.str({});
        err.str({});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::fuzz::quietRuntime();
    resetTree();
    serverEnd({data, size});
    resetTree();
    clientEnd({data, size});
    return 0;
}
