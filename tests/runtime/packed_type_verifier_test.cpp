// Verification of packed system data from outside, and what unpacking makes of whatever
// passes it.

#include "ek-types/packed_form.hpp"
#include "ek-types/packed_type_verifier.hpp"

#include "random_data_types.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ek;
using namespace ek::Types;

TEST(PackedTypeVerifier, OneVerifierPerSystemTypeKeyedByIdentifier) {
    const std::set<std::string> expected{"EVTS", "FRME", "IMUS", "TRIG", "BBOX", "DEVT",
                                         "DFRM", "LMRS", "POSE", "TKPS", "PWRM"};
    std::set<std::string> found;
    for (const auto &verifier : packedTypeVerifiers()) {
        found.emplace(verifier.identifier);
        EXPECT_EQ(findPackedTypeVerifier(verifier.identifier), &verifier);
    }
    EXPECT_EQ(found, expected);

    // The schemas' file identifiers are the type identifiers.
    EXPECT_STREQ(EventPacketFlatbufferIdentifier(), "EVTS");
    EXPECT_STREQ(FrameFlatbufferIdentifier(), "FRME");
    EXPECT_STREQ(LandmarksPacketFlatbufferIdentifier(), "LMRS");

    for (const char *other : {"NULL", "ANYT", "XYZW", "EVT", "EVTSX", ""}) {
        EXPECT_EQ(findPackedTypeVerifier(other), nullptr) << other;
    }
}

template <typename T>
std::vector<uint8_t> packedBuffer(const T &object, const char *identifier, const bool sizePrefixed) {
    flatbuffers::FlatBufferBuilder builder;
    const flatbuffers::Offset<flatbuffers::Table> root(Packer<T>(&builder, &object));
    if (sizePrefixed) {
        builder.FinishSizePrefixed(root, identifier);
    } else {
        builder.Finish(root, identifier);
    }
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(PackedTypeVerifier, RefusesMalformedBuffers) {
    test::Random random(11);
    EventPacket packet;
    test::randomize(packet, random);
    packet.elements.resize(5);
    const auto *verifier = findPackedTypeVerifier("EVTS");

    const auto plain = packedBuffer(packet, "EVTS", false);
    ASSERT_TRUE(verifier->verifyBuffer(plain.data(), plain.size()));
    EXPECT_FALSE(verifier->verifyBuffer(nullptr, plain.size()));
    EXPECT_FALSE(verifier->verifyBuffer(plain.data(), 0));
    EXPECT_FALSE(verifier->verifyBuffer(plain.data(), 7));
    EXPECT_FALSE(verifier->verifyBuffer(plain.data(), plain.size() - 16));
    // Another type's identifier, or another type's verifier.
    EXPECT_FALSE(verifier->verifyBuffer(packedBuffer(packet, "DEVT", false).data(), plain.size()));
    EXPECT_FALSE(findPackedTypeVerifier("DEVT")->verifyBuffer(plain.data(), plain.size()));

    // A vector length that runs past the end.
    auto longer = plain;
    const auto *table = flatbuffers::GetRoot<EventPacketFlatbuffer>(longer.data());
    const size_t lengthAt = static_cast<size_t>(table->elements()->Data() - longer.data()) - 4;
    longer[lengthAt] = 6;
    EXPECT_FALSE(verifier->verifyBuffer(longer.data(), longer.size()));

    // The size prefix must match exactly.
    auto prefixed = packedBuffer(packet, "EVTS", true);
    ASSERT_TRUE(verifier->verifySizePrefixedBuffer(prefixed.data(), prefixed.size()));
    prefixed.push_back(0);
    EXPECT_FALSE(verifier->verifySizePrefixedBuffer(prefixed.data(), prefixed.size()));
}

// A frame's format code says how its pixel bytes are read; one beyond the table of depths
// and channel counts describes no image. The verifier refuses exactly those, in both
// framings, and exactly what it passes unpacks.
TEST(PackedTypeVerifier, FramesOfFormatCodesBeyondTheTableAreRefused) {
    const auto *verifier = findPackedTypeVerifier("FRME");
    const std::vector<uint8_t> pixels(2 * 3 * 32, 0x5A);
    for (int code = 0; code <= 255; ++code) {
        for (const bool sizePrefixed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "code " << code << (sizePrefixed ? ", size-prefixed" : ""));
            flatbuffers::FlatBufferBuilder builder;
            const auto pixelVector = builder.CreateVector(pixels);
            FrameFlatbufferBuilder table(builder);
            table.add_pixels(pixelVector);
            table.add_format(static_cast<uint8_t>(code));
            table.add_sizeX(3);
            table.add_sizeY(2);
            const auto root = table.Finish();
            if (sizePrefixed) {
                builder.FinishSizePrefixed(root, "FRME");
            } else {
                builder.Finish(root, "FRME");
            }
            const std::vector<uint8_t> buffer(builder.GetBufferPointer(),
                                              builder.GetBufferPointer() + builder.GetSize());
            const auto verify = sizePrefixed ? verifier->verifySizePrefixedBuffer : verifier->verifyBuffer;
            const bool passed = verify(buffer.data(), buffer.size());
            EXPECT_EQ(passed, code <= 31);

            Frame frame;
            bool unpacked = true;
            try {
                Unpacker<Frame>(&frame, packedRootTable(buffer.data(), sizePrefixed));
            } catch (const std::runtime_error &error) {
                EXPECT_STREQ(error.what(), "Frame format code outside 0 to 31");
                unpacked = false;
            }
            EXPECT_EQ(unpacked, passed);
        }
    }
}

