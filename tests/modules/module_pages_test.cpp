// Every module library in ek_modules/ has its page, modules/<group>/<module>/README.md, titled with the library's
// name, and the page's option table lists exactly the attributes the module creates on its node, with their types
// and defaults. Modules are found in the build, pages in the source tree: a module added later is covered without
// touching this test. The page layout read here is described in the project README ("Module pages").

#include "module_harness.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

} // namespace
