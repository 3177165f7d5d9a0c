/*
 * Exercises the type system against a live configuration tree, through lookups by identifier and
 * by numeric id, registration and removal of module types, and the nodes published under
 * /system/types/. The fixture builds a new TypeSystem on its tree for each test, and the tests
 * read that same tree back, so the returned records and the published nodes are checked against
 * each other. Refusals are compared by exception type and exact message, mostly followed by a
 * lookup showing that nothing was stored. Module identity is just an address here, with a null
 * module standing for a lookup tied to no module.
 */
#include "type_system.hpp"

#include "ek-types/type_functions.hpp"

#include "config_fixture.hpp"

#include "ek-processing/data.hpp"
#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ek::Types::TypeSystem;

// Module pointers are only compared, never followed.
const ekModuleDataS *fakeModule(const int index) {
    // Static storage keeps the addresses distinct and unchanged for the whole run, which is all
    // that the comparisons need. The index must be 0 to 3.
    static ekModuleDataS slots[4];
    return &slots[index];
}

const ekModuleDataS *const moduleA = fakeModule(0);
const ekModuleDataS *const moduleB = fakeModule(1);
const ekModuleDataS *const moduleC = fakeModule(2);

// The message of the exception of type E the call throws, or a note that it threw none.
template <typename E, typename F>
std::string errorOf(F &&call) {
    // An exception that is not an E passes through and fails the test, so the template argument
    // checks the exception's type while the returned text checks its message. Classes derived from
    // E are caught too.
    try {
        call();
    } catch (const E &error) {
        return error.what();
    }
    return "(no exception)";
}

// Builds a record without any functions. The identifier and description are kept as bare pointers,
// so the caller's text must outlive the record.
ekType userType(const char *identifier, const uint64_t size, const char *description) {
    // A null identifier borrows the id of "NONE", so idOf is never handed null here and the null
    // reaches registerModuleType, whose own check is the one under test.
    const uint32_t id = (identifier == nullptr) ? TypeSystem::idOf("NONE") : TypeSystem::idOf(identifier);
    return ekType{id, identifier, description, size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Texts are compared by content because the two records point to different copies, and functions
// by address. Neither record may hold a null identifier or description, since a string_view cannot
// be built from null.
bool sameRecord(const ekType &left, const ekType &right) {
    return left.id == right.id && std::string_view(left.identifier) == right.identifier &&
           std::string_view(left.description) == right.description && left.sizeOfType == right.sizeOfType &&
           left.pack == right.pack && left.unpack == right.unpack && left.construct == right.construct &&
           left.destruct == right.destruct && left.timeElementExtractor == right.timeElementExtractor &&
           left.unpackTimeElementRange == right.unpackTimeElementRange;
}

class TypeSystemTest : public ek::test::ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        // The tree is taken from the base fixture, so its SetUp has to run first.
        types = std::make_unique<TypeSystem>(tree());
    }

    void TearDown() override {
        // The type system works on the fixture's tree, so it is destroyed before the base class
        // tears down, the reverse of SetUp.
        types.reset();
        ConfigFixture::TearDown();
    }

    ek::Config::Node treeNode(const std::string &path) const { return ek::Config::Tree(tree()).getNode(path); }

    bool nodeExists(const std::string &path) const { return ek::Config::Tree(tree()).existsNode(path); }

    // When the type is found after all, this returns "(no exception)", so a comparison with the
    // expected message fails and shows why.
    std::string notFound(const uint32_t id, const ekModuleDataS *module) const {
        return errorOf<std::out_of_range>([&] { types->getTypeInfo(id, module); });
    }

    // Catches std::invalid_argument alone. A refusal by the configuration tree has another type
    // and needs errorOf with that type, as the test of unusable node names does.
    std::string registerError(const ekModuleDataS *module, const ekType &type) const {
        return errorOf<std::invalid_argument>([&] { types->registerModuleType(module, type); });
    }

    std::unique_ptr<TypeSystem> types;
};

