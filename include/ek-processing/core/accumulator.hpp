#pragma once

// Integrates events into a per-pixel potential: each event raises (ON) or lowers (OFF) its pixel by a fixed
// contribution, clamped to [minPotential, maxPotential], and the potential optionally decays towards a
// neutral value over time. Frames render the potential as 8-bit grey, minPotential as 0 and maxPotential as 255.

#include "ek-processing/core/accumulator_base.hpp"
#include "ek-processing/core/addressable_event_storage.hpp"
#include "ek-processing/core/time_surface.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ek {

class Accumulator : public AccumulatorBase {
public:
    enum class Decay : int32_t {
        NONE = 0,
        // `decayParam` is the change per microsecond.
        LINEAR = 1,
        // `decayParam` is the time constant in microseconds; 0 or less decays at once.
        EXPONENTIAL = 2,
        // Every frame restarts from the neutral value; `decayParam` is not used.
        STEP = 3,
    };

    explicit Accumulator(const cv::Size &resolution)
        : AccumulatorBase(resolution), decayTimes_(resolution.height, resolution.width),
          potential_(resolution.height, resolution.width, CV_32FC1, cv::Scalar(0.0)) {}

    // A copy would share the potential image with the original.
    Accumulator(const Accumulator &) = delete;
    Accumulator &operator=(const Accumulator &) = delete;
    Accumulator(Accumulator &&) noexcept = default;
    Accumulator &operator=(Accumulator &&) noexcept = default;
    ~Accumulator() override = default;

    // Events outside the image are skipped.
    void accumulate(const EventStore &store) override {
        if (potential_.empty() || store.isEmpty()) {
            return;
        }
        switch (decay_) {
        case Decay::LINEAR:
            integrate(store, [this](float potential, int64_t elapsed) { return decayLinear(potential, elapsed); });
            break;
        case Decay::EXPONENTIAL:
            integrate(store, [this](float potential, int64_t elapsed) { return decayExponential(potential, elapsed); });
            break;
        case Decay::NONE:
        case Decay::STEP:
        default:
            integrate(store, NoDecay{});
            break;
        }
        if (resetLowest_) {
            lowestTime_ = store.lowestTime();
            resetLowest_ = false;
        }
        highestTime_ = store.highestTime();
    }

    // The frame spans from the first event accumulated since the previous frame to the newest event.
    Frame generateFrame() override {
        if (synchronousDecay_ && (decay_ == Decay::LINEAR || decay_ == Decay::EXPONENTIAL)) {
            decayAll();
        }

        Frame frame;
        const float range = maxPotential_ - minPotential_;
        if (range > 0.0f && std::isfinite(range)) {
            const double alpha = 255.0 / static_cast<double>(range);
            const double beta = -static_cast<double>(minPotential_) * alpha;
            potential_.convertTo(frame.image, CV_8U, alpha, beta);
        } else {
            // No range to scale into: the image shows nothing rather than an undefined scaling.
            frame.image = cv::Mat(potential_.rows, potential_.cols, CV_8UC1, cv::Scalar(0.0));
        }
        frame.timestamp = lowestTime_;
        // Wrapping, not overflowing, should a stream carry timestamps at the ends of the range.
        frame.exposure = static_cast<int64_t>(static_cast<uint64_t>(highestTime_) - static_cast<uint64_t>(lowestTime_));
        frame.source = FrameSource::ACCUMULATION;

        if (decay_ == Decay::STEP) {
            potential_.setTo(cv::Scalar(static_cast<double>(neutralPotential_)));
            lowestTime_ = -1;
        }
        resetLowest_ = true;
        return frame;
    }

    // Time starts anew (a player moved back): every pixel restarts from the neutral value with no decay behind it, and
    // the times are those of an accumulator that has seen no event. The parameters stay.
    void startAnew() {
        potential_.setTo(cv::Scalar(static_cast<double>(neutralPotential_)));
        decayTimes_.matrix().setZero();
        highestTime_ = 0;
        lowestTime_ = -1;
        resetLowest_ = true;
    }

    void setRectifyPolarity(bool rectify) noexcept { rectifyPolarity_ = rectify; }
    void setEventContribution(float contribution) noexcept { eventContribution_ = contribution; }
    void setMaxPotential(float potential) noexcept { maxPotential_ = potential; }
    // Also restarts every pixel from the new value; the decay times are kept.
    void setNeutralPotential(float potential) {
        neutralPotential_ = potential;
        potential_.setTo(cv::Scalar(static_cast<double>(potential)));
    }
    void setMinPotential(float potential) noexcept { minPotential_ = potential; }
    void setDecayFunction(Decay decay) noexcept { decay_ = decay; }
    void setDecayParam(double param) noexcept { decayParam_ = param; }
    void setSynchronousDecay(bool synchronous) noexcept { synchronousDecay_ = synchronous; }

    [[nodiscard]] bool isRectifyPolarity() const noexcept { return rectifyPolarity_; }
    [[nodiscard]] float getEventContribution() const noexcept { return eventContribution_; }
    [[nodiscard]] float getMaxPotential() const noexcept { return maxPotential_; }
    [[nodiscard]] float getNeutralPotential() const noexcept { return neutralPotential_; }
    [[nodiscard]] float getMinPotential() const noexcept { return minPotential_; }
    [[nodiscard]] Decay getDecayFunction() const noexcept { return decay_; }
    [[nodiscard]] double getDecayParam() const noexcept { return decayParam_; }
    [[nodiscard]] bool isSynchronousDecay() const noexcept { return synchronousDecay_; }

