#include "code_library.hpp"

#include <dlfcn.h>

namespace ek {

namespace {

// Base address of the object file this runtime code was linked into.
const void *ownImageBase() {
    static const void *const base = [] {
        Dl_info self{};
        return (dladdr(reinterpret_cast<const void *>(&holdLibraryOfCode), &self) != 0) ? self.dli_fbase : nullptr;
    }();
    return base;
}

} // namespace

std::shared_ptr<void> holdLibraryOfCode(const void *code) {
    if (code == nullptr) {
        return {};
    }

    Dl_info where{};
    if (dladdr(code, &where) == 0 || where.dli_fname == nullptr || where.dli_fbase == ownImageBase()) {
        return {};
    }

    // RTLD_NOLOAD only takes one more reference to the library that is already mapped there.
    void *handle = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return {};
    }
    return std::shared_ptr<void>(handle, [](void *library) { dlclose(library); });
}

} // namespace ek
