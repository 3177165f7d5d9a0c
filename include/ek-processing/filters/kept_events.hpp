#pragma once

// The output of a filter pass over a span of events, appended without a branch on the decision: for noise filters
// whether an event is kept is close to random, and a mispredicted branch per event costs more than the copy.

#include "ek-processing/data/event.hpp"

#include <cstddef>
#include <vector>

namespace ek {

class KeptEvents {
public:
    // Room for every incoming event; what was not kept is cut off again at the end of the pass.
    KeptEvents(std::vector<Event> &kept, size_t incoming) : kept_(kept), count_(kept.size()) {
        kept_.resize(count_ + incoming);
        events_ = kept_.data();
    }

    ~KeptEvents() { kept_.resize(count_); }

    KeptEvents(const KeptEvents &) = delete;
    KeptEvents &operator=(const KeptEvents &) = delete;

    void offer(const Event &event, bool keep) noexcept {
        events_[count_] = event;
        count_ += keep ? 1 : 0;
    }

private:
    std::vector<Event> &kept_;
    // The vector's storage, held here: the filters' stores to their tables may alias the vector's own pointer.
    Event *events_{nullptr};
    size_t count_;
};

} // namespace ek
