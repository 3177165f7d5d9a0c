// Locks: the server takes none. Its lists and sockets belong to its own thread; other threads only post
// to its event loop or touch atomics. The tree-wide listeners run on whatever thread changes the tree,
// with that node's lock held, and therefore only read atomics, build a message and post it.

#include "config_server.hpp"

#include "button_press.hpp"
#include "config_server_actions.hpp"
#include "config_server_connection.hpp"
#include "main_data.hpp"

#include "ek-processing/home_directory.hpp"
#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/output_target.hpp"
#include "ek-sdk/portable.h"
#include "ek-sdk/quoted_path.hpp"

#include <ek-net/config_protocol.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using ek::takeText;

ek::Config::Node serverNode() {
    return ek::Config::GLOBAL.getNode("/system/server/");
}

// IPv6 first, then IPv4; anything else is an invalid argument.
asio::ip::address parseAddress(const std::string &text) {
    boost::system::error_code error;
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, error);
    if (!error) {
        return v6;
    }
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, error);
    if (!error) {
        return v4;
    }
    throw boost::system::system_error(asio::error::invalid_argument);
}

// A configuration that failed, for a reason logged at ERROR where it was found: what follows it says no more.
class ConfigureFailure : public boost::system::system_error {
public:
    using boost::system::system_error::system_error;
};

[[noreturn]] void refuseConfiguration(const boost::system::error_code &code, const std::string &line) {
    ek::Log(ek::logLevel::ERROR, "{:s}", line);
    throw ConfigureFailure(code);
}

constexpr const char *NO_TLS = "TLS cannot be set up, so the configuration server does not start.";

// Loads the file that TLS attribute `key` names (a leading '~' standing for the home directory) with `load`; `what`
// is the file's role ("certificate file"). A path that cannot be expanded, what is no regular file (a directory; a
// named pipe, whose reading would wait for a writer) and a file the library refuses each fail the configuration with
// a line that names the file.
template <typename Load>
void loadTlsFile(const ek::Config::Node &node, const char *key, const char *what, Load &&load) {
    const std::expected<std::string, std::string> path = ek::expandHomeDirectory(node.get<ek::Config::STRING>(key));
    if (!path) {
        refuseConfiguration(asio::error::invalid_argument, fmt::format("{:s}: {:s} {:s}", key, path.error(), NO_TLS));
    }
    const std::string named = fmt::format("{:s} {:s} ({:s})", what, ek::quotedPath(*path), key);
    if (const std::string refusal = ek::nonRegularFileReason(std::filesystem::path(*path)); !refusal.empty()) {
        refuseConfiguration(asio::error::invalid_argument,
                            fmt::format("Failed to load {:s}: {:s}; {:s}", named, refusal, NO_TLS));
    }
    try {
        load(*path);
    } catch (const boost::system::system_error &error) {
        refuseConfiguration(error.code(),
                            fmt::format("Failed to load {:s}: {:s}; {:s}", named, error.code().message(), NO_TLS));
    }
}

// A TLS 1.2 server context from the TLS attributes of /system/server/. Every configuration builds a new
// one, so a certificate authority taken out of the verification file stops being trusted.
std::unique_ptr<asio::ssl::context> makeTlsContext(const ek::Config::Node &node) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tlsv12_server);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_options(asio::ssl::context::no_compression | SSL_OP_CRYPTOPRO_TLSEXT_BUG |
                         SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_SAFARI_ECDHE_ECDSA_BUG);

    loadTlsFile(node, "tlsCertFile", "certificate file",
                [&context](const std::string &file) { context->use_certificate_chain_file(file); });
    loadTlsFile(node, "tlsKeyFile", "private key file",
                [&context](const std::string &file) { context->use_private_key_file(file, asio::ssl::context::pem); });

    // Asks every client for a certificate and checks any it presents.
    context->set_verify_mode(asio::ssl::verify_peer);

    if (node.get<ek::Config::BOOL>("tlsClientVerification")) {
        if (node.get<ek::Config::STRING>("tlsClientVerificationFile").empty()) {
            context->set_default_verify_paths();
        } else {
            loadTlsFile(node, "tlsClientVerificationFile", "certificate authority verification file",
                        [&context](const std::string &file) { context->load_verify_file(file); });
        }
        context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }

    return context;
}

