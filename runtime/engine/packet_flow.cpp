// Packets between modules: the producer allocates and commits on its output, the commit hands a shared
// reference to the queue of every active consuming input, and the consumer advances, gets and dismisses.
//
// Locks and their order: docs/locking.md.

#include "module.hpp"

#include "brief_spin.hpp"
#include "main_data.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

namespace ek {

namespace {

// A producer waiting for room looks at its links again after this long even if nobody wakes it: a backstop,
// as the consumer's advance and the deactivation of the link both wake it.
constexpr std::chrono::milliseconds FULL_QUEUE_WAIT{10};
constexpr std::chrono::microseconds ROOM_SPIN{20};
// A sleep for room shorter than this (a wake-up included) means the next full queue is worth watching first.
constexpr std::chrono::microseconds ROOM_SPIN_PAYS{50};

// What a producer waits for in a consumer's queue: that the consumer has taken `toTake` more packets since
// `takenBefore` was read, or that the link was given up.
struct RoomWait {
    std::shared_ptr<QueueRoom> room;
    uint64_t takenBefore;
    uint64_t toTake;
    uint64_t endedBefore;

    RoomWait(std::shared_ptr<QueueRoom> queueRoom, uint64_t packets)
        : room(std::move(queueRoom)), takenBefore(room->taken.load()), toTake(packets),
          endedBefore(room->waitsEnded.load()) {}

    bool over() const { return room->taken.load() - takenBefore >= toTake || room->waitsEnded.load() != endedBefore; }

