// Packing of the system data types into their FlatBuffers tables and back.

#include "ek-types/packed_form.hpp"
#include "ek-types/packed_type_verifier.hpp"
#include "ek-types/type_functions.hpp"

#include "random_data_types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ek;
using namespace ek::Types;
using flatbuffers::FlatBufferBuilder;

// Both bounds are inclusive, and the -1 element count selects by time alone. The range tests below
// pass counts of 0, 1 and 5 with bounds that do match, and expect nothing to be unpacked.
constexpr ekTypeTimeElementExtractor timeRange(const int64_t start, const int64_t end) {
    return {start, end, -1};
}

// ---- Round trip over every system type ----

// The type's functions as the type system registers them, plus what the test needs.
struct TypeCase {
    // Serves three purposes: the file identifier written into the buffer, the key for finding the
    // verifier, and the suffix of the test name. FlatBuffers requires exactly four characters.
    const char *identifier;
    ekType type;
    void (*randomize)(void *object, test::Random &random);
    bool (*equal)(const void *a, const void *b);
};

// T is the whole object and E its element; a type without elements passes itself twice. The
// lambdas capture nothing, so they convert to the plain function pointers of TypeCase. Their casts
// from void are valid only for objects made by the same case's construct function.
template <typename T, typename E>
TypeCase typeCase(const char *identifier) {
    return TypeCase{identifier,
                    ekType{0, identifier, "", sizeof(T), &Packer<T>, &Unpacker<T>, &Constructor<T>, &Destructor<T>,
                           &TimeElementExtractor<T, E>, &UnpackTimeElementRange<T, E>},
                    [](void *object, test::Random &random) { test::randomize(*static_cast<T *>(object), random); },
                    [](const void *a, const void *b) {
                        // Frame holds a cv::Mat, whose == gives a per-element matrix expression
                        // and not a bool, so it needs its own comparison.
                        if constexpr (std::is_same_v<T, Frame>) {
                            return test::framesEqual(*static_cast<const Frame *>(a), *static_cast<const Frame *>(b));
                        } else {
                            return *static_cast<const T *>(a) == *static_cast<const T *>(b);
                        }
                    }};
}

// Each row becomes one instance of the RoundTrip test, so a new type is covered by adding a row
// here, provided the test helpers can randomize and compare it.
const TypeCase typeCases[] = {
    typeCase<EventPacket, Event>("EVTS"),
    typeCase<Frame, Frame>("FRME"),
    typeCase<IMUPacket, IMU>("IMUS"),
    typeCase<TriggerPacket, Trigger>("TRIG"),
    typeCase<BoundingBoxPacket, BoundingBox>("BBOX"),
    typeCase<DepthEventPacket, DepthEvent>("DEVT"),
    typeCase<DepthFrame, DepthFrame>("DFRM"),
    typeCase<LandmarksPacket, Landmark>("LMRS"),
    typeCase<Pose, Pose>("POSE"),
    typeCase<TimedKeyPointPacket, TimedKeyPoint>("TKPS"),
    typeCase<PowerMeasurementPacket, PowerMeasurement>("PWRM"),
};

using Object = std::unique_ptr<void, ekTypeDestructFunction>;

// The returned pointer owns the object and carries the matching destruct function as its deleter,
// so the object is released correctly even when an ASSERT leaves the test early.
Object construct(const ekType &type) {
    return Object(type.construct(type.sizeOfType), type.destruct);
}

class RoundTrip : public testing::TestWithParam<TypeCase> {};

TEST_P(RoundTrip, RandomObjectsSurvivePackVerifyUnpack) {
    const TypeCase &c = GetParam();
    const auto *verifier = findPackedTypeVerifier(c.identifier);
    ASSERT_NE(verifier, nullptr);
    // The fixed seed makes a failing round repeatable. One generator runs through all rounds, so
    // that each continues the sequence instead of repeating the same object.
    test::Random random(0x5eed);

    // The prefix alternates with period 2 and the used builder with period 3, so six rounds in a
    // row meet all four combinations: round 0 is plain and used, 1 prefixed and fresh, 2 plain and
    // fresh, 3 prefixed and used.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const bool sizePrefixed = (round % 2) == 1;
        const Object original = construct(c.type);
        c.randomize(original.get(), random);

        FlatBufferBuilder builder;
        // The builder may already hold other data.
        if (round % 3 == 0) {
            builder.CreateString("unrelated");
        }
        // pack only appends the table and returns its raw offset. Finishing is left to the caller,
        // which is why the same packed object can end up in either buffer form.
        const flatbuffers::Offset<flatbuffers::Table> root(c.type.pack(&builder, original.get()));
        if (sizePrefixed) {
            builder.FinishSizePrefixed(root, c.identifier);
        } else {
            builder.Finish(root, c.identifier);
        }

        const uint8_t *buffer = builder.GetBufferPointer();
        const size_t size = builder.GetSize();
        // Unpacking follows offsets stored in the buffer, so this is an ASSERT: a buffer that the
        // verifier refuses must not reach the unpack call below.
        ASSERT_TRUE(sizePrefixed ? verifier->verifySizePrefixedBuffer(buffer, size)
                                 : verifier->verifyBuffer(buffer, size));
        // Nor does the other form pass for it.
        EXPECT_FALSE(sizePrefixed ? verifier->verifyBuffer(buffer, size)
                                  : verifier->verifySizePrefixedBuffer(buffer, size));

        const Object copy = construct(c.type);
        // packedRootTable must get the same flag as the Finish call above, because a size prefix
        // moves the root offset 4 bytes further into the buffer.
        c.type.unpack(copy.get(), packedRootTable(buffer, sizePrefixed));
        EXPECT_TRUE(c.equal(original.get(), copy.get()));

        // The extractor is compared as well as the object, since it reports the time span and
        // element count by its own route through T and E.
        const auto before = c.type.timeElementExtractor(original.get());
        const auto after = c.type.timeElementExtractor(copy.get());
        EXPECT_EQ(before.startTimestamp, after.startTimestamp);
        EXPECT_EQ(before.endTimestamp, after.endTimestamp);
        EXPECT_EQ(before.numElements, after.numElements);
    }
}