// The expected records, texts compared by content.
#define EK_SYSTEM_TYPE_CASE(IDENTIFIER, ID, DESCRIPTION, T, E)                                                         \
    ekType {                                                                                                           \
        ID, IDENTIFIER, DESCRIPTION, sizeof(T), &ek::Types::Packer<T>, &ek::Types::Unpacker<T>,                        \
            &ek::Types::Constructor<T>, &ek::Types::Destructor<T>, &ek::Types::TimeElementExtractor<T, E>,             \
            &ek::Types::UnpackTimeElementRange<T, E>                                                                   \
    }

const std::vector<ekType> &systemTypeCases() {
    // The two placeholders have size 0 and no functions, so they are written out. For the others
    // the size and the pack functions belong to the whole packet T, while the time functions also
    // need its element E; types that hold a single item, such as FRME, name the same type twice.
    static const std::vector<ekType> cases{
        {0x4E554C4C, "NULL", "Placeholder for errors.", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {0x414E5954, "ANYT", "Placeholder for any valid type.", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr},
        EK_SYSTEM_TYPE_CASE("EVTS", 0x45565453, "Array of events (polarity ON/OFF).", ek::EventPacket, ek::Event),
        EK_SYSTEM_TYPE_CASE("FRME", 0x46524D45, "Standard frame (8-bit image).", ek::Frame, ek::Frame),
        EK_SYSTEM_TYPE_CASE("IMUS", 0x494D5553, "Inertial Measurement Unit data samples.", ek::IMUPacket, ek::IMU),
        EK_SYSTEM_TYPE_CASE("TRIG", 0x54524947, "External triggers and special signals.", ek::TriggerPacket,
                            ek::Trigger),
        EK_SYSTEM_TYPE_CASE("BBOX", 0x42424F58, "Bounding boxes for object tracking.", ek::BoundingBoxPacket,
                            ek::BoundingBox),
        EK_SYSTEM_TYPE_CASE("DEVT", 0x44455654, "Array of events with depth.", ek::DepthEventPacket, ek::DepthEvent),
        EK_SYSTEM_TYPE_CASE("DFRM", 0x4446524D, "Frame representing a depth map.", ek::DepthFrame, ek::DepthFrame),
        EK_SYSTEM_TYPE_CASE("LMRS", 0x4C4D5253, "Tracking landmarks.", ek::LandmarksPacket, ek::Landmark),
        EK_SYSTEM_TYPE_CASE("POSE", 0x504F5345, "Camera pose.", ek::Pose, ek::Pose),
        EK_SYSTEM_TYPE_CASE("TKPS", 0x544B5053, "Key points with timestamps.", ek::TimedKeyPointPacket,
                            ek::TimedKeyPoint),
        EK_SYSTEM_TYPE_CASE("PWRM", 0x5057524D, "Power measurements.", ek::PowerMeasurementPacket,
                            ek::PowerMeasurement),
    };
    return cases;
}

#undef EK_SYSTEM_TYPE_CASE

TEST_F(TypeSystemTest, SystemTypesAreVisibleToEveryoneWithTheirFunctions) {
    for (const ekType &expected : systemTypeCases()) {
        SCOPED_TRACE(expected.identifier);
        // The cast gives both list entries one type, without which the braced list could not be
        // deduced. A null module and a module that registered nothing must see the same system
        // types.
        for (const ekModuleDataS *module : {static_cast<const ekModuleDataS *>(nullptr), moduleA}) {
            // Both lookup overloads, by text and by id, have to lead to the same record.
            for (const ekType &found :
                 {types->getTypeInfo(expected.identifier, module), types->getTypeInfo(expected.id, module)}) {
                EXPECT_TRUE(sameRecord(found, expected));
            }
        }
    }
}

TEST_F(TypeSystemTest, PublishesOneReadOnlyNodePerSystemType) {
    std::vector<std::string> expectedNames;
    for (const ekType &expected : systemTypeCases()) {
        SCOPED_TRACE(expected.identifier);
        expectedNames.emplace_back(expected.identifier);
        const ek::Config::Node node = treeNode(std::string("/system/types/system/") + expected.identifier + "/");

        // The whole list is compared, so an additional attribute on the node would fail here as
        // well.
        EXPECT_EQ(node.getAttributeKeys(), (std::vector<std::string>{"description", "size"}));
        EXPECT_EQ(node.get<ek::Config::STRING>("description"), expected.description);
        EXPECT_EQ(node.get<ek::Config::LONG>("size"), static_cast<int64_t>(expected.sizeOfType));
        EXPECT_EQ(node.getDescription<ek::Config::STRING>("description"), "Type description.");
        EXPECT_EQ(node.getDescription<ek::Config::LONG>("size"), "Type size.");
        const auto textRange = node.getRanges<ek::Config::STRING>("description");
        EXPECT_EQ(textRange.min, 0);
        // For a string the range limits its length. The test of the too long description goes one
        // character past this maximum.
        EXPECT_EQ(textRange.max, 2000);
        const auto sizeRange = node.getRanges<ek::Config::LONG>("size");
        EXPECT_EQ(sizeRange.min, 0);
        EXPECT_EQ(sizeRange.max, std::numeric_limits<int64_t>::max());

        // Cleared first, so that the EPERM seen below comes from this put and not from an earlier
        // call.
        errno = 0;
        EXPECT_FALSE(node.put<ek::Config::LONG>("size", 1));
        EXPECT_EQ(errno, EPERM);
    }
    // The child names are expected in alphabetical order, whereas the table above is not sorted,
    // and vector equality depends on order.
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(treeNode("/system/types/system/").getChildNames(), expectedNames);

    // NO_EXPORT: only an export of everything shows them.
    const ek::Config::Node typesNode = treeNode("/system/types/");
    EXPECT_EQ(typesNode.exportSubTreeToXMLString(false).find("Array of events"), std::string::npos);
    EXPECT_NE(typesNode.exportSubTreeToXMLString(true).find("Array of events"), std::string::npos);
}

TEST_F(TypeSystemTest, LookupErrors) {
    // Lengths 0, 3 and 5: empty, one too short and one too long.
    for (const char *identifier : {"", "EVT", "EVTSS"}) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { types->getTypeInfo(identifier, nullptr); }),
                  "Identifier must be 4 characters long.");
    }
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { types->getTypeInfo(static_cast<const char *>(nullptr), nullptr); }),
              "Identifier must not be null.");

    EXPECT_EQ(notFound(TypeSystem::idOf("ABCD"), nullptr), "Type 'ABCD' not found in type system.");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { types->getTypeInfo("ABCD", moduleA); }),
              "Type 'ABCD' not found in type system.");
    // The text ends at the first zero byte.
    EXPECT_EQ(notFound(0x41420043, nullptr), "Type 'AB' not found in type system.");
}

