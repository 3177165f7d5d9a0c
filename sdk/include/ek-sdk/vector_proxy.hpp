/*
 * Both templates hold one plain pointer to a std::vector that lives elsewhere and forward their
 * calls to it, so copying a view copies the pointer and the vector must outlive the view. Null is
 * dealt with where a pointer enters: the read-only view puts a shared empty vector in its place,
 * the modifiable one throws. The forwarding methods therefore dereference without a check. Changes
 * land in the underlying vector at once, under std::vector's usual rules for invalidated iterators
 * and references.
 */
#pragma once

// Views of a packet's element vector, as the input and output wrappers hand them out: a read-only
// one that is never null (an absent packet reads as no elements) and a modifiable one over the
// pending packet of an output.

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ek {

template <typename E>
class vectorConstProxy {
public:
    using value_type = E;
    using size_type = typename std::vector<E>::size_type;
    using const_reference = typename std::vector<E>::const_reference;
    using const_iterator = typename std::vector<E>::const_iterator;
    using const_reverse_iterator = typename std::vector<E>::const_reverse_iterator;

    // What an absent packet is viewed as.
    static inline const std::vector<E> EMPTY_VECTOR{};

    vectorConstProxy() noexcept : vec(&EMPTY_VECTOR) {}

    explicit vectorConstProxy(const std::vector<E> *elements) noexcept
        : vec((elements == nullptr) ? &EMPTY_VECTOR : elements) {}

    size_type size() const noexcept { return vec->size(); }
    bool empty() const noexcept { return vec->empty(); }
    // Unchecked, as in std::vector: on an absent packet even index 0 is out of range, where at(0)
    // throws std::out_of_range.
    const_reference operator[](size_type index) const { return (*vec)[index]; }
    const_reference at(size_type index) const { return vec->at(index); }
    // front() and back() need at least one element, so test empty() first; an absent packet has
    // none.
    const_reference front() const { return vec->front(); }
    const_reference back() const { return vec->back(); }
    const E *data() const noexcept { return vec->data(); }

    const_iterator begin() const noexcept { return vec->cbegin(); }
    const_iterator end() const noexcept { return vec->cend(); }
    const_iterator cbegin() const noexcept { return vec->cbegin(); }
    const_iterator cend() const noexcept { return vec->cend(); }
    const_reverse_iterator rbegin() const noexcept { return vec->crbegin(); }
    const_reverse_iterator rend() const noexcept { return vec->crend(); }

    const std::vector<E> &vector() const noexcept { return *vec; }

private:
    // Not owned, and not null after either constructor, which the noexcept methods rely on.
    const std::vector<E> *vec;
};

template <typename E>
class vectorProxy {
public:
    using value_type = E;
    using size_type = typename std::vector<E>::size_type;
    using reference = typename std::vector<E>::reference;
    using const_reference = typename std::vector<E>::const_reference;
    using iterator = typename std::vector<E>::iterator;
    using const_iterator = typename std::vector<E>::const_iterator;

    explicit vectorProxy(std::vector<E> *elements) : vec(checked(elements)) {}

    size_type size() const noexcept { return vec->size(); }
    bool empty() const noexcept { return vec->empty(); }
    size_type capacity() const noexcept { return vec->capacity(); }
    void reserve(size_type count) { vec->reserve(count); }
    // New elements are value-initialised: going from 3 to 5 numbers appends two zeros. Growth past
    // the capacity moves the elements and invalidates iterators, references and data().
    void resize(size_type count) { vec->resize(count); }
    void resize(size_type count, const E &value) { vec->resize(count, value); }
    void shrink_to_fit() { vec->shrink_to_fit(); }
    void clear() noexcept { vec->clear(); }

    reference operator[](size_type index) { return (*vec)[index]; }
    // The const overloads return const references because a const pointer member would still let
    // its target be changed; this way a const proxy is read-only down to its elements.
    const_reference operator[](size_type index) const { return (*vec)[index]; }
    reference at(size_type index) { return vec->at(index); }
    const_reference at(size_type index) const { return vec->at(index); }
    reference front() { return vec->front(); }
    const_reference front() const { return vec->front(); }
    reference back() { return vec->back(); }
    const_reference back() const { return vec->back(); }
    E *data() noexcept { return vec->data(); }
    const E *data() const noexcept { return vec->data(); }

    iterator begin() noexcept { return vec->begin(); }
    iterator end() noexcept { return vec->end(); }
    const_iterator begin() const noexcept { return vec->cbegin(); }
    const_iterator end() const noexcept { return vec->cend(); }
    const_iterator cbegin() const noexcept { return vec->cbegin(); }
    const_iterator cend() const noexcept { return vec->cend(); }

    void push_back(const E &element) { vec->push_back(element); }
    void push_back(E &&element) { vec->push_back(std::move(element)); }

    template <typename... Args>
    reference emplace_back(Args &&...args) {
        return vec->emplace_back(std::forward<Args>(args)...);
    }

    void pop_back() { vec->pop_back(); }

    iterator insert(const_iterator position, const E &element) { return vec->insert(position, element); }

    template <typename InputIt>
    iterator insert(const_iterator position, InputIt first, InputIt last) {
        return vec->insert(position, first, last);
    }

    // Returns the iterator after the removed element, which a loop must continue from: erasing 20
    // from {10, 20, 30} gives the one at 30.
    iterator erase(const_iterator position) { return vec->erase(position); }
    iterator erase(const_iterator first, const_iterator last) { return vec->erase(first, last); }

    template <typename InputIt>
    void assign(InputIt first, InputIt last) {
        // The range must not point into this same vector. Two integers also match this template:
        // for numbers, assign(3, 7) reaches std::vector's count-and-value overload and stores
        // three sevens.
        vec->assign(first, last);
    }

    void assign(std::initializer_list<E> elements) { vec->assign(elements); }

    // Replaces the elements whole, for modules that build their vector themselves.
    vectorProxy &operator=(std::vector<E> elements) {
        *vec = std::move(elements);
        // The pointer stays as it was, so the owner of the vector sees the new elements. Assigning
        // another proxy instead copies its pointer and leaves the elements alone.
        return *this;
    }

    std::vector<E> &vector() noexcept { return *vec; }
    const std::vector<E> &vector() const noexcept { return *vec; }

protected:
    // Points the view at another vector (the next pending packet's).
    void rebind(std::vector<E> *elements) { vec = checked(elements); }

private:
    // Runs before vec is set, so a rebind() that throws leaves the view on its former vector.
    static std::vector<E> *checked(std::vector<E> *elements) {
        if (elements == nullptr) {
            throw std::invalid_argument("NULL vectors not allowed for modifiable std::vector proxy!");
        }
        return elements;
    }

    std::vector<E> *vec;
};

} // namespace ek
