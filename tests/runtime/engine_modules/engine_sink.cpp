// A counting sink that checks the order of the sequence numbers the test sources put into their packets and
// records commit-to-run latencies. Built with an "EVTS" input (default), an "ANYT" input (ENGINE_ANY_INPUT:
// reads "EVTS" and "UTST"), or as the slow sink (ENGINE_SLOW: 10 ms per packet unless the probe says
// otherwise), or with a second required "EVTS" input "aux" (ENGINE_DUAL_INPUT), which tests leave unlinked, so
// that its start keeps failing for a reason other than its first source, or link to a second branch or output; its
// packets count only as `auxLastSeq`. ENGINE_KEEPS declares that it keeps what it takes, as a recorder does. Every mark
// of a new time is checked against the packets taken before it.

#include "engine_module.hpp"
#include "test_packet.hpp"

#include "ek-processing/data/event.hpp"

namespace {

using namespace ek::test::engine;

constexpr uint32_t EVTS_TYPE_ID = 0x45565453;

#ifdef ENGINE_SLOW
constexpr int64_t DEFAULT_DELAY_US = 10000;
#else
constexpr int64_t DEFAULT_DELAY_US = 0;
#endif

struct SinkState {
    Probe *probe;
};

bool staticInit(ekModuleData moduleData) {
#ifdef ENGINE_ANY_INPUT
    ekModuleRegisterInput(moduleData, "in", "ANYT", false);
#else
    ekModuleRegisterInput(moduleData, "in", "EVTS", false);
#endif
#ifdef ENGINE_DUAL_INPUT
    ekModuleRegisterInput(moduleData, "aux", "EVTS", false);
#endif
    return true;
}

bool init(ekModuleData moduleData) {
    auto *state = static_cast<SinkState *>(moduleData->moduleState);
    state->probe = &probeOf(moduleData);
    noteInit(*state->probe);

    // Consumers read the producer's description through its own information node.
    const ekConfigNode info = ekModuleInputGetInfoNode(moduleData, "in");
    state->probe->inputSizeX = (info != nullptr && ekConfigNodeExistsAttribute(info, "sizeX", EK_CONFIG_INT))
                                   ? ekConfigNodeGetInt(info, "sizeX")
                                   : -1;
    return true;
}

void record(Probe &probe, int64_t seq, int64_t stampNs) {
    const int64_t now = steadyNanoseconds();

    const std::size_t slot = probe.latencyCount.load(std::memory_order_relaxed);
    if (slot < probe.latencies.size()) {
        probe.latencies[slot] = now - stampNs;
        probe.latencyCount.store(slot + 1, std::memory_order_release);
    }

    const int64_t last = probe.lastSeq.load();
    if (last >= 0 && seq <= last) {
        probe.orderErrors++;
    } else if (last >= 0 && seq > last + 1) {
        probe.gaps++;
    }
    probe.lastSeq = seq;
    if (probe.received.load() == probe.untimedPackets.load()) {
        probe.firstArrivalNs = now;
        probe.firstPacketEvents = probe.receivedEvents.load();
    }
    probe.lastArrivalNs = now;
    probe.received++;
}

#ifdef ENGINE_DUAL_INPUT
// The test sources' event packets carry their sequence number as their first timestamp.
int64_t sequenceOf(const ekTypedObject &packet) {
    const auto *events = static_cast<const ek::EventPacket *>(packet.object);
    return events->elements.empty() ? -1 : events->elements[0].timestamp;
}
#endif

// A source marks after packet N m - 1 and sends the even ones on its second output: both must have been taken.
void checkNewTimes(ekModuleData moduleData, Probe &probe, int64_t every) {
    for (uint64_t mark = ekModuleInputsNewTime(moduleData); mark != 0; mark = ekModuleInputsNewTime(moduleData)) {
        const int64_t told = ++probe.newTimesTold;
        const int64_t lastBefore = told * every - 1;
        const bool auxDone = !ekModuleInputIsConnected(moduleData, "aux") || probe.auxLastSeq.load() == lastBefore - 1;
        if (every <= 0 || probe.lastSeq.load() != lastBefore || !auxDone) {
            probe.newTimeErrors++;
        }
    }
}

void run(ekModuleData moduleData) {
    auto *state = static_cast<SinkState *>(moduleData->moduleState);
    Probe &probe = *state->probe;
    probe.runCalls++;
    noteFirstCall(probe, 'r');

    ekModuleInputAdvance(moduleData, "");
#ifdef ENGINE_DUAL_INPUT
    if (const ekTypedObject *aux = ekModuleInputGet(moduleData, "aux")) {
        probe.auxLastSeq = sequenceOf(*aux);
        ekModuleInputDismiss(moduleData, "aux", aux);
    }
#endif
    checkNewTimes(moduleData, probe, probe.newTimeEvery.load());
    const ekTypedObject *packet = ekModuleInputGet(moduleData, "in");
    if (packet == nullptr) {
        return;
    }

    if (packet->typeId == EVTS_TYPE_ID) {
        const auto *events = static_cast<const ek::EventPacket *>(packet->object);
        const auto count = static_cast<int64_t>(events->elements.size());
        probe.receivedEvents.fetch_add(count);
        if (events->elements.size() >= 2) {
            record(probe, events->elements[0].timestamp, events->elements[1].timestamp);
        }
    } else if (packet->typeId == TEST_TYPE_ID) {
        const auto *test = static_cast<const TestPacket *>(packet->object);
        record(probe, test->seq, test->stampNs);
    }

    const int64_t delay = probe.delayUs.load();
    pause(delay >= 0 ? delay : DEFAULT_DELAY_US);
    const auto held = [&probe] { return probe.hold.load() || probe.runCalls.load() == probe.holdAtRun.load(); };
    if (held()) {
        probe.holding = true;
        while (held()) {
            pause(100);
        }
        probe.holding = false;
    }

    ekModuleInputDismiss(moduleData, "in", packet);
}

const ekModuleFunctionsS functions{&staticInit, &init, &run, &countConfig, &countExit};

#ifdef ENGINE_KEEPS
constexpr bool KEEPS_QUEUED_INPUT = true;
#else
constexpr bool KEEPS_QUEUED_INPUT = false;
#endif

const ekModuleInfoS info{1, "Test-only counting sink of the engine tests.", sizeof(SinkState), &functions,
                         KEEPS_QUEUED_INPUT};

} // namespace

EK_ENGINE_MODULE_EXPORT ekModuleInfo ekModuleGetInfo170(void) {
    return &info;
}