// The first character lands in the highest byte: 'E' is 0x45 and 'S' is 0x53, giving 0x45 at the
// top of "EVTS" and 0x53 at the bottom. In the last check a sign-extended 0xFF would overwrite the
// 0x41 above it. That literal is split in two because B and C are hex digits and would otherwise
// be read as part of the escape.
TEST_F(TypeSystemTest, IdsPackTheCharactersBigEndian) {
    EXPECT_EQ(TypeSystem::idOf("EVTS"), 0x45565453U);
    EXPECT_EQ(TypeSystem::identifierOf(0x45565453U), "EVTS");
    // Bytes above 127 must not spill into the higher bytes.
    EXPECT_EQ(TypeSystem::idOf("A\xFF"
                               "BC"),
              0x41FF4243U);
}

TEST_F(TypeSystemTest, UserTypeVisibilityFollowsTheRegisteringModules) {
    const uint32_t id = TypeSystem::idOf("XYZW");
    const std::string nodePath = "/system/types/user/XYZW/";
    types->registerModuleType(moduleA, userType("XYZW", 24, "Type of A."));
    types->registerModuleType(moduleB, userType("XYZW", 24, "Type of B."));

    // Without a module the lookup gives the earliest registration still present, here that of A.
    // With a module it gives that module's own record, and C, which registered none, gets an error
    // even though the type exists.
    EXPECT_STREQ(types->getTypeInfo(id, nullptr).description, "Type of A.");
    EXPECT_STREQ(types->getTypeInfo("XYZW", moduleA).description, "Type of A.");
    EXPECT_STREQ(types->getTypeInfo("XYZW", moduleB).description, "Type of B.");
    EXPECT_EQ(notFound(id, moduleC), "Type 'XYZW' not found in type system.");
    EXPECT_EQ(treeNode(nodePath).get<ek::Config::STRING>("description"), "Type of A.");
    EXPECT_EQ(treeNode(nodePath).get<ek::Config::LONG>("size"), 24);

    // Removing A moves the lookup without a module on to B's record, but the node stays because B
    // still uses the type.
    types->unregisterModuleTypes(moduleA);
    EXPECT_STREQ(types->getTypeInfo(id, nullptr).description, "Type of B.");
    EXPECT_EQ(notFound(id, moduleA), "Type 'XYZW' not found in type system.");
    ASSERT_TRUE(nodeExists(nodePath));
    // The node is written by the first registration and not rewritten afterwards, so it still
    // carries A's text although the lookup now answers with B's.
    EXPECT_EQ(treeNode(nodePath).get<ek::Config::STRING>("description"), "Type of A.");

    // The last registration takes the node with it.
    types->unregisterModuleTypes(moduleB);
    EXPECT_FALSE(nodeExists(nodePath));
    EXPECT_EQ(notFound(id, nullptr), "Type 'XYZW' not found in type system.");
    EXPECT_EQ(notFound(id, moduleB), "Type 'XYZW' not found in type system.");

    // Gone for good: a new registration starts over with its own node.
    types->registerModuleType(moduleC, userType("XYZW", 8, "Type of C."));
    // C's text, together with a size of 8 instead of 24, shows that neither the old node nor the
    // old size constraint outlived the last registration.
    EXPECT_EQ(treeNode(nodePath).get<ek::Config::STRING>("description"), "Type of C.");
}

