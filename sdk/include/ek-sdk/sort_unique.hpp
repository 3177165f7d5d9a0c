#pragma once

// Sorting a vector into a set of distinct values.

#include <algorithm>
#include <vector>

namespace ek {

// Sorts ascending and removes duplicates, keeping one of each.
template <typename T>
void vectorSortUnique(std::vector<T> &vector) {
    std::sort(vector.begin(), vector.end());
    vector.erase(std::unique(vector.begin(), vector.end()), vector.end());
    vector.shrink_to_fit();
}

} // namespace ek
