#pragma once

// The configuration server's request handler: answers one verified request of the configuration
// protocol on the server's thread, reading and changing the process-wide tree, adding and removing
// modules, switching the connection's notifications on and off and streaming the tree. Every
// request gets exactly one reply, an error reply when anything fails.

#include <cstddef>
#include <cstdint>
#include <memory>

class ConfigServerConnection;

// `message` is the verified frame (length prefix and body) of `messageSize` bytes.
void ConfigServerHandleRequest(const std::shared_ptr<ConfigServerConnection> &client,
                               std::shared_ptr<uint8_t[]> message, size_t messageSize);