template <typename Function>
void guarded(std::string_view what, Function &&function) noexcept {
    try {
        function();
    } catch (const std::exception &error) {
        try {
            ek::Log(ek::logLevel::ERROR, "{:s}: '{:s}'.", what, error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            ek::Log(ek::logLevel::ERROR, "{:s}: unknown exception.", what);
        } catch (...) {
        }
    }
}

} // namespace

struct ConfigServer::Service {
    asio::io_context ioService;
    tcp::acceptor acceptor{ioService};
    // Null until a configuration with `tls` set; connections keep their engines' own references.
    std::unique_ptr<asio::ssl::context> tlsContext;
    asio::steady_timer acceptRetryTimer{ioService};
    boost::system::error_code lastAcceptError;
};

thread_local uint64_t ConfigServer::currentClientID = 0;

ConfigServer::ConfigServer() : service(std::make_unique<Service>()) {
    const ek::Config::Node node = serverNode();

    node.create<ek::Config::BOOL>("restart", false, {}, ek::Config::NO_EXPORT,
                                  "Restart configuration server, disconnects all clients and reloads itself.");
    node.attributeModifierButton("restart", "Restart");
    node.addAttributeListener(this, &ConfigServer::restartListener);

    logBlock.prefix = "ConfigServer";
    ek::LoggerInternal::createLogLevelAttribute(node, "Configuration server log-level.", &logBlock);
    node.addAttributeListener(&logBlock, &ek::LoggerInternal::logLevelAttributeListener);

    node.create<ek::Config::BOOL>("tls", false, {}, ek::Config::NORMAL,
                                  "Require TLS encryption for configuration server communication.");
    node.create<ek::Config::STRING>("tlsCertFile", "", {0, ek::ConfigOption::PATH_LENGTH_MAX}, ek::Config::NORMAL,
                                    "Path to TLS certificate file (PEM format).");
    node.create<ek::Config::STRING>("tlsKeyFile", "", {0, ek::ConfigOption::PATH_LENGTH_MAX}, ek::Config::NORMAL,
                                    "Path to TLS private key file (PEM format).");
    node.create<ek::Config::BOOL>("tlsClientVerification", false, {}, ek::Config::NORMAL,
                                  "Require TLS client certificate verification.");
    node.create<ek::Config::STRING>(
        "tlsClientVerificationFile", "", {0, ek::ConfigOption::PATH_LENGTH_MAX}, ek::Config::NORMAL,
        "Path to TLS CA file for client verification (PEM format). Leave empty to use system defaults.");
}

ConfigServer::~ConfigServer() {
    if (serverThread.joinable()) {
        threadStop();
    }

    guarded("~ConfigServer()", [this] {
        const ek::Config::Node node = serverNode();
        node.removeAttributeListener(this, &ConfigServer::restartListener);
        node.removeAttributeListener(&logBlock, &ek::LoggerInternal::logLevelAttributeListener);
    });

    // Handlers still queued may hold connections, whose destructors need the lists.
    service.reset();
}

void ConfigServer::serviceConfigure() {
    const ek::Config::Node node = serverNode();
    const std::string ipAddress = node.get<ek::Config::STRING>("ipAddress");
    const int32_t portNumber = node.get<ek::Config::INT>("portNumber");

    asio::ip::address address;
    try {
        address = parseAddress(ipAddress);
    } catch (const boost::system::system_error &error) {
        refuseConfiguration(error.code(),
                            fmt::format("Failed to start server: '{:s}' is not an IPv4 or IPv6 address.", ipAddress));
    }
    if (portNumber < 0 || portNumber > std::numeric_limits<uint16_t>::max()) {
        refuseConfiguration(asio::error::invalid_argument,
                            fmt::format("Failed to start server: port {:d} is outside 0 to 65535.", portNumber));
    }
    const tcp::endpoint endpoint(address, static_cast<uint16_t>(portNumber));

    // TLS is never served as plain TCP: a TLS setting that cannot be loaded fails the configuration.
    const bool tls = node.get<ek::Config::BOOL>("tls");
    const bool verification = tls && node.get<ek::Config::BOOL>("tlsClientVerification");
    std::unique_ptr<asio::ssl::context> context;
    if (tls) {
        context = makeTlsContext(node);
    }

    tcp::acceptor &acceptor = service->acceptor;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    try {
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error &error) {
        acceptor.close(ignored);
        // The usual cause of a busy port; any other failure says what it is.
        if (error.code() == asio::error::address_in_use) {
            refuseConfiguration(error.code(),
                                fmt::format("Failed to start server. Error: {:s}. Another ek-runtime might already be "
                                            "running.",
                                            error.code().message()));
        }
        if (error.code() == boost::system::errc::address_not_available) {
            refuseConfiguration(error.code(),
                                fmt::format("Failed to start server. Error: {:s}. {:s} is no address of this machine.",
                                            error.code().message(), ipAddress));
        }
        refuseConfiguration(error.code(), fmt::format("Failed to start server on {:s}:{:d}. Error: {:s}.", ipAddress,
                                                      portNumber, error.code().message()));
    }

    // Port 0 binds a free port: publish the one in use.
    const uint16_t boundPort = acceptor.local_endpoint().port();
    if (boundPort != portNumber) {
        if ((ekConfigNodeGetAttributeFlags(node, "portNumber", EK_CONFIG_INT) & ek::Config::READ_ONLY) != 0) {
            node.updateReadOnly<ek::Config::INT>("portNumber", boundPort);
        } else {
            node.put<ek::Config::INT>("portNumber", boundPort);
        }
    }

    tlsEnabled = tls;
    service->tlsContext = std::move(context);

    ek::Log(ek::logLevel::INFO, "Configuration server service ready on {:s}:{:d}.", ipAddress, boundPort);
    if (!address.is_loopback() && !verification) {
        ek::Log(ek::logLevel::WARNING,
                "Configuration server listens on {:s}:{:d}, which is not a loopback address, without TLS client "
                "verification: anyone who can connect can change the configuration, add modules and write files.",
                ipAddress, boundPort);
    }
}

