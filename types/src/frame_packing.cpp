// Frames: the image travels as its pixel bytes with the format code and sizes beside it.
// Depth frames are plain copies of their members.

#include "ek-types/packed_form.hpp"

#include <opencv2/core.hpp>

#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace ek::Types {

namespace detail {

namespace {

// Signed 64-bit sums of outside values must not overflow; the stored timestamps wrap as
// the two's-complement values they are.
int64_t wrappingAdd(const int64_t a, const int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t wrappingSubtract(const int64_t a, const int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

} // namespace

flatbuffers::Offset<FrameFlatbuffer> pack(Builder &builder, const Frame &frame) {
    // Everything that can refuse the frame runs before the builder is touched.
    const auto format = FrameFormatFromOpenCVType(frame.image.type());
    if (frame.image.dims > 2 || frame.image.rows > std::numeric_limits<int16_t>::max() ||
        frame.image.cols > std::numeric_limits<int16_t>::max()) {
        throw std::runtime_error("Unsupported frame size");
    }

    const cv::Mat pixels = frame.image.isContinuous() ? frame.image : frame.image.clone();
    const size_t length = pixels.total() * pixels.elemSize();

    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> pixelVector;
    if (length != 0) {
        checkVectorFits(builder, length);
        pixelVector = builder.CreateVector(pixels.ptr<uint8_t>(), length);
    }

    return CreateFrameFlatbuffer(
        builder, frame.timestamp, 0, 0, frame.timestamp, wrappingAdd(frame.timestamp, frame.exposure),
        static_cast<uint8_t>(format), static_cast<int16_t>(frame.image.cols), static_cast<int16_t>(frame.image.rows),
        frame.positionX, frame.positionY, pixelVector, frame.exposure, static_cast<uint8_t>(frame.source));
}

flatbuffers::Offset<DepthFrameFlatbuffer> pack(Builder &builder, const DepthFrame &frame) {
    flatbuffers::Offset<flatbuffers::Vector<uint16_t>> depth;
    if (!frame.depth.empty()) {
        checkVectorFits(builder, frame.depth.size() * sizeof(uint16_t));
        depth = builder.CreateVector(frame.depth);
    }
    return CreateDepthFrameFlatbuffer(builder, frame.timestamp, frame.sizeX, frame.sizeY, frame.minDepth,
                                      frame.maxDepth, frame.step, depth);
}

void unpack(DepthFrame &frame, const DepthFrameFlatbuffer &table) {
    frame.timestamp = table.timestamp();
    frame.sizeX = table.sizeX();
    frame.sizeY = table.sizeY();
    frame.minDepth = table.minDepth();
    frame.maxDepth = table.maxDepth();
    frame.step = table.step();
    if (const auto *depth = table.depth(); depth != nullptr) {
        frame.depth.resize(depth->size());
        // Byte copy: an unverified vector need not be aligned for uint16_t reads.
        if (!frame.depth.empty()) {
            std::memcpy(frame.depth.data(), depth->Data(), frame.depth.size() * sizeof(uint16_t));
        }
    }
}

} // namespace detail

void UnPackToFrom(Frame &frame, const FrameFlatbuffer &table, const flatbuffers::resolver_function_t *) {
    // The image is built completely before the frame changes, so a refused table leaves
    // the frame as it was. A new matrix is allocated rather than writing into the old one,
    // whose pixels may be shared with other holders.
    cv::Mat image;
    const std::optional<int> type = OpenCVTypeFromFrameFormat(static_cast<FrameFormat>(table.format()));
    if (!type) {
        throw std::runtime_error("Frame format code outside 0 to 31");
    }
    const auto *pixels = table.pixels();
    if (pixels != nullptr) {
        const int rows = table.sizeY();
        const int cols = table.sizeX();
        if (rows < 0 || cols < 0) {
            throw std::runtime_error("Frame with negative size");
        }
        const size_t length = size_t{static_cast<size_t>(rows)} * static_cast<size_t>(cols) * CV_ELEM_SIZE(*type);
        if (pixels->size() < length) {
            throw std::runtime_error("Frame pixel data shorter than its size");
        }
        image.create(rows, cols, *type);
        if (length != 0) {
            std::memcpy(image.data, pixels->Data(), length);
        }
    }

    const int64_t exposureStart = table.exposureStart();
    frame.timestamp = (exposureStart >= 1) ? exposureStart : table.timestamp();
    frame.positionX = table.positionX();
    frame.positionY = table.positionY();
    if (pixels != nullptr) {
        frame.image = std::move(image);
    }
    const int64_t exposure = table.exposure();
    frame.exposure = (exposure != 0) ? exposure : detail::wrappingSubtract(table.exposureEnd(), exposureStart);
    frame.source = static_cast<FrameSource>(table.source());
}

} // namespace ek::Types
