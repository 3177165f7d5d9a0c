// Every module library in ek_modules/ has its page, modules/<group>/<module>/README.md, titled with the library's
// name, and the page's option table lists exactly the attributes the module creates on its node, with their types
// and defaults. The pages' examples, and the ek-control lines of the project README, are read as ek-control reads
// them and played against the modules' nodes: every line is a command ek-control takes, every module it adds is a
// library of ek_modules/, every node and key it names exists and every value it puts is taken. The README's module
// table lists every module. Modules are found in the build, pages in the source tree: a module added later is
// covered without touching this test. The page layout read here is described in the project README ("Module pages").

#include "command_line.hpp"
#include "module_harness.hpp"

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/config_helper.h"
#include "ek-sdk/config_xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Config::Node;

// What the runtime creates on every module's node; the README describes these once for all modules.
const std::set<std::string> RUNTIME_ATTRIBUTES{"moduleLibrary", "logLevel", "running",
                                               "isRunning",     "cpuUsage", "cpuTime"};
// Children of the module node that the runtime makes for the connections, described by the pages' input and output
// lists rather than by their option tables.
const std::set<std::string> CONNECTION_NODES{"inputs", "outputs"};

struct PageOption {
    std::string type;
    // The text in backticks; nothing when the page describes a default computed at run time.
    std::optional<std::string> defaultValue;
};

struct ModulePage {
    fs::path path;
    std::string library;
    std::map<std::string, PageOption> options;
    std::vector<std::string> problems;
};

std::string trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// The cells of a table row "| a | b |".
std::vector<std::string> cells(const std::string &line) {
    std::vector<std::string> found;
    std::string_view rest(line);
    rest.remove_prefix(rest.find('|') + 1);
    while (!rest.empty()) {
        const size_t bar = rest.find('|');
        if (bar == std::string_view::npos) {
            break;
        }
        found.push_back(trim(rest.substr(0, bar)));
        rest.remove_prefix(bar + 1);
    }
    return found;
}