void ConfigServer::threadStart() {
    if (serverThread.joinable()) {
        throw std::logic_error("ConfigServer::threadStart(): the server thread runs already.");
    }
    serverThread = std::thread(&ConfigServer::threadRun, this);
}

void ConfigServer::threadStop() {
    keepRunning.store(false);
    // Also posted when the event loop is between two runs: the next run carries it out, and the loop
    // ends anyway because keepRunning is false.
    asio::post(service->ioService, [this] { guarded("ConfigServer::threadStop()", [this] { serviceStop(); }); });
    if (serverThread.joinable()) {
        serverThread.join();
    }
}

void ConfigServer::serviceRestart() {
    if (service->ioService.stopped()) {
        return;
    }
    asio::post(service->ioService, [this] { guarded("ConfigServer::serviceRestart()", [this] { serviceStop(); }); });
}

void ConfigServer::threadRun() {
    portable_thread_set_name("ConfigServer");
    portable_thread_set_priority_highest();
    ek::LoggerInternal::set(&logBlock);

    while (keepRunning.load()) {
        serviceState.store(0);
        serviceStart();
        serviceState.store(3);

        if (!keepRunning.load()) {
            break;
        }

        service->ioService.restart();
        try {
            serviceConfigure();
        } catch (const std::exception &error) {
            keepRunning.store(false);
            guarded("ConfigServer", [&error] {
                // A refused configuration has said why in the line before.
                if (dynamic_cast<const ConfigureFailure *>(&error) != nullptr) {
                    ek::Log(ek::logLevel::ERROR, "Configuration server could not be configured again, stopping.");
                } else {
                    ek::Log(ek::logLevel::ERROR,
                            "Configuration server could not be configured again ('{:s}'), stopping.", error.what());
                }
                // Ends the runtime's main loop. In system-service mode `running` is read-only and refuses the
                // put; a runtime that nobody can reach any more stops all the same.
                if (!ek::Config::GLOBAL.getNode("/system/").put<ek::Config::BOOL>("running", false)) {
                    ek::MainData::getGlobal().systemRunning.store(false);
                }
            });
        }
    }

    ek::LoggerInternal::set(nullptr);
}

void ConfigServer::serviceStart() {
    ek::Log(ek::logLevel::DEBUG, "Starting configuration server service.");

    acceptStart();

    ekConfigTreeGlobalNodeListenerSet(ek::Config::GLOBAL, &ConfigServer::globalNodeChangeListener, this);
    ekConfigTreeGlobalAttributeListenerSet(ek::Config::GLOBAL, &ConfigServer::globalAttributeChangeListener, this);

    serviceState.store(1);

    // Handlers catch what they throw; this only keeps the service alive should one slip through.
    while (true) {
        try {
            service->ioService.run();
            break;
        } catch (const std::exception &error) {
            guarded("ConfigServer", [&error] {
                ek::Log(ek::logLevel::ERROR, "Configuration server handler failed: '{:s}'.", error.what());
            });
        } catch (...) {
            guarded("ConfigServer", [] { ek::Log(ek::logLevel::ERROR, "Configuration server handler failed."); });
        }
    }

    // Normally done by serviceStop already.
    ekConfigTreeGlobalAttributeListenerSet(ek::Config::GLOBAL, nullptr, nullptr);
    ekConfigTreeGlobalNodeListenerSet(ek::Config::GLOBAL, nullptr, nullptr);
    guarded("ConfigServer", [this] { clientFaults.flush(); });
}

