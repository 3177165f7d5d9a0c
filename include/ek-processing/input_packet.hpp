#pragma once

// `ek::InputPacket`: the current packet of a module's input taken with ekModuleInputGet, given back with
// ekModuleInputDismiss however the code handling it ends.

#include "ek-sdk/module.h"

namespace ek {

class InputPacket {
public:
    InputPacket(ekModuleData moduleData, const char *input)
        : moduleData(moduleData), input(input), packet(ekModuleInputGet(moduleData, input)) {}

    InputPacket(const InputPacket &) = delete;
    InputPacket &operator=(const InputPacket &) = delete;

    ~InputPacket() {
        if (packet != nullptr) {
            ekModuleInputDismiss(moduleData, input, packet);
        }
    }

    // Null when the input has no packet.
    const ekTypedObject *get() const noexcept { return packet; }

private:
    ekModuleData moduleData;
    const char *input;
    const ekTypedObject *packet;
};

} // namespace ek
