/*
 * Answers refresh-rate calls from two sources: the instance's device profile supplies the
 * permitted rates and the default, and the headset's next state holds the rate in use. The entry
 * points are static, so each one starts from the session handle and goes through the object
 * registry to the session record and its instance, and on to the headset where the rate itself is
 * read or written. A request is matched against the profile before it touches the headset, so a
 * refused rate leaves the next state as it was.
 */
#include "sim_api_layer_qv_display_refresh_rate.h"

#include <openxr/tessaly_openxr.h>

#include <algorithm>
#include <vector>

#include "input_device/sim_headset.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"
#include "sim_xr_two_call.h"

namespace tessaly {

namespace {

// The session's instance and its simulated headset, after the session check.
XrResult headsetOf(XrSession session, std::shared_ptr<XrInstanceData>& instance, std::shared_ptr<Headset>& headset) {
  // The outputs are usable only after XR_SUCCESS: when the headset is absent, instance has already
  // been filled in although the call fails.
  SIM_CHECK(checks::handle(session, "session"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  // A missing session record and a record without an instance both end as a null instance, so both
  // give XR_ERROR_INSTANCE_LOST.
  instance = sessionData ? sessionData->instanceData() : nullptr;
  if (!instance) {
    return XR_ERROR_INSTANCE_LOST;
  }
  headset = instance->getHeadset();
  if (!headset) {
    SIM_LOG(Error, "Unexpected Failure: headset");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

}  // namespace

XrApiLayerQVDisplayRefreshRate::XrApiLayerQVDisplayRefreshRate(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::QVDisplayRefreshRate) {
  registerXrApiFunction("xrEnumerateDisplayRefreshRatesQV", &impl_xrEnumerateDisplayRefreshRatesQV, 2);
  registerXrApiFunction("xrGetDisplayRefreshRateQV", &impl_xrGetDisplayRefreshRateQV, 2);
  registerXrApiFunction("xrRequestDisplayRefreshRateQV", &impl_xrRequestDisplayRefreshRateQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerQVDisplayRefreshRate::getSupportedExtensions() {
  return {{XR_QV_DISPLAY_REFRESH_RATE_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerQVDisplayRefreshRate::impl_xrEnumerateDisplayRefreshRatesQV(
    XrSession session, uint32_t displayRefreshRateCapacityInput, uint32_t* displayRefreshRateCountOutput,
    float* displayRefreshRates) {
  SIM_LOG(Verbose,
          "static XrResult tessaly::XrApiLayerQVDisplayRefreshRate::impl_xrEnumerateDisplayRefreshRatesQV(XrSession, "
          "uint32_t, uint32_t *, float *)");
  SIM_CHECK(checks::handle(session, "session"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  auto instance = sessionData ? sessionData->instanceData() : nullptr;
  if (!instance) {
    return XR_ERROR_INSTANCE_LOST;
  }
  // The list depends on the device profile alone, so this call does without headsetOf and can
  // answer even when the instance has no headset.
  const std::vector<float> rates = instance->deviceProfile()->displayRefreshRates();
  return twoCallCopy(rates, displayRefreshRateCapacityInput, displayRefreshRateCountOutput, displayRefreshRates);
}

XrResult XRAPI_CALL XrApiLayerQVDisplayRefreshRate::impl_xrGetDisplayRefreshRateQV(XrSession session,
                                                                                  float* displayRefreshRate) {
  SIM_LOG(Verbose,
          "static XrResult tessaly::XrApiLayerQVDisplayRefreshRate::impl_xrGetDisplayRefreshRateQV(XrSession, float *)");
  std::shared_ptr<XrInstanceData> instance;
  std::shared_ptr<Headset> headset;
  SIM_CHECK(headsetOf(session, instance, headset));
  // Checked after the session and headset, so a call with several faults reports the session's
  // first.
  SIM_CHECK(checks::notNull(displayRefreshRate, "displayRefreshRate"));
  // The next state: a rate just requested is reported before the headset adopts it.
  *displayRefreshRate = headset->nextState().displayRefreshRate;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerQVDisplayRefreshRate::impl_xrRequestDisplayRefreshRateQV(XrSession session,
                                                                                      float displayRefreshRate) {
  SIM_LOG(Verbose,
          "static XrResult tessaly::XrApiLayerQVDisplayRefreshRate::impl_xrRequestDisplayRefreshRateQV(XrSession, "
          "float)");
  std::shared_ptr<XrInstanceData> instance;
  std::shared_ptr<Headset> headset;
  SIM_CHECK(headsetOf(session, instance, headset));
  const DeviceProfile* profile = instance->deviceProfile();
  const std::vector<float> rates = profile->displayRefreshRates();
  // Rates are compared exactly, with no tolerance. With a list of 72 and 90, a request for 90
  // passes and 89.9 is refused; NaN equals nothing, so it is refused too. Zero skips the search
  // because it asks for the default.
  if (displayRefreshRate != 0.0f && std::find(rates.begin(), rates.end(), displayRefreshRate) == rates.end()) {
    return XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV;
  }
  // Zero is replaced here, so the headset's state receives a real rate and never the zero itself.
  const float rate = displayRefreshRate == 0.0f ? profile->defaultDisplayRefreshRate() : displayRefreshRate;
  // The rate alone changes, in one step with the headset's other writers
  // (the head's motion on the frame thread): none of them writes it back.
  headset->changeNextState([rate](Headset::State& next) { next.displayRefreshRate = rate; });
  return XR_SUCCESS;
}

}  // namespace tessaly
