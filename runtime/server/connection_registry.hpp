#pragma once

// What a configuration-server connection needs of the server that accepted it: its bookkeeping of
// connections and of subscribed ones, and the id of the client the server's thread works for.

#include <cstdint>

class ConfigServerConnection;

class ConnectionRegistry {
public:
    virtual void removeClient(ConfigServerConnection *client) = 0;
    virtual void addPushClient(ConfigServerConnection *client) = 0;
    virtual void removePushClient(ConfigServerConnection *client) = 0;
    virtual void setCurrentClient(uint64_t clientID) noexcept = 0;

protected:
    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry &) = default;
    ConnectionRegistry &operator=(const ConnectionRegistry &) = default;
    ~ConnectionRegistry() = default;
};
