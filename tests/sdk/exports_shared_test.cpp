// What libeksdk.so exports: the flat interface with C linkage, ek::SDKLibInit, and nothing
// else of the project's own.

#include "ek-sdk/module.h"
#include "ek-sdk/sdk_init.hpp"

#include <boost/core/demangle.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct DynamicSymbol {
    char type;
    std::string name;
};

// Lets a unique_ptr own the stream from popen, which has to be closed with pclose rather than
// fclose. The exit status is dropped, so a failing nm is noticed only by the symbols it did not
// print.
struct PipeCloser {
    void operator()(FILE *pipe) const noexcept { pclose(pipe); }
};

// Runs nm in a shell and parses what it prints. The library path stands between single quotes in
// the command, so it must not contain one itself. An empty result means either that popen failed
// or that no line matched.
std::vector<DynamicSymbol> definedDynamicSymbols(const std::string &library) {
    const std::string command = "nm -D --defined-only '" + library + "' 2>/dev/null";
    std::unique_ptr<FILE, PipeCloser> pipe{popen(command.c_str(), "r")};
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return {};
    }

    // "<value> <type> <name>[@[@]<version>]"
    const std::regex line{R"(^[0-9a-fA-F]*\s+(\S)\s+([^@\s]+)\S*\s*$)"};
    std::vector<DynamicSymbol> symbols;
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) {
        std::cmatch match;
        // For a line such as "0000000000001139 T ekLog@@V1" the groups give 'T' and "ekLog": the
        // name stops at the first '@' and the version is swallowed. The newline that fgets keeps
        // falls to the trailing whitespace.
        if (std::regex_match(buffer.data(), match, line)) {
            symbols.push_back({match[1].str()[0], match[2].str()});
        }
    }
    return symbols;
}

// substr clamps to the length of the text, so a text shorter than the prefix just compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Takes the raw symbol name, not the demangled one. "ekLog" must match exactly, the other names by
// prefix.
bool isIntendedCName(std::string_view name) {
    return name == "ekLog" || startsWith(name, "ekConfig") || startsWith(name, "ekModule") ||
           startsWith(name, "ekTypeSystem") || startsWith(name, "ekShutdownNotice") || startsWith(name, "portable_");
}

// Anything that names the project: our namespace, our internal types, our flat prefixes.
bool mentionsProject(const std::string &demangled) {
    // The prefix must start the text or follow a character that cannot be part of an identifier:
    // "std::vector<ek::Node>" matches after the '<', "seek::x" does not.
    static const std::regex project{R"((^|[^A-Za-z0-9_])(ek::|ek_|ek[A-Z]|portable_))"};
    return std::regex_search(demangled, project);
}

// The letters nm uses for weak symbols (W, w), weak objects (V, v) and unique globals (u).
bool isWeak(char type) {
    return type == 'W' || type == 'w' || type == 'V' || type == 'v' || type == 'u';
}

TEST(ExportsSharedTest, OnlyTheIntendedProjectSymbolsAreExported) {
    const auto symbols = definedDynamicSymbols(EKSDK_LIBRARY_PATH);
    // Stops with the real cause; otherwise every name in the list below would fail as not
    // exported.
    ASSERT_FALSE(symbols.empty()) << "no dynamic symbols read from " << EKSDK_LIBRARY_PATH;

    // Symbols the static linker defines in every shared object.
    const std::set<std::string, std::less<>> linkerSymbols{"_init", "_fini", "_edata", "_end", "__bss_start"};

    std::set<std::string, std::less<>> intended;
    for (const auto &symbol : symbols) {
        const std::string demangled = boost::core::demangle(symbol.name.c_str());
        SCOPED_TRACE(std::string{symbol.type} + " " + symbol.name + " (" + demangled + ")");

        if (isIntendedCName(symbol.name)) {
            intended.insert(symbol.name);
        } else if (startsWith(demangled, "ek::SDKLibInit(")) {
            // Kept demangled, as the list below spells it with its parameter type.
            intended.insert(demangled);
        } else if (linkerSymbols.contains(symbol.name)) {
            continue;
        } else {
            // Left: template instantiations of the standard library and other headers, which
            // the toolchain may keep global as weak symbols.
            EXPECT_TRUE(isWeak(symbol.type)) << "unexpected strong export";
            // Being weak is not enough: a standard template instantiated over a project type has
            // "ek::" in its demangled name and fails here.
            EXPECT_FALSE(mentionsProject(demangled)) << "project symbol exported by accident";
        }
    }

    // The gateway, all with C linkage, and the runtime's hand-over with C++ linkage.
    for (const char *name :
         {"ekTypeSystemGetInfoByIdentifier", "ekTypeSystemGetInfoByID", "ekModuleRegisterType",
          "ekModuleRegisterOutput", "ekModuleRegisterInput", "ekModuleOutputAllocate", "ekModuleOutputCommit",
          "ekModuleInputGet", "ekModuleInputAdvance", "ekModuleInputDismiss", "ekModuleOutputGetInfoNode",
          "ekModuleInputGetInfoNode", "ekModuleInputIsConnected", "ekLog", "ekShutdownNoticeGive",
          "ekShutdownNoticeDescriptor", "ek::SDKLibInit(ek::SDKLibFunctionPointers const*)"}) {
        EXPECT_TRUE(intended.contains(name)) << name << " is not exported";
    }
}

TEST(ExportsSharedTest, TheRuntimeAttachesThroughTheSharedLibrary) {
    std::vector<std::string> messages;
    ek::SDKLibFunctionPointers table;
    table.log = [&](ek::logLevel, std::string_view message) { messages.emplace_back(message); };
    ek::SDKLibInit(&table);

    ekModuleDataS moduleData{};
    // The slot behind this call is empty, so the call ends in std::bad_function_call, which the
    // export turns into one log line and false.
    EXPECT_FALSE(ekModuleInputIsConnected(&moduleData, "events"));
    // Detaches before `table` and `messages`, which the logger captures by reference, go out of
    // scope.
    ek::SDKLibInit(nullptr);

    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0], "ekModuleInputIsConnected(): 'std::bad_function_call :: bad_function_call'.");
}

} // namespace