TEST_F(TypeSystemTest, RegistrationConflictsStoreNothing) {
    types->registerModuleType(moduleA, userType("XYZW", 24, "Type of A."));

    EXPECT_EQ(registerError(moduleA, userType("XYZW", 24, "Again.")), "User type already registered for this module.");
    // All registrations of one id must agree on the size: 32 against A's 24 is refused, although C
    // itself has not registered the type yet.
    EXPECT_EQ(registerError(moduleC, userType("XYZW", 32, "Other size.")),
              "User type has different object size than already registered ones.");
    EXPECT_EQ(notFound(TypeSystem::idOf("XYZW"), moduleC), "Type 'XYZW' not found in type system.");
    // A system type's id is closed to modules whatever the size: the 0 passed here equals the size
    // of NULL but not that of EVTS, and both are refused alike.
    for (const char *system : {"EVTS", "NULL"}) {
        EXPECT_EQ(registerError(moduleA, userType(system, 0, "Clash.")), "Already present as a system type.");
    }
    EXPECT_STREQ(types->getTypeInfo("EVTS", moduleA).description, "Array of events (polarity ON/OFF).");
    EXPECT_EQ(registerError(moduleA, userType(nullptr, 1, "No name.")), "Identifier must not be null.");
    EXPECT_EQ(registerError(moduleA, userType("QQQQ", 1, nullptr)), "Description must not be null.");
    EXPECT_EQ(notFound(TypeSystem::idOf("QQQQ"), nullptr), "Type 'QQQQ' not found in type system.");

    // The same size from another module is fine.
    types->registerModuleType(moduleC, userType("XYZW", 24, "Type of C."));
    EXPECT_STREQ(types->getTypeInfo("XYZW", moduleC).description, "Type of C.");
}

