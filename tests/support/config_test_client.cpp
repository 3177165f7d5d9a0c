#include "config_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace ek::test {

namespace asio = boost::asio;

// The TLS stream is made for plain connections too; these bypass it by working on next_layer(),
// the TCP socket inside. Members are destroyed in reverse order, so the socket goes before the I/O
// context it runs on.
struct ConfigTestClient::Connection {
    Connection(uint16_t port, const ConfigTestClientOptions &options)
        : tlsContext(asio::ssl::context::tls_client), tls(options.tls) {
        // The context is complete before the stream is made: the stream's engine copies it.
        if (!options.certFile.empty()) {
            tlsContext.use_certificate_chain_file(options.certFile);
            tlsContext.use_private_key_file(options.keyFile, asio::ssl::context::pem);
        }
        if (!options.caFile.empty()) {
            tlsContext.load_verify_file(options.caFile);
        }
        socket.emplace(io, tlsContext);
        if (!options.caFile.empty()) {
            socket->set_verify_mode(asio::ssl::verify_peer);
            socket->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
        } else {
            socket->set_verify_mode(asio::ssl::verify_none);
        }

        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        socket->next_layer().connect(endpoint);
        socket->next_layer().set_option(asio::ip::tcp::no_delay(true));
    }

    // Runs the I/O until the operation reports (result no longer would_block) or the time-out passes,
    // in which case the socket is closed and the result is timed_out.
    void run(std::chrono::milliseconds timeout, boost::system::error_code &result) {
        // An io_context that has run out of work stays stopped, and without the restart the next
        // run_for would return at once.
        io.restart();
        io.run_for(timeout);
        if (result == asio::error::would_block) {
            // The pending handler holds a reference to the caller's result, so it must have run
            // before this returns. Cancelling makes it finish and the second run waits for that;
            // only then is the result set, since the aborted handler has just written its own
            // error there.
            boost::system::error_code ignored;
            socket->next_layer().cancel(ignored);
            io.restart();
            io.run();
            result = asio::error::timed_out;
        }
    }

    // Succeeds only once the whole buffer is filled. Bytes that arrived before a time-out or error
    // are consumed and not put back.
    boost::system::error_code readExactly(asio::mutable_buffer buffer, std::chrono::milliseconds timeout) {
        boost::system::error_code result = asio::error::would_block;
        const auto done = [&result](const boost::system::error_code &error, size_t) { result = error; };
        if (tls) {
            asio::async_read(*socket, buffer, done);
        } else {
            asio::async_read(socket->next_layer(), buffer, done);
        }
        run(timeout, result);
        return result;
    }

    asio::io_context io;
    asio::ssl::context tlsContext;
    // Optional because the stream can only be constructed after the context has its certificates.
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> socket;
    bool tls;
};

ConfigTestClient::ConfigTestClient(uint16_t port, const ConfigTestClientOptions &options)
    : connection_(std::make_unique<Connection>(port, options)) {}

ConfigTestClient::~ConfigTestClient() = default;

// A refusal and a time-out both end as a set error code, hence false for either.
bool ConfigTestClient::handshake(std::chrono::milliseconds timeout) {
    boost::system::error_code result = asio::error::would_block;
    connection_->socket->async_handshake(asio::ssl::stream_base::client,
                                         [&result](const boost::system::error_code &error) { result = error; });
    connection_->run(timeout, result);
    return !result;
}

// The buffer refers to the caller's bytes without copying them, which holds because run does not
// return before the write has finished or been cancelled.
void ConfigTestClient::sendRaw(const std::vector<uint8_t> &bytes, std::chrono::milliseconds timeout) {
    boost::system::error_code result = asio::error::would_block;
    const auto done = [&result](const boost::system::error_code &error, size_t) { result = error; };
    if (connection_->tls) {
        asio::async_write(*connection_->socket, asio::buffer(bytes), done);
    } else {
        asio::async_write(connection_->socket->next_layer(), asio::buffer(bytes), done);
    }
    connection_->run(timeout, result);
    if (result) {
        throw boost::system::system_error(result);
    }
}

std::vector<uint8_t> ConfigTestClient::encode(const net::ConfigMessageFields &fields) {
    const auto message = net::buildConfigMessage(fields);
    return std::vector<uint8_t>(message->GetBufferPointer(), message->GetBufferPointer() + message->GetSize());
}

