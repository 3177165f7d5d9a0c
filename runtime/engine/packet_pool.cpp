#include "packet_pool.hpp"

#include "ek-types/type_functions.hpp"

#include <new>
#include <utility>

namespace ek {

// One packet with what its destruction needs. The destruct function is the one of the output that made the
// packet, captured with it: looking the type up again when the packet goes could find another module's
// registration of the same id, or none, after the producer (or the type's owner) has been removed.
struct PacketPool::Block {
    Block(const ekType &type, void *object) : record{type.id, type.sizeOfType, object}, destruct(type.destruct) {}

    ~Block() {
        if (record.object != nullptr && destruct != nullptr) {
            destruct(record.object);
        }
    }

    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    ekTypedObject record;
    ekTypeDestructFunction destruct;
};

// The deleter of every packet handed out: gives the block back to its pool, which it keeps alive.
struct PacketPool::Returner {
    std::shared_ptr<PacketPool> pool;
    Block *block;

    void operator()(ekTypedObject *) const noexcept { pool->giveBack(block); }
};

std::shared_ptr<PacketPool> PacketPool::create(const ekType &type, std::shared_ptr<void> typeLibrary) {
    return std::shared_ptr<PacketPool>(new PacketPool(type, std::move(typeLibrary)));
}

PacketPool::PacketPool(const ekType &type, std::shared_ptr<void> typeLibrary)
    : type_(type), typeLibrary_(std::move(typeLibrary)), clear_(Types::clearerFor(type.construct)) {
    if (clear_ != nullptr) {
        kept_.reserve(MAX_KEPT);
    }
}

PacketPool::~PacketPool() {
    trim();
}

std::shared_ptr<ekTypedObject> PacketPool::acquire() {
    Block *block = nullptr;
    {
        MutexLock lock(mutex_);
        if (!kept_.empty()) {
            block = kept_.back();
            kept_.pop_back();
        }
    }

    if (block == nullptr) {
        void *object = type_.construct(type_.sizeOfType);
        if (object == nullptr) {
            throw std::bad_alloc();
        }
        try {
            block = new Block(type_, object);
        } catch (...) {
            if (type_.destruct != nullptr) {
                type_.destruct(object);
            }
            throw;
        }
    }

    // Should the reference count's allocation fail, the returner takes the block back.
    return std::shared_ptr<ekTypedObject>(&block->record, Returner{shared_from_this(), block});
}

void PacketPool::giveBack(Block *block) noexcept {
    if (clear_ != nullptr) {
        // Emptied on the releasing thread, outside the lock: the element destructors of some types are not free.
        clear_(block->record.object);
        MutexLock lock(mutex_);
        if (kept_.size() < kept_.capacity()) {
            kept_.push_back(block);
            return;
        }
    }
    delete block;
}

void PacketPool::trim() noexcept {
    std::vector<Block *> released;
    {
        MutexLock lock(mutex_);
        released.swap(kept_);
        if (clear_ != nullptr) {
            try {
                kept_.reserve(MAX_KEPT);
            } catch (...) {
                // Kept packets then grow the list one by one, or are destroyed if that fails too.
            }
        }
    }
    for (Block *block : released) {
        delete block;
    }
}

std::size_t PacketPool::kept() {
    MutexLock lock(mutex_);
    return kept_.size();
}

} // namespace ek
