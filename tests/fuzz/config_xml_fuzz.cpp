// The configuration XML import, as ek-runtime imports a configuration file given on its command line (the file's
// bytes, into the root of a tree, strict), and as the readers of other documents import them (not strict). What an
// import built must be written out and read back as the same tree: a saved configuration that does not load again,
// or loads as another one, is a finding too.

#include "fuzz_support.hpp"

#include "ek-sdk/config_tree.h"
#include "ek-sdk/config_xml.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct TreeDeleter {
    void operator()(ekConfigTree tree) const noexcept { ekConfigTreeDelete(tree); }
};
using Tree = std::unique_ptr<std::remove_pointer_t<ekConfigTree>, TreeDeleter>;

Tree newTree() {
    Tree tree(ekConfigTreeNew());
    if (!tree) {
        std::abort();
    }
    return tree;
}

// The whole tree as XML, every attribute included.
std::string exported(ekConfigTree tree) {
    const std::unique_ptr<char, decltype(&std::free)> text(
        ekConfigNodeExportSubTreeToXMLString(ekConfigTreeGetNode(tree, "/"), true), &std::free);
    if (!text) {
        fmt::print(stderr, "an imported tree could not be written\n");
        std::abort();
    }
    return text.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::fuzz::quietRuntime();
    const std::string path = ek::fuzz::scratchFile("configuration.xml", {data, size}).string();

    for (const bool strict : {true, false}) {
        const Tree tree = newTree();
        if (!ekConfigNodeImportSubTreeFromXML(ekConfigTreeGetNode(tree.get(), "/"), path.c_str(), strict)) {
            continue;
        }
        const std::string saved = exported(tree.get());
        const Tree loaded = newTree();
        // Not strict: a tree with nothing to write is written as a bare node, which names no node to check.
        if (!ekConfigNodeImportSubTreeFromXMLString(ekConfigTreeGetNode(loaded.get(), "/"), saved.c_str(), false)) {
            fmt::print(stderr, "the tree written after an import does not load:\n{:s}\n", saved);
            std::abort();
        }
        if (const std::string again = exported(loaded.get()); again != saved) {
            fmt::print(stderr, "the tree written after an import loads as another one:\n{:s}\nloads as\n{:s}\n", saved,
                       again);
            std::abort();
        }
    }
    return 0;
}
