// The device-discovery hook of a camera module library, over TARIN cameras, as the TARIN module exports it.

#include "cameras/common/device_discovery_hook.hpp"

#include "ek-processing/io/camera/tarin.hpp"

EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::TARIN, "tarin_", "ek_tarin")
