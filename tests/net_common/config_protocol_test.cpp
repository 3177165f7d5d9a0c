// The configuration protocol's framing: what builders leave out, the 8192-byte limit, and the
// receiver's check of a frame, including a bounded mutation loop over valid bodies (run under ASan).

#include <ek-net/config_protocol.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::net::ConfigMessageFields;

// The whole frame as it goes on the wire, length prefix included.
std::vector<uint8_t> frameOf(const ConfigMessageFields &fields) {
    // The message owns its buffer, so the bytes are copied out before it goes away at the end of
    // the function.
    const auto message = ek::net::buildConfigMessage(fields);
    const uint8_t *data = message->GetBufferPointer();
    return std::vector<uint8_t>(data, data + message->GetSize());
}

// A frame of the given body with a matching prefix.
std::vector<uint8_t> frameAround(const std::vector<uint8_t> &body) {
    // The prefix counts the body alone: a body of 7 bytes gives a frame of 11 whose prefix says 7.
    std::vector<uint8_t> frame(4 + body.size());
    ek::net::encodeConfigMessageLength(static_cast<uint32_t>(body.size()), frame.data());
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    return frame;
}

// Checked in a heap block of exactly the frame's size, so that any overread is seen.
bool verifies(const std::vector<uint8_t> &frame) {
    // A vector may have spare capacity that would hide an overread. An empty frame still gets one
    // byte allocated, while the size passed on stays 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.empty() ? 1 : frame.size()]);
    std::copy(frame.begin(), frame.end(), exact.get());
    // Only the verdict is returned, since a pointer into the block would dangle once the block is
    // freed.
    return ek::net::verifyConfigMessage(exact.get(), frame.size()) != nullptr;
}

TEST(ConfigProtocolTest, FinishedMessageIsPrefixedByItsBodyLengthAndIdentified) {
    ConfigMessageFields fields;
    fields.action = ConfigAction::PUT;
    // Eight different bytes, so that a swapped or shortened id would show.
    fields.id = 0x0102030405060708ULL;
    fields.node = "/system/";
    fields.key = "running";
    fields.type = ConfigType::BOOL;
    fields.value = "";
    const auto message = ek::net::buildConfigMessage(fields);

    const uint8_t *data = message->GetBufferPointer();
    // GetSize() counts the four prefix bytes, the prefix does not. The length is checked both from
    // the raw bytes and through the helper.
    EXPECT_EQ(ek::net::decodeConfigMessageLength(data), message->GetSize() - 4);
    EXPECT_EQ(ek::net::configMessageBodySize(*message), message->GetSize() - 4);
    // Bytes 0 to 3 hold the prefix, 4 to 7 the root offset and 8 to 11 the identifier.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data + 8), 4), "CFGA");

    // The id is an 8-byte field: it must verify, aligned as the sender placed it.
    const ek::ConfigActionDataFlatbuffer *decoded = ek::net::verifyConfigMessage(data, message->GetSize());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->action(), ConfigAction::PUT);
    EXPECT_EQ(decoded->id(), 0x0102030405060708ULL);
    EXPECT_EQ(decoded->node()->str(), "/system/");
    EXPECT_EQ(decoded->key()->str(), "running");
    EXPECT_EQ(decoded->type(), ConfigType::BOOL);
    // An empty text is sent, not left out.
    ASSERT_NE(decoded->value(), nullptr);
    EXPECT_EQ(decoded->value()->str(), "");
    // Texts never set come back as null pointers, unlike the empty value above, so a reader must
    // test for null.
    EXPECT_EQ(decoded->ranges(), nullptr);
    EXPECT_EQ(decoded->description(), nullptr);
}

TEST(ConfigProtocolTest, FieldsAtTheirDefaultAreLeftOut) {
    // An error reply: action CFG_ERROR and type UNKNOWN are defaults and must not be on the wire.
    ConfigMessageFields fields;
    fields.id = 7;
    fields.value = "Unknown action.";
    const std::vector<uint8_t> frame = frameOf(fields);
    ASSERT_TRUE(verifies(frame));

    // Read as a plain table, because the generated accessors return the default both for a missing
    // field and for one stored with that value. CheckField tells the two apart.
    const auto *table = flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(frame.data());
    EXPECT_FALSE(table->CheckField(ek::ConfigActionDataFlatbuffer::VT_ACTION));
    EXPECT_FALSE(table->CheckField(ek::ConfigActionDataFlatbuffer::VT_TYPE));
    EXPECT_FALSE(table->CheckField(ek::ConfigActionDataFlatbuffer::VT_FLAGS));
    EXPECT_FALSE(table->CheckField(ek::ConfigActionDataFlatbuffer::VT_NODEEVENTS));
    EXPECT_TRUE(table->CheckField(ek::ConfigActionDataFlatbuffer::VT_ID));
    EXPECT_TRUE(table->CheckField(ek::ConfigActionDataFlatbuffer::VT_VALUE));

    // The fields missing from the wire still read as their defaults.
    const auto *message = ek::GetSizePrefixedConfigActionDataFlatbuffer(frame.data());
    EXPECT_EQ(message->action(), ConfigAction::CFG_ERROR);
    EXPECT_EQ(message->type(), ConfigType::UNKNOWN);
}