void ConfigServer::serviceStop() {
    if (serviceState.load() != 1) {
        return;
    }
    serviceState.store(2);

    ekConfigTreeGlobalAttributeListenerSet(ek::Config::GLOBAL, nullptr, nullptr);
    ekConfigTreeGlobalNodeListenerSet(ek::Config::GLOBAL, nullptr, nullptr);

    boost::system::error_code ignored;
    service->acceptor.close(ignored);
    service->acceptRetryTimer.cancel();

    // Behind the handlers queued already, so a request being answered finishes first.
    asio::post(service->ioService, [this] { guarded("ConfigServer::serviceStop()", [this] { closeClients(); }); });

    ek::Log(ek::logLevel::DEBUG, "Stopping configuration server service.");
}

void ConfigServer::closeClients() {
    // close() only starts the ending of a connection; none leaves the list during this loop.
    for (ConfigServerConnection *client : std::vector<ConfigServerConnection *>(clients)) {
        client->close();
    }
}

void ConfigServer::acceptStart() {
    service->acceptor.async_accept([this](const boost::system::error_code &error, tcp::socket socket) {
        guarded("ConfigServer accept", [&] {
            if (error == asio::error::operation_aborted) {
                return;
            }

            if (error) {
                // Mostly transient (descriptors exhausted, a peer that gave up): try again shortly, and say so
                // once per run of equal failures rather than at every retry. A peer that reset its connection
                // before it was accepted is an ordinary event.
                if (error != service->lastAcceptError) {
                    const bool peerGone =
                        error == asio::error::connection_aborted || error == asio::error::connection_reset;
                    ek::Log(peerGone ? ek::logLevel::DEBUG : ek::logLevel::ERROR,
                            "Failed to accept new connection. Error: {:s} ({:d}).", error.message(), error.value());
                }
                service->lastAcceptError = error;
                acceptRetry();
                return;
            }
            service->lastAcceptError.clear();

            if (clients.size() >= MAX_CLIENTS) {
                boost::system::error_code endpointError;
                const tcp::endpoint remote = socket.remote_endpoint(endpointError);
                clientFaults.report(
                    "connection beyond the cap", ek::logLevel::WARNING,
                    fmt::format("Refusing connection from {:s}:{:d}: {:d} clients are connected already.",
                                remote.address().to_string(), remote.port(), clients.size()));
            } else {
                try {
                    const auto client = std::make_shared<ConfigServerConnection>(
                        std::move(socket), tlsEnabled, service->tlsContext.get(), *this, &ConfigServerHandleRequest);
                    clients.push_back(client.get());
                    client->start();
                } catch (const std::exception &connectionError) {
                    // Typically a peer that left before its endpoint could be read.
                    ek::Log(ek::logLevel::DEBUG, "Dropping new connection: '{:s}'.", connectionError.what());
                }
            }

            acceptStart();
        });
    });
}

void ConfigServer::acceptRetry() {
    service->acceptRetryTimer.expires_after(std::chrono::milliseconds(ACCEPT_RETRY_DELAY_MS));
    service->acceptRetryTimer.async_wait([this](const boost::system::error_code &error) {
        guarded("ConfigServer accept", [&] {
            if (!error && serviceState.load() == 1 && service->acceptor.is_open()) {
                acceptStart();
            }
        });
    });
}

void ConfigServer::removeClient(ConfigServerConnection *client) {
    removePushClient(client);
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
}

void ConfigServer::addPushClient(ConfigServerConnection *client) {
    pushClientsNumber.fetch_add(1);
    pushClients.push_back(client);
}

void ConfigServer::removePushClient(ConfigServerConnection *client) {
    const auto removed = std::remove(pushClients.begin(), pushClients.end(), client);
    const auto count = static_cast<uint64_t>(std::distance(removed, pushClients.end()));
    pushClients.erase(removed, pushClients.end());
    pushClientsNumber.fetch_sub(count);
}

