#pragma once

// Reads which functions a shared library file exports from its dynamic symbol table, without loading it: a
// library's constructors run as soon as it is loaded, so a file must prove it is a module before it is.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ek {

struct ElfExports {
    // Empty when the file is a shared object of this machine's kind; else why it is not (the reason a loader gives
    // for such a file, in its words where they exist).
    std::string error;
    // Those of the asked names that the file defines.
    std::set<std::string, std::less<>> defined;

    bool defines(std::string_view name) const { return defined.contains(name); }
};

// Checks every offset, size and count the file states against the file's size; a file that is no valid ELF
// shared object of this machine's class is reported in `error`, never read past its end.
ElfExports readElfExports(const std::string &path, const std::vector<std::string_view> &names);

} // namespace ek