INSTANTIATE_TEST_SUITE_P(SystemTypes, RoundTrip, testing::ValuesIn(typeCases),
                         [](const testing::TestParamInfo<TypeCase> &info) {
                             // The identifier replaces the default numeric suffix, so a failure
                             // names its type. GoogleTest needs these names to be unique and
                             // alphanumeric.
                             return std::string(info.param.identifier);
                         });

// ---- Byte layout ----

template <typename T>
std::vector<uint8_t> packBuffer(const T &object, const char *identifier = nullptr) {
    FlatBufferBuilder builder;
    // With a null identifier the 4 identifier bytes are left out, so the expected layouts differ:
    // FrameBytes has none, while the event layout carries EVTS after the root offset.
    builder.Finish(flatbuffers::Offset<flatbuffers::Table>(Packer<T>(&builder, &object)), identifier);
    // The bytes are copied out because the builder frees its buffer on return. Table pointers
    // taken by the callers point into this vector and live only as long as it does.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// The order in which pack adds the fields fixes every byte: int64 fields from the highest
// index down, then the pixel offset, the int16 fields, source and format.
TEST(PackedLayout, FrameBytes) {
    // The frameStart and frameEnd times have no value here, so their vtable entries are 0. Most of
    // the other values differ from one another, so that swapped fields would show up in the bytes.
    Frame frame;
    frame.timestamp = 1000;
    frame.exposure = 500;
    frame.positionX = 3;
    frame.positionY = 4;
    frame.source = FrameSource::VISUALIZATION;
    frame.image = cv::Mat(1, 1, CV_8UC3, cv::Scalar(7, 8, 9));

    // The offsets add up as follows: 4 bytes of root offset, 2 of alignment and 30 of vtable put
    // the table at 36. Its 52 bytes end at 88, where the pixel vector starts; the pixel offset
    // field sits at 52 and holds 36. The timestamp lands at 36 + 20 = 56, a multiple of 8, as the
    // int64 fields need.
    const std::vector<uint8_t> expected{
        0x24, 0x00, 0x00, 0x00, // root table at 36
        0x00, 0x00,             // alignment
        // vtable: its size, the table's size, then voffsets 4 to 28 (0 = absent)
        0x1E, 0x00, 0x34, 0x00, // 30, 52
        0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x24,
        0x00, // timestamp, frameStart, frameEnd, exposureStart, exposureEnd
        0x06, 0x00, 0x08, 0x00, 0x0A, 0x00, 0x0C, 0x00, 0x0E, 0x00, // format, sizeX, sizeY, positionX, positionY
        0x10, 0x00, 0x2C, 0x00, 0x07, 0x00,                         // pixels, exposure, source
        0x1E, 0x00, 0x00, 0x00,                                     // table: vtable 30 bytes before
        0x00, 0x00,                                                 // alignment
        0x10,                                                       // format 16: 8-bit, three channels
        0x06,                                                       // source
        0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x04, 0x00,             // sizeX, sizeY, positionX, positionY
        0x24, 0x00, 0x00, 0x00,                                     // pixels, 36 bytes on
        0xE8, 0x03, 0, 0, 0, 0, 0, 0,                               // timestamp 1000
        0xE8, 0x03, 0, 0, 0, 0, 0, 0,                               // exposureStart 1000
        0xDC, 0x05, 0, 0, 0, 0, 0, 0,                               // exposureEnd 1500
        0xF4, 0x01, 0, 0, 0, 0, 0, 0,                               // exposure 500
        0x03, 0x00, 0x00, 0x00, 0x07, 0x08, 0x09, 0x00,             // pixel vector of 3 bytes
    };
    EXPECT_EQ(packBuffer(frame), expected);
}

TEST(PackedLayout, EventVectorIsTheRecordsThemselves) {
    EventPacket packet;
    // The second timestamp has a different value in each byte, so the expected bytes prove
    // little-endian order. The coordinates -1 and -2 show two's complement as FF FF and FE FF.
    packet.elements = {Event{1, 2, 3, true}, Event{0x0102030405060708, -1, -2, false}};

    // The table starts at 4 + 4 + 6 + 6 = 20. Its elements field at 24 holds 4 and leads to the
    // vector length at 28, which puts the first record at 32, on an 8-byte boundary. The 6
    // alignment bytes are there to achieve this.
    const std::vector<uint8_t> expected{
        0x14, 0x00, 0x00, 0x00, 'E',  'V',  'T',  'S', // root table at 20, identifier
        0,    0,    0,    0,    0,    0,               // alignment
        0x06, 0x00, 0x08, 0x00, 0x04, 0x00,            // vtable: 6 bytes, table 8 bytes, elements at 4
        0x06, 0x00, 0x00, 0x00,                        // table: vtable 6 bytes before
        0x04, 0x00, 0x00, 0x00,                        // elements, 4 bytes on
        0x02, 0x00, 0x00, 0x00,                        // two events, 16 bytes each, 8-aligned
        0x01, 0,    0,    0,    0,    0,    0,    0,    0x02, 0x00, 0x03, 0x00, 0x01, 0, 0, 0,
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0, 0, 0,
    };
    EXPECT_EQ(packBuffer(packet, "EVTS"), expected);
}

// ---- Events from outside ----

TEST(EventUnpacking, PolarityBytesAreNormalisedAndPaddingCleared) {
    // Enough events for the wide copy loops, their alignment steps and their tails.
    constexpr size_t COUNT = 53;
    EventPacket packet;
    for (int i = 0; i < static_cast<int>(COUNT); ++i) {
        // Timestamp, x and y all follow from the index, so a misplaced record can be recognised
        // after unpacking. Polarity starts as false and is overwritten in the raw bytes below.
        packet.elements.push_back(Event{i, static_cast<int16_t>(i), static_cast<int16_t>(-i), false});
    }
    std::vector<uint8_t> buffer = packBuffer(packet, "EVTS");

    // Outside bytes: any polarity byte, any padding.
    const auto *table = flatbuffers::GetRoot<EventPacketFlatbuffer>(buffer.data());
    // The table gives read-only access, so the records are changed through their byte position in
    // the buffer. The buffer is not resized afterwards, which keeps the table pointer valid for
    // the unpack calls.
    const size_t first = static_cast<size_t>(table->elements()->Data() - buffer.data());
    // Values such as 0x02, 0x10 and 0x80 have bit 0 clear yet must read as 1, so testing or
    // masking only the lowest bit would fail here.
    const uint8_t polarities[] = {0x00, 0x01, 0x02, 0x80, 0xFF, 0x00, 0x10, 0x00};
    for (size_t i = 0; i < COUNT; ++i) {
        // Within a 16-byte record the timestamp takes bytes 0 to 7, x 8 and 9, y 10 and 11, and
        // polarity byte 12. Bytes 13 to 15 are padding.
        buffer[first + 16 * i + 12] = polarities[i % 8];
        buffer[first + 16 * i + 13] = 0xAA;
        buffer[first + 16 * i + 15] = 0x55;
    }

    // The offset is the stored index of the first unpacked event. For the range starting at 2,
    // events[0] is compared with record 2: polarity byte 0x02 read as 1, timestamp 2 and y -2.
    const auto check = [&](const std::vector<Event> &events, size_t offset) {
        for (size_t i = 0; i < events.size(); ++i) {
            const size_t stored = offset + i;
            uint8_t bytes[16];
            // Padding cannot be reached through the members, so the event is copied out as raw
            // bytes. This relies on Event taking exactly 16 bytes.
            std::memcpy(bytes, &events[i], sizeof(bytes));
            EXPECT_EQ(bytes[12], polarities[stored % 8] != 0 ? 1 : 0) << stored;
            EXPECT_EQ(bytes[13] | bytes[14] | bytes[15], 0) << stored;
            EXPECT_EQ(events[i].timestamp, static_cast<int64_t>(stored));
            EXPECT_EQ(events[i].y, -static_cast<int16_t>(stored));
        }
    };

    EventPacket unpacked;
    Unpacker<EventPacket>(&unpacked, table);
    ASSERT_EQ(unpacked.elements.size(), COUNT);
    check(unpacked.elements, 0);

    EventPacket ranged;
    // Timestamps equal indices, so 2 to 50 inclusive selects 50 - 2 + 1 = 49 events. The copy then
    // starts in the middle of the vector and has another length than the full one.
    UnpackTimeElementRange<EventPacket, Event>(&ranged, table, timeRange(2, 50));
    ASSERT_EQ(ranged.elements.size(), 49U);
    check(ranged.elements, 2);

    // Into packets that hold events already, which are overwritten in place: fewer (the rest
    // is appended) and more (cut off).
    for (const size_t held : {3U, 80U}) {
        EventPacket refilled;
        refilled.elements.assign(held, Event{99, 9, 9, true});
        Unpacker<EventPacket>(&refilled, table);
        ASSERT_EQ(refilled.elements.size(), COUNT);
        check(refilled.elements, 0);
    }
}

// The verifier asks only 4-byte alignment of a struct vector, so another writer's buffer
// may hold the events at an address that is not 8-aligned. Under UndefinedBehaviorSanitizer
// any direct int64 read of them fails this test.
TEST(EventUnpacking, EventsThatAreOnly4ByteAlignedAreReadSafely) {
    const Event events[] = {Event{10, 1, 1, true}, Event{20, 2, 2, false}, Event{30, 3, 3, true}};
    // The string ahead of the vector changes the buffer length, and with it where the vector
    // falls. The loop tries lengths until one puts the records off an 8-byte boundary, tests that
    // layout and returns.
    for (int prefix = 0; prefix < 8; ++prefix) {
        FlatBufferBuilder builder;
        builder.CreateString(std::string(static_cast<size_t>(prefix), 'p'));
        // The 4 asks the builder for 4-byte alignment only, where the int64 member of the record
        // would normally ask for 8.
        builder.StartVector(std::size(events), 4);
        // The array goes in as one block, so the events keep their order although the builder
        // fills its buffer from the end towards the front.
        builder.PushBytes(reinterpret_cast<const uint8_t *>(events), sizeof(events));
        const flatbuffers::Offset<flatbuffers::Vector<const packed::Event *>> vector(
            builder.EndVector(std::size(events)));
        builder.Finish(CreateEventPacketFlatbuffer(builder, vector), "EVTS");
        const std::vector<uint8_t> buffer(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());

        const auto *table = flatbuffers::GetRoot<EventPacketFlatbuffer>(buffer.data());
        // What counts is the real address in this copy, not the offset within the buffer, so it is
        // checked here after copying.
        if (reinterpret_cast<uintptr_t>(table->elements()->Data()) % 8 == 0) {
            continue;
        }
        ASSERT_TRUE(findPackedTypeVerifier("EVTS")->verifyBuffer(buffer.data(), buffer.size()));

        EventPacket whole;
        Unpacker<EventPacket>(&whole, table);
        EXPECT_EQ(whole.elements, std::vector<Event>(std::begin(events), std::end(events)));
        EventPacket ranged;
        // The range 15 to 30 drops the event at 10. Finding the start of the range has to read
        // timestamps from the misaligned records too, not just copy them.
        UnpackTimeElementRange<EventPacket, Event>(&ranged, table, timeRange(15, 30));
        EXPECT_EQ(ranged.elements, std::vector<Event>(std::begin(events) + 1, std::end(events)));
        return;
    }
    FAIL() << "no layout put the events off 8-byte alignment";
}

TEST(EventUnpacking, EmptyPacketHasNoElementsField) {
    // An empty packet stores no vector at all, so elements() is null and not a vector of length 0.
    // Code that reads the table must handle the null.
    const std::vector<uint8_t> buffer = packBuffer(EventPacket{}, "EVTS");
    const auto *table = flatbuffers::GetRoot<EventPacketFlatbuffer>(buffer.data());
    EXPECT_EQ(table->elements(), nullptr);

    EventPacket unpacked;
    Unpacker<EventPacket>(&unpacked, table);
    EXPECT_TRUE(unpacked.elements.empty());
}

// ---- Frames ----

const FrameFlatbuffer *frameTable(const std::vector<uint8_t> &buffer) {
    return flatbuffers::GetRoot<FrameFlatbuffer>(buffer.data());
}

bool hasField(const std::vector<uint8_t> &buffer, const flatbuffers::voffset_t field) {
    // Asks the vtable whether the field is stored. An accessor cannot tell, since it returns the
    // default for an absent field.
    return flatbuffers::GetRoot<flatbuffers::Table>(buffer.data())->CheckField(field);
}

TEST(FramePacking, TimesAreStoredAsExposureStartAndEnd) {
    Frame frame;
    frame.timestamp = 1000;
    frame.exposure = 500;
    const auto buffer = packBuffer(frame);
    const auto *table = frameTable(buffer);
    EXPECT_EQ(table->timestamp(), 1000);
    EXPECT_EQ(table->exposureStart(), 1000);
    EXPECT_EQ(table->exposureEnd(), 1500);
    EXPECT_EQ(table->exposure(), 500);
    EXPECT_FALSE(hasField(buffer, FrameFlatbuffer::VT_FRAMESTART));
    EXPECT_FALSE(hasField(buffer, FrameFlatbuffer::VT_FRAMEEND));

    // FlatBuffers leaves out scalars that equal their default, and an empty image gets no pixel
    // vector, so none of these fields is stored. Reading them back must still give 0.
    const auto zero = packBuffer(Frame{});
    for (const auto field :
         {FrameFlatbuffer::VT_TIMESTAMP, FrameFlatbuffer::VT_EXPOSURESTART, FrameFlatbuffer::VT_EXPOSUREEND,
          FrameFlatbuffer::VT_EXPOSURE, FrameFlatbuffer::VT_PIXELS}) {
        EXPECT_FALSE(hasField(zero, field)) << field;
    }
    Frame unpacked;
    Unpacker<Frame>(&unpacked, frameTable(zero));
    EXPECT_EQ(unpacked.timestamp, 0);
    EXPECT_EQ(unpacked.exposure, 0);
}

// Tables as other writers may make them.
std::vector<uint8_t> frameBuffer(const std::function<void(FrameFlatbufferBuilder &)> &fill,
                                 const std::vector<uint8_t> &pixels = {}) {
    FlatBufferBuilder builder;
    // The vector has to be complete before the table builder starts, because FlatBuffers does not
    // allow nesting. For the same reason fill may only add scalars. A 0 offset makes add_pixels
    // store nothing.
    const auto pixelVector = pixels.empty() ? 0 : builder.CreateVector(pixels);
    FrameFlatbufferBuilder table(builder);
    table.add_pixels(pixelVector);
    fill(table);
    builder.Finish(table.Finish());
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(FramePacking, UnpackDerivesTimestampAndExposure) {
    // The cases fix these rules: a positive exposureStart replaces the timestamp, while an absent
    // or negative one does not. A stored exposureEnd gives the exposure as end minus start, so 6 -
    // (-4) = 10, and 30 - 0 = 30 without a start. With no end, the exposure field is used.
    struct Case {
        std::function<void(FrameFlatbufferBuilder &)> fill;
        int64_t timestamp;
        int64_t exposure;
    };
    const Case cases[] = {
        {[](auto &t) {
             t.add_exposureStart(2000);
             t.add_exposureEnd(2600);
         },
         2000, 600},
        {[](auto &t) {
             t.add_timestamp(5);
             t.add_exposureEnd(30);
         },
         5, 30},
        {[](auto &t) {
             t.add_timestamp(5);
             t.add_exposureStart(7);
             t.add_exposure(3);
         },
         7, 3},
        {[](auto &t) {
             t.add_timestamp(9);
             t.add_exposureStart(-4);
             t.add_exposureEnd(6);
         },
         9, 10},
        // Hostile values wrap instead of overflowing.
        {[](auto &t) {
             t.add_exposureStart(1);
             // INT64_MIN - 1 wraps round to INT64_MAX, which is the expected exposure. A plain
             // signed subtraction would be undefined behaviour.
             t.add_exposureEnd(INT64_MIN);
         },
         1, INT64_MAX},
    };
    for (const auto &c : cases) {
        const auto buffer = frameBuffer(c.fill);
        Frame frame;
        Unpacker<Frame>(&frame, frameTable(buffer));
        EXPECT_EQ(frame.timestamp, c.timestamp);
        EXPECT_EQ(frame.exposure, c.exposure);
    }
}

TEST(FramePacking, ImageFormatsAndSizes) {
    // cv::Mat takes rows before columns, so 480 by 640 must come out as sizeX 640 and sizeY 480.
    const Frame colour{0, 0, 0, cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3)), 0, FrameSource::SENSOR};
    const auto buffer = packBuffer(colour);
    const auto *table = frameTable(buffer);
    EXPECT_EQ(table->format(), 16);
    EXPECT_EQ(table->sizeX(), 640);
    EXPECT_EQ(table->sizeY(), 480);
    EXPECT_EQ(table->pixels()->size(), 640U * 480U * 3U);
    Frame unpacked;
    Unpacker<Frame>(&unpacked, table);
    EXPECT_TRUE(test::framesEqual(colour, unpacked));

    // The code is the OpenCV depth plus 8 times the channel count less one: CV_8SC2 has depth 1
    // and two channels, so 1 + 8 = 9, and CV_16FC4 gives 7 + 24 = 31.
    const struct {
        int cvType;
        uint8_t format;
    } formats[] = {{CV_8UC1, 0}, {CV_16UC1, 2}, {CV_8SC2, 9}, {CV_32FC3, 21}, {CV_8UC4, 24}, {CV_16FC4, 31}};
    for (const auto &f : formats) {
        cv::Mat image(3, 5, f.cvType);
        // A single memset covers the image because a newly created matrix has no gaps between
        // rows. The pattern is a finite number in the 16-bit and 32-bit float formats too, so no
        // NaN disturbs a comparison.
        std::memset(image.data, 0x5A, image.total() * image.elemSize());
        const auto packed = packBuffer(Frame{0, 0, 0, image, 0, FrameSource::UNDEFINED});
        EXPECT_EQ(frameTable(packed)->format(), f.format) << f.cvType;
        Frame back;
        Unpacker<Frame>(&back, frameTable(packed));
        EXPECT_EQ(back.image.type(), f.cvType);
        EXPECT_TRUE(test::imagesEqual(image, back.image));
    }
}

