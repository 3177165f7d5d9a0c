// ek_output_net_tcp_server: the module. It listens on `ipAddress`:`portNumber`, accepts up to
// `maxConcurrentConnections` clients and sends each of them the stream header and then every packet that arrives
// while it is connected; packets arriving with no client connected are dropped unencoded. A packet held by clients'
// queues counts as in flight until the slowest client has sent it; beyond `maxDataBacklog` + 1 of them new packets
// are dropped for everybody. A failure of one client's connection is logged and never reaches the module.

#include "net_tcp_server.hpp"

#include "ek-processing/input_packet.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/stream_description.hpp"
#include "ek-sdk/printable_text.hpp"

#include "ek-types/packed_type_verifier.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ek {

// The module's statistics sink: a packet counts once for every client it was handed to, a stream header once for
// its client. What the clients' queues were given is counted, not what the clients have received.
class ModuleStatistics final : public io::support::IOStatistics {
public:
    explicit ModuleStatistics(OutputEncoder &encoderStatistics) noexcept : encoderStatistics(encoderStatistics) {}

    void headerCounted(const io::support::IODataBuffer &header) override {
        encoderStatistics.bytesWritten(static_cast<int64_t>(header.getData().size()));
    }

    void publish(const io::support::IODataBuffer &packet) override {
        for (uint64_t client = 0; client < multiplier; client++) {
            encoderStatistics.packetWritten(packet);
        }
    }

    OutputEncoder &encoderStatistics;
    // Clients the packet being encoded was handed to.
    uint64_t multiplier{1};
};

} // namespace ek

namespace {

constexpr const char *INPUT = "output0";

// The runtime's own default, for a module loaded without the runtime's server settings (a test harness).
constexpr const char *FALLBACK_ADDRESS = "127.0.0.1";

std::string defaultAddress() {
    if (ek::Config::GLOBAL.existsNode("/system/server/")) {
        const ek::Config::Node server = ek::Config::GLOBAL.getNode("/system/server/");
        if (server.exists<ek::Config::STRING>("ipAddress")) {
            return server.get<ek::Config::STRING>("ipAddress");
        }
    }
    return FALLBACK_ADDRESS;
}

// The system data types with a stream form; packets of types registered by modules are not sent.
bool streamable(const ekType &type) {
    return type.pack != nullptr && type.identifier != nullptr &&
           ek::Types::findPackedTypeVerifier(type.identifier) != nullptr;
}

} // namespace

void NetTCPServer::initInputs(ek::InputDefinitionList &in) {
    in.addInput(INPUT, "ANYT", false);
}

void NetTCPServer::initConfigOptions(ek::RuntimeConfig &config) {
    // The list's default is its first choice.
    ek::OutputEncoder::addOptions(config, ek::EnumNameCompressionType(ek::CompressionType::NONE));
    config.add("ipAddress", ek::ConfigOption::stringOption("IP address to listen on (server mode).", defaultAddress()));
    config.add("portNumber", ek::ConfigOption::intOption("Port number to listen on (server mode).", 0, 0, 65535));
    config.add("maxConnectionsBacklog",
               ek::ConfigOption::intOption("Maximum number of pending connections.", 5, 1, 32));
    config.add("maxConcurrentConnections",
               ek::ConfigOption::intOption("Maximum number of concurrent active connections (clients).", 10, 1, 128));
    config.add(
        "maxDataBacklog",
        ek::ConfigOption::intOption(
            "Maximum number of data packets in queue waiting to be sent to clients (-1 for infinite).", 5, -1, 256));

    config.setPriorityOptions({"ipAddress", "portNumber", "compression"});
}

