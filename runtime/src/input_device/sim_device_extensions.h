#pragma once

// Which headset models offer which OpenXR extension. An extension that a layer
// implements is offered only when the configured model is in its row.

#include <string>
#include <unordered_map>
#include <vector>

#include "input_device/sim_device_profile.h"

namespace tessaly {

using ExtensionsToDeviceMap = std::unordered_map<std::string, std::vector<DeviceProfileType>>;

// Extension name -> the headset models that offer it (56 rows; the generic
// model is in no row).
const ExtensionsToDeviceMap& ExtensionsToDevice();

// A copy of `list` with `type` appended.
std::vector<DeviceProfileType> append(std::vector<DeviceProfileType> list, DeviceProfileType type);

// The name printed for a model in the extension warnings; the generic model,
// which is not in the device list, prints as "Unknown".
const char* deviceDisplayName(DeviceProfileType type);

}  // namespace tessaly