// The body is not checked, so a test can frame malformed content. A body of 3 bytes gives a prefix
// that says 3, followed by those 3 bytes.
std::vector<uint8_t> ConfigTestClient::frame(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> bytes(net::CONFIG_MESSAGE_PREFIX_SIZE + body.size());
    net::encodeConfigMessageLength(static_cast<uint32_t>(body.size()), bytes.data());
    std::copy(body.begin(), body.end(), bytes.begin() + net::CONFIG_MESSAGE_PREFIX_SIZE);
    return bytes;
}

// Nothing is returned for any read error. If the body is what fails to come, the prefix is already
// consumed, so a later call would not start at a message boundary.
std::optional<ConfigReply> ConfigTestClient::receive(std::chrono::milliseconds timeout) {
    std::array<uint8_t, net::CONFIG_MESSAGE_PREFIX_SIZE> prefix{};
    if (connection_->readExactly(asio::buffer(prefix), timeout)) {
        return std::nullopt;
    }
    const uint32_t length = net::decodeConfigMessageLength(prefix.data());
    // Checked before the length is used to size the buffer; a message of exactly the maximum size
    // passes.
    if (length > net::CONFIG_MESSAGE_MAX_SIZE) {
        throw std::runtime_error("server sent a message of " + std::to_string(length) + " bytes");
    }
    // Read behind the prefix, where the sender aligned the message.
    std::vector<uint8_t> frame(net::CONFIG_MESSAGE_PREFIX_SIZE + length);
    std::copy(prefix.begin(), prefix.end(), frame.begin());
    if (connection_->readExactly(asio::buffer(frame.data() + net::CONFIG_MESSAGE_PREFIX_SIZE, length), timeout)) {
        return std::nullopt;
    }
    const ConfigActionDataFlatbuffer *message = net::verifyConfigMessage(frame.data(), frame.size());
    if (message == nullptr) {
        throw std::runtime_error("server sent a message that does not verify");
    }
    return decode(*message, frame.data());
}

// Takes whichever message comes next without matching it to the request, so a notification already
// under way would be returned as the reply.
ConfigReply ConfigTestClient::request(const net::ConfigMessageFields &fields) {
    send(fields);
    std::optional<ConfigReply> reply = receive();
    if (!reply) {
        throw std::runtime_error("no reply");
    }
    return *reply;
}

bool ConfigTestClient::closedByServer(std::chrono::milliseconds timeout) {
    uint8_t byte = 0;
    const boost::system::error_code error = connection_->readExactly(asio::buffer(&byte, 1), timeout);
    // An arriving byte leaves no error and so counts as not closed; that byte is lost to later
    // reads.
    return error && error != asio::error::timed_out;
}

bool ConfigTestClient::closedByServerAfterMessages(std::chrono::milliseconds timeout) {
    // One deadline covers all the reads: with 100 ms allowed and data arriving after 30 ms, the
    // next read gets about 70 ms.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Reads whatever has arrived, up to 4096 bytes, and discards it; message boundaries do not
        // matter here.
        std::array<uint8_t, 4096> bytes{};
        boost::system::error_code result = asio::error::would_block;
        const auto done = [&result](const boost::system::error_code &error, size_t) { result = error; };
        if (connection_->tls) {
            connection_->socket->async_read_some(asio::buffer(bytes), done);
        } else {
            connection_->socket->next_layer().async_read_some(asio::buffer(bytes), done);
        }
        connection_->run(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
                         result);
        if (result) {
            return result != asio::error::timed_out;
        }
    }
    return false;
}

bool ConfigTestClient::silentFor(std::chrono::milliseconds duration) {
    uint8_t byte = 0;
    // Only a time-out counts as silence: a received byte gives success and a closed connection
    // another error, and both yield false.
    return connection_->readExactly(asio::buffer(&byte, 1), duration) == asio::error::timed_out;
}

void ConfigTestClient::close() {
    // Errors are dropped so that closing also works when the server has already ended the
    // connection. Only the TCP socket is shut down; no TLS closing exchange takes place.
    boost::system::error_code ignored;
    connection_->socket->next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    connection_->socket->next_layer().close(ignored);
}

ConfigReply ConfigTestClient::decode(const ConfigActionDataFlatbuffer &message, const uint8_t *frame) {
    // The accessors return the default for an absent field, so only the raw table can tell a
    // missing action from one that was sent.
    const auto *table = flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(frame);
    // An absent string becomes nothing, while one sent empty stays an empty string. The text is
    // copied, so the reply outlives the frame.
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

} // namespace ek::test
