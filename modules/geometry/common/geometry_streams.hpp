#pragma once

// The skeleton of the geometry modules. Each carries two streams, every one from an input to an output of the same
// type that holds the input's data transformed: the events and the frames of one camera, both optional (crop and
// scale, flip and rotate, undistortion), or one stream per camera of a stereo pair (the stereo rectification
// modules). A stream's output describes its data as its input does (a copy of the input's information node, so size
// and origin pass through); every cycle the input's packet, when there is one, goes through the module's
// transformation into the output's pending packet, which is then committed (an event packet without events and a
// frame without image are not published). A frame is checked where it enters, against the input's area (which the
// transformations are laid out on) and the types the module's calls take (FrameKinds, any by default): one it cannot
// take is skipped, said once and then counted. A module holds only its options and its transformations.

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/frame_check.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/output_removal_guard.hpp"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace ek::geometry {

// The input and the output of one stream.
struct StreamNames {
    std::string input;
    std::string output;
};

// How a stream of one kind of data reaches its ports.
template <typename Packet>
struct StreamPorts;

template <>
struct StreamPorts<EventPacket> {
    using Input = RuntimeVectorInput<EventPacket, Event>;
    using Output = RuntimeVectorOutput<EventPacket, Event>;
    static constexpr const char *TYPE = "EVTS";
    static void declare(InputDefinitionList &in, const char *name, bool optional) { in.addEventInput(name, optional); }
    static void declare(OutputDefinitionList &out, const char *name) { out.addEventOutput(name); }
    static Input input(const RuntimeInputs &inputs, const std::string &name) { return inputs.getEventInput(name); }
    static Output output(const RuntimeOutputs &outputs, const std::string &name) {
        return outputs.getEventOutput(name);
    }
};

template <>
struct StreamPorts<Frame> {
    using Input = RuntimeInput<Frame>;
    using Output = RuntimeOutput<Frame>;
    static constexpr const char *TYPE = "FRME";
    static void declare(InputDefinitionList &in, const char *name, bool optional) { in.addFrameInput(name, optional); }
    static void declare(OutputDefinitionList &out, const char *name) { out.addFrameOutput(name); }
    static Input input(const RuntimeInputs &inputs, const std::string &name) { return inputs.getFrameInput(name); }
    static Output output(const RuntimeOutputs &outputs, const std::string &name) {
        return outputs.getFrameOutput(name);
    }
};

// One stream of event packets or frames, its input connected.
template <typename Packet>
class Stream {
public:
    using Ports = StreamPorts<Packet>;

    // Throws when the input's producer does not describe the size of its data.
    Stream(ekModuleData moduleData, const RuntimeInputs &inputs, const RuntimeOutputs &outputs,
           const StreamNames &names)
        : input_(Ports::input(inputs, names.input)), output_(Ports::output(outputs, names.output)) {
        output_.setup(input_);
        size_ = cv::Size(input_.sizeX(), input_.sizeY());
        if constexpr (std::is_same_v<Packet, Frame>) {
            check_.emplace(moduleData, names.input, FrameKinds{});
            check_->limitTo(size_.width, size_.height, true);
        }
    }

    // The frames the module's calls take, from now on.
    void takeFrames(FrameKinds kinds) requires std::is_same_v<Packet, Frame> { check_->setKinds(std::move(kinds)); }

    const typename Ports::Input &input() const noexcept { return input_; }
    // The input's pixel area as its producer described it at the start.
    cv::Size size() const noexcept { return size_; }

    // When the input holds a packet, `transform(packet, output)` fills the output's pending packet from it, which is
    // committed then.
    template <typename Transform>
    void process(Transform &&transform) {
        const auto input = input_.data();
        if (!input) {
            return;
        }
        if constexpr (std::is_same_v<Packet, Frame>) {
            if (!check_->accepts(*input)) {
                return;
            }
        }
        auto output = output_.data();
        transform(*input, output);
        output.commit();
    }

private:
    typename Ports::Input input_;
    typename Ports::Output output_;
    cv::Size size_;
    // Frames only.
    std::optional<FrameCheck> check_;
};

// The events and the frames of one camera, from the optional inputs "events" and "frames", each stream present when
// its input is connected. Without either input the construction throws std::runtime_error "No input is connected.";
// the output of an input that is not connected is taken away as long as this exists, so a stopped module offers every
// output for connection.
class CameraStreams {
public:
    struct OutputNames {
        const char *events;
        const char *frames;
    };
    // Outputs named as their inputs.
    static constexpr OutputNames SAME_NAMES{"events", "frames"};

    static void declareInputs(InputDefinitionList &in) {
        StreamPorts<EventPacket>::declare(in, SAME_NAMES.events, true);
        StreamPorts<Frame>::declare(in, SAME_NAMES.frames, true);
    }

    static void declareOutputs(OutputDefinitionList &out, const OutputNames &names) {
        StreamPorts<EventPacket>::declare(out, names.events);
        StreamPorts<Frame>::declare(out, names.frames);
    }

    CameraStreams(ekModuleData moduleData, const RuntimeInputs &inputs, const RuntimeOutputs &outputs,
                  const OutputNames &names)
        : removedOutputs_(moduleData, OutputRemovalGuard::ofUnconnectedFeeds(
                                          inputs, {{SAME_NAMES.events, {names.events, StreamPorts<EventPacket>::TYPE}},
                                                   {SAME_NAMES.frames, {names.frames, StreamPorts<Frame>::TYPE}}})) {
        if (inputs.isConnected(SAME_NAMES.events)) {
            events_.emplace(moduleData, inputs, outputs, StreamNames{SAME_NAMES.events, names.events});
        }
        if (inputs.isConnected(SAME_NAMES.frames)) {
            frames_.emplace(moduleData, inputs, outputs, StreamNames{SAME_NAMES.frames, names.frames});
        }
    }

    const std::optional<Stream<EventPacket>> &events() const noexcept { return events_; }
    const std::optional<Stream<Frame>> &frames() const noexcept { return frames_; }
    std::optional<Stream<Frame>> &frames() noexcept { return frames_; }

    // One cycle: the events, then the frames.
    template <typename EventTransform, typename FrameTransform>
    void process(EventTransform &&eventTransform, FrameTransform &&frameTransform) {
        if (events_) {
            events_->process(std::forward<EventTransform>(eventTransform));
        }
        if (frames_) {
            frames_->process(std::forward<FrameTransform>(frameTransform));
        }
    }

private:
    // First: gives the outputs back also when a later step of the module's construction throws.
    OutputRemovalGuard removedOutputs_;
    std::optional<Stream<EventPacket>> events_;
    std::optional<Stream<Frame>> frames_;
};

} // namespace ek::geometry