NetTCPServer::NetTCPServer()
    : encoder(config, log), deniedClients(moduleData, ek::logLevel::WARNING, "clients denied") {
    const ek::CompressionType compression = ek::OutputEncoder::compressionOption(config);
    auto sink = std::make_unique<ek::ModuleStatistics>(encoder);
    statistics = sink.get();
    writer = std::make_unique<ek::io::Writer>(compression, std::move(sink));

    // A start that failed half-way may have left the description behind.
    removeStreamNodes();
    try {
        const ek::Config::Node source = inputs.infoNode(INPUT);
        const ek::Config::Node outInfo = moduleNode.getRelativeNode("outInfo/");
        ek::OutputEncoder::makeOutputNode(source, outInfo.getRelativeNode("0/"), compression);

        ek::io::support::XMLTreeNode root;
        root.name = "outInfo";
        ek::xml_compat::transferNodeAttributes(outInfo, root);
        ek::xml_compat::transferNodeChildren(outInfo, root);
        ek::io::support::XMLConfigWriter xml;
        xml.writeXML(root);
        description = xml.getText();

        listen();
    } catch (...) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        removeStreamNodes();
        throw;
    }

    if (config.get<ek::Config::INT>("portNumber") == 0) {
        config.set<ek::Config::INT>("portNumber", acceptor.local_endpoint().port());
        portChosen = true;
    }

    acceptStart();

    log.debug.format("Output server ready on {:s}:{:d}.", config.get<ek::Config::STRING>("ipAddress"),
                     config.get<ek::Config::INT>("portNumber"));
    encoder.startTime = ek::OutputEncoder::monotonicNanoseconds();
}

NetTCPServer::~NetTCPServer() {
    try {
        close();
    } catch (const std::exception &exception) {
        log.error.format("Closing the output server failed: {:s}", ek::exceptionSummary(exception));
    } catch (...) {
        log.error.write("Closing the output server failed.");
    }
}

void NetTCPServer::run() {
    poll();
    handleData();
    poll();

    if (encoder.timeoutElapsed() && config.get<ek::Config::BOOL>("running")) {
        // A stop: said at every start that runs out of time, once each.
        sharedLog.change(ek::logLevel::WARNING,
                         "TCP network output timeout elapsed, terminating data transmission server.");
        config.set<ek::Config::BOOL>("running", false);
    }

    encoder.updateStatistics(false);
}

void NetTCPServer::handleData() {
    if (clients.empty()) {
        return;
    }
    poll();
    // Every client may have left during the poll.
    if (clients.empty()) {
        return;
    }

    const ek::InputPacket packet(moduleData, INPUT);
    if (packet.get() == nullptr) {
        return;
    }

    const ekType type = ekTypeSystemGetInfoByID(packet.get()->typeId);
    if (!streamable(type)) {
        if (!unsupportedTypeReported) {
            unsupportedTypeReported = true;
            log.warning.format("Packets of type '{:s}' have no stream form and are not sent.",
                               (type.identifier != nullptr) ? type.identifier : "NULL");
        }
        return;
    }

    const int32_t backlog = config.get<ek::Config::INT>("maxDataBacklog");
    if (backlog != -1 && inFlight > static_cast<uint64_t>(backlog)) {
        return;
    }

    // A packet that cannot be encoded (an exception of its pack function or codec) was handed to nobody; the
    // exception stops the module, the guard above gives the packet back.
    writer->writePacket(type, packet.get()->object, [this](const Connection::Buffer &data) {
        inFlight++;
        const Connection::Buffer shared = ek::shared_ptr_wrap_extra_deleter<const ek::io::support::IODataBuffer>(
            data, [this](const ek::io::support::IODataBuffer *) noexcept { inFlight--; });

        statistics->multiplier = clients.size();
        for (Connection *client : std::vector<Connection *>(clients)) {
            client->writeMessage(shared);
        }
    });
}

// Failures name the option and its value with the system's message; the text of a failed step begins with the step.
void NetTCPServer::listen() {
    const std::string addressText = config.get<ek::Config::STRING>("ipAddress");
    const int32_t port = config.get<ek::Config::INT>("portNumber");
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(addressText, error);
    if (error) {
        throw std::runtime_error(fmt::format("Option ipAddress '{:s}' is neither an IPv4 nor an IPv6 address: {:s}.",
                                             ek::printable(addressText), error.message()));
    }
    const boost::asio::ip::tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
    const auto check = [&](const char *step) {
        if (error) {
            throw std::runtime_error(fmt::format("{:s}: {:s} (ipAddress '{:s}', portNumber {:d}).", step,
                                                 error.message(), ek::printable(addressText), port));
        }
    };
    acceptor.open(endpoint.protocol(), error);
    check("open");
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    check("set_option");
    acceptor.bind(endpoint, error);
    check("bind");
    acceptor.listen(config.get<ek::Config::INT>("maxConnectionsBacklog"), error);
    check("listen");
}

