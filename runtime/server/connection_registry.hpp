#pragma once

// What a configuration-server connection needs of the server that accepted it: its bookkeeping of
// connections, of subscribed ones and of the bytes they have queued, and the id of the client the server's thread works
// for.

#include <cstdint>

class ConfigServerConnection;

class ConnectionRegistry {
public:
    virtual void removeClient(ConfigServerConnection *client) = 0;
    virtual void addPushClient(ConfigServerConnection *client) = 0;
    virtual void removePushClient(ConfigServerConnection *client) = 0;
    virtual void setCurrentClient(uint64_t clientID) noexcept = 0;
    // A connection's change of the bytes it has queued and not yet written.
    virtual void countQueuedBytes(int64_t change) noexcept = 0;

protected:
    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry &) = default;
    ConnectionRegistry &operator=(const ConnectionRegistry &) = default;
    ~ConnectionRegistry() = default;
};
