#pragma once

// What a module's inputs still held, never passed to run, when it stopped or gave up what it kept for its next start:
// counted in packets and elements, and said in one line. ek-runtime and the in-process test harness count alike.

#include "ek-sdk/module.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ek {

struct UnprocessedInput {
    std::string input;
    uint64_t packets = 0;
    // Elements of those packets, as their types count them (events, samples, frames); a type that counts none adds
    // none.
    uint64_t elements = 0;

    // Counts one queued packet; a mark of a new time is no data and counts nothing.
    void add(const ekTypedObject &packet);
};

// "Stopped with 3 packet(s) (6000 element(s)) of input 'left' and 2 (4000 element(s)) of input 'right' not processed.",
// the inputs by name; those without packets are left out. Empty when no input had any.
std::string unprocessedText(std::vector<UnprocessedInput> inputs);

} // namespace ek
