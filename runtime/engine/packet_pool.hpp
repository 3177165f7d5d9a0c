#pragma once

// The packets of one output: made by the output's type, and, for the system packet types, emptied and kept
// when their last reference goes, so that the next allocation reuses their memory instead of the producer
// growing fresh memory that the consumer's thread then frees (and the allocator hands back to the system).

#include "ek-sdk/module.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace ek {

class PacketPool : public std::enable_shared_from_this<PacketPool> {
public:
    // `typeLibrary` holds the code of the type's functions (null for the runtime's own types).
    static std::shared_ptr<PacketPool> create(const ekType &type, std::shared_ptr<void> typeLibrary);

    ~PacketPool();

    PacketPool(const PacketPool &) = delete;
    PacketPool &operator=(const PacketPool &) = delete;

    // An empty packet: a kept one, or a new one from the type's construct function. The packet holds the pool
    // (and through it the type's library) until its last reference goes. Throws std::bad_alloc.
    std::shared_ptr<ekTypedObject> acquire();

    // Releases the kept packets (a producer that stops hands its memory back).
    void trim() noexcept;

    // Packets kept for reuse (for tests).
    std::size_t kept();

    // At most this many packets are kept: as many as a full queue holds and a few that modules hold on to.
    static constexpr std::size_t MAX_KEPT = 256 + 16;

private:
    struct Block;
    struct Returner;

    PacketPool(const ekType &type, std::shared_ptr<void> typeLibrary);

    void giveBack(Block *block) noexcept;

    const ekType type_;
    const std::shared_ptr<void> typeLibrary_;
    // Null: the type's objects are destroyed, never kept.
    void (*const clear_)(void *object);

    Mutex mutex_;
    std::vector<Block *> kept_ EK_GUARDED_BY(mutex_);
};

} // namespace ek
