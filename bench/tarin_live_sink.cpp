// The counting sink of tarin_live_bench (a module library of the benchmark alone): counts the events of its input
// "in" and how old the newest event of each packet is when the packet arrives (host time of the event, which the
// camera's parser gives in µs of Unix time, against the system clock). Publishes its counts as read-only attributes
// of its node, which the benchmark reads once the module has stopped.

#include "ek-processing/data/event.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace {

constexpr uint32_t EVTS_TYPE_ID = 0x45565453;

struct SinkState {
    int64_t events;
    int64_t packets;
    int64_t firstArrivalUs;
    int64_t firstPacketEvents;
    int64_t lastArrivalUs;
    int64_t ageSumUs;
    int64_t ageMaxUs;
};

int64_t nowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr const char *COUNTERS[] = {"events",        "packets",  "firstArrivalUs", "firstPacketEvents",
                                    "lastArrivalUs", "ageSumUs", "ageMaxUs"};

bool staticInit(ekModuleData moduleData) {
    ekModuleRegisterInput(moduleData, "in", "EVTS", false);
    return true;
}

bool init(ekModuleData moduleData) {
    *static_cast<SinkState *>(moduleData->moduleState) = SinkState{};
    const ek::Config::Node node(moduleData->moduleNode);
    for (const char *key : COUNTERS) {
        node.create<ek::Config::LONG>(key, 0, {0, INT64_MAX}, ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                      "Benchmark counter.");
        node.updateReadOnly<ek::Config::LONG>(key, 0);
    }
    return true;
}

void run(ekModuleData moduleData) {
    auto *state = static_cast<SinkState *>(moduleData->moduleState);
    ekModuleInputAdvance(moduleData, "");
    const ekTypedObject *packet = ekModuleInputGet(moduleData, "in");
    if (packet == nullptr) {
        return;
    }
    if (packet->typeId == EVTS_TYPE_ID) {
        const auto *events = static_cast<const ek::EventPacket *>(packet->object);
        const int64_t now = nowMicroseconds();
        if (state->packets == 0) {
            state->firstArrivalUs = now;
            state->firstPacketEvents = static_cast<int64_t>(events->elements.size());
        }
        state->lastArrivalUs = now;
        state->events += static_cast<int64_t>(events->elements.size());
        state->packets++;
        if (!events->elements.empty()) {
            const int64_t age = std::max<int64_t>(0, now - events->elements.back().timestamp);
            state->ageSumUs += age;
            state->ageMaxUs = std::max(state->ageMaxUs, age);
        }
    }
    ekModuleInputDismiss(moduleData, "in", packet);
}

void config(ekModuleData) {}

void exit(ekModuleData moduleData) {
    const auto *state = static_cast<SinkState *>(moduleData->moduleState);
    const ek::Config::Node node(moduleData->moduleNode);
    const int64_t values[] = {state->events,        state->packets,  state->firstArrivalUs, state->firstPacketEvents,
                              state->lastArrivalUs, state->ageSumUs, state->ageMaxUs};
    for (size_t i = 0; i < std::size(COUNTERS); ++i) {
        node.updateReadOnly<ek::Config::LONG>(COUNTERS[i], values[i]);
    }
}

const ekModuleFunctionsS functions{&staticInit, &init, &run, &config, &exit};
const ekModuleInfoS info{1, "Counting sink of the TARIN live benchmark.", sizeof(SinkState), &functions, false};

} // namespace

extern "C" __attribute__((visibility("default"))) ekModuleInfo ekModuleGetInfo170(void) {
    return &info;
}
