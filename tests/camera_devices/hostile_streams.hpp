#pragma once

// The hostile streams the word-stream parser tests (TARIN, Pelgrin) feed their parser: a valid stream cut at every
// byte offset into two buffers (odd cuts shift every later word by a byte), then rounds of random words followed by
// the valid stream with bits flipped. Whatever the parser makes of them runs under the sanitizers.

#include "tarin_stream_encoder.hpp"

#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/parsers/parser.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

namespace ek::test {

struct HostileStream {
    // A cut of the valid stream at `index`, or random round `index`.
    bool cut = false;
    size_t index = 0;
    std::vector<std::span<const uint8_t>> buffers;
};

// Hands every hostile stream to `parse`; the first fatal failure ends the loop, naming the stream.
inline void forEachHostileStream(const std::vector<uint8_t> &valid, const uint32_t seed,
                                 const std::function<void(const HostileStream &)> &parse) {
    const std::span<const uint8_t> all(valid);
    for (size_t cut = 0; cut <= valid.size(); ++cut) {
        parse({true, cut, {all.first(cut), all.subspan(cut)}});
        if (::testing::Test::HasFatalFailure()) {
            FAIL() << "cut at " << cut;
        }
    }
    std::mt19937 random(seed);
    for (size_t round = 0; round < 300; ++round) {
        TarinStreamEncoder stream;
        stream.timestampReset().randomWords(1500, random);
        std::vector<uint8_t> bytes = stream.bytes();
        std::vector<uint8_t> flipped = valid;
        for (int i = 0; i < 20; ++i) {
            flipped[random() % flipped.size()] ^= static_cast<uint8_t>(1U << (random() % 8));
        }
        bytes.insert(bytes.end(), flipped.begin(), flipped.end());
        parse({false, round, {bytes}});
        if (::testing::Test::HasFatalFailure()) {
            FAIL() << "round " << round;
        }
    }
}

// Parses `buffers` one after the other as a device does, a time that runs backwards ending only its buffer (the
// parser must stay usable), and hands every batch to `check`: the committed ones, then the one still pending, which
// `pending` gives.
template <typename Parser>
void parseAsADevice(Parser &parser, const std::vector<std::span<const uint8_t>> &buffers,
                    const std::function<void(const io::camera::parser::ParsedData &)> &check,
                    const std::function<const io::camera::parser::ParsedData &()> &pending) {
    parser.dataCommitCallback = check;
    for (const std::span<const uint8_t> buffer : buffers) {
        try {
            parser.parseData(buffer, false);
        } catch (const exceptions::RuntimeError &) {
            // The device stops on it.
        }
    }
    check(pending());
}

} // namespace ek::test
