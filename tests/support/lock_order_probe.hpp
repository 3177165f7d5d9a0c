#pragma once

// What the lock-order files (tests/*/lock_order_inversions.cpp) are written with. Those files are never built or
// run: the thread-safety check (scripts/check-thread-safety.sh) reads them, run by lock_order_test.py, which wants
// exactly the rows written with EK_REFUSED refused, each with the message its last two arguments name, and nothing
// else reported.

#include "ek-sdk/thread_annotations.hpp"

namespace ek::test {

// Takes a lock for the analysis alone, which follows it by the expression it is given, whatever object that is.
class EK_SCOPED_CAPABILITY Hold {
public:
    template <typename Lock>
    explicit Hold(const Lock &lock) EK_ACQUIRE(lock) {}
    ~Hold() EK_RELEASE() {}

    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
};

} // namespace ek::test

// A pair of locks, `earlier` ordered before `later`, taken the other way round: the check refuses the row with
// "mutex '<earlierName>' must be acquired before '<laterName>'" (the names of the two lock members).
#define EK_REFUSED(name, earlier, later, earlierName, laterName)                                                       \
    void name() {                                                                                                      \
        const ek::test::Hold held(later);                                                                              \
        const ek::test::Hold taken(earlier);                                                                           \
    }
