/*
 * Copies small prebuilt libraries into directories of its own, runs ModulesUpdateInformation()
 * over them and compares what the scan leaves behind: module nodes in the config tree, the search
 * path attribute, log messages and the files that ModulesLoadLibrary() opens. A test first lays
 * out files and sets the search path or the executable's location, since a scan works on what it
 * finds at the time of the call, and loading knows only names that a scan has recorded. The tree,
 * the log and the executable locator are shared state, so tests clear or restore them between
 * steps. One test bypasses the scan and feeds damaged files straight to the ELF symbol reader.
 */
#include "modules/module_scan_fixture.hpp"

#include "elf_exports.hpp"
#include "modules_discovery.hpp"
#include "scoped_home.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ek;
using namespace ek::test;
using ek::Config::BOOL;
using ek::Config::INT;
using ek::Config::STRING;

class ModulesDiscovery : public ModuleScanFixture {};

// Builds the expected value of alternativePaths: a separator goes in only once the text has
// content, so /a and /b give "/a|/b", with none at either end.
std::string joined(const std::vector<fs::path> &paths) {
    std::string text;
    for (const fs::path &path : paths) {
        text += (text.empty() ? "" : "|") + path.string();
    }
    return text;
}

// Five copies of alpha.so compete for one name. The winner must be the first in search order, and
// the losers must be listed in that same order.
TEST_F(ModulesDiscovery, FirstFileOfANameInSearchOrderBecomesTheModule) {
    const fs::path a = directory("a");
    const fs::path b = directory("b");
    const fs::path fromB = place("fixture_module", b, "alpha.so");
    const fs::path fromBDeep = place("fixture_module", b / "deeper", "alpha.so");
    const fs::path fromA = place("fixture_module", a, "alpha.so");
    const fs::path besideExe = place("fixture_module", executableModules(), "alpha.so");
    const fs::path installed = place("fixture_module", installDirectory(), "alpha.so");
    const fs::path betaPath = place("fixture_hook_module", installDirectory(), "beta.so");
    // b is named before a, so neither the alphabet nor the order in which the files were created
    // can explain why the copy in b wins.
    const std::string entries = b.string() + "|" + a.string();
    setSearchPath(entries);

    ModulesUpdateInformation();

    EXPECT_EQ(moduleNames(), (std::vector<std::string>{"alpha", "beta"}));
    const Config::Node alpha = moduleNode("alpha");
    EXPECT_EQ(alpha.get<STRING>("path"), fromB.string());
    // The copy in b/deeper precedes the one in a: an entry's subdirectories are searched before
    // the next entry. The folder beside the executable follows the whole search path, and the
    // install directory comes last.
    EXPECT_EQ(alpha.get<STRING>("alternativePaths"), joined({fromBDeep, fromA, besideExe, installed}));
    EXPECT_EQ(alpha.get<INT>("version"), 1);
    EXPECT_EQ(alpha.get<STRING>("description"), "Module of the runtime's tests.");
    EXPECT_FALSE(alpha.get<BOOL>("hasHooks"));
    EXPECT_TRUE(moduleNode("beta").get<BOOL>("hasHooks"));
    EXPECT_EQ(moduleNode("beta").get<STRING>("path"), betaPath.string());

    // Neither clients nor the XML export may touch the published information.
    for (const char *key : {"version", "description", "path", "alternativePaths", "hasHooks"}) {
        // The flags are queried by key and type together, and these keys differ in type (int,
        // string, bool), so the type is looked up first.
        const auto type = ekConfigNodeGetAttributeType(alpha, key);
        EXPECT_EQ(ekConfigNodeGetAttributeFlags(alpha, key, type),
                  EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_NO_EXPORT)
            << key;
    }
    // A write to a read-only attribute is refused through the return value, without an exception.
    EXPECT_FALSE(alpha.put<STRING>("path", "/elsewhere.so"));

    const ekModuleComponents loaded = ModulesLoadLibrary("alpha");
    ASSERT_NE(loaded.info, nullptr);
    // Loading by name must open the very file that was published as path, not one of the four
    // other copies.
    EXPECT_EQ(loadedFileOf(loaded.info), fromB.string());
    EXPECT_FALSE(loaded.hooks);

    // The count is of distinct names: six files were placed, but five of them share the name
    // alpha.
    EXPECT_TRUE(log_.contains(logLevel::DEBUG, "Found 2 modules (additional search paths = '" + entries + "')."));
}

