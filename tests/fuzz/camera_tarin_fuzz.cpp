// The TARIN word stream, as the TARIN device feeds its parser. The first bytes choose the camera (its sensor model and
// sizes as the camera reports them, its orientation, colour filter and IMU) and the module's settings; the rest are
// the transfers.

#include "camera_fuzz.hpp"

#include "ek-processing/io/camera/parsers/tarin.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

namespace TARIN = ek::io::camera::parser::TARIN;

struct Model {
    TARIN::SensorModel sensor;
    int32_t width;
    int32_t height;
};

// The cameras there are, and one whose sizes are small enough that every address word reaches past them.
constexpr std::array<Model, 6> MODELS{{{TARIN::SensorModel::TARIN240C, 240, 180},
                                       {TARIN::SensorModel::TARIN346, 346, 260},
                                       {TARIN::SensorModel::TARIN640, 640, 480},
                                       {TARIN::SensorModel::CTARIN, 640, 480},
                                       {TARIN::SensorModel::TARIN240A, 8, 6},
                                       {TARIN::SensorModel::TARIN240B, 0, 0}}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::fuzz::InputReader input({data, size});
    const uint8_t camera = input.byte();
    const uint8_t settings = input.byte();
    const uint8_t module = input.byte();

    const Model &model = MODELS[camera % MODELS.size()];
    TARIN::CameraProperties properties;
    properties.sensorModel = model.sensor;
    properties.eventWidth = model.width;
    properties.eventHeight = model.height;
    properties.frameWidth = model.width;
    properties.frameHeight = model.height;
    properties.eventInvertXY = (camera & 0x08) != 0;
    properties.frameInvertXY = (camera & 0x10) != 0;
    properties.frameFlipX = (camera & 0x20) != 0;
    properties.frameFlipY = (camera & 0x40) != 0;
    properties.framePattern = static_cast<ek::PixelArrangement>(settings % 5);
    properties.imuModel = static_cast<ek::io::camera::imu::ImuModel>((settings >> 3) % 5);
    properties.imuFlipX = (settings & 0x80) != 0;

    TARIN::Parser parser(properties);
    parser.eventFlipX.store((module & 0x01) != 0);
    parser.eventFlipY.store((module & 0x02) != 0);
    parser.flatten.store((module & 0x04) != 0);
    parser.frameColorMode.store((module >> 3) & 0x3);
    parser.frameFlipX.store((module & 0x20) != 0);
    parser.setTimeInterval(ek::fuzz::timeInterval(camera >> 6));

    const int32_t width = properties.eventInvertXY ? model.height : model.width;
    const int32_t height = properties.eventInvertXY ? model.width : model.height;
    ek::fuzz::feedAsADevice(parser, ek::fuzz::transfers(input), width, height, (module & 0x40) != 0);
    return 0;
}