// `text` when the cell is exactly one code span, else nothing.
std::optional<std::string> codeSpan(const std::string &cell) {
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' && cell.find('`', 1) == cell.size() - 1) {
        return cell.substr(1, cell.size() - 2);
    }
    return std::nullopt;
}

ModulePage readPage(const fs::path &path) {
    ModulePage page;
    page.path = path;
    std::ifstream file(path);
    std::string line;
    bool inOptions = false;
    bool inTable = false;
    while (std::getline(file, line)) {
        if (page.library.empty() && line.starts_with("# ")) {
            page.library = trim(std::string_view(line).substr(2));
            continue;
        }
        if (line.starts_with("## ")) {
            inOptions = trim(std::string_view(line).substr(3)) == "Options";
            inTable = false;
            continue;
        }
        if (!inOptions || !line.starts_with("|")) {
            // The first table of the section is the option table; what follows it is free text.
            if (inTable) {
                inOptions = false;
            }
            continue;
        }
        const std::vector<std::string> row = cells(line);
        if (!inTable) {
            inTable = true;
            if (row.size() < 3 || row[0] != "Option" || row[1] != "Type" || row[2] != "Default") {
                page.problems.push_back("the option table must begin with the columns Option, Type, Default");
                inOptions = false;
            }
            continue;
        }
        if (!row.empty() && row[0].find_first_not_of("-: ") == std::string::npos) {
            continue;
        }
        if (row.size() < 3) {
            page.problems.push_back("short row: " + line);
            continue;
        }
        const std::optional<std::string> key = codeSpan(row[0]);
        if (!key) {
            page.problems.push_back("option without its key in backticks: " + line);
            continue;
        }
        if (!page.options.emplace(*key, PageOption{row[1], codeSpan(row[2])}).second) {
            page.problems.push_back("option listed twice: " + *key);
        }
    }
    return page;
}

std::map<std::string, ModulePage> modulePages() {
    std::map<std::string, ModulePage> pages;
    for (const fs::directory_entry &group : fs::directory_iterator(fs::path(EK_SOURCE_DIR) / "modules")) {
        if (!group.is_directory()) {
            continue;
        }
        for (const fs::directory_entry &module : fs::directory_iterator(group.path())) {
            const fs::path page = module.path() / "README.md";
            // A group's `common` folder holds helpers its modules link, and its page describes those.
            if (module.is_directory() && fs::exists(page) && module.path().filename() != "common") {
                ModulePage read = readPage(page);
                const std::string library = read.library;
                pages.emplace(library, std::move(read));
            }
        }
    }
    return pages;
}

std::vector<fs::path> moduleLibraries() {
    std::vector<fs::path> libraries;
    for (const fs::directory_entry &entry : fs::directory_iterator(EK_MODULES_DIR)) {
        if (entry.is_regular_file() && entry.path().extension() == ".so") {
            libraries.push_back(entry.path());
        }
    }
    std::sort(libraries.begin(), libraries.end());
    return libraries;
}

const char *typeName(const Node node, const std::string &key) {
    if (node.exists<ek::Config::BOOL>(key)) {
        return "bool";
    }
    if (node.exists<ek::Config::INT>(key)) {
        return "int";
    }
    if (node.exists<ek::Config::LONG>(key)) {
        return "long";
    }
    if (node.exists<ek::Config::FLOAT>(key)) {
        return "float";
    }
    if (node.exists<ek::Config::DOUBLE>(key)) {
        return "double";
    }
    return "string";
}

// Whether the page's default text reads as the attribute's value.
bool sameDefault(const Node node, const std::string &key, const std::string &type, const std::string &text) {
    try {
        if (type == "bool") {
            return text == (node.get<ek::Config::BOOL>(key) ? "true" : "false");
        }
        size_t used = 0;
        if (type == "int") {
            return std::stoi(text, &used) == node.get<ek::Config::INT>(key) && used == text.size();
        }
        if (type == "long") {
            return std::stoll(text, &used) == node.get<ek::Config::LONG>(key) && used == text.size();
        }
        if (type == "float") {
            return std::stof(text, &used) == node.get<ek::Config::FLOAT>(key) && used == text.size();
        }
        if (type == "double") {
            return std::stod(text, &used) == node.get<ek::Config::DOUBLE>(key) && used == text.size();
        }
    } catch (const std::exception &) {
        return false;
    }
    // An empty text cannot be a code span of its own: pages write it as `""`.
    return (text == "\"\"" ? std::string() : text) == node.get<ek::Config::STRING>(key);
}

// Every attribute the module made, by its key relative to the module node ("child/key" in child nodes).
void collectAttributes(const Node node, const std::string &prefix, std::map<std::string, Node> &attributes) {
    for (const std::string &key : node.getAttributeKeys()) {
        if (key.starts_with('_') || (prefix.empty() && RUNTIME_ATTRIBUTES.count(key) != 0)) {
            continue;
        }
        attributes.emplace(prefix + key, node);
    }
    for (const Node &child : node.getChildren()) {
        if (prefix.empty() && CONNECTION_NODES.count(child.getName()) != 0) {
            continue;
        }
        collectAttributes(child, prefix + child.getName() + "/", attributes);
    }
}

TEST(ModulePagesTest, EveryModuleHasAPageWhoseOptionsAreTheAttributesItCreates) {
    const std::vector<fs::path> libraries = moduleLibraries();
    ASSERT_FALSE(libraries.empty()) << "no module in " << EK_MODULES_DIR;
    std::map<std::string, ModulePage> pages = modulePages();

    for (const fs::path &library : libraries) {
        const std::string name = library.stem().string();
        SCOPED_TRACE(name);
        const auto found = pages.find(name);
        if (found == pages.end()) {
            ADD_FAILURE() << "no page titled '# " << name << "' in modules/<group>/<module>/README.md";
            continue;
        }
        const ModulePage &page = found->second;
        for (const std::string &problem : page.problems) {
            ADD_FAILURE() << page.path << ": " << problem;
        }

        ek::test::ModuleHarness module("page_" + name, library.string());
        ASSERT_TRUE(module.staticInitSucceeded());
        std::map<std::string, Node> attributes;
        collectAttributes(module.node(), "", attributes);

        for (const auto &[key, node] : attributes) {
            const std::string leaf = key.substr(key.rfind('/') + 1);
            const std::string type = typeName(node, leaf);
            const auto listed = page.options.find(key);
            if (listed == page.options.end()) {
                ADD_FAILURE() << page.path << " does not list `" << key << "` (" << type << ")";
                continue;
            }
            EXPECT_EQ(listed->second.type, type) << page.path << ": type of `" << key << "`";
            if (listed->second.defaultValue) {
                EXPECT_TRUE(sameDefault(node, leaf, type, *listed->second.defaultValue))
                    << page.path << ": default of `" << key << "` is not `" << *listed->second.defaultValue << "`";
            } else {
                // Only a text can have a default that depends on where the module runs (a home directory).
                EXPECT_EQ(type, "string") << page.path << ": default of `" << key << "` must be a value in backticks";
            }
        }
        for (const auto &[key, option] : page.options) {
            EXPECT_EQ(attributes.count(key), 1U)
                << page.path << " lists `" << key << "`, which the module does not create";
        }
        pages.erase(found);
    }

    // A page for a module that is not built: a name mistyped, or a module gone.
    for (const auto &[library, page] : pages) {
        ADD_FAILURE() << page.path << " is titled '# " << library << "', which names no library in " << EK_MODULES_DIR;
    }
}

// ---- Examples ----

const fs::path README = fs::path(EK_SOURCE_DIR) / "README.md";

struct ExampleLine {
    int number;
    std::string text;
};
using ExampleBlock = std::vector<ExampleLine>;

// The indented code blocks of a page, each line without its indentation: of the section `## Example` only, or of the
// whole file. Lines starting with '#' annotate an example and are left out.
std::vector<ExampleBlock> codeBlocks(const fs::path &path, bool exampleSectionOnly) {
    std::vector<ExampleBlock> blocks;
    std::ifstream file(path);
    std::string line;
    int number = 0;
    bool inExample = false;
    bool inBlock = false;
    while (std::getline(file, line)) {
        number++;
        if (line.starts_with("## ")) {
            inExample = trim(std::string_view(line).substr(3)) == "Example";
        }
        const std::string text = trim(line);
        const bool code = line.starts_with("    ") && !text.empty() && (inExample || !exampleSectionOnly);
        if (!code) {
            inBlock = false;
            continue;
        }
        if (!inBlock) {
            blocks.emplace_back();
            inBlock = true;
        }
        if (!text.starts_with('#')) {
            blocks.back().push_back({number, text});
        }
    }
    return blocks;
}

// Every library of ek_modules/ by its name.
std::map<std::string, fs::path> librariesByName() {
    std::map<std::string, fs::path> byName;
    for (const fs::path &library : moduleLibraries()) {
        byName.emplace(library.stem().string(), library);
    }
    return byName;
}

// Plays the lines of one example block, in order, against module harnesses of the modules it adds. What the modules
// create only when they start (camera settings of an opened camera) is not known here: after a module's `running`
// is set, a node or key the module does not have yet is taken on trust.
class ExampleRun {
public:
    ExampleRun(const std::map<std::string, fs::path> &libraries, const fs::path &page)
        : libraries_(libraries), page_(page) {}

    void play(const ExampleLine &line) {
        current_ = &line;
        const std::expected<ek::control::CommandLine, std::string> read = ek::control::readCommandLine(line.text);
        if (!read) {
            fail(read.error());
            return;
        }
        const std::vector<std::string> &words = read->words;
        switch (ek::control::commandClass(read->command.action)) {
        case ek::control::CommandClass::ADD_MODULE:
            addModule(words[1], words[2]);
            break;
        case ek::control::CommandClass::REMOVE_MODULE:
            if (modules_.erase(words[1]) == 0) {
                fail("removes a module the example did not add");
            }
            break;
        case ek::control::CommandClass::NODE_ONLY:
        case ek::control::CommandClass::NODE_AND_KEY:
        case ek::control::CommandClass::PUT:
            nodeCommand(words);
            break;
        case ek::control::CommandClass::NO_PARAMETER:
            break;
        }
    }

private:
    struct Added {
        std::unique_ptr<ek::test::ModuleHarness> harness;
        bool started = false;
    };

    void fail(const std::string &problem) const {
        ADD_FAILURE() << page_.string() << ":" << current_->number << ": `" << current_->text << "`: " << problem;
    }

    void addModule(const std::string &name, const std::string &library) {
        const auto found = libraries_.find(library);
        if (found == libraries_.end()) {
            fail("no library " + library + " in ek_modules/");
            return;
        }
        if (modules_.contains(name)) {
            fail("the module name is in use");
            return;
        }
        auto harness = std::make_unique<ek::test::ModuleHarness>(name, found->second.string());
        if (!harness->staticInitSucceeded()) {
            fail("the module's static initialisation failed");
            return;
        }
        modules_[name].harness = std::move(harness);
    }

    // Nodes outside /mainloop/ are the runtime's, which a module harness does not have.
    void nodeCommand(const std::vector<std::string> &words) {
        static const std::regex modulePath("^/mainloop/([^/]+)/(.*)$");
        std::smatch match;
        if (!std::regex_match(words[1], match, modulePath)) {
            return;
        }
        const auto module = modules_.find(match[1].str());
        if (module == modules_.end()) {
            fail("names module '" + match[1].str() + "', which the example does not add");
            return;
        }
        const bool started = module->second.started;
        if (!ek::Config::GLOBAL.existsNode(words[1])) {
            if (!started) {
                fail("the module has no node " + words[1]);
            }
            return;
        }
        if (words.size() < 3) {
            return;
        }
        const ek::Config::Node node = ek::Config::GLOBAL.getNode(words[1]);
        const std::string &key = words[2];
        const ekConfigAttributeType type = ekConfigNodeGetAttributeType(node, key.c_str());
        if (type == EK_CONFIG_UNKNOWN) {
            if (!started) {
                fail("the module has no attribute " + key + " in " + words[1]);
            }
            return;
        }
        if (words[0] != "put" && words[0] != "set") {
            return;
        }
        const std::string value = words.size() == 4 ? words[3] : std::string();
        // As the configuration server writes it: the whole text one value of the attribute's type, within its range.
        char *problem = nullptr;
        errno = 0;
        const bool written = ekConfigNodeTextToAttribute(node, key.c_str(), ekConfigHelperTypeToStringConverter(type),
                                                         value.c_str(), false, EK_CONFIG_TEXT_EXACT, &problem);
        const int error = errno;
        const std::string problemText = ek::takeText(problem);
        if (!written) {
            fail(error == EPERM         ? std::string("the attribute is read-only")
                 : !problemText.empty() ? problemText
                                        : std::string("the value is no ") + ekConfigHelperTypeToStringConverter(type));
            return;
        }
        if (key == "from") {
            checkFrom(value);
        }
        if (words[1] == "/mainloop/" + module->first + "/" && key == "running" && value == "true") {
            module->second.started = true;
        }
    }

    // "<module>[<output>]"; an output of a module the example adds must be one it has, unless it has none before it
    // starts (a player's outputs follow the file it plays).
    void checkFrom(const std::string &value) const {
        static const std::regex reference(R"(^([a-zA-Z0-9_.\-]+)\[([a-zA-Z0-9_.\-]+)\]$)");
        std::smatch match;
        if (!std::regex_match(value, match, reference)) {
            fail("an input reads from <module>[<output>]");
            return;
        }
        const auto producer = modules_.find(match[1].str());
        if (producer == modules_.end()) {
            return;
        }
        const std::vector<std::string> outputs = producer->second.harness->outputNames();
        if (!outputs.empty() && std::find(outputs.begin(), outputs.end(), match[2].str()) == outputs.end()) {
            fail("module '" + match[1].str() + "' has no output '" + match[2].str() + "'");
        }
    }

    const std::map<std::string, fs::path> &libraries_;
    fs::path page_;
    const ExampleLine *current_ = nullptr;
    // Declared last: the harnesses go before what they refer to.
    std::map<std::string, Added> modules_;
};

// A block that begins by adding a module starts a session of its own; any other block goes on with the modules of the
// blocks before it (a step described in between).
void playBlocks(const fs::path &page, const std::vector<ExampleBlock> &blocks,
                const std::map<std::string, fs::path> &libraries) {
    std::optional<ExampleRun> run;
    for (const ExampleBlock &block : blocks) {
        if (block.empty()) {
            continue;
        }
        const auto first = ek::control::readCommandLine(block.front().text);
        if (!run ||
            (first && ek::control::commandClass(first->command.action) == ek::control::CommandClass::ADD_MODULE)) {
            run.reset();
            run.emplace(libraries, page);
        }
        for (const ExampleLine &line : block) {
            run->play(line);
        }
    }
}

TEST(ModulePagesTest, ExamplesAreEkControlLinesOnWhatTheModulesCreate) {
    const std::map<std::string, fs::path> libraries = librariesByName();
    for (const auto &[library, page] : modulePages()) {
        SCOPED_TRACE(library);
        const std::vector<ExampleBlock> blocks = codeBlocks(page.path, true);
        EXPECT_FALSE(blocks.empty()) << page.path << " has no example";
        playBlocks(page.path, blocks, libraries);
    }
}

// The README's ek-control blocks: those whose first line is an ek-control command (the others are shell commands).
TEST(ModulePagesTest, ReadmeExamplesAreEkControlLinesOnWhatTheModulesCreate) {
    std::vector<ExampleBlock> blocks = codeBlocks(README, false);
    std::erase_if(blocks, [](const ExampleBlock &block) {
        return block.empty() || !ek::control::readCommandLine(block.front().text).has_value();
    });
    EXPECT_GE(blocks.size(), 2U) << "the first pipelines";
    playBlocks(README, blocks, librariesByName());
}

// The README's module table links every module's page under the page's own title; the runtime's own attributes of
// every module are described with the choices a module node offers.
TEST(ModulePagesTest, ReadmeListsEveryModule) {
    const std::map<std::string, ModulePage> pages = modulePages();
    std::ifstream file(README);
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();

    static const std::regex row(R"(^\| \[(ek_[a-z0-9_]+)\]\(([^)]+)\) \|)", std::regex::multiline);
    std::set<std::string> listed;
    for (auto match = std::sregex_iterator(readme.begin(), readme.end(), row); match != std::sregex_iterator();
         ++match) {
        const std::string library = (*match)[1].str();
        listed.insert(library);
        const auto page = pages.find(library);
        ASSERT_NE(page, pages.end()) << "the README lists " << library << ", which has no page";
        EXPECT_TRUE(fs::equivalent(fs::path(EK_SOURCE_DIR) / (*match)[2].str(), page->second.path))
            << "the README links " << library << " to " << (*match)[2].str();
    }
    for (const auto &[library, path] : librariesByName()) {
        EXPECT_TRUE(listed.contains(library)) << "the README's module table lacks " << library;
    }

    ek::test::ModuleHarness module("readme_log_level", moduleLibraries().front().string());
    std::set<std::string> offered;
    std::stringstream choices(module.node().get<ek::Config::STRING>("_logLevelListOptions"));
    for (std::string choice; std::getline(choices, choice, ',');) {
        offered.insert(choice);
    }
    static const std::regex described(R"(`logLevel` \(([^)]*)\))");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(readme, match, described)) << "the README names the choices of `logLevel`";
    std::set<std::string> named;
    static const std::regex code("`([A-Z]+)`");
    const std::string list = match[1].str();
    for (auto choice = std::sregex_iterator(list.begin(), list.end(), code); choice != std::sregex_iterator();
         ++choice) {
        named.insert((*choice)[1].str());
    }
    EXPECT_EQ(named, offered) << "the choices of `logLevel` in the README";
}

} // namespace
