// A paced source. Built three ways: "EVTS" events (default); with ENGINE_TYPE_OWNER it registers the test
// type "UTST" (counting construct and destruct) and sends that; with ENGINE_TYPE_BORROWER it sends "UTST"
// through an "INPUT_UTST" output, made and destroyed by whichever module registered the type.
// Every packet carries its sequence number and its commit time. Options sizeX and sizeY are published in the
// output's information node with the source's name. With ENGINE_PAIR_OUTPUTS an "EVTS" source has a second output
// "aux" that sends the packets of even sequence numbers again. A probe's `newTimeEvery` makes the source mark a new
// time on its outputs after every so many packets.

#include "engine_module.hpp"
#include "test_packet.hpp"

#include "ek-processing/data/event.hpp"

#include <algorithm>
#include <new>

namespace {

using namespace ek::test::engine;

// Lives in the module state memory whose size the info below gives; the probe is not owned.
struct SourceState {
    Probe *probe;
};

#ifdef ENGINE_TYPE_OWNER
// A failed allocation gives null instead of an exception and is not counted, so the count covers
// only packets that exist.
void *constructTestPacket(uint64_t) {
    auto *packet = new (std::nothrow) TestPacket();
    if (packet != nullptr) {
        testTypeCounters().constructed++;
    }
    return packet;
}

void destructTestPacket(void *object) {
    delete static_cast<TestPacket *>(object);
    testTypeCounters().destructed++;
}

// Gives the sequence number twice, then the number of events: packet 7 with 2 events yields {7, 7,
// 2}.
ekTypeTimeElementExtractor extractTestPacket(const void *object) {
    const auto *packet = static_cast<const TestPacket *>(object);
    return {packet->seq, packet->seq, static_cast<int64_t>(packet->events.size())};
}

const ekType testType{TEST_TYPE_ID,
                      "UTST",
                      "Test packets of the engine tests.",
                      sizeof(TestPacket),
                      nullptr,
                      nullptr,
                      &constructTestPacket,
                      &destructTestPacket,
                      &extractTestPacket,
                      nullptr};
#endif

bool staticInit(ekModuleData moduleData) {
#if defined(ENGINE_TYPE_OWNER)
    ekModuleRegisterType(moduleData, testType);
    ekModuleRegisterOutput(moduleData, "out", "UTST");
#elif defined(ENGINE_TYPE_BORROWER)
    ekModuleRegisterOutput(moduleData, "out", "INPUT_UTST");
#else
    ekModuleRegisterOutput(moduleData, "out", "EVTS");
#endif
#ifdef ENGINE_PAIR_OUTPUTS
    ekModuleRegisterOutput(moduleData, "aux", "EVTS");
#endif
    ekConfigNodeCreateInt(moduleData->moduleNode, "sizeX", 640, 1, 32767, EK_CONFIG_FLAGS_NORMAL, "Output width.");
    ekConfigNodeCreateInt(moduleData->moduleNode, "sizeY", 480, 1, 32767, EK_CONFIG_FLAGS_NORMAL, "Output height.");
    return true;
}

// Stores the probe in the state, so that run needs no locked lookup by name, then describes the
// output from the current options.
bool init(ekModuleData moduleData) {
    auto *state = static_cast<SourceState *>(moduleData->moduleState);
    state->probe = &probeOf(moduleData);
    noteInit(*state->probe);

    const ekConfigNode info = ekModuleOutputGetInfoNode(moduleData, "out");
    const int32_t sizeX = ekConfigNodeGetInt(moduleData->moduleNode, "sizeX");
    const int32_t sizeY = ekConfigNodeGetInt(moduleData->moduleNode, "sizeY");
    // Minimum and maximum both equal the value: a width of 640 gets the range 640 to 640.
    ekConfigNodeCreateInt(info, "sizeX", sizeX, sizeX, sizeX, INFO_FLAGS,
                          "Width of the output data. (max x-coordinate + 1)");
    ekConfigNodeCreateInt(info, "sizeY", sizeY, sizeY, sizeY, INFO_FLAGS,
                          "Height of the output data. (max y-coordinate + 1)");
    ekConfigNodeCreateString(info, "source", ekConfigNodeGetName(moduleData->moduleNode), 0, 256, INFO_FLAGS,
                             "Description of the first origin of the data");
#ifdef ENGINE_PAIR_OUTPUTS
    // Copied only once all three attributes are in place, so both outputs carry the same
    // description.
    ekConfigNodeCopy(info, ekModuleOutputGetInfoNode(moduleData, "aux"));
#endif
    return true;
}

// Sends at most one packet on "out" per call. `sent` is both the count and the next sequence
// number, so it goes up only after a commit.
void run(ekModuleData moduleData) {
    auto *state = static_cast<SourceState *>(moduleData->moduleState);
    Probe &probe = *state->probe;
    probe.runCalls++;
    noteFirstCall(probe, 'r');

    const int64_t limit = probe.packetLimit.load();
    // With a limit of 3, packets 0, 1 and 2 go out and later calls only idle; a negative limit
    // never gets here.
    if (limit >= 0 && probe.sent.load() >= limit) {
        pause(1000);
        return;
    }

    ekTypedObject *packet = ekModuleOutputAllocate(moduleData, "out");
    // Nothing has been counted yet, so the next call tries the same sequence number again and
    // leaves no gap.
    if (packet == nullptr) {
        pause(1000);
        return;
    }

    const int64_t seq = probe.sent.load();
    // At least two, because elements 0 and 1 are written below whatever the probe asks for.
    const int32_t events = std::max(probe.eventsPerPacket.load(), 2);
#if defined(ENGINE_TYPE_OWNER) || defined(ENGINE_TYPE_BORROWER)
    auto *payload = static_cast<TestPacket *>(packet->object);
    payload->events.resize(static_cast<size_t>(events));
    payload->seq = seq;
    payload->stampNs = steadyNanoseconds();
#else
    auto *payload = static_cast<ek::EventPacket *>(packet->object);
    // Must come before the resize, after which the packet is never empty.
    if (!payload->elements.empty()) {
        probe.dirtyAllocations++;
    }
    payload->elements.resize(static_cast<size_t>(events));
    // Coordinates wrap at fixed sizes, whatever sizeX and sizeY say: event 641 gets x 1, y 161
    // and, being odd, a true polarity.
    if (probe.fillEvents.load()) {
        for (int32_t i = 0; i < events; i++) {
            payload->elements[static_cast<size_t>(i)] =
                ek::Event{seq, static_cast<int16_t>(i % 640), static_cast<int16_t>(i % 480), (i & 1) != 0, {}};
        }
    }
    // Written after the fill, which puts the sequence number into every timestamp and would
    // overwrite the time. Taking the time last also keeps the filling out of the measured latency.
    payload->elements[0].timestamp = seq;
    payload->elements[1].timestamp = steadyNanoseconds();
#endif

    ekModuleOutputCommit(moduleData, "out");
#ifdef ENGINE_PAIR_OUTPUTS
    // Packets 0, 2, 4 and so on go out again as separate packets; a failed allocation here is
    // skipped, and `sent` does not count them.
    if (seq % 2 == 0) {
        ekTypedObject *again = ekModuleOutputAllocate(moduleData, "aux");
        if (again != nullptr) {
            static_cast<ek::EventPacket *>(again->object)->elements = payload->elements;
            ekModuleOutputCommit(moduleData, "aux");
        }
    }
#endif
    probe.sent++;
    // Tested after the increment: with 4, the first mark follows packet 3, which is where the sink
    // expects it (1 * 4 - 1). Checking for a positive value first also avoids a division by zero.
    if (const int64_t every = probe.newTimeEvery.load(); every > 0 && probe.sent.load() % every == 0) {
        ekModuleOutputsNewTime(moduleData, ekModuleNewTimeMark());
    }

    pause(probe.periodUs.load());
}

// The flag is not cleared here, so every exit sets `running` again until the test turns the flag
// off.
void exitSource(ekModuleData moduleData) {
    countExit(moduleData);
    if (probeOf(moduleData).runAgainAtExit.load()) {
        ekConfigNodePutBool(moduleData->moduleNode, "running", true);
    }
}

const ekModuleFunctionsS functions{&staticInit, &init, &run, &countConfig, &exitSource};

const ekModuleInfoS info{1, "Test-only paced source of the engine tests.", sizeof(SourceState), &functions, false};

} // namespace

EK_ENGINE_MODULE_EXPORT ekModuleInfo ekModuleGetInfo170(void) {
    return &info;
}