TEST(FramePacking, UnsupportedFramesAreRefusedBeforeAnythingIsWritten) {
    // Five channels would need code 0 + 4 * 8 = 32, one past the last valid code. The size 32768
    // is one more than an int16 field holds, and OpenCV sets rows and cols to -1 for a matrix of
    // three dimensions.
    const struct {
        cv::Mat image;
        const char *error;
    } cases[] = {
        {cv::Mat(2, 2, CV_8UC(5)), "Unsupported OpenCV type"},
        {cv::Mat(1, 32768, CV_8UC1), "Unsupported frame size"},
        {cv::Mat(32768, 1, CV_8UC1), "Unsupported frame size"},
        {cv::Mat(std::vector<int>{2, 2, 2}, CV_8UC1), "Unsupported frame size"},
    };
    for (const auto &c : cases) {
        Frame frame;
        frame.image = c.image;
        FlatBufferBuilder builder;
        builder.CreateString("before");
        const auto size = builder.GetSize();
        try {
            Packer<Frame>(&builder, &frame);
            ADD_FAILURE() << "packed " << c.error;
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        // An unchanged size shows that the checks come before the first write, so a caller that
        // catches the error can go on using the builder.
        EXPECT_EQ(builder.GetSize(), size);
    }

    // The largest size that fits is accepted.
    Frame widest;
    widest.image = cv::Mat(1, 32767, CV_8UC1, cv::Scalar(1));
    // The temporary buffer lives until the end of the full expression, so reading through the
    // table pointer is valid here but would not be in a later statement.
    EXPECT_EQ(frameTable(packBuffer(widest))->sizeX(), 32767);
}

TEST(FramePacking, RegionOfALargerImagePacksItsOwnPixels) {
    cv::Mat whole(8, 10, CV_16UC2);
    for (size_t i = 0; i < whole.total() * whole.elemSize(); ++i) {
        whole.data[i] = static_cast<uint8_t>(i * 7);
    }
    // Each row of the region has 5 * 4 = 20 bytes, but rows lie 40 bytes apart in the whole image.
    // Copying the pixels as one block would pick up neighbours outside the region.
    const cv::Mat region = whole(cv::Rect(2, 3, 5, 4));
    ASSERT_FALSE(region.isContinuous());

    // The clone holds the same pixels without gaps, so equal buffers show that packing does not
    // depend on how the rows are stored.
    EXPECT_EQ(packBuffer(Frame{0, 0, 0, region, 0, FrameSource::UNDEFINED}),
              packBuffer(Frame{0, 0, 0, region.clone(), 0, FrameSource::UNDEFINED}));
}

TEST(FramePacking, InconsistentTablesAreRefusedAndLeaveTheFrameAlone) {
    struct Case {
        std::function<void(FrameFlatbufferBuilder &)> fill;
        std::vector<uint8_t> pixels;
        const char *error;
    };
    std::vector<Case> cases{
        {[](auto &t) {
             // 4 * 3 pixels in format 0 take 12 bytes, and the vector is one short.
             t.add_sizeX(4);
             t.add_sizeY(3);
         },
         std::vector<uint8_t>(11), "Frame pixel data shorter than its size"},
        {[](auto &t) {
             t.add_format(16);
             t.add_sizeX(2);
             t.add_sizeY(2);
         },
         std::vector<uint8_t>(4 * 3 - 1), "Frame pixel data shorter than its size"},
        {[](auto &t) {
             // At 8 bytes a pixel this size needs 8589410312 bytes. In a 32-bit int the product
             // would wrap to -524280, and the 64 bytes given would seem enough.
             t.add_sizeX(32767);
             t.add_sizeY(32767);
             t.add_format(31);
         },
         std::vector<uint8_t>(64), "Frame pixel data shorter than its size"},
        {[](auto &t) {
             t.add_sizeX(-1);
             t.add_sizeY(2);
         },
         std::vector<uint8_t>(8), "Frame with negative size"},
        {[](auto &t) {
             t.add_sizeX(2);
             t.add_sizeY(-2);
         },
         std::vector<uint8_t>(8), "Frame with negative size"},
    };
    // A format code beyond the table of depths and channel counts describes no image, with
    // pixels enough for any reading of them or without any.
    for (const uint8_t code : {32, 40, 63, 255}) {
        // 32 bytes a pixel is as much as four 8-byte channels take, so the length check cannot be
        // what refuses the table. With length 0 no pixel vector is stored, and the code must still
        // be refused.
        for (const size_t length : {size_t{0}, size_t{2 * 2 * 32}}) {
            cases.push_back({[code](auto &t) {
                                 t.add_format(code);
                                 t.add_sizeX(2);
                                 t.add_sizeY(2);
                             },
                             std::vector<uint8_t>(length), "Frame format code outside 0 to 31"});
        }
    }
    for (const auto &c : cases) {
        const auto buffer = frameBuffer(
            [&](auto &t) {
                // Gives the table a timestamp other than the frame's 1, so an unpack that wrote
                // this field before finding the error would be noticed.
                t.add_timestamp(99);
                c.fill(t);
            },
            c.pixels);
        Frame frame;
        frame.timestamp = 1;
        frame.image = cv::Mat(2, 2, CV_8UC1, cv::Scalar(42));
        // Shares the pixels and keeps them alive, so the address comparison below cannot succeed
        // by a new image being allocated at the old address.
        const cv::Mat kept = frame.image;
        try {
            Unpacker<Frame>(&frame, frameTable(buffer));
            ADD_FAILURE() << "unpacked " << c.error;
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_EQ(frame.timestamp, 1);
        EXPECT_EQ(frame.image.data, kept.data);
    }

    // A longer vector is fine: the image takes what its sizes announce.
    const auto longer = frameBuffer(
        [](auto &t) {
            t.add_sizeX(2);
            t.add_sizeY(1);
        },
        {1, 2, 3, 4});
    Frame frame;
    Unpacker<Frame>(&frame, frameTable(longer));
    EXPECT_EQ(frame.image.cols, 2);
    EXPECT_EQ(frame.image.at<uint8_t>(0, 1), 2);
}

// Unpacking makes a new matrix: the old pixels may be shared with other holders.
TEST(FramePacking, UnpackNeverWritesIntoTheOldImage) {
    Frame frame;
    frame.image = cv::Mat(2, 2, CV_8UC1, cv::Scalar(42));
    const cv::Mat shared = frame.image;
    const auto buffer = packBuffer(Frame{0, 0, 0, cv::Mat(2, 2, CV_8UC1, cv::Scalar(7)), 0, FrameSource::UNDEFINED});
    Unpacker<Frame>(&frame, frameTable(buffer));
    EXPECT_EQ(frame.image.at<uint8_t>(1, 1), 7);
    EXPECT_EQ(shared.at<uint8_t>(1, 1), 42);
}

TEST(DepthFramePacking, AbsentFieldsReadTheirDefaults) {
    FlatBufferBuilder builder;
    DepthFrameFlatbufferBuilder table(builder);
    table.add_timestamp(3);
    table.add_sizeX(2);
    builder.Finish(table.Finish());
    const auto *stored = flatbuffers::GetRoot<DepthFrameFlatbuffer>(builder.GetBufferPointer());

    DepthFrame frame;
    // Starts from values that are not the defaults, so the test can tell a field set to its
    // default from one that unpacking left alone.
    frame.maxDepth = 9;
    frame.step = 9;
    Unpacker<DepthFrame>(&frame, stored);
    EXPECT_EQ(frame.timestamp, 3);
    EXPECT_EQ(frame.sizeX, 2);
    EXPECT_EQ(frame.minDepth, 0);
    EXPECT_EQ(frame.maxDepth, 65535);
    EXPECT_EQ(frame.step, 1);
}

TEST(FloatPacking, NegativeZeroIsLeftOutAndReadsAsZero) {
    IMUPacket packet;
    packet.elements.resize(1);
    // -0.0F compares equal to the default 0, so the builder leaves the field out and the sign is
    // lost.
    packet.elements[0].temperature = -0.0F;
    const auto buffer = packBuffer(packet);
    const auto *table = flatbuffers::GetRoot<IMUPacketFlatbuffer>(buffer.data());
    // The generated table class inherits flatbuffers::Table privately, hence the cast to reach
    // CheckField.
    EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table *>(table->elements()->Get(0))
                     ->CheckField(IMUFlatbuffer::VT_TEMPERATURE));
    IMUPacket unpacked;
    Unpacker<IMUPacket>(&unpacked, table);
    // The sign bit is tested because 0.0 == -0.0 holds, so an equality check would pass for
    // either.
    EXPECT_FALSE(std::signbit(unpacked.elements[0].temperature));
}

// ---- Time ranges ----

template <typename Packet>
Packet packetAt(std::initializer_list<int64_t> timestamps) {
    Packet packet;
    for (const auto t : timestamps) {
        packet.elements.emplace_back();
        packet.elements.back().timestamp = t;
    }
    return packet;
}

template <typename Packet>
std::vector<int64_t> timestampsOf(const Packet &packet) {
    std::vector<int64_t> timestamps;
    for (const auto &e : packet.elements) {
        timestamps.push_back(e.timestamp);
    }
    return timestamps;
}

// The same search over a struct vector (events) and over element tables (IMU samples).
template <typename Packet, typename Element>
void checkPacketRanges() {
    // The repeated 20 checks that a bound which equals several timestamps takes them all in.
    const auto buffer = packBuffer(packetAt<Packet>({10, 20, 20, 30, 40}));
    const void *table = flatbuffers::GetRoot<flatbuffers::Table>(buffer.data());

    // Besides matching ranges, the cases cover one past the last element, reversed bounds, a gap
    // between elements, the extreme int64 values, and element counts other than -1.
    const struct {
        ekTypeTimeElementExtractor range;
        std::vector<int64_t> appended;
    } cases[] = {
        {timeRange(20, 30), {20, 20, 30}},
        {timeRange(41, 50), {}},
        {timeRange(30, 20), {}},
        {timeRange(0, 10), {10}},
        {timeRange(INT64_MIN, INT64_MAX), {10, 20, 20, 30, 40}},
        {timeRange(21, 29), {}},
        {ekTypeTimeElementExtractor{20, 30, 0}, {}},
        {ekTypeTimeElementExtractor{20, 30, 5}, {}},
    };
    for (const auto &c : cases) {
        // Appended after what the packet already holds.
        Packet packet = packetAt<Packet>({1});
        // For packets the result is false even when elements were appended; the single-object test
        // below gets true when the object was unpacked. The extra parentheses keep the comma
        // between the template arguments from splitting the macro argument.
        EXPECT_FALSE((UnpackTimeElementRange<Packet, Element>(&packet, table, c.range)));
        std::vector<int64_t> expected{1};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(timestampsOf(packet), expected) << c.range.startTimestamp << ".." << c.range.endTimestamp;
    }

    // A whole unpack replaces what the packet held, fewer elements or more.
    for (const size_t held : {2U, 7U}) {
        Packet packet;
        packet.elements.resize(held);
        Unpacker<Packet>(&packet, table);
        EXPECT_EQ(timestampsOf(packet), (std::vector<int64_t>{10, 20, 20, 30, 40})) << held;
    }

    // The empty packet has no vector to search, which must count as no match.
    const auto empty = packBuffer(Packet{});
    Packet packet;
    EXPECT_FALSE((UnpackTimeElementRange<Packet, Element>(
        &packet, flatbuffers::GetRoot<flatbuffers::Table>(empty.data()), timeRange(0, 100))));
    EXPECT_TRUE(packet.elements.empty());
}

TEST(TimeRangeUnpacking, PacketsAppendTheElementsInsideBothBounds) {
    checkPacketRanges<EventPacket, Event>();
    checkPacketRanges<DepthEventPacket, DepthEvent>();
    checkPacketRanges<IMUPacket, IMU>();
    checkPacketRanges<LandmarksPacket, Landmark>();
    checkPacketRanges<PowerMeasurementPacket, PowerMeasurement>();
}

TEST(TimeRangeUnpacking, LandmarksCopyOnlyTheirElements) {
    LandmarksPacket stored = packetAt<LandmarksPacket>({5, 6});
    stored.referenceFrame = "world";
    const auto buffer = packBuffer(stored);
    LandmarksPacket packet;
    UnpackTimeElementRange<LandmarksPacket, Landmark>(&packet, flatbuffers::GetRoot<flatbuffers::Table>(buffer.data()),
                                                      timeRange(0, 10));
    EXPECT_EQ(packet.elements.size(), 2U);
    // A range appends to a packet that may already be in use, so it leaves the fields outside the
    // element list as they were.
    EXPECT_TRUE(packet.referenceFrame.empty());
}

TEST(TimeRangeUnpacking, SingleObjectsUnpackWholeWhenTheirTimestampIsInside) {
    Frame stored;
    stored.timestamp = 100;
    stored.exposure = 10;
    stored.image = cv::Mat(1, 1, CV_8UC1, cv::Scalar(3));
    const auto buffer = packBuffer(stored);
    const void *table = frameTable(buffer);

    Frame frame;
    EXPECT_FALSE((UnpackTimeElementRange<Frame, Frame>(&frame, table, timeRange(101, 200))));
    // The bounds match the timestamp here, so it is the element count of 1 that causes the
    // refusal.
    EXPECT_FALSE((UnpackTimeElementRange<Frame, Frame>(&frame, table, ekTypeTimeElementExtractor{100, 100, 1})));
    EXPECT_TRUE(test::framesEqual(frame, Frame{}));
    EXPECT_TRUE((UnpackTimeElementRange<Frame, Frame>(&frame, table, timeRange(100, 100))));
    EXPECT_TRUE(test::framesEqual(frame, stored));

    // The frame's field 0 decides, not exposureStart.
    const auto shifted = frameBuffer([](auto &t) {
        t.add_timestamp(50);
        t.add_exposureStart(500);
    });
    Frame other;
    EXPECT_TRUE((UnpackTimeElementRange<Frame, Frame>(&other, frameTable(shifted), timeRange(0, 60))));
    // The range was matched against the stored 50, but unpacking then takes the timestamp from
    // exposureStart. A selected frame can therefore carry a time outside the range asked for.
    EXPECT_EQ(other.timestamp, 500);

    Pose pose;
    pose.timestamp = -7;
    pose.targetFrame = "camera";
    const auto packed = packBuffer(pose);
    const void *poseTbl = flatbuffers::GetRoot<flatbuffers::Table>(packed.data());
    Pose target;
    // The range misses the timestamp -7 by one, and the next call hits it with both bounds, so
    // negative times follow the same inclusive rule.
    EXPECT_FALSE((UnpackTimeElementRange<Pose, Pose>(&target, poseTbl, timeRange(-6, 0))));
    EXPECT_TRUE((UnpackTimeElementRange<Pose, Pose>(&target, poseTbl, timeRange(-7, -7))));
    EXPECT_EQ(target, pose);
}

} // namespace
