// Packets an output hands out: recycled packets of the system packet types come back empty with their memory,
// everything else is made new and destroyed, and a packet outlives the pool's owner.

#include "packet_pool.hpp"

#include "ek-types/type_functions.hpp"

#include "ek-processing/data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ek;

// Fills in only what a pool needs to make and destroy objects. The identifier is TEST for every T,
// so the different treatment of LandmarksPacket and Frame below cannot rest on it.
template <typename T>
ekType systemType(uint32_t id) {
    return ekType{id,      "TEST", "", sizeof(T), nullptr, nullptr, &Types::Constructor<T>, &Types::Destructor<T>,
                  nullptr, nullptr};
}

// Counts constructions minus destructions, so a value other than zero after release means an
// object was kept or leaked.
std::atomic<int> liveUserObjects{0};

void *constructUserObject(uint64_t) {
    liveUserObjects++;
    return new std::vector<int>();
}

// The cast back to the real type is required: deleting through a void pointer would not run the
// vector's destructor.
void destructUserObject(void *object) {
    delete static_cast<std::vector<int> *>(object);
    liveUserObjects--;
}

TEST(PacketPool, RecycledPacketsAreEmptyButKeepTheirMemory) {
    const std::shared_ptr<PacketPool> pool = PacketPool::create(systemType<LandmarksPacket>(1), nullptr);

    // Plain pointers, kept only to compare addresses later; they do not hold the packet alive.
    const ekTypedObject *first = nullptr;
    const Landmark *storage = nullptr;
    {
        // When this last reference goes at the end of the block, the packet returns to the pool.
        const std::shared_ptr<ekTypedObject> packet = pool->acquire();
        auto &landmarks = *static_cast<LandmarksPacket *>(packet->object);
        EXPECT_TRUE(landmarks.elements.empty());
        landmarks.elements.resize(1000);
        landmarks.elements[3].observations.resize(2);
        landmarks.referenceFrame = std::string(100, 'r');
        first = packet.get();
        storage = landmarks.elements.data();
    }
    EXPECT_EQ(pool->kept(), 1U);

    const std::shared_ptr<ekTypedObject> again = pool->acquire();
    const auto &landmarks = *static_cast<const LandmarksPacket *>(again->object);
    EXPECT_EQ(again.get(), first);
    EXPECT_TRUE(landmarks.elements.empty());
    EXPECT_TRUE(landmarks.referenceFrame.empty());
    EXPECT_GE(landmarks.elements.capacity(), 1000U);
    // Same address as before: the elements were cleared in place and not allocated anew.
    EXPECT_EQ(landmarks.elements.data(), storage);
    // Only idle packets count as kept, so handing one out lowers the number.
    EXPECT_EQ(pool->kept(), 0U);
}

TEST(PacketPool, SingleObjectsAndUserTypesAreDestroyedNotKept) {
    const ekType userType{
        2,       "UTST", "", sizeof(std::vector<int>), nullptr, nullptr, &constructUserObject, &destructUserObject,
        nullptr, nullptr};
    const std::shared_ptr<PacketPool> users = PacketPool::create(userType, nullptr);
    users->acquire().reset();
    EXPECT_EQ(liveUserObjects.load(), 0);
    EXPECT_EQ(users->kept(), 0U);

    const std::shared_ptr<PacketPool> frames = PacketPool::create(systemType<Frame>(3), nullptr);
    {
        const std::shared_ptr<ekTypedObject> packet = frames->acquire();
        static_cast<Frame *>(packet->object)->image.create(48, 64, CV_8UC1);
    }
    EXPECT_EQ(frames->kept(), 0U);
}

TEST(PacketPool, KeepsAtMostAFullQueueAndTrimReleasesThem) {
    const std::shared_ptr<PacketPool> pool = PacketPool::create(systemType<EventPacket>(4), nullptr);
    {
        std::vector<std::shared_ptr<ekTypedObject>> inFlight;
        // All packets are held at once, because releasing each before the next acquire would
        // recycle a single one and never reach the limit. The ten beyond MAX_KEPT are destroyed on
        // release.
        for (size_t i = 0; i < PacketPool::MAX_KEPT + 10; i++) {
            inFlight.push_back(pool->acquire());
            static_cast<EventPacket *>(inFlight.back()->object)->elements.resize(16);
        }
    }
    EXPECT_EQ(pool->kept(), PacketPool::MAX_KEPT);
    pool->trim();
    EXPECT_EQ(pool->kept(), 0U);
    // Trimming empties the pool but does not close it; later packets are kept again.
    pool->acquire().reset();
    EXPECT_EQ(pool->kept(), 1U);
}

// The producer's output (and its pool) may be removed while consumers still hold its packets.
TEST(PacketPool, PacketsOutliveTheirPoolsOwner) {
    std::shared_ptr<PacketPool> pool = PacketPool::create(systemType<EventPacket>(5), nullptr);
    std::shared_ptr<ekTypedObject> packet = pool->acquire();
    static_cast<EventPacket *>(packet->object)->elements.resize(100);
    // Drops the only outside reference to the pool while a packet is still in use.
    pool.reset();
    EXPECT_EQ(static_cast<EventPacket *>(packet->object)->elements.size(), 100U);
    // The last release comes after the owner is gone and must still find a valid way to dispose of
    // the packet.
    packet.reset();
}

} // namespace
