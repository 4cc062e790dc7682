/*
 * Gives applications color lookup tables for a passthrough. A table is created from a passthrough
 * record, which also destroys it, while updates go straight to the table's own record. The table
 * may outlive its passthrough, so destruction has a second path that needs no owner. The layer
 * also hooks the system properties call to report the largest table resolution.
 */
#include "passthrough/sim_api_layer_vexa_passthrough_color_lut.h"

#include "logs/sim_log.h"
#include "passthrough/sim_passthrough_color_lut.h"
#include "passthrough/sim_passthrough_data.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_xr_checks.h"

namespace tessaly {

namespace {
// Shared by the constructor and callPrevLayer, so that forwarding starts from the slot this layer
// is registered in.
constexpr XrApiLayerType kSlot = XrApiLayerType::VEXAPassthroughColorLut;
}  // namespace

XrApiLayerVEXAPassthroughColorLut::XrApiLayerVEXAPassthroughColorLut(XrApiStack* stack)
    : XrApiLayerBase(stack, kSlot) {
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrCreatePassthroughColorLutVEXA", &impl_xrCreatePassthroughColorLutVEXA, 2);
  registerXrApiFunction("xrDestroyPassthroughColorLutVEXA", &impl_xrDestroyPassthroughColorLutVEXA, 2);
  registerXrApiFunction("xrUpdatePassthroughColorLutVEXA", &impl_xrUpdatePassthroughColorLutVEXA, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerVEXAPassthroughColorLut::getSupportedExtensions() {
  return {{"XR_VEXA_passthrough_color_lut", 1}};
}

// Forwards first, then writes the limit into the color table structure if the application chained
// one. Without such a structure the lower layer's answer goes back unchanged.
XrResult XRAPI_CALL XrApiLayerVEXAPassthroughColorLut::impl_xrGetSystemProperties(XrInstance instance,
                                                                                  XrSystemId systemId,
                                                                                  XrSystemProperties* properties) {
  const XrResult result =
      callPrevLayer<PFN_xrGetSystemProperties>(kSlot, "xrGetSystemProperties", instance, systemId, properties);
  if (XR_FAILED(result)) {
    return result;
  }
  for (auto* next = reinterpret_cast<XrBaseOutStructure*>(properties); next != nullptr; next = next->next) {
    if (next->type == XR_TYPE_SYSTEM_PASSTHROUGH_COLOR_LUT_PROPERTIES_VEXA) {
      reinterpret_cast<XrSystemPassthroughColorLutPropertiesVEXA*>(next)->maxColorLutResolution =
          kMaxColorLutResolution;
      break;
    }
  }
  return result;
}

// The passthrough makes the table, so an existing passthrough is a precondition. Both pointers are
// checked before the handle, which decides the error reported when several arguments are bad.
XrResult XRAPI_CALL XrApiLayerVEXAPassthroughColorLut::impl_xrCreatePassthroughColorLutVEXA(
    XrPassthroughQV passthrough, const XrPassthroughColorLutCreateInfoVEXA* createInfo,
    XrPassthroughColorLutVEXA* colorLut) {
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_VEXA, "createInfo"));
  SIM_CHECK(checks::notNull(colorLut, "colorLut"));
  SIM_CHECK(checks::handle(passthrough, "passthrough"));
  auto record = ObjectRegistry::getInstance()->getPtr(passthrough);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return record->createColorLut(createInfo, colorLut);
}

XrResult XRAPI_CALL XrApiLayerVEXAPassthroughColorLut::impl_xrDestroyPassthroughColorLutVEXA(
    XrPassthroughColorLutVEXA colorLut) {
  SIM_CHECK(checks::handle(colorLut, "colorLut"));
  auto record = ObjectRegistry::getInstance()->getPtr(colorLut);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // While the passthrough exists it has to do the destroying, because it holds its tables;
  // removing only the handle would leave its own entry behind.
  if (auto passthrough = record->passthroughData()) {
    return passthrough->destroyColorLut(record);
  }
  // The passthrough went first (its tables went with it); destroy the handle alone.
  XrHandleImpl<XrPassthroughColorLutVEXA_T*, XrPassthroughColorLutVEXAData>::destroyHandle(colorLut);
  return XR_SUCCESS;
}

// Replaces table contents through the record alone; the owning passthrough is not consulted here,
// and the record judges whether the new data fits.
XrResult XRAPI_CALL XrApiLayerVEXAPassthroughColorLut::impl_xrUpdatePassthroughColorLutVEXA(
    XrPassthroughColorLutVEXA colorLut, const XrPassthroughColorLutUpdateInfoVEXA* updateInfo) {
  SIM_CHECK(checks::handle(colorLut, "colorLut"));
  SIM_CHECK(checks::typed(updateInfo, XR_TYPE_PASSTHROUGH_COLOR_LUT_UPDATE_INFO_VEXA, "updateInfo"));
  auto record = ObjectRegistry::getInstance()->getPtr(colorLut);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return record->update(updateInfo);
}

}  // namespace tessaly