// Flipped bytes in every type's buffers: the verifier either refuses them, or unpacking
// what it passed stays within the buffer (AddressSanitizer watches) and fails, if at all,
// only with the frame's own refusal.
template <typename T>
void checkCorruptedBuffers(const char *identifier, const int seed) {
    test::Random random(static_cast<uint64_t>(seed));
    const auto *verifier = findPackedTypeVerifier(identifier);
    int accepted = 0;
    for (int round = 0; round < 300; ++round) {
        T object;
        test::randomize(object, random);
        auto buffer = packedBuffer(object, identifier, false);
        const auto flips = test::randomInt(random, 1, 4);
        for (int64_t i = 0; i < flips; ++i) {
            const auto at = static_cast<size_t>(test::randomInt(random, 0, static_cast<int64_t>(buffer.size()) - 1));
            buffer[at] ^= static_cast<uint8_t>(test::randomInt(random, 1, 255));
        }
        if (!verifier->verifyBuffer(buffer.data(), buffer.size())) {
            continue;
        }
        ++accepted;
        T unpacked;
        try {
            Unpacker<T>(&unpacked, packedRootTable(buffer.data(), false));
        } catch (const std::runtime_error &) {
            EXPECT_TRUE((std::is_same_v<T, Frame>));
        }
    }
    // Flips in pixel or element payloads keep buffers valid, so some always get through.
    EXPECT_GT(accepted, 0) << identifier;
}

TEST(PackedTypeVerifier, WhatPassesIsSafeToUnpack) {
    checkCorruptedBuffers<EventPacket>("EVTS", 1);
    checkCorruptedBuffers<Frame>("FRME", 2);
    checkCorruptedBuffers<IMUPacket>("IMUS", 3);
    checkCorruptedBuffers<TriggerPacket>("TRIG", 4);
    checkCorruptedBuffers<BoundingBoxPacket>("BBOX", 5);
    checkCorruptedBuffers<DepthEventPacket>("DEVT", 6);
    checkCorruptedBuffers<DepthFrame>("DFRM", 7);
    checkCorruptedBuffers<LandmarksPacket>("LMRS", 8);
    checkCorruptedBuffers<Pose>("POSE", 9);
    checkCorruptedBuffers<TimedKeyPointPacket>("TKPS", 10);
    checkCorruptedBuffers<PowerMeasurementPacket>("PWRM", 11);
}

} // namespace
