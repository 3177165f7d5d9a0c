#pragma once

// Event storage and stream slicing: the containers and cutting rules that processing modules share.

#include "ek-processing/core/addressable_event_storage.hpp"
#include "ek-processing/core/packet_time.hpp"
#include "ek-processing/core/partial_event_data.hpp"
#include "ek-processing/core/stream_slicer.hpp"
#include "ek-processing/core/time_window.hpp"