// Identifiers that are no single node name, among them relative paths that would climb to
// /system/types/ or stay on /system/types/user/ itself.
TEST_F(TypeSystemTest, IdentifiersThatCannotNameTheirOwnNodeAreRefused) {
    ekType dotDot = userType("..", 4, "Climbs.");
    ekType dot = userType(".", 4, "Stays.");
    for (const ekType &type : {userType("A B!", 4, "Space."), userType("a/bc", 4, "Nested."), dotDot, dot}) {
        SCOPED_TRACE(type.identifier);
        EXPECT_EQ(errorOf<std::out_of_range>([&] { types->registerModuleType(moduleA, type); }),
                  "Invalid relative node path.");
        // Looked up by id, since the text overload would reject ".." and "." for their length
        // before searching. The expected name is rebuilt from the id for the same reason that the
        // message is: the lookup has only the id to go by.
        EXPECT_EQ(notFound(type.id, nullptr),
                  "Type '" + TypeSystem::identifierOf(type.id) + "' not found in type system.");
    }
    // Had ".." or "." been resolved as a path, the description and size would have ended up as
    // attributes on one of these two parent nodes.
    EXPECT_TRUE(treeNode("/system/types/").getAttributeKeys().empty());
    EXPECT_TRUE(treeNode("/system/types/user/").getAttributeKeys().empty());
    EXPECT_TRUE(treeNode("/system/types/user/").getChildNames().empty());

    // The refusals before it must not keep the same module from registering a valid type.
    types->registerModuleType(moduleA, userType("GOOD", 4, "Fine."));
    EXPECT_TRUE(nodeExists("/system/types/user/GOOD/"));
}

// Nothing ties a record's identifier to its id; the node removed is the one that was published.
TEST_F(TypeSystemTest, UnregisteringRemovesThePublishedNodeEvenWhenIdAndIdentifierDiffer) {
    ekType mismatched = userType("WXYZ", 4, "Named apart from its id.");
    // From here the record is filed under the id of ABCD while its node is named WXYZ.
    mismatched.id = TypeSystem::idOf("ABCD");
    types->registerModuleType(moduleA, mismatched);
    types->registerModuleType(moduleB, userType("MINE", 4, "Another module's type."));
    // The text is turned into an id for the search, so asking for ABCD returns a record that calls
    // itself WXYZ.
    EXPECT_STREQ(types->getTypeInfo("ABCD", nullptr).identifier, "WXYZ");
    EXPECT_TRUE(nodeExists("/system/types/user/WXYZ/"));

    types->unregisterModuleTypes(moduleA);
    // Deriving the node name from the id would look for ABCD and leave WXYZ behind. MINE shows
    // that the removal does not reach the other module's node.
    EXPECT_EQ(treeNode("/system/types/user/").getChildNames(), std::vector<std::string>{"MINE"});
}

TEST_F(TypeSystemTest, UnregisteringRemovesEveryTypeOfTheModuleOnly) {
    types->registerModuleType(moduleA, userType("AAA1", 4, "First of A."));
    types->registerModuleType(moduleA, userType("AAA2", 8, "Second of A."));
    types->registerModuleType(moduleB, userType("BBB1", 4, "Of B."));
    // C has registered nothing, so this must neither throw nor touch the types of the others.
    types->unregisterModuleTypes(moduleC);
    EXPECT_EQ(treeNode("/system/types/user/").getChildNames(), (std::vector<std::string>{"AAA1", "AAA2", "BBB1"}));

    types->unregisterModuleTypes(moduleA);
    EXPECT_EQ(treeNode("/system/types/user/").getChildNames(), std::vector<std::string>{"BBB1"});
    EXPECT_EQ(notFound(TypeSystem::idOf("AAA2"), nullptr), "Type 'AAA2' not found in type system.");
    EXPECT_STREQ(types->getTypeInfo("BBB1", nullptr).description, "Of B.");
}

TEST_F(TypeSystemTest, TooLongDescriptionIsRefusedByTheTreeAndNotStored) {
    // One character more than the 2000 that the description attribute allows.
    const std::string longText(2001, 'x');
    // The recording error-log callback throws on the tree's fatal report, as the runtime's does.
    EXPECT_THROW(types->registerModuleType(moduleA, userType("LONG", 4, longText.c_str())), ek::test::ConfigFatalError);
    // The exception comes out of the middle of a registration, so this checks that no record is
    // left that has no proper node.
    EXPECT_EQ(notFound(TypeSystem::idOf("LONG"), nullptr), "Type 'LONG' not found in type system.");
}

} // namespace
