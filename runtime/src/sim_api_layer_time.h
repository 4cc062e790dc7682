#pragma once

// XR_KHR_convert_timespec_time: conversion between the runtime's XrTime and
// timespec values of the host's monotonic clock, tied together by one pair of
// readings taken when the layer was made.

#include <openxr/openxr.h>

#include <time.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerTime : public XrApiLayerBase {
 public:
  explicit XrApiLayerTime(XrApiStack* stack);
  ~XrApiLayerTime() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrConvertTimespecTimeToTimeKHR(XrInstance instance, const struct timespec* timespecTime,
                                                                 XrTime* time);
  static XrResult XRAPI_CALL impl_xrConvertTimeToTimespecTimeKHR(XrInstance instance, XrTime time,
                                                                 struct timespec* timespecTime);

  // The steady clock's and the monotonic clock's readings (nanoseconds) at the
  // layer's construction; written once, before any command can run.
  static inline std::int64_t refXrTime_ = 0;
  static inline std::int64_t refMonotonicInUTCTime_ = 0;
};

}  // namespace tessaly
