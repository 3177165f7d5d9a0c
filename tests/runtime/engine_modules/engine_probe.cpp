/*
 * Keeps one probe per instance name for the whole process. The first lookup of a name, from a test
 * or a module, creates its probe, and none is ever erased, so references stay valid. The mutex
 * guards the map alone; probe fields are used without it.
 */
#include "engine_probe.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ek::test::engine {

void Probe::reset() {
    packetLimit = -1;
    eventsPerPacket = 2;
    fillEvents = false;
    periodUs = 0;
    delayUs = -1;
    hold = false;
    holding = false;
    holdAtRun = 0;
    untimedPackets = 0;
    failIn = FailIn::NOWHERE;
    failHow = FailHow::THROW;
    failAtRun = 1;
    newTimeEvery = 0;
    runAgainAtExit = false;
    sent = 0;
    dirtyAllocations = 0;
    received = 0;
    orderErrors = 0;
    gaps = 0;
    lastSeq = -1;
    firstArrivalNs = 0;
    lastArrivalNs = 0;
    receivedEvents = 0;
    firstPacketEvents = 0;
    initCalls = 0;
    configCalls = 0;
    runCalls = 0;
    exitCalls = 0;
    firstCallAfterInit = 0;
    auxLastSeq = -1;
    newTimesTold = 0;
    newTimeErrors = 0;
    inputSizeX = -1;
    // Leaves no room for latencies until a test sizes the vector again. The vector is not atomic,
    // so no module may be recording meanwhile.
    latencies.clear();
    latencyCount = 0;
}

Probe &probe(std::string_view instanceName) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Probe>, std::less<>> probes;

    std::lock_guard lock(mutex);
    auto entry = probes.find(instanceName);
    if (entry == probes.end()) {
        entry = probes.emplace(std::string(instanceName), std::make_unique<Probe>()).first;
    }
    return *entry->second;
}

TypeCounters &testTypeCounters() {
    static TypeCounters counters;
    return counters;
}

} // namespace ek::test::engine