TEST(ConfigProtocolTest, NameTablesAreIndexedByValueAndEmptyOutsideThem) {
    EXPECT_STREQ(ek::EnumNameConfigAction(ConfigAction::GET_CLIENT_ID), "GET_CLIENT_ID");
    EXPECT_STREQ(ek::EnumNameConfigAction(static_cast<ConfigAction>(21)), "");
    EXPECT_STREQ(ek::EnumNameConfigType(ConfigType::UNKNOWN), "UNKNOWN");
    // Type names are shifted by one: value v stands at index v + 1, so -1 takes index 0 and -2
    // falls just below the table.
    EXPECT_STREQ(ek::EnumNamesConfigType()[static_cast<int>(ConfigType::STRING) + 1], "STRING");
    EXPECT_STREQ(ek::EnumNameConfigType(static_cast<ConfigType>(-2)), "");
    EXPECT_STREQ(ek::EnumNameConfigAttributeEvents(ek::ConfigAttributeEvents::ATTRIBUTE_MODIFIED_CREATE),
                 "ATTRIBUTE_MODIFIED_CREATE");
    EXPECT_STREQ(ek::EnumNameConfigNodeEvents(ek::ConfigNodeEvents::NODE_REMOVED), "NODE_REMOVED");
}

// Finds the value length that makes the body exactly `target` bytes long.
ConfigMessageFields messageOfBodySize(size_t target, std::string &storage) {
    // The size is searched for, not computed, because alignment padding lets several lengths share
    // one body size. For 8192 the lengths 8092 to 8192 are tried, which assumes that everything
    // but the value takes at most 100 bytes. The target must be at least 100, or the unsigned
    // start would wrap. The text lives in the caller's storage, so the returned fields may refer
    // to it.
    ConfigMessageFields fields;
    fields.action = ConfigAction::GET;
    fields.node = "/n/";
    for (size_t length = target - 100; length <= target; length++) {
        storage.assign(length, 'x');
        fields.value = storage;
        if (ek::net::configMessageBodySize(*ek::net::buildConfigMessage(fields)) == target) {
            return fields;
        }
    }
    // A non-fatal failure, as gtest's fatal assertions cannot be used in a function that returns a
    // value. The caller goes on with the last length tried.
    ADD_FAILURE() << "no value length gives a body of " << target << " bytes";
    return fields;
}

TEST(ConfigProtocolTest, LimitAcceptsExactly8192BodyBytes) {
    std::string storage;
    const auto atLimit = ek::net::buildConfigMessage(messageOfBodySize(8192, storage));
    EXPECT_EQ(ek::net::configMessageBodySize(*atLimit), 8192U);
    EXPECT_TRUE(ek::net::configMessageFits(*atLimit));

    std::string longer;
    // Four bytes over the limit rather than one, because padding moves the body size in steps of
    // at least four. The message is still built; only configMessageFits() turns it down.
    const auto overLimit = ek::net::buildConfigMessage(messageOfBodySize(8196, longer));
    EXPECT_FALSE(ek::net::configMessageFits(*overLimit));
}

TEST(ConfigProtocolTest, LengthPrefixIsLittleEndianOnEveryHost) {
    uint8_t prefix[4];
    // 0x2001 is 0x20 * 256 + 1 = 8193, so the two low bytes differ and a swap would show. It is
    // also one above the body limit, which neither encoding nor decoding applies.
    ek::net::encodeConfigMessageLength(0x00002001U, prefix);
    EXPECT_EQ(prefix[0], 0x01);
    EXPECT_EQ(prefix[1], 0x20);
    EXPECT_EQ(prefix[2], 0x00);
    EXPECT_EQ(prefix[3], 0x00);
    EXPECT_EQ(ek::net::decodeConfigMessageLength(prefix), 8193U);
}

