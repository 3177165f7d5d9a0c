#pragma once

// Ownership of the memory that C interfaces (the flat configuration interface, the portable
// helpers, the line editor) allocate with malloc and leave to the caller.

#include <cstdlib>
#include <memory>
#include <string>

namespace ek {

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

template <typename P>
using MallocPointer = std::unique_ptr<P, FreeDeleter>;

// Takes ownership of a block, so it is freed even when copying out of it throws.
template <typename P>
MallocPointer<P> adoptBlock(P *block) noexcept {
    return MallocPointer<P>(block);
}

// Copies out a text and frees it; null (for example left by an error-log callback that returned
// from a fatal report) reads as empty.
inline std::string takeText(char *text) {
    const MallocPointer<char> owner(text);
    return (owner == nullptr) ? std::string{} : std::string{owner.get()};
}

} // namespace ek