bool ConfigServer::pushClientsPresent() const noexcept {
    return !service->ioService.stopped() && pushClientsNumber.load() != 0;
}

void ConfigServer::pushMessageToClients(std::shared_ptr<const flatbuffers::FlatBufferBuilder> message) {
    if (!pushClientsPresent()) {
        return;
    }

    asio::post(service->ioService, [this, message = std::move(message)] {
        guarded("ConfigServer push", [&] {
            if (serviceState.load() != 1) {
                return;
            }
            // Queuing never takes a connection off the list, but index anyway rather than trust iterators.
            for (size_t i = 0; i < pushClients.size(); i++) {
                pushClients[i]->writeNotification(message);
            }
        });
    });
}

void ConfigServer::setCurrentClientID(uint64_t clientID) noexcept {
    currentClientID = clientID;
}

uint64_t ConfigServer::getCurrentClientID() noexcept {
    return currentClientID;
}

namespace {

void pushIfFits(ConfigServer *server, std::shared_ptr<flatbuffers::FlatBufferBuilder> message, std::string_view node,
                std::string_view key) {
    if (!ek::net::configMessageFits(*message)) {
        ek::Log(ek::logLevel::WARNING,
                "Change notification for '{:s}{:s}' skipped: {:d} bytes exceed the maximum message size.", node, key,
                ek::net::configMessageBodySize(*message));
        return;
    }
    server->pushMessageToClients(std::move(message));
}

} // namespace

void ConfigServer::globalNodeChangeListener(ekConfigNode node, void *userData, enum ekConfigNodeEvents event,
                                            const char *changeNode) noexcept {
    auto *server = static_cast<ConfigServer *>(userData);
    if (!server->pushClientsPresent()) {
        return;
    }

    guarded("ConfigServer::globalNodeChangeListener()", [&] {
        std::string path = ekConfigNodeGetPath(node);
        path += changeNode;
        path += '/';

        ek::net::ConfigMessageFields fields;
        fields.action = ek::ConfigAction::PUSH_MESSAGE_NODE;
        fields.nodeEvents = static_cast<ek::ConfigNodeEvents>(event);
        fields.node = path;
        fields.id = currentClientID;
        pushIfFits(server, ek::net::buildConfigMessage(fields), path, "");
    });
}

void ConfigServer::globalAttributeChangeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                                 const char *changeKey, enum ekConfigAttributeType changeType,
                                                 union ekConfigAttributeValue changeValue) noexcept {
    auto *server = static_cast<ConfigServer *>(userData);
    if (!server->pushClientsPresent()) {
        return;
    }

    guarded("ConfigServer::globalAttributeChangeListener()", [&] {
        const std::string path = ekConfigNodeGetPath(node);
        const std::string value = takeText(ekConfigHelperValueToStringConverter(changeType, changeValue));

        ek::net::ConfigMessageFields fields;
        fields.action = ek::ConfigAction::PUSH_MESSAGE_ATTR;
        fields.attrEvents = static_cast<ek::ConfigAttributeEvents>(event);
        fields.node = path;
        fields.key = changeKey;
        fields.type = static_cast<ek::ConfigType>(changeType);
        fields.value = value;
        fields.id = currentClientID;

        // Only a new or re-declared attribute tells its ranges, flags and description.
        std::string ranges;
        std::string description;
        if (event == EK_CONFIG_ATTRIBUTE_ADDED || event == EK_CONFIG_ATTRIBUTE_MODIFIED_CREATE) {
            fields.flags = ekConfigNodeGetAttributeFlags(node, changeKey, changeType);
            ranges = takeText(ekConfigHelperRangesToStringConverter(
                changeType, ekConfigNodeGetAttributeRanges(node, changeKey, changeType)));
            description = takeText(ekConfigNodeGetAttributeDescription(node, changeKey, changeType));
            fields.ranges = ranges;
            fields.description = description;
        }

        pushIfFits(server, ek::net::buildConfigMessage(fields), path, changeKey);
    });
}

void ConfigServer::restartListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                   const char *changeKey, enum ekConfigAttributeType changeType,
                                   union ekConfigAttributeValue changeValue) {
    ek::onButtonPress(node, event, changeKey, changeType, changeValue, "restart", [userData] {
        guarded("ConfigServer::restartListener()",
                [userData] { static_cast<ConfigServer *>(userData)->serviceRestart(); });
    });
}