TEST_F(ModulesDiscovery, FileThatFailsDoesNotTakeItsName) {
    // The broken copy lies in the directory that is searched first, so it would win if a name were
    // claimed before the file had proved usable.
    const fs::path broken = place("fixture_null_info", directory("a"), "alpha.so");
    const fs::path good = place("fixture_module", directory("b"), "alpha.so");
    setSearchPath(directory("a").string() + "|" + directory("b").string());

    ModulesUpdateInformation();

    EXPECT_EQ(moduleNode("alpha").get<STRING>("path"), good.string());
    // A rejected file is not offered as an alternative either.
    EXPECT_EQ(moduleNode("alpha").get<STRING>("alternativePaths"), "");
    // The whole list of errors is compared, so a second error from the same scan would fail here
    // too.
    EXPECT_EQ(log_.messages(logLevel::ERROR),
              std::vector<std::string>{"Module candidate 'alpha': Failed to get info from library '" + broken.string() +
                                       "'."});
    EXPECT_EQ(loadedFileOf(ModulesLoadLibrary("alpha").info), good.string());
}

TEST_F(ModulesDiscovery, LibrariesThatAreNoModulesAreReportedAndSkipped) {
    struct Case {
        const char *library; // null: a file that is no shared library at all
        // A library that has neither the current nor an outdated entry is logged at DEBUG only;
        // the other three cases are errors.
        logLevel level;
        // The report is matched in two parts because the loader's own error text stands between
        // them and differs between systems. The placeholder {} is replaced by the file's path
        // before comparing.
        std::string start;
        std::string end;
    };
    const std::vector<Case> cases{
        {"fixture_plain", logLevel::DEBUG, "Failed to find symbol 'ekModuleGetInfo170' in library '{}', error: '",
         "'. (probably not a EK module)"},
        {"fixture_outdated", logLevel::ERROR,
         "This is an outdated EK module, please recompile it with the latest headers to make it work again. "
         "Symbol 'ekModuleGetInfo170' not present in library '{}', error: '",
         "'."},
        {"fixture_null_info", logLevel::ERROR, "Failed to get info from library '{}'.", ""},
        {nullptr, logLevel::ERROR, "Failed to load library '{}', error: '",
         "'. If this is an outdated EK module, recompile it with the latest headers first."},
    };

    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        // Each case gets a directory of its own and the search path names only that one, so the
        // misfit of an earlier case cannot be found again.
        const fs::path where = directory("case" + std::to_string(i));
        fs::path file = where / "misfit.so";
        if (c.library != nullptr) {
            place(c.library, where, "misfit.so");
        } else {
            std::ofstream(file) << "not a library\n";
        }
        setSearchPath(where.string());
        // Without this, front() below could return a report left by the previous case.
        log_.clear();

        ModulesUpdateInformation();

        SCOPED_TRACE(c.start);
        EXPECT_TRUE(moduleNames().empty());
        std::string start = c.start;
        start.replace(start.find("{}"), 2, file.string());
        const std::vector<std::string> reports = log_.messages(c.level);
        ASSERT_FALSE(reports.empty());
        // Relies on the candidate's report being the first message at its level. In the ERROR
        // cases the closing message about finding no modules is logged at the same level, but
        // after it.
        const std::string &report = reports.front();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(report.rfind("Module candidate 'misfit': " + start, 0), 0u) << report;
        EXPECT_TRUE(report.ends_with(c.end)) << report;
        EXPECT_TRUE(log_.contains(logLevel::ERROR,
                                  "Failed to find any modules (additional search paths = '" + where.string() + "')."));
        EXPECT_EQ(::getenv("EK_FIXTURE_LOADED_misfit"), nullptr) << "a library that is no module was loaded";
    }
}