TEST(ConfigProtocolTest, MalformedFramesAreRefused) {
    ConfigMessageFields fields;
    fields.action = ConfigAction::NODE_EXISTS;
    fields.id = 3;
    fields.node = "/";
    const std::vector<uint8_t> good = frameOf(fields);
    // The unchanged frame has to pass first; otherwise the refusals below would prove nothing
    // about the damage done to it.
    ASSERT_TRUE(verifies(good));
    const std::vector<uint8_t> body(good.begin() + 4, good.end());

    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
    };
    std::vector<Case> cases;
    cases.push_back({"empty body", frameAround({})});
    // One byte short of the eight that the root offset and the identifier take.
    cases.push_back({"seven bytes", frameAround(std::vector<uint8_t>(body.begin(), body.begin() + 7))});
    // frameAround() writes a prefix for the shortened body, so the lengths agree and the refusal
    // has to come from the contents.
    cases.push_back({"truncated", frameAround(std::vector<uint8_t>(body.begin(), body.end() - 4))});
    {
        auto frame = good;
        // Flips one bit of the lowest length byte, which puts the prefix off by 8 while the body
        // stays valid.
        frame[0] ^= 0x08;
        cases.push_back({"prefix not matching the body", frame});
    }
    {
        auto frame = good;
        std::memcpy(frame.data() + 8, "CFGB", 4);
        cases.push_back({"other identifier", frame});
    }
    {
        auto frame = good;
        // The root offset is a little-endian 32-bit number like the prefix, so the same encoder
        // writes it, at the body's first byte. It counts from there, so 0 points at itself.
        ek::net::encodeConfigMessageLength(0, frame.data() + 4);
        cases.push_back({"root offset 0", frame});
    }
    {
        auto frame = good;
        // Points just past the last byte, the smallest offset that lies outside the body.
        ek::net::encodeConfigMessageLength(static_cast<uint32_t>(body.size()), frame.data() + 4);
        cases.push_back({"root offset at the end", frame});
    }
    {
        auto frame = good;
        // Close enough to 2^32 that a 32-bit sum with 16 or more would wrap around to a small
        // number.
        ek::net::encodeConfigMessageLength(0xFFFFFFF0U, frame.data() + 4);
        cases.push_back({"root offset far past the end", frame});
    }
    // The offset of 4 lies inside the body but lands on the identifier, where no table follows.
    cases.push_back({"identifier only", frameAround({4, 0, 0, 0, 'C', 'F', 'G', 'A'})});

    for (const Case &c : cases) {
        EXPECT_FALSE(verifies(c.frame)) << c.name;
    }
}

// Random byte flips, insertions and cuts of valid bodies: the check must never read outside the body
// (ASan) and whatever it accepts must be readable field by field.
TEST(ConfigProtocolTest, MutatedBodiesNeverCrashTheCheck) {
    // One body with nearly every field filled and one with only an action, so edits hit both a
    // large and a minimal table.
    std::vector<std::vector<uint8_t>> seeds;
    {
        ConfigMessageFields fields;
        fields.action = ConfigAction::DUMP_TREE_ATTR;
        fields.id = 99;
        fields.node = "/mainloop/module/";
        fields.key = "value";
        fields.type = ConfigType::STRING;
        fields.value = "text";
        fields.ranges = "0|100";
        fields.flags = 5;
        fields.description = "A description.";
        const std::vector<uint8_t> frame = frameOf(fields);
        // The prefix is cut off because each round edits the body alone and then frames it anew
        // with a matching length.
        seeds.push_back(std::vector<uint8_t>(frame.begin() + 4, frame.end()));
    }
    {
        ConfigMessageFields fields;
        fields.action = ConfigAction::GET_CLIENT_ID;
        const std::vector<uint8_t> frame = frameOf(fields);
        seeds.push_back(std::vector<uint8_t>(frame.begin() + 4, frame.end()));
    }

    // A fixed seed gives the same sequence in each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    size_t accepted = 0;
    for (int round = 0; round < 20000; round++) {
        std::vector<uint8_t> body = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        // A cut may leave the body empty, and the remaining edits would then take a remainder by
        // zero.
        for (int edit = 0; edit < edits && !body.empty(); edit++) {
            switch (random() % 4) {
            case 0:
                body[random() % body.size()] = static_cast<uint8_t>(random());
                break;
            case 1:
                body[random() % body.size()] ^= static_cast<uint8_t>(1U << (random() % 8));
                break;
            case 2:
                // The new size is 0 to size - 1, so this always shortens.
                body.resize(random() % body.size());
                break;
            default:
                body.insert(body.begin() + static_cast<long>(random() % body.size()), static_cast<uint8_t>(random()));
                break;
            }
        }

        // The receiver frames what it read with the prefix it read; a copy of exactly the frame's size,
        // so any overread is seen.
        const std::vector<uint8_t> frame = frameAround(body);
        // Not done through verifies(), since the accepted message is read below and points into
        // this block. The frame has at least its four prefix bytes, so no case for an empty one is
        // needed.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
        std::copy(frame.begin(), frame.end(), exact.get());
        const auto *message = ek::net::verifyConfigMessage(exact.get(), frame.size());
        if (message != nullptr) {
            accepted++;
            for (const flatbuffers::String *text :
                 {message->node(), message->key(), message->value(), message->ranges(), message->description()}) {
                if (text != nullptr) {
                    // Being volatile, the sum keeps the compiler from dropping the loop, so each
                    // character is really read.
                    volatile size_t sum = 0;
                    for (char c : text->string_view()) {
                        sum = sum + static_cast<unsigned char>(c);
                    }
                }
            }
            (void)ek::EnumNameConfigAction(message->action());
            (void)ek::EnumNameConfigType(message->type());
        }
    }
    // Single-byte flips of scalars keep a body valid, so some are accepted.
    EXPECT_GT(accepted, 0U);
}

} // namespace