void NetTCPServer::acceptStart() {
    acceptor.async_accept([this](const boost::system::error_code &error, boost::asio::ip::tcp::socket socket) {
        try {
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            if (error) {
                // Mostly transient (descriptors exhausted, a peer that gave up): accepting resumes shortly.
                log.error.format("Failed to accept connection. Error: {:s} ({:d}).", error.message(), error.value());
                acceptRetry();
                return;
            }
            accepted(std::move(socket));
            acceptStart();
        } catch (const std::exception &exception) {
            log.error.format("Accepting connections failed: {:s}", ek::exceptionSummary(exception));
        }
    });
}

void NetTCPServer::acceptRetry() {
    acceptRetryTimer.expires_after(std::chrono::milliseconds(ACCEPT_RETRY_DELAY_MS));
    acceptRetryTimer.async_wait([this](const boost::system::error_code &error) {
        try {
            if (!error && acceptor.is_open()) {
                acceptStart();
            }
        } catch (const std::exception &exception) {
            log.error.format("Accepting connections failed: {:s}", ek::exceptionSummary(exception));
        }
    });
}

void NetTCPServer::accepted(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ignored;
    try {
        if (clients.size() < static_cast<size_t>(config.get<ek::Config::INT>("maxConcurrentConnections"))) {
            const auto connection = std::make_shared<Connection>(std::move(socket), this);
            clients.push_back(connection.get());
            connection->start(writer.get(), description);
            return;
        }

        const boost::asio::ip::tcp::endpoint remote = socket.remote_endpoint(ignored);
        // One line for the first client denied; later ones (another port each, or the same client trying again)
        // are counted, and the count names the latest.
        deniedClients.format("Maximum number of clients reached, denying {:s}:{:d}.", remote.address().to_string(),
                             remote.port());
    } catch (const boost::system::system_error &failure) {
        // A peer that reset the connection before it was taken up is nothing unusual.
        if (Connection::isClosing(failure.code()) || failure.code() == boost::asio::error::not_connected) {
            log.debug.format("Client left before its connection was set up ({:d}).", failure.code().value());
        } else {
            log.error.format("Failed to set up connection. Error: {:s} ({:d}).", failure.code().message(),
                             failure.code().value());
        }
    } catch (const std::exception &failure) {
        log.error.format("Failed to set up connection: {:s}", ek::exceptionSummary(failure));
    }
    socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

void NetTCPServer::poll() {
    ioContext.poll();
    ioContext.restart();
}

// Shutdown: no new clients, what is queued goes out (while the clients take it), every connection is closed and has
// ended before the final statistics are published and the description removed.
void NetTCPServer::close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    acceptRetryTimer.cancel();

    flushClients();

    boost::asio::post(ioContext, [this] {
        for (Connection *client : std::vector<Connection *>(clients)) {
            client->close();
        }
    });
    ioContext.restart();
    // A listed connection has an operation pending, which the close aborts: the loop ends when the last has ended.
    while (!clients.empty() && ioContext.run_one() > 0) {
    }
    poll();

    encoder.updateStatistics(true);
    removeStreamNodes();
    if (portChosen) {
        config.set<ek::Config::INT>("portNumber", 0);
    }
}

void NetTCPServer::flushClients() {
    const auto queued = [this] {
        for (const Connection *client : clients) {
            if (client->queuedWrites() > 0) {
                return true;
            }
        }
        return false;
    };

    ioContext.restart();
    while (queued() && ioContext.run_one_until(std::chrono::steady_clock::now() + SHUTDOWN_PATIENCE) > 0) {
    }
    ioContext.restart();
}

void NetTCPServer::removeStreamNodes() {
    if (moduleNode.existsRelativeNode("outInfo/")) {
        moduleNode.getRelativeNode("outInfo/").removeNode();
    }
}

EK_REGISTER_MODULE_CLASS(NetTCPServer)
