#pragma once

// Interface of the processing library's integrators: they take event stores in time order and turn what they
// have seen into frames of a fixed image size.

#include "ek-processing/core/addressable_event_storage.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/exception.hpp"

#include <opencv2/core/types.hpp>

#include <cstdint>

namespace ek {

class AccumulatorBase {
public:
    // The image is `resolution.width` columns by `resolution.height` rows; either may be 0.
    explicit AccumulatorBase(const cv::Size &resolution)
        : width_(checkedDimension(resolution.width)), height_(checkedDimension(resolution.height)) {}

    virtual void accumulate(const EventStore &store) = 0;
    virtual Frame generateFrame() = 0;
    virtual ~AccumulatorBase() = default;

    [[nodiscard]] int32_t width() const noexcept { return width_; }
    [[nodiscard]] int32_t height() const noexcept { return height_; }
    [[nodiscard]] cv::Size resolution() const noexcept { return {width_, height_}; }

protected:
    AccumulatorBase(const AccumulatorBase &) = default;
    AccumulatorBase &operator=(const AccumulatorBase &) = default;
    AccumulatorBase(AccumulatorBase &&) noexcept = default;
    AccumulatorBase &operator=(AccumulatorBase &&) noexcept = default;

    int32_t width_;
    int32_t height_;

private:
    static int32_t checkedDimension(int32_t value) {
        if (value < 0) {
            throw exceptions::InvalidArgument<int32_t>("Accumulator image size can't be negative.", value);
        }
        return value;
    }
};

} // namespace ek