    // 32-bit float, one channel, height rows by width columns.
    [[nodiscard]] const cv::Mat &getPotentialSurface() const noexcept { return potential_; }
    // Time up to which each pixel has been decayed.
    [[nodiscard]] const TimeSurfaceBase<EventStore, int64_t> &getDecayTimes() const noexcept { return decayTimes_; }
    // Newest event accumulated; 0 before the first.
    [[nodiscard]] int64_t getHighestTime() const noexcept { return highestTime_; }
    // First event accumulated since the last frame; -1 before the first and after a Step frame.
    [[nodiscard]] int64_t getLowestTime() const noexcept { return lowestTime_; }

private:
    struct NoDecay {};

    float decayLinear(float potential, int64_t elapsed) const noexcept {
        const auto change = static_cast<float>(static_cast<double>(elapsed) * decayParam_);
        return potential >= neutralPotential_ ? std::max(potential - change, neutralPotential_)
                                              : std::min(potential + change, neutralPotential_);
    }

    // Share of the distance to neutral that is left after `elapsed` microseconds.
    float exponentialFactor(int64_t elapsed) const noexcept {
        // A time constant of 0 would divide 0 by 0; it means the potential does not persist at all.
        if (decayParam_ <= 0.0) {
            return 0.0f;
        }
        const float ratio = static_cast<float>(elapsed) / static_cast<float>(decayParam_);
        return static_cast<float>(std::exp(-static_cast<double>(ratio)));
    }

    float decayExponential(float potential, int64_t elapsed) const noexcept {
        return (potential - neutralPotential_) * exponentialFactor(elapsed) + neutralPotential_;
    }

    // One pass over the events with the decay rule compiled in, so the loop carries no per-event dispatch.
    template <class DecayFunction>
    void integrate(const EventStore &store, [[maybe_unused]] DecayFunction decay) {
        float *const potential = potential_.ptr<float>();
        int64_t *const decayTimes = decayTimes_.matrix().data();
        const std::size_t width = static_cast<std::size_t>(width_);
        const float contribution = eventContribution_;
        const float lower = minPotential_;
        const float upper = maxPotential_;
        const bool rectify = rectifyPolarity_;

        for (const auto &partial : store.partials()) {
            for (const Event &event : partial) {
                if (event.x < 0 || event.y < 0 || event.x >= width_ || event.y >= height_) {
                    continue;
                }
                const std::size_t pixel = static_cast<std::size_t>(event.y) * width + static_cast<std::size_t>(event.x);
                float value = potential[pixel];
                if constexpr (!std::is_same_v<DecayFunction, NoDecay>) {
                    // Decay times only move forward: an event older than its pixel's decay time (a stream that
                    // went back in time) neither decays the pixel nor rewinds it.
                    int64_t &decayedUntil = decayTimes[pixel];
                    if (event.timestamp > decayedUntil) {
                        value = decay(value, event.timestamp - decayedUntil);
                        decayedUntil = event.timestamp;
                    }
                }
                const float change = (event.polarity || rectify) ? contribution : -contribution;
                potential[pixel] = std::min(upper, std::max(lower, value + change));
            }
        }
    }

    // Brings every pixel up to the newest event time.
    void decayAll() {
        float *const potential = potential_.ptr<float>();
        int64_t *const decayTimes = decayTimes_.matrix().data();
        const std::size_t pixels = potential_.total();
        const int64_t now = highestTime_;
        const bool linear = decay_ == Decay::LINEAR;
        // Pixels without events since the previous frame all share one elapsed time, so one exponential
        // serves most of the image. Two entries, the older replaced, keep that one while the pixels hit in
        // between pass by.
        int64_t cachedElapsed[2]{-1, -1};
        float cachedFactor[2]{1.0f, 1.0f};
        std::size_t newest = 0;
        for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
            int64_t &decayedUntil = decayTimes[pixel];
            if (now <= decayedUntil) {
                continue;
            }
            const int64_t elapsed = now - decayedUntil;
            decayedUntil = now;
            // A pixel at the neutral value stays there; skipping it keeps quiet images cheap.
            float &value = potential[pixel];
            if (value == neutralPotential_) {
                continue;
            }
            if (linear) {
                value = decayLinear(value, elapsed);
                continue;
            }
            if (elapsed != cachedElapsed[newest]) {
                newest ^= 1U;
                if (elapsed != cachedElapsed[newest]) {
                    cachedElapsed[newest] = elapsed;
                    cachedFactor[newest] = exponentialFactor(elapsed);
                }
            }
            value = (value - neutralPotential_) * cachedFactor[newest] + neutralPotential_;
        }
    }

    bool rectifyPolarity_{false};
    float eventContribution_{0.04f};
    float maxPotential_{0.3f};
    float neutralPotential_{0.0f};
    float minPotential_{0.0f};
    Decay decay_{Decay::EXPONENTIAL};
    double decayParam_{1.0e6};
    bool synchronousDecay_{false};
    TimeSurfaceBase<EventStore, int64_t> decayTimes_;
    cv::Mat potential_;
    int64_t highestTime_{0};
    int64_t lowestTime_{-1};
    bool resetLowest_{true};
};

} // namespace ek
