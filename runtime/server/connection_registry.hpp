#pragma once

// What a configuration-server connection needs of the server that accepted it: its bookkeeping of
// connections, of subscribed ones and of the bytes they have queued, the id of the client the server's thread works
// for, and the log of its clients' faults.

#include "ek-sdk/log.hpp"

#include <cstdint>
#include <string>
#include <string_view>

class ConfigServerConnection;

class ConnectionRegistry {
public:
    virtual void removeClient(ConfigServerConnection *client) = 0;
    virtual void addPushClient(ConfigServerConnection *client) = 0;
    virtual void removePushClient(ConfigServerConnection *client) = 0;
    virtual void setCurrentClient(uint64_t clientID) noexcept = 0;
    // A connection's change of the bytes it has queued and not yet written.
    virtual void countQueuedBytes(int64_t change) noexcept = 0;
    // A client's fault that ends its connection, `kind` naming what failed: logged by a rule that no client can use to
    // fill the log (client_fault_log.hpp).
    virtual void reportClientFault(std::string_view kind, ek::logLevel level, const std::string &line) = 0;

protected:
    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry &) = default;
    ConnectionRegistry &operator=(const ConnectionRegistry &) = default;
    ~ConnectionRegistry() = default;
};
