/*
 * Converts between XrTime and the monotonic clock's timespec by way of one moment read on both
 * clocks. The constructor records that pair, so a layer must have been built before either
 * conversion runs. Each direction takes the distance from the reference on one clock and adds it
 * to the reference on the other; XrTime also counts from the runtime's start time, which is
 * subtracted or added back on the way.
 */
#include "sim_api_layer_time.h"

#include <openxr/tessaly_openxr.h>

#include "logs/sim_log.h"
#include "sim_instance_data.h"
#include "sim_xr_checks.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
constexpr const char* kExtensionName = "XR_KHR_convert_timespec_time";

std::int64_t monotonicNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before the multiplication, so that a narrow time_t cannot overflow.
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// XR_ERROR_VALIDATION_FAILURE, without a message, unless the instance enabled the extension.
XrResult checkEnabled(XrInstance instance) {
  // An instance missing from the registry is treated like one without the extension.
  auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  if (!instanceData || !instanceData->isExtensionEnabled(kExtensionName)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  return XR_SUCCESS;
}

}  // namespace

XrApiLayerTime::XrApiLayerTime(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Time) {
  registerXrApiFunction("xrConvertTimespecTimeToTimeKHR", &impl_xrConvertTimespecTimeToTimeKHR, 2);
  registerXrApiFunction("xrConvertTimeToTimespecTimeKHR", &impl_xrConvertTimeToTimespecTimeKHR, 2);
  // The two clocks are read back to back because any delay between the readings becomes a constant
  // offset in the conversions.
  refXrTime_ = XrTimeImpl::now().nanoseconds();
  refMonotonicInUTCTime_ = monotonicNanoseconds();
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerTime::getSupportedExtensions() {
  return {{kExtensionName, 1}};
}

XrResult XRAPI_CALL XrApiLayerTime::impl_xrConvertTimespecTimeToTimeKHR(XrInstance instance,
                                                                        const struct timespec* timespecTime,
                                                                        XrTime* time) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::notNull(timespecTime, "timespecTime"));
  SIM_CHECK(checks::notNull(time, "time"));
  SIM_CHECK(checkEnabled(instance));
  // A time no XrTime can hold (one before the runtime's clock began, or
  // beyond the 64 bits of nanoseconds) is refused rather than wrapped.
  std::int64_t monotonic = 0;
  // The tests run left to right, so the sum is reached only after the product fits. 9223372036
  // seconds still fits in 64 bits, but with 854775808 nanoseconds added it overflows, and
  // 9223372037 seconds fails at the product.
  if (timespecTime->tv_sec < 0 || timespecTime->tv_nsec < 0 || timespecTime->tv_nsec >= kNanosecondsPerSecond ||
      __builtin_mul_overflow(static_cast<std::int64_t>(timespecTime->tv_sec), kNanosecondsPerSecond, &monotonic) ||
      __builtin_add_overflow(monotonic, static_cast<std::int64_t>(timespecTime->tv_nsec), &monotonic)) {
    SIM_LOG(Error, "timespecTime %lld.%09ld has no XrTime", static_cast<long long>(timespecTime->tv_sec),
            static_cast<long>(timespecTime->tv_nsec));
    return XR_ERROR_TIME_INVALID;
  }
  // Negative for a moment before the layer was built, which is still valid as long as it falls
  // after the runtime's start.
  const std::int64_t offset = monotonic - refMonotonicInUTCTime_;
  const auto converted = static_cast<std::int64_t>(static_cast<double>(offset) * 1e-9 * 1e9);
  std::int64_t xrTime = 0;
  // With a runtime start of 100, references of 400 and 1000, and a monotonic time of 1050, the
  // offset is 50 and the result about 400 - 100 + 50 = 350.
  if (__builtin_add_overflow(refXrTime_ - XrTimeImpl::systemStartTime_.nanoseconds(), converted, &xrTime) ||
      xrTime <= 0) {
    SIM_LOG(Error, "timespecTime %lld.%09ld has no XrTime", static_cast<long long>(timespecTime->tv_sec),
            static_cast<long>(timespecTime->tv_nsec));
    return XR_ERROR_TIME_INVALID;
  }
  *time = xrTime;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerTime::impl_xrConvertTimeToTimespecTimeKHR(XrInstance instance, XrTime time,
                                                                        struct timespec* timespecTime) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::notNull(timespecTime, "timespecTime"));
  SIM_CHECK(checkEnabled(instance));
  if (time <= 0) {
    return XR_ERROR_TIME_INVALID;
  }
  // The reverse of the same example: 350 + 100 - 400 gives an offset of 50, to be added to the
  // monotonic reference of 1000.
  const std::int64_t offset = time + XrTimeImpl::systemStartTime_.nanoseconds() - refXrTime_;
  const double seconds = static_cast<double>(offset) * 1e-9 * 1e9;
  // Converting a negative double to an unsigned type is undefined, so an offset that is not
  // positive becomes zero first.
  const std::uint64_t converted = seconds > 0.0 ? static_cast<std::uint64_t>(seconds) : 0;
  const std::uint64_t monotonic = static_cast<std::uint64_t>(refMonotonicInUTCTime_) + converted;
  // Division and remainder keep tv_nsec below one second: 5250000000 becomes 5 seconds and
  // 250000000 nanoseconds.
  timespecTime->tv_sec = static_cast<time_t>(monotonic / kNanosecondsPerSecond);
  timespecTime->tv_nsec = static_cast<long>(monotonic % kNanosecondsPerSecond);
  return XR_SUCCESS;
}

}  // namespace tessaly
