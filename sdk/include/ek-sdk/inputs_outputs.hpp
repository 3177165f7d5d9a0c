#pragma once

// The module-side view of the runtime's named inputs and outputs: typed inputs and outputs built
// from a name, the wrappers through which a module reads the current packet of an input and
// fills and publishes the pending packet of an output, and the attributes with which an output
// describes its data (`sizeX`, `sizeY`, `source` in its information node). Everything ends in a
// gateway call with the module data and the name; all of it runs on the module's own thread.
//
// The packet types are only declared here: code that reads or fills packets includes their
// headers (ek-processing/data/...), and frame images stay out of this header.

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/vector_proxy.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ek {

struct Event;
struct EventPacket;
struct Frame;
struct IMU;
struct IMUPacket;
struct Trigger;
struct TriggerPacket;

// Colour-filter pattern of an event source.
enum class PixelArrangement : uint8_t {
    MONO = 0,
    RGBG = 1,
    GRGB = 2,
    GBGR = 3,
    BGRG = 4,
};

namespace detail {

template <typename T>
inline constexpr bool isEventPacket = std::is_same_v<T, EventPacket>;

// Outputs whose consumers read the extent of the data from `sizeX` and `sizeY`.
template <typename T>
inline constexpr bool hasSizeAttributes = std::is_same_v<T, EventPacket> || std::is_same_v<T, Frame>;

// Single objects carrying an image (frames), whose size is bounded by the output's.
template <typename T>
concept HasImage = requires(const T &packet) {
    packet.image.cols;
    packet.image.rows;
    packet.image.empty();
};

inline void requireNode(ekModuleData moduleData, const std::string &relativePath, const char *kind,
                        const std::string &name) {
    if (!ekConfigNodeExistsRelativeNode(moduleData->moduleNode, relativePath.c_str())) {
        throw std::invalid_argument(std::string("Invalid ") + kind + " name '" + name + "'.");
    }
}

[[noreturn]] inline void throwUnconnected(const std::string &inputName) {
    throw std::out_of_range("Unconnected input '" + inputName + "': cannot get info node.");
}

// The information node of the output connected to an input. Throws std::out_of_range when
// nothing is connected. The gateway answers null after logging a failure inside the runtime;
// that must not reach the tree as a node.
inline Config::Node inputInfoNode(ekModuleData moduleData, const std::string &inputName) {
    if (!ekModuleInputIsConnected(moduleData, inputName.c_str())) {
        throwUnconnected(inputName);
    }
    const ekConfigNode info = ekModuleInputGetInfoNode(moduleData, inputName.c_str());
    if (info == nullptr) {
        throw std::runtime_error("Input '" + inputName + "': cannot get info node.");
    }
    return info;
}

// The pending packet of an output: the same one until it is committed. Throws std::bad_alloc
// when the runtime has none to give.
template <typename T>
T *pendingOutputPacket(ekModuleData moduleData, const std::string &outputName) {
    ekTypedObject *packet = ekModuleOutputAllocate(moduleData, outputName.c_str());
    if (packet == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<T *>(packet->object);
}

// Gives back the one reference that one inputGet handed out.
struct InputDismisser {
    ekModuleData moduleData;
    std::string name;
    const ekTypedObject *packet;

    void operator()(const void * /*object*/) const noexcept { ekModuleInputDismiss(moduleData, name.c_str(), packet); }
};

} // namespace detail

// What an output's information node says about the colour filter of its events. Producers publish
// `eventsPixelArrangement` (0 for monochrome, 1 to 4) or, older ones, `colorFilter` (0 to 3); the newer
// attribute wins when both are present. A value outside its range reads as MONO, and `unknownCode` keeps it
// for callers that report it.
struct PixelArrangementReading {
    PixelArrangement arrangement = PixelArrangement::MONO;
    std::optional<int32_t> unknownCode;
};

inline PixelArrangementReading readPixelArrangement(const Config::Node &info) {
    if (info.exists<Config::INT>("eventsPixelArrangement")) {
        const int32_t value = info.get<Config::INT>("eventsPixelArrangement");
        if (value >= 0 && value <= 4) {
            return {static_cast<PixelArrangement>(value), std::nullopt};
        }
        return {PixelArrangement::MONO, value};
    }
    if (info.exists<Config::INT>("colorFilter")) {
        // Older producers number the patterns from 0 without a code for monochrome.
        const int32_t value = info.get<Config::INT>("colorFilter");
        if (value >= 0 && value <= 3) {
            return {static_cast<PixelArrangement>(value + 1), std::nullopt};
        }
        return {PixelArrangement::MONO, value};
    }
    return {};
}

// ---- Input data ----

// The current packet of an input, or nothing. Copies share the packet; the runtime gets its
// reference back when the last copy goes, so a module may keep packets across cycles.
template <typename T>
class InputDataWrapper {
public:
    InputDataWrapper() noexcept = default;

    explicit InputDataWrapper(std::shared_ptr<const T> packet) noexcept : ptr(std::move(packet)) {}

    explicit operator bool() const noexcept { return static_cast<bool>(ptr); }

    const T &operator*() const noexcept { return *ptr; }
    const T *operator->() const noexcept { return ptr.get(); }

    const std::shared_ptr<const T> &getBasePointer() const noexcept { return ptr; }

protected:
    std::shared_ptr<const T> ptr;
};

// The same for packets of elements; without a packet the elements are an empty sequence.
template <typename T, typename E>
class InputVectorDataWrapper : public InputDataWrapper<T> {
public:
    InputVectorDataWrapper() noexcept = default;

    explicit InputVectorDataWrapper(std::shared_ptr<const T> packet) noexcept
        : InputDataWrapper<T>(std::move(packet)), elements(this->ptr ? &this->ptr->elements : nullptr) {}

    using size_type = typename vectorConstProxy<E>::size_type;
    using const_iterator = typename vectorConstProxy<E>::const_iterator;

    size_type size() const noexcept { return elements.size(); }
    bool empty() const noexcept { return elements.empty(); }
    const E &operator[](size_type index) const { return elements[index]; }
    const E &at(size_type index) const { return elements.at(index); }
    const E &front() const { return elements.front(); }
    const E &back() const { return elements.back(); }
    const_iterator begin() const noexcept { return elements.begin(); }
    const_iterator end() const noexcept { return elements.end(); }

    const vectorConstProxy<E> &getElements() const noexcept { return elements; }

private:
    vectorConstProxy<E> elements;
};

// ---- Inputs ----

template <typename T>
class RuntimeInputCommon {
public:
    // Throws std::invalid_argument "Invalid input name '<name>'." for an input the module did
    // not register.
    RuntimeInputCommon(const std::string &inputName, ekModuleData moduleData)
        : name(inputName), moduleData(moduleData) {
        detail::requireNode(moduleData, "inputs/" + name + "/", "input", name);
    }

    // The current packet, or empty. Every call takes a reference of its own.
    std::shared_ptr<const T> getUnwrapped() const {
        const ekTypedObject *packet = ekModuleInputGet(moduleData, name.c_str());
        if (packet == nullptr) {
            return {};
        }

        std::string dismissName;
        try {
            dismissName = name;
        } catch (...) {
            ekModuleInputDismiss(moduleData, name.c_str(), packet);
            throw;
        }
        // Should the pointer fail to allocate its count, it calls the dismisser at once.
        return std::shared_ptr<const T>(static_cast<const T *>(packet->object),
                                        detail::InputDismisser{moduleData, std::move(dismissName), packet});
    }

    bool isConnected() const { return ekModuleInputIsConnected(moduleData, name.c_str()); }

    // The information node of the connected output. Throws std::out_of_range "Unconnected
    // input '<name>': cannot get info node." when nothing is connected.
    Config::Node infoNode() const { return detail::inputInfoNode(moduleData, name); }

    // Where the data first came from; empty when the producer does not say (recordings from other writers).
    std::string getOriginDescription() const {
        const Config::Node info = infoNode();
        return info.template exists<Config::STRING>("source") ? info.template get<Config::STRING>("source")
                                                              : std::string();
    }

    int32_t sizeX() const { return infoNode().template get<Config::INT>("sizeX"); }
    int32_t sizeY() const { return infoNode().template get<Config::INT>("sizeY"); }

    const std::string &getName() const noexcept { return name; }

protected:
    std::string name;
    ekModuleData moduleData;
};

template <typename T>
class RuntimeInput : public RuntimeInputCommon<T> {
public:
    using RuntimeInputCommon<T>::RuntimeInputCommon;

    InputDataWrapper<T> data() const { return InputDataWrapper<T>(this->getUnwrapped()); }
};

template <typename T, typename E>
class RuntimeVectorInput : public RuntimeInputCommon<T> {
public:
    // Event inputs learn their source's colour-filter pattern here, once.
    RuntimeVectorInput(const std::string &inputName, ekModuleData moduleData)
        : RuntimeInputCommon<T>(inputName, moduleData) {
        if constexpr (detail::isEventPacket<T>) {
            if (this->isConnected()) {
                pixelArrangement = readPixelArrangement(this->infoNode()).arrangement;
            }
        }
    }

    InputVectorDataWrapper<T, E> data() const { return InputVectorDataWrapper<T, E>(this->getUnwrapped()); }

    PixelArrangement getPixelArrangement() const noexcept { return pixelArrangement; }

private:
    PixelArrangement pixelArrangement = PixelArrangement::MONO;
};

// ---- Output data ----

// The pending packet of a single-object output (frames). Frames are bounded by the output's
// `sizeX` and `sizeY`, read when the wrapper was made.
template <typename T>
class OutputDataWrapper {
public:
    // Throws std::runtime_error "OutputDataWrapper: null passed as data." for a null packet.
    OutputDataWrapper(T *packet, ekModuleData moduleData, std::string name, int32_t maxWidth, int32_t maxHeight)
        : packet(checked(packet)), moduleData(moduleData), name(std::move(name)), maxWidth(maxWidth),
          maxHeight(maxHeight) {}

    T &operator*() const noexcept { return *packet; }
    T *operator->() const noexcept { return packet; }
    T *get() const noexcept { return packet; }

    int32_t getMaxWidth() const noexcept { return maxWidth; }
    int32_t getMaxHeight() const noexcept { return maxHeight; }

    // The image becomes the frame's (moved, or shared with the caller's copy). Throws
    // std::runtime_error for an image larger than the output.
    template <typename Image>
    void setMat(Image &&image) requires detail::HasImage<T> {
        if (image.cols > maxWidth || image.rows > maxHeight) {
            throw std::runtime_error("Output setMat: cv::Mat is bigger than maximum output frame size.");
        }
        packet->image = std::forward<Image>(image);
    }

    // Publishes the packet and takes the next one. A frame without image is not published.
    void commit() {
        if constexpr (detail::HasImage<T>) {
            if (packet->image.empty()) {
                return;
            }
            if (packet->image.cols > maxWidth || packet->image.rows > maxHeight) {
                throw std::runtime_error("Frame Output commit: output frame is bigger than maximum output frame size.");
            }
        }

        ekModuleOutputCommit(moduleData, name.c_str());

        // The committed packet is the runtime's now, also when no next one comes.
        packet = nullptr;
        packet = checked(detail::pendingOutputPacket<T>(moduleData, name));
    }

private:
    static T *checked(T *packet) {
        if (packet == nullptr) {
            throw std::runtime_error("OutputDataWrapper: null passed as data.");
        }
        return packet;
    }

    T *packet;
    ekModuleData moduleData;
    std::string name;
    int32_t maxWidth;
    int32_t maxHeight;
};

// The pending packet of an output of elements: a modifiable view of its element vector.
template <typename T, typename E>
class OutputVectorDataWrapperCommon : public vectorProxy<E> {
public:
    // Throws std::runtime_error "OutputDataWrapper: null passed as data." for a null packet.
    OutputVectorDataWrapperCommon(T *packet, ekModuleData moduleData, std::string name)
        : vectorProxy<E>(elementsOf(packet)), packet(packet), moduleData(moduleData), name(std::move(name)) {}

    T *getPacket() const noexcept { return packet; }

    // Publishes the packet and views the next one. A packet without elements is not published.
    void commit() {
        if (this->empty()) {
            return;
        }

        ekModuleOutputCommit(moduleData, name.c_str());

        // The committed packet is the runtime's now, also when no next one comes.
        packet = nullptr;
        packet = detail::pendingOutputPacket<T>(moduleData, name);
        this->rebind((packet == nullptr) ? nullptr : &packet->elements);
    }

private:
    static std::vector<E> *elementsOf(T *packet) {
        if (packet == nullptr) {
            throw std::runtime_error("OutputDataWrapper: null passed as data.");
        }
        return &packet->elements;
    }

    T *packet;
    ekModuleData moduleData;
    std::string name;
};

// Event outputs also carry their `sizeX` and `sizeY`; other element types carry 0.
template <typename T, typename E>
class OutputVectorDataWrapper : public OutputVectorDataWrapperCommon<T, E> {
public:
    OutputVectorDataWrapper(T *packet, ekModuleData moduleData, std::string name, int32_t sizeX = 0, int32_t sizeY = 0)
        : OutputVectorDataWrapperCommon<T, E>(packet, moduleData, std::move(name)), maxWidth(sizeX), maxHeight(sizeY) {}

    using vectorProxy<E>::operator=;

    int32_t sizeX() const noexcept { return maxWidth; }
    int32_t sizeY() const noexcept { return maxHeight; }

private:
    int32_t maxWidth;
    int32_t maxHeight;
};

// ---- Outputs ----

template <typename T>
class RuntimeOutputCommon {
public:
    // Throws std::invalid_argument "Invalid output name '<name>'." for an output the module did
    // not register.
    RuntimeOutputCommon(const std::string &outputName, ekModuleData moduleData)
        : name(outputName), moduleData(moduleData) {
        detail::requireNode(moduleData, "outputs/" + name + "/", "output", name);
    }

    // The pending packet: the same one until it is committed. Throws std::bad_alloc when the
    // runtime has none to give.
    T *allocateUnwrapped() const { return detail::pendingOutputPacket<T>(moduleData, name); }

    // The node in which this output describes its data to its consumers.
    Config::Node infoNode() const {
        const ekConfigNode info = ekModuleOutputGetInfoNode(moduleData, name.c_str());
        if (info == nullptr) {
            throw std::runtime_error("Output '" + name + "': cannot get info node.");
        }
        return info;
    }

    // Read-only for clients; the range holds exactly the size.
    void createSizeAttributes(int32_t sizeX, int32_t sizeY) const {
        const Config::Node info = infoNode();
        info.create<Config::INT>("sizeX", sizeX, {sizeX, sizeX}, Config::READ_ONLY | Config::NO_EXPORT,
                                 "Width of the output data. (max x-coordinate + 1)");
        info.create<Config::INT>("sizeY", sizeY, {sizeY, sizeY}, Config::READ_ONLY | Config::NO_EXPORT,
                                 "Height of the output data. (max y-coordinate + 1)");
    }

    void createSourceAttribute(const std::string &description) const {
        const Config::Node info = infoNode();
        info.create<Config::STRING>("source", description, {0, 8192}, Config::READ_ONLY | Config::NO_EXPORT,
                                    "Description of the first origin of the data");
    }

    // Describes this output's data as the input's is described (sizes and origin): processing
    // modules hand their source's description down. Throws std::out_of_range for an unconnected
    // input before copying anything, and the tree's missing-attribute error when the input's
    // producer did not give the sizes. An origin the producer does not name (recordings from
    // other writers lack it) is handed down empty.
    template <typename U>
    void setup(const RuntimeInputCommon<U> &input) const {
        if (!input.isConnected()) {
            detail::throwUnconnected(input.getName());
        }
        const Config::Node info = infoNode();
        input.infoNode().copyTo(info);

        if (!info.exists<Config::STRING>("source")) {
            createSourceAttribute("");
        }
        if constexpr (detail::hasSizeAttributes<T>) {
            info.get<Config::INT>("sizeX");
            info.get<Config::INT>("sizeY");
        }
    }

    int32_t sizeX() const { return infoNode().template get<Config::INT>("sizeX"); }
    int32_t sizeY() const { return infoNode().template get<Config::INT>("sizeY"); }

    const std::string &getName() const noexcept { return name; }

protected:
    // The pending packet in its wrapper, with the output's size as the limit when `sized` (data that has a size:
    // images, events), else 0 by 0.
    template <typename Wrapper, bool sized>
    Wrapper pendingData() const {
        T *packet = allocateUnwrapped();
        int32_t width = 0;
        int32_t height = 0;
        if constexpr (sized) {
            height = sizeY();
            width = sizeX();
        }
        return Wrapper(packet, moduleData, name, width, height);
    }

    std::string name;
    ekModuleData moduleData;
};

template <typename T>
class RuntimeOutput : public RuntimeOutputCommon<T> {
public:
    using RuntimeOutputCommon<T>::RuntimeOutputCommon;

    OutputDataWrapper<T> data() const {
        return this->template pendingData<OutputDataWrapper<T>, detail::HasImage<T>>();
    }

    void commit() const { data().commit(); }

    // Stores a deep copy of the image in the pending frame; publishing is commit()'s.
    template <typename Image>
    const RuntimeOutput &operator<<(const Image &image) const requires detail::HasImage<T> {
        OutputDataWrapper<T> frame = data();
        if (image.cols > frame.getMaxWidth() || image.rows > frame.getMaxHeight()) {
            throw std::runtime_error("Output setMat: cv::Mat is bigger than maximum output frame size.");
        }
        frame->image = image.clone();
        return *this;
    }
};

template <typename T, typename E>
class RuntimeVectorOutput : public RuntimeOutputCommon<T> {
public:
    using RuntimeOutputCommon<T>::RuntimeOutputCommon;

    OutputVectorDataWrapper<T, E> data() const {
        return this->template pendingData<OutputVectorDataWrapper<T, E>, detail::isEventPacket<T>>();
    }

    void commit() const { data().commit(); }
};

// ---- Access by name ----

namespace detail {

// The module's inputs (Single = RuntimeInput, Vector = RuntimeVectorInput) or outputs by name; RuntimeInputs and
// RuntimeOutputs give its two ways of reaching one the names of their side.
template <template <typename> class Single, template <typename, typename> class Vector>
class PortsByName {
public:
    explicit PortsByName(ekModuleData moduleData) noexcept : moduleData(moduleData) {}

protected:
    template <typename T>
    Single<T> single(const std::string &name) const {
        return Single<T>(name, moduleData);
    }

    template <typename T, typename E>
    Vector<T, E> vector(const std::string &name) const {
        return Vector<T, E>(name, moduleData);
    }

    ekModuleData moduleData;
};

} // namespace detail

class RuntimeInputs : public detail::PortsByName<RuntimeInput, RuntimeVectorInput> {
public:
    using PortsByName::PortsByName;

    template <typename T>
    RuntimeInput<T> getInput(const std::string &name) const {
        return single<T>(name);
    }

    template <typename T, typename E>
    RuntimeVectorInput<T, E> getVectorInput(const std::string &name) const {
        return vector<T, E>(name);
    }

    RuntimeVectorInput<EventPacket, Event> getEventInput(const std::string &name) const {
        return vector<EventPacket, Event>(name);
    }

    RuntimeInput<Frame> getFrameInput(const std::string &name) const { return single<Frame>(name); }

    // Throws std::invalid_argument for an input the module did not register.
    bool isConnected(const std::string &name) const {
        detail::requireNode(moduleData, "inputs/" + name + "/", "input", name);
        return ekModuleInputIsConnected(moduleData, name.c_str());
    }

    Config::Node infoNode(const std::string &name) const {
        detail::requireNode(moduleData, "inputs/" + name + "/", "input", name);
        return detail::inputInfoNode(moduleData, name);
    }
};

class RuntimeOutputs : public detail::PortsByName<RuntimeOutput, RuntimeVectorOutput> {
public:
    using PortsByName::PortsByName;

    template <typename T>
    RuntimeOutput<T> getOutput(const std::string &name) const {
        return single<T>(name);
    }

    template <typename T, typename E>
    RuntimeVectorOutput<T, E> getVectorOutput(const std::string &name) const {
        return vector<T, E>(name);
    }

    RuntimeVectorOutput<EventPacket, Event> getEventOutput(const std::string &name) const {
        return vector<EventPacket, Event>(name);
    }

    RuntimeOutput<Frame> getFrameOutput(const std::string &name) const { return single<Frame>(name); }

    RuntimeVectorOutput<IMUPacket, IMU> getIMUOutput(const std::string &name) const {
        return vector<IMUPacket, IMU>(name);
    }

    RuntimeVectorOutput<TriggerPacket, Trigger> getTriggerOutput(const std::string &name) const {
        return vector<TriggerPacket, Trigger>(name);
    }
};

} // namespace ek
