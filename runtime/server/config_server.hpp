#pragma once

// ek-runtime's configuration server: listens on `ipAddress`:`portNumber` of /system/server/ (plain
// TCP or TLS 1.2), serves every client connection on one thread of its own, and pushes every change
// of the configuration tree to the clients that subscribed to notifications. Its settings live under
// /system/server/; the `restart` button drops every client and applies changed TLS settings.
//
// Threads: the constructor, the first serviceConfigure, threadStart, threadStop and the destructor
// run on the main thread; everything else runs on the server's own thread, which other threads
// reach only by posting to its event loop (restart, stop, notifications) or through atomics. There
// is no mutex.

#include "client_fault_log.hpp"
#include "connection_registry.hpp"
#include "logger.hpp"

#include "ek-sdk/config_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace flatbuffers {
class FlatBufferBuilder;
}

class ConfigServerConnection;

class ConfigServer final : public ConnectionRegistry {
public:
    // Connections served at the same time; further ones are refused.
    static constexpr size_t MAX_CLIENTS = 64;
    // Pause before accepting again after a failed accept (descriptors exhausted and the like).
    static constexpr int ACCEPT_RETRY_DELAY_MS = 100;

    // Creates the event loop and the attributes of /system/server/ with their listeners.
    ConfigServer();
    // Removes the listeners; the attributes stay. Stops the thread first if it still runs.
    ~ConfigServer();

    ConfigServer(const ConfigServer &) = delete;
    ConfigServer &operator=(const ConfigServer &) = delete;

    // Opens the listening socket on `ipAddress`:`portNumber` and builds a fresh TLS context when
    // `tls` is set; writes the bound port back into `portNumber` (so port 0 picks a free one).
    // Throws boost::system::system_error when the server cannot listen as configured.
    void serviceConfigure();

    // Starts the server's thread; called once, after serviceConfigure succeeded.
    void threadStart();
    // Disconnects every client, ends the server's thread and joins it.
    void threadStop();
    // Asks the server's thread to drop every client, configure again and serve again.
    void serviceRestart();

    // Server thread only: the connection's bookkeeping (Connection's destructor, requests).
    void removeClient(ConfigServerConnection *client) override;
    void addPushClient(ConfigServerConnection *client) override;
    void removePushClient(ConfigServerConnection *client) override;
    void setCurrentClient(uint64_t clientID) noexcept override { setCurrentClientID(clientID); }

    // Bytes queued on all connections and not yet written (any thread; what a client that does not read costs).
    uint64_t queuedBytes() const noexcept { return queuedBytesTotal.load(); }
    // Server thread only: a connection's change of its queued bytes.
    void countQueuedBytes(int64_t change) noexcept override {
        queuedBytesTotal.fetch_add(static_cast<uint64_t>(change));
    }
    // Server thread only.
    void reportClientFault(std::string_view kind, ek::logLevel level, const std::string &line) override {
        clientFaults.report(kind, level, line);
    }

    // Any thread: whether a change is worth turning into a notification.
    bool pushClientsPresent() const noexcept;
    // Any thread: queues one finished notification on every subscribed connection.
    void pushMessageToClients(std::shared_ptr<const flatbuffers::FlatBufferBuilder> message);

    // The connection the calling thread works for; 0 on every thread but the server's.
    static void setCurrentClientID(uint64_t clientID) noexcept;
    static uint64_t getCurrentClientID() noexcept;

    // The tree-wide listeners installed while the service runs (user data: the server).
    static void globalNodeChangeListener(ekConfigNode node, void *userData, enum ekConfigNodeEvents event,
                                         const char *changeNode) noexcept;
    static void globalAttributeChangeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                              const char *changeKey, enum ekConfigAttributeType changeType,
                                              union ekConfigAttributeValue changeValue) noexcept;

private:
    // The event loop, the listening socket, the TLS context and the accept retry timer; kept out of
    // this header so that its users do not compile Asio.
    struct Service;

    void threadRun();
    void serviceStart();
    void serviceStop();
    void acceptStart();
    void acceptRetry();
    void closeClients();

    static void restartListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                const char *changeKey, enum ekConfigAttributeType changeType,
                                union ekConfigAttributeValue changeValue);

    // Set before the stop is posted, so a stop that arrives between two runs of the event loop
    // still ends the thread.
    std::atomic<bool> keepRunning{true};
    // 0 starting, 1 running, 2 stopping, 3 stopped.
    std::atomic<int> serviceState{3};
    std::thread serverThread;
    std::unique_ptr<Service> service;
    // `tls` as read by the last configuration; applies to every connection accepted afterwards.
    bool tlsEnabled = false;
    std::vector<ConfigServerConnection *> clients;
    std::vector<ConfigServerConnection *> pushClients;
    std::atomic<uint64_t> pushClientsNumber{0};
    std::atomic<uint64_t> queuedBytesTotal{0};
    // Server thread only.
    ClientFaultLog clientFaults;
    ek::LoggerInternal::LogBlock logBlock;

    static thread_local uint64_t currentClientID;
};
