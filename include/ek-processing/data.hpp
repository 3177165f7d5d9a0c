#pragma once

// The system data types: every record that flows between modules.

#include "ek-processing/data/bounding_box.hpp"
#include "ek-processing/data/depth_event.hpp"
#include "ek-processing/data/depth_frame.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/frame_format.hpp"
#include "ek-processing/data/geometry.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/landmark.hpp"
#include "ek-processing/data/pose.hpp"
#include "ek-processing/data/power_measurement.hpp"
#include "ek-processing/data/timed_key_point.hpp"
#include "ek-processing/data/trigger.hpp"
