#pragma once

// Images a producer writes again once everyone it handed them to has let go of them. A fresh image every frame costs
// the allocator's work and, above all, faulting in and zeroing pages the kernel hands out anew; a recycled one is
// already mapped and usually still cached.
//
// Ownership stays safe through OpenCV's own reference count: the pool keeps one reference to each of its images and
// gives an image out again only while that is the only one left. A frame handed downstream keeps its pixels (and a
// reference) until its last holder drops it, so nothing anyone still holds is ever written again. Holders on other
// threads drop their references with an atomic decrement that the pool's acquiring load pairs with, so their last
// reads of the pixels come before the pool's next writes.

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <vector>

namespace ek {

class ImagePool {
public:
    // At most `capacity` images are kept; beyond that, and while all kept images are held elsewhere, `acquire` hands
    // out plain new images.
    explicit ImagePool(const size_t capacity) : capacity_(capacity) { images_.reserve(capacity); }

    // An image of that shape and type that nobody but the pool holds. Its pixels are whatever it held last: callers
    // set every pixel they hand on.
    [[nodiscard]] cv::Mat acquire(const int rows, const int cols, const int type) {
        cv::Mat *idle = nullptr;
        for (auto &image : images_) {
            if (!soleHolder(image)) {
                continue;
            }
            if (image.rows == rows && image.cols == cols && image.type() == type) {
                return image;
            }
            idle = &image;
        }
        cv::Mat image(rows, cols, type);
        if (images_.size() < capacity_) {
            images_.push_back(image);
        } else if (idle != nullptr) {
            // An image of another shape that nobody uses any more (the producer changed what it sends) makes room.
            *idle = image;
        }
        return image;
    }

    [[nodiscard]] size_t size() const noexcept { return images_.size(); }

private:
    static bool soleHolder(const cv::Mat &image) noexcept {
        return image.u != nullptr && __atomic_load_n(&image.u->refcount, __ATOMIC_ACQUIRE) == 1;
    }

    size_t capacity_;
    std::vector<cv::Mat> images_;
};

} // namespace ek
