#pragma once

// The list of attached cameras under /system/devices/, as the hook modules report them.

#include "ek-sdk/config_types.h"

namespace ek {

// Runs the device-discovery hook of every hook module into the temporary /system/_devices/,
// then adds, refreshes and removes the children of /system/devices/ to match it.
void DevicesUpdateList();

// Attribute listener of /system/devices/: the button updateAvailableDevices runs an update.
void DevicesUpdateListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event, const char *changeKey,
                           enum ekConfigAttributeType changeType, union ekConfigAttributeValue changeValue);

} // namespace ek
