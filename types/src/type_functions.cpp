// Life cycle and time span of the system data types, and the instances of all six type
// functions for the eleven system types.

#include "ek-types/type_functions.hpp"

#include "ek-types/packed_form.hpp"

#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace ek::Types {

template <typename T>
void *Constructor(const uint64_t size) {
    // Objects cross module boundaries and are released by Destructor<T> from any of them,
    // so they come from the process allocator rather than a module's operator new.
    void *memory = std::malloc(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    try {
        return new (memory) T{};
    } catch (...) {
        std::free(memory);
        throw;
    }
}

template <typename T>
void Destructor(void *object) {
    if (object == nullptr) {
        return;
    }
    static_cast<T *>(object)->~T();
    std::free(object);
}

template <typename T>
void Clearer(void *object) {
    auto &typed = *static_cast<T *>(object);
    auto elements = std::move(typed.elements);
    elements.clear();
    typed = T{};
    typed.elements = std::move(elements);
}

template <typename T, typename E>
ekTypeTimeElementExtractor TimeElementExtractor(const void *object) {
    const auto &typed = *static_cast<const T *>(object);
    if constexpr (std::is_same_v<T, E>) {
        return {typed.timestamp, typed.timestamp, 1};
    } else {
        // First and last by position: elements are in time order.
        if (typed.elements.empty()) {
            return {-1, -1, 0};
        }
        return {typed.elements.front().timestamp, typed.elements.back().timestamp,
                static_cast<int64_t>(typed.elements.size())};
    }
}

#define EK_SYSTEM_TYPE_FUNCTIONS(T, E)                                                                                 \
    template void *Constructor<T>(uint64_t);                                                                           \
    template void Destructor<T>(void *);                                                                               \
    template ekTypeTimeElementExtractor TimeElementExtractor<T, E>(const void *);                                      \
    template uint32_t Packer<T>(void *, const void *);                                                                 \
    template void Unpacker<T>(void *, const void *);                                                                   \
    template bool UnpackTimeElementRange<T, E>(void *, const void *, ekTypeTimeElementExtractor);

EK_FOR_EACH_SYSTEM_TYPE(EK_SYSTEM_TYPE_FUNCTIONS)

#undef EK_SYSTEM_TYPE_FUNCTIONS

namespace {

template <typename T, typename E>
constexpr ClearFunction clearerOf() noexcept {
    if constexpr (std::is_same_v<T, E>) {
        return nullptr;
    } else {
        return &Clearer<T>;
    }
}

} // namespace

ClearFunction clearerFor(const ekTypeConstructFunction construct) noexcept {
#define EK_SYSTEM_TYPE_CLEARER(T, E)                                                                                   \
    if (construct == &Constructor<T>) {                                                                                \
        return clearerOf<T, E>();                                                                                      \
    }
    EK_FOR_EACH_SYSTEM_TYPE(EK_SYSTEM_TYPE_CLEARER)
#undef EK_SYSTEM_TYPE_CLEARER
    return nullptr;
}

} // namespace ek::Types
