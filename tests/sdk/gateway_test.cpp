// The module and type gateway: forwarding to the runtime's table, the guarded exports'
// log lines and neutral results, and calls made before a runtime is attached.

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/sdk_init.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gwtest {

// An exception type of the caller's own, to see that the dynamic type is reported.
class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace gwtest

namespace {

// The id that belongs to the identifier "NULL", its four characters as bytes with the first one
// highest: 0x4E 'N', 0x55 'U', 0x4C 'L', 0x4C 'L'. The id below is built from "EVTS" in the same
// way.
constexpr uint32_t NULL_ID = 0x4E554C4C;
constexpr uint32_t EVTS_ID = 0x45565453;

// One recorded call of the logger. The text is copied because the logger only receives a view, and
// the level is kept as a number to compare with the plain integers that ekLog takes.
struct LogLine {
    int level;
    std::string message;
};

// Only the addresses matter: they give two distinct, non-null node handles, so that a mix-up of
// the output and input info nodes would show.
int dummyNodeStorage[2];
const ekConfigNode OUTPUT_INFO_NODE = reinterpret_cast<ekConfigNode>(&dummyNodeStorage[0]);
const ekConfigNode INPUT_INFO_NODE = reinterpret_cast<ekConfigNode>(&dummyNodeStorage[1]);

// What the test runtime answers for NULL_ID. Its fields must agree with expectNullType(), which
// also checks the record the gateway returns when no runtime is attached.
const ekType RUNTIME_NULL_TYPE{NULL_ID, "NULL", "Placeholder for errors.", 0, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr};

// Gives the type record a non-null function pointer, whose address the forwarding test compares on
// arrival.
ekTypeTimeElementExtractor fakeExtractor(const void *) {
    return {1, 2, 3};
}

const ekType EVTS_TYPE{
    EVTS_ID,        "EVTS", "Array of events (polarity ON/OFF).", 48, nullptr, nullptr, nullptr, nullptr,
    &fakeExtractor, nullptr};

// Compares the strings by content, not by address, because the record may come from
// RUNTIME_NULL_TYPE or, with no runtime attached, from elsewhere.
void expectNullType(const ekType &type) {
    EXPECT_EQ(type.id, NULL_ID);
    EXPECT_STREQ(type.identifier, "NULL");
    EXPECT_STREQ(type.description, "Placeholder for errors.");
    EXPECT_EQ(type.sizeOfType, 0U);
    EXPECT_EQ(type.pack, nullptr);
    EXPECT_EQ(type.unpack, nullptr);
    EXPECT_EQ(type.construct, nullptr);
    EXPECT_EQ(type.destruct, nullptr);
    EXPECT_EQ(type.timeElementExtractor, nullptr);
    EXPECT_EQ(type.unpackTimeElementRange, nullptr);
}

// Holds what the slots of the test tables refer to: the packet, the recorded lines and the
// fallback counter. The slots capture `this`, so a table must not be called once its fixture is
// gone.
class GatewayTest : public ::testing::Test {
protected:
    // Runs after the test body, when a table local to that body is already destroyed. Detaching
    // here keeps the next test from reaching it through the gateway; no export may be called in
    // between.
    void TearDown() override { ek::SDKLibInit(nullptr); }

    // The runtime's logger: records every line.
    void installRecordingLog(ek::SDKLibFunctionPointers &table) {
        table.log = [this](ek::logLevel level, std::string_view message) {
            logLines.push_back({static_cast<int>(level), std::string{message}});
        };
    }

    // Every slot throws what `thrower` throws; the id lookup still answers "NULL", as the
    // runtime's type system does.
    ek::SDKLibFunctionPointers throwingTable(std::function<void()> thrower) {
        // Each slot keeps its own copy of `thrower`. If it returns without throwing, the slots
        // answer with non-neutral results (the packet, an info node, true), which
        // NullNamesAreRefusedWithTheNeutralResult relies on. The caller must keep the returned
        // table alive while it is attached.
        ek::SDKLibFunctionPointers table;
        table.typeSystemGetInfoByIdentifier = [=](const char *, ekModuleData) -> ekType {
            thrower();
            return {};
        };
        table.typeSystemGetInfoByID = [=, this](uint32_t id, ekModuleData module) -> ekType {
            // The fallback record must be obtainable even while everything else fails, because the
            // type lookups ask for it outside their guard. A throw here would escape to the
            // caller.
            if (id == NULL_ID) {
                nullFallbacks++;
                // The fallback is asked for on behalf of no module.
                EXPECT_EQ(module, nullptr);
                return RUNTIME_NULL_TYPE;
            }
            thrower();
            // Reached only with a thrower that returns.
            return {};
        };
        table.registerType = [=](ekModuleData, ekType) { thrower(); };
        table.registerOutput = [=](ekModuleData, std::string_view, std::string_view) { thrower(); };
        table.registerInput = [=](ekModuleData, std::string_view, std::string_view, bool) { thrower(); };
        table.outputAllocate = [=, this](ekModuleData, std::string_view) -> ekTypedObject * {
            thrower();
            return &packet;
        };
        table.outputCommit = [=](ekModuleData, std::string_view) { thrower(); };
        table.inputGet = [=, this](ekModuleData, std::string_view) -> const ekTypedObject * {
            thrower();
            return &packet;
        };
        table.inputAdvance = [=](ekModuleData, std::string_view) { thrower(); };
        table.inputDismiss = [=](ekModuleData, std::string_view, const ekTypedObject *) { thrower(); };
        table.outputGetInfoNode = [=](ekModuleData, std::string_view) -> ek::Config::Node {
            thrower();
            return OUTPUT_INFO_NODE;
        };
        table.inputGetInfoNode = [=](ekModuleData, std::string_view) -> ek::Config::Node {
            thrower();
            return INPUT_INFO_NODE;
        };
        table.inputIsConnected = [=](ekModuleData, std::string_view) -> bool {
            thrower();
            return true;
        };
        installRecordingLog(table);
        return table;
    }

    // The name is also the prefix the export puts in its log line, so the tests build the expected
    // message from it.
    struct ExportCall {
        const char *exportName;
        std::function<void()> callExpectingNeutral;
    };

    // One call of each guarded export, checking its neutral result.
    std::vector<ExportCall> guardedExports() {
        // The calls capture the fixture and run only when invoked, so the same list serves
        // whichever table is attached at that moment, or none. The two type lookups expect the
        // full "NULL" record, the others a null pointer, false or nothing at all. A new guarded
        // export needs an entry here to be covered by the tests that walk the list.
        return {
            {"ekTypeSystemGetInfoByIdentifier", [] { expectNullType(ekTypeSystemGetInfoByIdentifier("EVTS")); }},
            {"ekTypeSystemGetInfoByID", [] { expectNullType(ekTypeSystemGetInfoByID(0x41424344)); }},
            {"ekModuleRegisterType", [this] { ekModuleRegisterType(&moduleData, EVTS_TYPE); }},
            {"ekModuleRegisterOutput", [this] { ekModuleRegisterOutput(&moduleData, "events", "EVTS"); }},
            {"ekModuleRegisterInput", [this] { ekModuleRegisterInput(&moduleData, "events", "EVTS", false); }},
            {"ekModuleOutputAllocate", [this] { EXPECT_EQ(ekModuleOutputAllocate(&moduleData, "events"), nullptr); }},
            {"ekModuleOutputCommit", [this] { ekModuleOutputCommit(&moduleData, "events"); }},
            {"ekModuleInputGet", [this] { EXPECT_EQ(ekModuleInputGet(&moduleData, "events"), nullptr); }},
            {"ekModuleInputAdvance", [this] { ekModuleInputAdvance(&moduleData, "events"); }},
            {"ekModuleInputDismiss", [this] { ekModuleInputDismiss(&moduleData, "events", &packet); }},
            {"ekModuleOutputGetInfoNode",
             [this] { EXPECT_EQ(ekModuleOutputGetInfoNode(&moduleData, "events"), nullptr); }},
            {"ekModuleInputGetInfoNode",
             [this] { EXPECT_EQ(ekModuleInputGetInfoNode(&moduleData, "events"), nullptr); }},
            {"ekModuleInputIsConnected", [this] { EXPECT_FALSE(ekModuleInputIsConnected(&moduleData, "events")); }},
        };
    }

    // Zeroed, so it carries no configuration node; the slots only compare its address. The failure
    // test, which needs a real node, makes its own module data.
    ekModuleDataS moduleData{};
    // Has no memory behind it. The tests only compare its address.
    ekTypedObject packet{EVTS_ID, 48, nullptr};
    std::vector<LogLine> logLines;
    // Counted by the id slot of throwingTable() each time the "NULL" record is fetched.
    int nullFallbacks = 0;
};

TEST_F(GatewayTest, EveryGuardedExportLogsTheExceptionAndReturnsItsNeutralResult) {
    struct Failure {
        std::function<void()> thrower;
        std::string typeName;
        std::string message;
    };
    // For std::bad_alloc the type name and the text are the same, so the line reads
    // "ekModuleInputGet(): 'std::bad_alloc :: std::bad_alloc'."
    const std::vector<Failure> failures{
        {[] { throw std::out_of_range("Input with name 'events' doesn't exist."); }, "std::out_of_range",
         "Input with name 'events' doesn't exist."},
        {[] { throw std::invalid_argument("Identifier must be 4 characters long."); }, "std::invalid_argument",
         "Identifier must be 4 characters long."},
        {[] { throw std::bad_alloc(); }, "std::bad_alloc", "std::bad_alloc"},
        // Reported by its dynamic type, not by the std::exception it is caught as.
        {[] { throw gwtest::ModuleError("Output 'frames' has no informative attributes in info node."); },
         "gwtest::ModuleError", "Output 'frames' has no informative attributes in info node."},
    };

    for (const auto &failure : failures) {
        const auto table = throwingTable(failure.thrower);
        // Replaces the table of the previous pass, which was destroyed at the end of that pass.
        // Nothing may call an export before this line.
        ek::SDKLibInit(&table);

        for (const auto &exportCall : guardedExports()) {
            SCOPED_TRACE(std::string{exportCall.exportName} + " with " + failure.typeName);
            // Makes the count below apply to this one call, so an export that logged twice would
            // be caught.
            logLines.clear();

            exportCall.callExpectingNeutral();

            // An assertion rather than an expectation, since the next lines read the first
            // element.
            ASSERT_EQ(logLines.size(), 1U);
            // Level 3 is the one the console prints as ERROR.
            EXPECT_EQ(logLines[0].level, 3);
            EXPECT_EQ(logLines[0].message, std::string{exportCall.exportName} + "(): '" + failure.typeName +
                                               " :: " + failure.message + "'.");
        }
    }

    // Both type lookups fetched their "NULL" record from the runtime, each time.
    EXPECT_EQ(nullFallbacks, 2 * static_cast<int>(failures.size()));
}

TEST_F(GatewayTest, EmptySlotsFailLikeThrowingCallbacks) {
    ek::SDKLibFunctionPointers table;
    installRecordingLog(table);
    // The only slot filled besides the logger. Left empty, it would make the "NULL" fallback
    // itself fail, and std::bad_function_call would escape from both type lookups, as the next
    // test shows.
    table.typeSystemGetInfoByID = [](uint32_t id, ekModuleData) -> ekType {
        if (id != NULL_ID) {
            throw std::out_of_range("Type 'ABCD' not found in type system.");
        }
        return RUNTIME_NULL_TYPE;
    };
    ek::SDKLibInit(&table);

    for (const auto &exportCall : guardedExports()) {
        SCOPED_TRACE(exportCall.exportName);
        logLines.clear();

        exportCall.callExpectingNeutral();

        ASSERT_EQ(logLines.size(), 1U);
        // Compares the text, since == on two character pointers would compare addresses. This
        // export alone reaches a filled slot, which throws its own exception for the id
        // 0x41424344.
        if (std::strcmp(exportCall.exportName, "ekTypeSystemGetInfoByID") == 0) {
            EXPECT_EQ(logLines[0].message,
                      "ekTypeSystemGetInfoByID(): 'std::out_of_range :: Type 'ABCD' not found in type system.'.");
        } else {
            // The text after the double colon is what() of the standard library's own exception,
            // so it depends on the library in use.
            EXPECT_EQ(logLines[0].message,
                      std::string{exportCall.exportName} + "(): 'std::bad_function_call :: bad_function_call'.");
        }
    }
}

TEST_F(GatewayTest, FailuresOutsideTheGuardReachTheCaller) {
    ek::SDKLibFunctionPointers table;
    installRecordingLog(table);
    // An int does not derive from std::exception, so the guard lets it through.
    table.inputGet = [](ekModuleData, std::string_view) -> const ekTypedObject * { throw 42; };
    ek::SDKLibInit(&table);

    // Only standard exceptions are caught.
    EXPECT_THROW(ekModuleInputGet(&moduleData, "events"), int);
    // The handler that writes the log line was never entered.
    EXPECT_TRUE(logLines.empty());

    // The "NULL" fallback of the type lookups asks the id lookup outside the guard.
    EXPECT_THROW(ekTypeSystemGetInfoByIdentifier("EVTS"), std::bad_function_call);
    // The id slot is empty and is called twice: the first failure is caught and logged inside the
    // guard, the second, from the fallback, is not caught.
    EXPECT_THROW(ekTypeSystemGetInfoByID(EVTS_ID), std::bad_function_call);

    // ekLog guards nothing, and a failing logger escapes from a guarded export's error path.
    table.log = nullptr;
    // The table is changed after SDKLibInit() without attaching it again, and the gateway sees the
    // change. It therefore works on the caller's table, not on a copy, so the table must outlive
    // its use.
    EXPECT_THROW(ekLog(3, "lost"), std::bad_function_call);
    // Two failures of the same type: the empty slot throws first and is caught, then the empty
    // logger throws while that is being reported, and this second one escapes.
    EXPECT_THROW(ekModuleInputIsConnected(&moduleData, "events"), std::bad_function_call);
    table.log = [](ek::logLevel, std::string_view) { throw std::runtime_error("log file gone"); };
    // The empty slot can only raise std::bad_function_call, so a std::runtime_error must come from
    // the logger.
    EXPECT_THROW(ekModuleInputIsConnected(&moduleData, "events"), std::runtime_error);
}

TEST_F(GatewayTest, ForwardsArgumentsAndResultsUnchanged) {
    // The runtime gets the very module data the module holds.
    const ekModuleData module = &moduleData;
    // Named arrays rather than literals at each call, so that the slots can compare addresses and
    // tell the caller's characters from a copy.
    const char name[] = "events";
    const char typeName[] = "EVTS";
    std::vector<std::string> calls;

    // Shared by the slots that take a module and a name. The size check, 6 for "events", shows
    // that the terminating null is not counted in the view.
    const auto expectModuleAndName = [&](ekModuleData got, std::string_view gotName) {
        EXPECT_EQ(got, module);
        // A view over the caller's own characters, not a copy.
        EXPECT_EQ(gotName.data(), name);
        EXPECT_EQ(gotName.size(), std::strlen(name));
    };

    ek::SDKLibFunctionPointers table;
    installRecordingLog(table);
    table.typeSystemGetInfoByIdentifier = [&](const char *identifier, ekModuleData from) {
        calls.emplace_back("byIdentifier");
        EXPECT_EQ(identifier, typeName);
        // Neither type lookup has a module parameter, so the slot is told that the request comes
        // from none.
        EXPECT_EQ(from, nullptr);
        return EVTS_TYPE;
    };
    table.typeSystemGetInfoByID = [&](uint32_t id, ekModuleData from) {
        calls.emplace_back("byID");
        EXPECT_EQ(id, EVTS_ID);
        EXPECT_EQ(from, nullptr);
        return EVTS_TYPE;
    };
    table.registerType = [&](ekModuleData got, ekType type) {
        calls.emplace_back("registerType");
        EXPECT_EQ(got, module);
        EXPECT_EQ(type.id, EVTS_ID);
        // The record is passed by value, but its string pointer must still be the caller's.
        EXPECT_EQ(type.identifier, EVTS_TYPE.identifier);
        EXPECT_EQ(type.sizeOfType, 48U);
        EXPECT_EQ(type.timeElementExtractor, &fakeExtractor);
    };
    table.registerOutput = [&](ekModuleData got, std::string_view gotName, std::string_view gotType) {
        calls.emplace_back("registerOutput");
        expectModuleAndName(got, gotName);
        EXPECT_EQ(gotType.data(), typeName);
        EXPECT_EQ(gotType.size(), 4U);
    };
    table.registerInput = [&](ekModuleData got, std::string_view gotName, std::string_view gotType, bool optional) {
        // Puts the flag into the recorded label. The call below passes true, so a gateway that
        // dropped the flag would record "registerInput" and fail the comparison at the end.
        calls.emplace_back(optional ? "registerInput optional" : "registerInput");
        expectModuleAndName(got, gotName);
        EXPECT_EQ(gotType.data(), typeName);
    };
    table.outputAllocate = [&](ekModuleData got, std::string_view gotName) {
        calls.emplace_back("outputAllocate");
        expectModuleAndName(got, gotName);
        return &packet;
    };
    table.outputCommit = [&](ekModuleData got, std::string_view gotName) {
        calls.emplace_back("outputCommit");
        expectModuleAndName(got, gotName);
    };
    table.inputGet = [&](ekModuleData got, std::string_view gotName) -> const ekTypedObject * {
        calls.emplace_back("inputGet");
        expectModuleAndName(got, gotName);
        return &packet;
    };
    table.inputAdvance = [&](ekModuleData got, std::string_view gotName) {
        // Records the name instead of using expectModuleAndName(), because this call passes an
        // empty string with an address of its own. The expected "inputAdvance " with its trailing
        // space shows that an empty name is forwarded, unlike a null one.
        calls.emplace_back("inputAdvance " + std::string{gotName});
        EXPECT_EQ(got, module);
    };
    table.inputDismiss = [&](ekModuleData got, std::string_view gotName, const ekTypedObject *data) {
        calls.emplace_back("inputDismiss");
        expectModuleAndName(got, gotName);
        EXPECT_EQ(data, &packet);
    };
    table.outputGetInfoNode = [&](ekModuleData got, std::string_view gotName) {
        calls.emplace_back("outputGetInfoNode");
        expectModuleAndName(got, gotName);
        // The slot returns the C++ node type, while the export hands the module a plain handle;
        // the check below compares that handle with the one wrapped here.
        return ek::Config::Node{OUTPUT_INFO_NODE};
    };
    table.inputGetInfoNode = [&](ekModuleData got, std::string_view gotName) {
        calls.emplace_back("inputGetInfoNode");
        expectModuleAndName(got, gotName);
        return ek::Config::Node{INPUT_INFO_NODE};
    };
    table.inputIsConnected = [&](ekModuleData got, std::string_view gotName) {
        calls.emplace_back("inputIsConnected");
        expectModuleAndName(got, gotName);
        return true;
    };
    ek::SDKLibInit(&table);

    // On character pointers EXPECT_EQ compares addresses, so this checks that the very same string
    // comes back.
    EXPECT_EQ(ekTypeSystemGetInfoByIdentifier(typeName).description, EVTS_TYPE.description);
    EXPECT_EQ(ekTypeSystemGetInfoByID(EVTS_ID).sizeOfType, 48U);
    ekModuleRegisterType(&moduleData, EVTS_TYPE);
    ekModuleRegisterOutput(&moduleData, name, typeName);
    ekModuleRegisterInput(&moduleData, name, typeName, true);
    EXPECT_EQ(ekModuleOutputAllocate(&moduleData, name), &packet);
    ekModuleOutputCommit(&moduleData, name);
    ekModuleInputAdvance(&moduleData, "");
    EXPECT_EQ(ekModuleInputGet(&moduleData, name), &packet);
    ekModuleInputDismiss(&moduleData, name, &packet);
    EXPECT_EQ(ekModuleOutputGetInfoNode(&moduleData, name), OUTPUT_INFO_NODE);
    EXPECT_EQ(ekModuleInputGetInfoNode(&moduleData, name), INPUT_INFO_NODE);
    EXPECT_TRUE(ekModuleInputIsConnected(&moduleData, name));

    const std::vector<std::string> expected{"byIdentifier",
                                            "byID",
                                            "registerType",
                                            "registerOutput",
                                            "registerInput optional",
                                            "outputAllocate",
                                            "outputCommit",
                                            "inputAdvance ",
                                            "inputGet",
                                            "inputDismiss",
                                            "outputGetInfoNode",
                                            "inputGetInfoNode",
                                            "inputIsConnected"};
    // Comparing the whole list shows that each export called its own slot, exactly once and in
    // order. The address checks alone would not notice two slots with the same signature being
    // swapped.
    EXPECT_EQ(calls, expected);
    // A standard exception from a slot would have been turned into a log line.
    EXPECT_TRUE(logLines.empty());
}

TEST_F(GatewayTest, LogPassesLevelAndTextThrough) {
    ek::SDKLibFunctionPointers table;
    installRecordingLog(table);
    ek::SDKLibInit(&table);

    // The braces must arrive as they are: ekLog takes finished text, while ek::Log below takes a
    // format string with arguments.
    ekLog(6, "plain text with {braces}");
    ekLog(5, "an older level number passes unchanged");
    ek::Log(ek::logLevel::WARNING, "Output '{:s}' of {:d} bytes.", "frames", 42);
    // Formats to an empty text, which must still produce a line.
    ek::Log(ek::logLevel::DEBUG, "{:s}", "");

    // All four lines arrive, DEBUG among them: with a runtime attached the gateway does not filter
    // by level. WARNING arrives as 4 and DEBUG as 7.
    ASSERT_EQ(logLines.size(), 4U);
    EXPECT_EQ(logLines[0].level, 6);
    EXPECT_EQ(logLines[0].message, "plain text with {braces}");
    EXPECT_EQ(logLines[1].level, 5);
    EXPECT_EQ(logLines[2].level, 4);
    EXPECT_EQ(logLines[2].message, "Output 'frames' of 42 bytes.");
    EXPECT_EQ(logLines[3].level, 7);
    EXPECT_EQ(logLines[3].message, "");
}

TEST_F(GatewayTest, NullNamesAreRefusedWithTheNeutralResult) {
    // A thrower that does nothing gives slots that succeed. The input slot would return the
    // packet, so the null pointer expected below shows that the null name was refused before the
    // slot's answer could be used.
    const auto table = throwingTable([] {});
    ek::SDKLibInit(&table);

    EXPECT_EQ(ekModuleInputGet(&moduleData, nullptr), nullptr);
    // The name is valid and only the type is null, so each string argument has to be checked, not
    // just the first.
    ekModuleRegisterOutput(&moduleData, "events", nullptr);
    expectNullType(ekTypeSystemGetInfoByIdentifier(nullptr));

    // One line for each of the three refusals. The "NULL" record is fetched for the last one
    // without adding another.
    ASSERT_EQ(logLines.size(), 3U);
    EXPECT_EQ(logLines[0].message,
              "ekModuleInputGet(): 'std::invalid_argument :: Name or identifier must not be null.'.");
    EXPECT_EQ(logLines[1].message,
              "ekModuleRegisterOutput(): 'std::invalid_argument :: Name or identifier must not be null.'.");
    EXPECT_EQ(logLines[2].message,
              "ekTypeSystemGetInfoByIdentifier(): 'std::invalid_argument :: Identifier must not be null.'.");
}

TEST_F(GatewayTest, CallsBeforeTheRuntimeAttachesAreSafe) {
    // Sets the detached state here, so the test does not depend on what ran before it in the
    // process.
    ek::SDKLibInit(nullptr);

    // Capturing ends only with GetCapturedStderr(), so everything between the two calls counts
    // towards the lines checked below.
    testing::internal::CaptureStderr();
    for (const auto &exportCall : guardedExports()) {
        SCOPED_TRACE(exportCall.exportName);
        // The type lookups must return the "NULL" record although there is no id slot to ask. With
        // a table attached whose id slot is empty, the same calls throw.
        exportCall.callExpectingNeutral();
    }
    ekLog(3, "console error");
    ekLog(6, "console info");
    ekLog(7, "hidden debug");
    // A null text is printed as an empty one, giving the line "ERROR: ".
    ekLog(3, nullptr);
    const std::string console = testing::internal::GetCapturedStderr();

    // Without a runtime the messages go to the console, one line each, DEBUG dropped.
    EXPECT_NE(console.find("ERROR: ekModuleInputIsConnected(): 'std::bad_function_call :: bad_function_call'.\n"),
              std::string::npos);
    // The three lines must follow each other directly, so the dropped DEBUG message between the
    // second and third leaves no blank line behind.
    EXPECT_NE(console.find("ERROR: console error\nINFO: console info\nERROR: \n"), std::string::npos);
    EXPECT_EQ(console.find("hidden debug"), std::string::npos);
    // One line for each guarded export plus the three ekLog calls that are not DEBUG: 13 + 3 = 16.
    EXPECT_EQ(static_cast<size_t>(std::count(console.begin(), console.end(), '\n')), guardedExports().size() + 3);
}

// A module's failure reaches the runtime with the reason it gave (none: empty); without a runtime to tell, or one
// that has no slot for it, the module still stops through its `running`.
TEST_F(GatewayTest, FailureReachesTheRuntimeOrStopsTheModule) {
    // Only the failure slot is filled. With no logger in the table, an attempt to log would itself
    // throw.
    ek::SDKLibFunctionPointers table;
    std::vector<std::pair<ekModuleData, std::string>> reported;
    table.moduleFailed = [&reported](ekModuleData module, std::string_view cause) {
        // Copies the cause, since the view need not outlive the call.
        reported.emplace_back(module, std::string(cause));
    };
    ek::SDKLibInit(&table);
    ekModuleFailed(&moduleData, "Disk full.");
    ekModuleFailed(&moduleData, nullptr);
    EXPECT_EQ(reported,
              (std::vector<std::pair<ekModuleData, std::string>>{{&moduleData, "Disk full."}, {&moduleData, ""}}));

    // A real node in the global tree, because without a slot to call the failure takes effect
    // through the module's configuration.
    const ek::Config::Node node = ek::Config::GLOBAL.getNode("/gateway-test/failing/");
    node.create<ek::Config::BOOL>("running", true, {}, ek::Config::NORMAL, "Module start/stop.");
    ekModuleDataS failing{node, nullptr};
    ek::SDKLibFunctionPointers withoutSlot;
    // The cast gives both elements the same pointer type; with a bare nullptr the type of the
    // braced list could not be deduced.
    for (const ek::SDKLibFunctionPointers *attached :
         {&withoutSlot, static_cast<ek::SDKLibFunctionPointers *>(nullptr)}) {
        ek::SDKLibInit(attached);
        // The first pass leaves `running` at false. Without setting it again, the second would
        // pass even if ekModuleFailed() did nothing.
        node.put<ek::Config::BOOL>("running", true);
        ekModuleFailed(&failing, "Disk full.");
        EXPECT_FALSE(node.get<ek::Config::BOOL>("running"));
    }
    // The tree is global to the process, so the node would otherwise remain for later tests.
    node.removeNode();
}

TEST_F(GatewayTest, SecondInitReplacesTheTable) {
    ek::SDKLibFunctionPointers first;
    ek::SDKLibFunctionPointers second;
    first.inputIsConnected = [](ekModuleData, std::string_view) { return false; };
    second.inputIsConnected = [](ekModuleData, std::string_view) { return true; };

    ek::SDKLibInit(&first);
    // False is also the neutral result of a failed call, so this line alone does not prove that
    // the first table was used. The true below can only come from the second table's slot.
    EXPECT_FALSE(ekModuleInputIsConnected(&moduleData, "events"));
    ek::SDKLibInit(&second);
    EXPECT_TRUE(ekModuleInputIsConnected(&moduleData, "events"));
}

} // namespace
