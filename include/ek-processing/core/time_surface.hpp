#pragma once

// A per-pixel matrix of the latest event timestamp: the element of pixel (x, y) is row y, column x. Derived
// surfaces change what an event writes by overriding `accept(event)`.

#include "ek-processing/core/addressable_event_storage.hpp"
#include "ek-processing/exception.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <iterator>
#include <stdexcept>

namespace ek {

template <class Store = EventStore, class Scalar = int64_t>
class TimeSurfaceBase {
public:
    using EventType = std::iter_value_t<typename Store::const_iterator>;
    // Row-major, like the images the surfaces are rendered into.
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    TimeSurfaceBase() = default;

    // All zero.
    TimeSurfaceBase(Eigen::Index rows, Eigen::Index cols)
        : matrix_(Matrix::Zero(checkedSize(rows), checkedSize(cols))) {}

    virtual ~TimeSurfaceBase() = default;

    TimeSurfaceBase(const TimeSurfaceBase &) = default;
    TimeSurfaceBase &operator=(const TimeSurfaceBase &) = default;
    TimeSurfaceBase(TimeSurfaceBase &&) noexcept = default;
    TimeSurfaceBase &operator=(TimeSurfaceBase &&) noexcept = default;

    virtual TimeSurfaceBase &operator<<(const Store &store) {
        accept(store);
        return *this;
    }

    virtual TimeSurfaceBase &operator<<(const EventType &event) {
        accept(event);
        return *this;
    }

    // Events in store order; the first one outside the matrix ends the call, those before it stay written.
    virtual void accept(const Store &store) {
        for (const EventType &event : store) {
            accept(event);
        }
    }

    virtual void accept(const EventType &event) {
        if (!contains(event.x, event.y)) {
            throw std::range_error("Attempted to access out-of-range value in TimeSurfaceBase.");
        }
        matrix_(event.y, event.x) = static_cast<Scalar>(event.timestamp);
    }

    [[nodiscard]] bool contains(Eigen::Index x, Eigen::Index y) const noexcept {
        return x >= 0 && y >= 0 && x < matrix_.cols() && y < matrix_.rows();
    }

    [[nodiscard]] Eigen::Index rows() const noexcept { return matrix_.rows(); }
    [[nodiscard]] Eigen::Index cols() const noexcept { return matrix_.cols(); }
    [[nodiscard]] bool isEmpty() const noexcept { return matrix_.size() == 0; }

    [[nodiscard]] const Matrix &matrix() const noexcept { return matrix_; }
    [[nodiscard]] Matrix &matrix() noexcept { return matrix_; }

    // Checked only by Eigen's debug assertions, like the matrix's own element access.
    [[nodiscard]] const Scalar &at(Eigen::Index row, Eigen::Index col) const noexcept { return matrix_(row, col); }
    [[nodiscard]] Scalar &at(Eigen::Index row, Eigen::Index col) noexcept { return matrix_(row, col); }

protected:
    Matrix matrix_;

private:
    static Eigen::Index checkedSize(Eigen::Index size) {
        if (size < 0) {
            throw exceptions::InvalidArgument<Eigen::Index>("Time surface dimensions can't be negative.", size);
        }
        return size;
    }
};

} // namespace ek