    // Called without the global lock. `spinPays` says whether the consumer lately made room sooner than a sleep and a
    // wake-up take, so that watching for it first pays; it is updated from this wait.
    void await(bool &spinPays) const {
        const auto roomMade = [this] { return over(); };
        // A consumer that takes packets every few microseconds makes room before a sleep would even begin.
        if (spinPays && spinBriefly(ROOM_SPIN, roomMade)) {
            return;
        }
        MutexLock roomLock(room->mutex);
        room->wakeAt.store(takenBefore + toTake);
        room->waitingProducers++;
        const auto asleep = std::chrono::steady_clock::now();
        roomLock.waitFor(room->cond, FULL_QUEUE_WAIT, roomMade);
        room->waitingProducers--;
        spinPays = std::chrono::steady_clock::now() - asleep < ROOM_SPIN_PAYS;
    }
};

// Packets in the queue of a link, as its producer sees it.
int32_t queueLength(const OutputDestination &entry) {
    return static_cast<int32_t>(INPUT_QUEUE_CAPACITY) - static_cast<int32_t>(entry.queue->write_available());
}

} // namespace

ekTypedObject *Module::outputAllocate(std::string_view outputName) {
    ReadLock lock(MainData::modulesLock);

    ModuleOutput *output = getModuleOutput(outputName);
    if (output == nullptr) {
        throwUnknownPort(PortKind::OUTPUT, outputName);
    }

    if (output->pendingPacket) {
        return output->pendingPacket.get();
    }

    if (output->type.construct == nullptr) {
        // The placeholder types ("NULL", "ANYT") name no object that could be made.
        throw std::domain_error(
            fmt::format("Output '{:s}': type '{:s}' cannot construct packets.", outputName, output->type.identifier));
    }

    output->pendingPacket = output->packets->acquire();
    return output->pendingPacket.get();
}

void Module::outputCommit(std::string_view outputName) {
    ReadLock lock(MainData::modulesLock);

    ModuleOutput *output = getModuleOutput(outputName);
    if (output == nullptr) {
        throwUnknownPort(PortKind::OUTPUT, outputName);
    }

    // Nothing allocated, or a commit during init: the packet stays pending for the next allocation.
    if (!output->pendingPacket || !isRunning.load()) {
        return;
    }

    // Consumers not served yet, fixed at this moment: links made while this commit waits are not served.
    boost::container::small_vector<const ModuleInput *, 8> remaining;
    for (const OutputDestination &entry : output->destinations) {
        remaining.push_back(entry.input);
    }

    size_t next = 0;
    while (!remaining.empty() && next < output->destinations.size()) {
        const OutputDestination &entry = output->destinations[next];
        next++;

        const auto served = std::find(remaining.begin(), remaining.end(), entry.input);
        if (served == remaining.end() || entry.queue == nullptr) {
            continue;
        }

        // A lowered limit counts as full before the ring is; the ring's own capacity is checked by the push.
        const int32_t limit = entry.input->limit.packets.load(std::memory_order_relaxed);
        const bool atLimit = limit < static_cast<int32_t>(INPUT_QUEUE_CAPACITY) && queueLength(entry) >= limit;
        if (atLimit || !entry.queue->push(output->pendingPacket)) {
            // Back-pressure: wait until the consumer has taken enough packets, with the global lock given back
            // so that it can be stopped or unlinked meanwhile (it is then given up). Served consumers are not
            // served again.
            const Config::Node inputNode = entry.input->node;
            const int32_t length = queueLength(entry);
            const RoomWait wait(entry.input->room,
                                static_cast<uint64_t>(std::max(1, length - QueueLimit::resumeLength(limit))));
            lock.unlock();
            if (wait.room->claimPublish(length)) {
                inputNode.updateReadOnly<Config::INT>("queueLength", length);
            }
            wait.await(roomSpinPays);
            lock.lock();
            // Removed meanwhile (and perhaps registered again): its pending packet went with it.
            output = getModuleOutput(outputName);
            if (output == nullptr || !output->pendingPacket) {
                return;
            }
            next = 0;
            continue;
        }

        remaining.erase(std::remove(remaining.begin(), remaining.end(), entry.input), remaining.end());

        entry.dataAvailable->add();
    }

    // The last reference may be this one: the packet is destroyed after the lock is given back.
    const std::shared_ptr<ekTypedObject> sent = std::move(output->pendingPacket);
    lock.unlock();
}

void Module::outputsNewTime(const uint64_t mark) {
    ReadLock lock(MainData::modulesLock);
    // As a commit: no consumer takes anything from a module that does not run.
    if (!isRunning.load()) {
        return;
    }

    // Nothing of the earlier time may follow the mark into a module that reads several of these outputs: the marks go
    // out together once every active queue is empty. Only this module fills them, so they stay empty while it waits
    // for the others.
    for (bool waited = true; waited;) {
        waited = false;
        for (const auto &[outputName, output] : outputs) {
            for (const OutputDestination &entry : output.destinations) {
                if (entry.queue == nullptr) {
                    continue;
                }
                const int32_t length = queueLength(entry);
                if (length == 0) {
                    continue;
                }
                const RoomWait wait(entry.input->room, static_cast<uint64_t>(length));
                lock.unlock();
                wait.await(roomSpinPays);
                lock.lock();
                waited = true;
                break;
            }
            if (waited) {
                break;
            }
        }
    }

    const std::shared_ptr<ekTypedObject> packet = makeNewTimeMark(mark);
    for (const auto &[outputName, output] : outputs) {
        for (const OutputDestination &entry : output.destinations) {
            // An empty queue takes one packet whatever its limit.
            if (entry.queue != nullptr && entry.queue->push(packet)) {
                entry.dataAvailable->add();
            }
        }
    }
}

const ekTypedObject *Module::inputGet(std::string_view inputName) {
    ModuleInput *input = getModuleInput(inputName);
    if (input == nullptr) {
        throwUnknownPort(PortKind::INPUT, inputName);
    }

    if (!input->currentPacket) {
        return nullptr;
    }
    input->handedOut.push_back(input->currentPacket);
    return input->currentPacket.get();
}

void Module::inputAdvance(std::string_view inputName) {
    if (inputName.empty()) {
        for (auto &[key, input] : inputs) {
            singleInputAdvance(input);
        }
        return;
    }

    ModuleInput *input = getModuleInput(inputName);
    if (input == nullptr) {
        throwUnknownPort(PortKind::INPUT, inputName);
    }
    singleInputAdvance(*input);
}

void Module::singleInputAdvance(ModuleInput &input) {
    std::shared_ptr<ekTypedObject> packet;
    if (!input.queue.pop(packet)) {
        input.currentPacket.reset();
        if (input.room->claimPublish(0)) {
            input.node.updateReadOnly<Config::INT>("queueLength", 0);
        }
        return;
    }
    input.room->release();

    if (const std::optional<uint64_t> mark = newTimeMarkOf(*packet)) {
        // A mark takes an advance of its own: what the module holds of the earlier time is done with before it
        // learns of the new one.
        newTimes.passed(*mark);
        input.currentPacket.reset();
        dataAvailable.count.fetch_sub(1);
        return;
    }

    input.packetsRead++;

    if (input.type.timeElementExtractor != nullptr) {
        const int64_t elements = std::max<int64_t>(input.type.timeElementExtractor(packet->object).numElements, 0);
        input.elementsRead += static_cast<uint64_t>(elements);
        // The start of the current run cycle is close enough for windows of milliseconds and spares a clock read.
        const auto cycleStart =
            std::chrono::duration_cast<std::chrono::nanoseconds>(cycleTime.cycleStart.time_since_epoch());
        input.throughput.addElements(elements, cycleStart.count());
    }

    if (input.statsLimiter.take()) {
        const auto length = static_cast<int32_t>(input.queue.read_available());
        if (input.room->claimPublish(length)) {
            input.node.updateReadOnly<Config::INT>("queueLength", length);
        }
        input.node.updateReadOnly<Config::LONG>("readPacketsNumber", static_cast<int64_t>(input.packetsRead));
        input.node.updateReadOnly<Config::LONG>("readPacketsElements", static_cast<int64_t>(input.elementsRead));
    }

    dataAvailable.count.fetch_sub(1);

    input.currentPacket = std::move(packet);
}

void Module::inputDismiss(std::string_view inputName, const ekTypedObject *packet) {
    ModuleInput *input = getModuleInput(inputName);
    if (input == nullptr) {
        throwUnknownPort(PortKind::INPUT, inputName);
    }

    const auto entry =
        std::find_if(input->handedOut.begin(), input->handedOut.end(),
                     [packet](const std::shared_ptr<const ekTypedObject> &held) { return held.get() == packet; });
    if (entry == input->handedOut.end()) {
        throw std::out_of_range(fmt::format(
            "Input '{:s}': could not find packet in list, inputDismiss() called too many times.", inputName));
    }
    input->handedOut.erase(entry);
}

int32_t Module::availableDataCount() {
    MutexLock countLock(dataAvailable.mutex);
    return dataAvailable.count;
}

} // namespace ek