// Hostile files: every truncation of a module's headers and random byte flips anywhere in them. Whatever the reader
// makes of them, it reads nothing outside the file (ASan watches) and finds the entry only where it is intact.
TEST_F(ModulesDiscovery, SymbolTableReaderSurvivesDamagedFiles) {
    const fs::path original = fixtureLibrary("fixture_module");
    const std::vector<std::string_view> wanted{"ekModuleGetInfo170", "ekModuleGetHooks"};
    // The undamaged file sets the baseline: the info entry is found and the hooks entry, which
    // this fixture does not export, is not. Without it, a reader that never finds anything would
    // pass the rest of the test.
    const ElfExports intact = readElfExports(original.string(), wanted);
    ASSERT_TRUE(intact.error.empty()) << intact.error;
    EXPECT_TRUE(intact.defines("ekModuleGetInfo170"));
    EXPECT_FALSE(intact.defines("ekModuleGetHooks"));
    EXPECT_FALSE(readElfExports(fixtureLibrary("fixture_plain").string(), wanted).defines("ekModuleGetInfo170"));
    // A file that cannot be opened is reported in the error field and not thrown.
    EXPECT_FALSE(readElfExports((directory("none") / "missing.so").string(), wanted).error.empty());

    std::string bytes;
    {
        std::ifstream in(original, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const fs::path damaged = directory("damaged") / "damaged.so";
    // Writes the content over the same file and reads it back. The stream is a temporary, so it is
    // flushed and closed before the reader opens the file. The rule checked is that a result
    // carries an error or defined symbols, never both.
    const auto check = [&](const std::string &content) {
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << content;
        const ElfExports exports = readElfExports(damaged.string(), wanted);
        EXPECT_TRUE(exports.error.empty() || exports.defined.empty());
    };

    // Covers the empty file, every cut inside the 64-byte ELF header, and cuts in the bytes just
    // after it.
    for (size_t size = 0; size < 128; size++) {
        check(bytes.substr(0, size));
    }
    // Keeps the file header whole while the section headers at the end are gone, so the offsets in
    // the header point past the end of the file.
    check(bytes.substr(0, bytes.size() / 2));

    // The fixed seed repeats the same damage on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(19);
    std::uniform_int_distribution<size_t> position(0, bytes.size() - 1);
    std::uniform_int_distribution<int> value(0, 255);
    for (int round = 0; round < 300; round++) {
        // Every round starts from the intact bytes, so damage does not pile up. A round overwrites
        // at most ten bytes, fewer where positions coincide or the random value equals the old
        // one.
        std::string flipped = bytes;
        for (int flip = 0; flip < 8; flip++) {
            flipped[position(random)] = static_cast<char>(value(random));
        }
        // The file header and the section headers at the end, where a flip turns offsets and counts into lies.
        flipped[std::uniform_int_distribution<size_t>(0, 63)(random)] = static_cast<char>(value(random));
        // Picks one of the last 2048 bytes. The library must be at least that long, because a
        // smaller size would make the unsigned subtraction wrap around.
        flipped[bytes.size() - 1 - std::uniform_int_distribution<size_t>(0, 2047)(random)] =
            static_cast<char>(value(random));
        check(flipped);
    }
}

TEST_F(ModulesDiscovery, OnlyFilesMatchingTheNamePatternAreCandidates) {
    const fs::path here = directory("here");
    for (const char *name : {"plain.so", "9lives.so", "a-b.so", "_under.so", "Upper.SO", "shout.So", "-dash.so",
                             "has space.so", "versioned.so.1", "dotted.name.so", "so", ".so"}) {
        place("fixture_module", here, name);
    }
    // A link to a regular file counts, under the name of the file it leads to.
    place("fixture_module", directory("store"), "stored.so");
    // Relative link targets are resolved from the folder that holds the link, so ../store is the
    // sibling of here.
    fs::create_symlink("../store/stored.so", here / "link.so");
    fs::create_symlink("../store/missing.so", here / "dangling.so");
    // Links to directories are not followed.
    place("fixture_module", directory("elsewhere"), "hidden.so");
    fs::create_directory_symlink("../elsewhere", here / "linked");
    setSearchPath(here.string());

    ModulesUpdateInformation();

    // The names come sorted by byte value, which puts digits before the underscore and that before
    // lower-case letters. Of the twelve names only four pass; stored joins them through link.so,
    // while the dangling link and hidden.so leave no trace.
    EXPECT_EQ(moduleNames(), (std::vector<std::string>{"9lives", "_under", "a-b", "plain", "stored"}));
    // The published path is that of the link's target, not of the link.
    EXPECT_EQ(moduleNode("stored").get<STRING>("path"), (root_ / "store" / "stored.so").string());
}

TEST_F(ModulesDiscovery, SearchPathPiecesAreSearchedInOrder) {
    const fs::path fromA = place("fixture_module", directory("a"), "alpha.so");
    const fs::path fromB = place("fixture_module", directory("b"), "alpha.so");
    // gamma lies beside the executable and must turn up in every case, whatever the search path
    // holds.
    place("fixture_module", executableModules(), "gamma.so");
    const std::string a = directory("a").string();
    const std::string b = directory("b").string();

    struct Case {
        std::string searchPath;
        std::vector<std::string> names;
        std::string alphaPath;
        std::string alphaAlternatives;
    };
    // Entries may name folders from the home directory; another account's is not looked up.
    const ScopedHome home(root_);
    // Empty pieces, a missing directory and an unresolved ~nobody are each passed over without
    // ending the search. In the last case only ~/a is left, so alpha comes from a and has no
    // alternative.
    const std::vector<Case> cases{
        {"|" + a + "||" + b + "|", {"alpha", "gamma"}, fromA.string(), fromB.string()},
        {b + "|" + root_.string() + "/missing|" + a, {"alpha", "gamma"}, fromB.string(), fromA.string()},
        {"", {"gamma"}, "", ""},
        {a + "|~/b", {"alpha", "gamma"}, fromA.string(), fromB.string()},
        {"~nobody/b|~/a", {"alpha", "gamma"}, fromA.string(), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.searchPath);
        setSearchPath(c.searchPath);

        ModulesUpdateInformation();

        EXPECT_EQ(moduleNames(), c.names);
        if (!c.alphaPath.empty()) {
            EXPECT_EQ(moduleNode("alpha").get<STRING>("path"), c.alphaPath);
            EXPECT_EQ(moduleNode("alpha").get<STRING>("alternativePaths"), c.alphaAlternatives);
        }
        // The scan must leave the text as the user wrote it, with empty pieces and ~ unexpanded,
        // since no entry here names a fixed directory.
        EXPECT_EQ(searchPath(), c.searchPath);
    }
}

// The scan rewrites the search path itself, removing entries equal to a directory it searches
// anyway. Entries are compared as whole pieces of text.
TEST_F(ModulesDiscovery, FixedDirectoriesAreDroppedFromTheSearchPath) {
    const std::string exe = executableModules().string();
    const std::string inst = installDirectory().string();
    const std::string a = directory("a").string();
    const std::string b = directory("b").string();

    struct Case {
        std::string before;
        std::string after;
    };
    // A removed entry takes its separator along, and every occurrence goes: inst|a|inst becomes
    // just a.
    const std::vector<Case> cases{
        {a + "|" + exe + "|" + b, a + "|" + b},
        {exe + "|" + inst, ""},
        {inst + "|" + a + "|" + inst, a},
        // Other entries that merely begin with the same text, or name it in another form, stay whole.
        {exe + "_extra|" + a, exe + "_extra|" + a},
        {exe + "/|" + a, exe + "/|" + a},
        {a + "|" + inst + "2", a + "|" + inst + "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        setSearchPath(c.before);
        ModulesUpdateInformation();
        EXPECT_EQ(searchPath(), c.after);
    }
}

// The entry is dropped only after the scan has used it. The first scan therefore meets the same
// file twice, through the search path and as a fixed place, and lists it as its own alternative.
TEST_F(ModulesDiscovery, FixedDirectoryInTheSearchPathIsListedTwiceThenOnce) {
    const fs::path besideExe = place("fixture_module", executableModules(), "alpha.so");
    const std::string a = directory("a").string();
    const std::string b = directory("b").string();
    setSearchPath(a + "|" + executableModules().string() + "|" + b);

    ModulesUpdateInformation();
    EXPECT_EQ(moduleNode("alpha").get<STRING>("path"), besideExe.string());
    EXPECT_EQ(moduleNode("alpha").get<STRING>("alternativePaths"), besideExe.string());
    EXPECT_EQ(searchPath(), a + "|" + b);

    // Nothing on disk has changed; the second scan differs only in starting from the shortened
    // search path.
    ModulesUpdateInformation();
    EXPECT_EQ(moduleNode("alpha").get<STRING>("alternativePaths"), "");
}

TEST_F(ModulesDiscovery, FaultyModuleRecordIsSkippedAndTheScanGoesOn) {
    struct Case {
        // Value for the environment variable through which the fixture library gets its
        // description; nullopt leaves the variable unset.
        std::optional<std::string> description;
        std::optional<std::string> version;
        // Null: the record is accepted.
        std::optional<std::string> error;
    };
    // Both ends of the length range are probed: 8193 characters are refused while 8192 still pass.
    const std::vector<Case> cases{
        {"<null>", std::nullopt, "Module description is missing."},
        {"", std::nullopt, "Module description length 0 is outside the range 1 to 8192."},
        {std::string(8193, 'd'), std::nullopt, "Module description length 8193 is outside the range 1 to 8192."},
        {std::string(8192, 'd'), std::nullopt, std::nullopt},
        {std::nullopt, "-1", "Module version -1 is negative."},
        // Refused by the tree itself, after the node and its first attribute were created.
        {"escape \x1b here", std::nullopt,
         "ekConfigNodeCreateAttribute(): attribute 'description' (type 'string'): default value is invalid "
         "UTF-8"},
    };

    const fs::path here = directory("here");
    place("fixture_module", here, "bad.so");
    place("fixture_module", here, "good.so");
    setSearchPath(here.string());

    for (const Case &c : cases) {
        SCOPED_TRACE(c.error.value_or("accepted"));
        // These live for one iteration, so a case cannot pass its variables on to the next.
        std::optional<ScopedEnvironment> description;
        std::optional<ScopedEnvironment> version;
        if (c.description) {
            description.emplace("EK_TEST_MODULE_DESCRIPTION_bad", *c.description);
        }
        if (c.version) {
            version.emplace("EK_TEST_MODULE_VERSION_bad", *c.version);
        }
        log_.clear();

        ASSERT_NO_THROW(ModulesUpdateInformation());

        if (c.error) {
            // No half-built node may remain for bad, even where the tree refused the description
            // after the node existed, and good must still be listed.
            EXPECT_EQ(moduleNames(), std::vector<std::string>{"good"});
            const std::vector<std::string> errors = log_.messages(logLevel::ERROR);
            ASSERT_EQ(errors.size(), 1u);
            // Only the beginning is compared, because the tree's own message may continue after
            // the expected text.
            EXPECT_EQ(errors[0].rfind("Module candidate 'bad': " + *c.error, 0), 0u) << errors[0];
            // A module whose record was refused must not be loadable by name either, although its
            // file is a working library.
            EXPECT_THROW(ModulesLoadLibrary("bad"), std::runtime_error);
        } else {
            EXPECT_EQ(moduleNames(), (std::vector<std::string>{"bad", "good"}));
            // An accepted case has to set a description, since the optional is dereferenced here
            // unchecked.
            EXPECT_EQ(moduleNode("bad").get<STRING>("description"), *c.description);
        }
    }
}

TEST_F(ModulesDiscovery, ExecutableLocationDecidesWhichEkModulesFolderIsSearched) {
    // A location that is a directory is the folder itself.
    place("fixture_module", directory("tools/ek_modules"), "tool.so");
    // The location is given as the directory tools, so the scan has to look in tools/ek_modules.
    executable() = directory("tools").string();
    ModulesUpdateInformation();
    EXPECT_EQ(moduleNames(), std::vector<std::string>{"tool"});

    // A locator that returns null makes the scan itself throw, unlike a faulty candidate, which is
    // merely logged.
    setModulesExecutableLocator([]() -> char * { return nullptr; });
    try {
        ModulesUpdateInformation();
        ADD_FAILURE() << "scan without executable location";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Could not determine executable location.");
    }
    // Restored before the load, so the failing locator cannot be what makes the next call throw.
    setModulesExecutableLocator(&locateExecutable);
    // The lists were emptied before the scan failed.
    EXPECT_THROW(ModulesLoadLibrary("tool"), std::runtime_error);
}

// The installation's modules lie in lib/ek/modules/ beside the executable's bin/, wherever the installation was put:
// each copy finds its own, and a search path entry naming that folder is dropped as one of the fixed places.
TEST_F(ModulesDiscovery, InstalledModulesAreFoundFromTheExecutablesOwnFolder) {
    setModulesInstallDirectory("");
    const std::string other = directory("other").string();
    // The first installation is still on disk during the second round, where finding its copy
    // would show up in the path comparison.
    for (const std::string prefix : {"first", "elsewhere/second"}) {
        SCOPED_TRACE(prefix);
        const fs::path modules = directory(prefix + "/lib/ek/modules");
        const fs::path installed = place("fixture_module", modules, "installed.so");
        // Only the bin folder is created, not the program in it: the modules folder is derived
        // from the path alone.
        executable() = (directory(prefix + "/bin") / "ek-runtime").string();
        setSearchPath(other + "|" + modules.string());

        ModulesUpdateInformation();
        EXPECT_EQ(moduleNames(), std::vector<std::string>{"installed"});
        EXPECT_EQ(moduleNode("installed").get<STRING>("path"), installed.string());
        EXPECT_EQ(searchPath(), other);
    }
}

TEST_F(ModulesDiscovery, LibraryIsLoadedByModuleNameOnly) {
    place("fixture_module", installDirectory(), "plain.so");
    place("fixture_hook_module", installDirectory(), "hooked.so");

    // The file is already in place, but a load consults only the results of a scan and does not
    // look on disk by itself.
    try {
        ModulesLoadLibrary("plain");
        ADD_FAILURE() << "loaded before any scan of its file";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "No module library for 'plain' found.");
    }

    ModulesUpdateInformation();

    // Not const, because unloading resets the library handle in this object.
    ekModuleComponents hooked = ModulesLoadLibrary("hooked");
    ASSERT_NE(hooked.library, nullptr);
    EXPECT_TRUE(hooked.hooks);
    EXPECT_NE(hooked.info->functions->moduleRun, nullptr);
    ModulesUnloadLibrary(hooked.library);
    EXPECT_EQ(hooked.library, nullptr);
    // The handle is null by now; a repeated unload has to accept that.
    ModulesUnloadLibrary(hooked.library);

    EXPECT_FALSE(ModulesLoadLibrary("plain").hooks);
    // Names are compared whole and byte for byte.
    for (const char *name : {"plai", "Plain", "plain.so", ""}) {
        EXPECT_THROW(ModulesLoadLibrary(name), std::runtime_error) << name;
    }
}

TEST_F(ModulesDiscovery, HookRunsInEveryHookModuleAndFailuresStayInside) {
    place("fixture_hook_module", installDirectory(), "cam_a.so");
    place("fixture_hook_module", installDirectory(), "cam_b.so");
    place("fixture_module", installDirectory(), "no_hooks.so");
    ModulesUpdateInformation();

    // Selector 1 makes the test hook answer with its call count.
    std::vector<int> counts;
    ModulesExecuteHook(static_cast<ekModuleHooks>(1),
                       [&counts](void *result) { counts.push_back(*static_cast<int *>(result)); });
    // One result for each of the two hook modules; no_hooks contributes none. The counts
    // themselves are not compared, only how many arrive.
    EXPECT_EQ(counts.size(), 2u);

    // An empty callback still runs the hooks; a throwing hook is reported and the next one runs.
    const ScopedEnvironment failing("EK_TEST_DEVICES_cam_a", "throw");
    const ScopedEnvironment reporting("EK_TEST_DEVICES_cam_b", "cam_1-2,1,2,S1,3");
    ASSERT_NO_THROW(ModulesExecuteHook(EK_HOOK_DEVICE_DISCOVERY, {}));
    EXPECT_TRUE(Config::GLOBAL.existsNode("/system/_devices/cam_1-2/"));
    EXPECT_EQ(log_.messages(logLevel::ERROR),
              std::vector<std::string>{"ek::ModulesExecuteHook(): 'std::runtime_error :: device enumeration failed'."});
    // The global tree outlives this test, so the discovered device is removed by hand.
    Config::GLOBAL.getNode("/system/_devices/").removeNode();
}

TEST_F(ModulesDiscovery, ButtonRunsOneScanAndIsResetLater) {
    const Config::Node node = modules();
    node.addAttributeListener(nullptr, &ModulesUpdateInformationListener);
    place("fixture_module", installDirectory(), "alpha.so");

    // Anything but pressing the button leaves the list alone.
    node.removeAttributeListener(nullptr, &ModulesUpdateInformationListener);
    ASSERT_TRUE(node.put<BOOL>("updateModulesInformation", true));
    node.addAttributeListener(nullptr, &ModulesUpdateInformationListener);
    ASSERT_TRUE(node.put<BOOL>("updateModulesInformation", false));
    setSearchPath(directory("a").string());
    EXPECT_TRUE(moduleNames().empty());

    ASSERT_TRUE(node.put<BOOL>("updateModulesInformation", true));
    // The scan runs inside put(), so its result is there as soon as the call returns.
    EXPECT_EQ(moduleNames(), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(node.get<BOOL>("updateModulesInformation"));
    // The reset is left to an attribute updater: the button stays true until the updaters run, and
    // only then can it be pressed again.
    ekConfigTreeAttributeUpdaterRun(Config::GLOBAL);
    EXPECT_FALSE(node.get<BOOL>("updateModulesInformation"));

    // A failing scan is reported, not thrown into the tree, and the button still comes back.
    setModulesExecutableLocator([]() -> char * { return nullptr; });
    // The write succeeds even though the scan it sets off fails. Since that scan is over when
    // put() returns, the locator can be restored on the next line.
    ASSERT_TRUE(node.put<BOOL>("updateModulesInformation", true));
    setModulesExecutableLocator(&locateExecutable);
    EXPECT_TRUE(log_.contains(
        logLevel::ERROR,
        "ek::ModulesUpdateInformationListener(): 'std::runtime_error :: Could not determine executable location.'."));
    ekConfigTreeAttributeUpdaterRun(Config::GLOBAL);
    EXPECT_FALSE(node.get<BOOL>("updateModulesInformation"));

    node.removeAttributeListener(nullptr, &ModulesUpdateInformationListener);
}

} // namespace
