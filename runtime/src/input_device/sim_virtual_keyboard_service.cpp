/*
 * Serves the virtual keyboard commands of an OpenXR runtime. The layer's static entry points check
 * the caller's arguments, turn handles into shared data through ObjectRegistry, and pass creation
 * and destruction to the service; scale and visibility go straight to the keyboard's own data. The
 * service holds the state kept between calls, a map from session to keyboard, which also enforces
 * the limit of one keyboard for a session. It observes a session once that session has a keyboard,
 * so destroying the session ends in the same removal path as an explicit destroy call.
 */
#include "input_device/sim_virtual_keyboard_service.h"

#include "logs/sim_log.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_render_model_service.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_virtual_keyboard_data.h"
#include "sim_xr_chain.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_values.h"
#include "sim_xr_two_call.h"

namespace tessaly {

namespace {
using KeyboardHandles = XrHandleImpl<XrVirtualKeyboardVEXA, XrVirtualKeyboardVEXAData>;
using SpaceHandles = XrHandleImpl<XrSpace, XrSpaceData>;
}  // namespace

// The constructor is protected, so the local subclass gives the service manager a type it can
// construct. The returned raw pointer owns nothing, and callers must not delete it.
VirtualKeyboardService* VirtualKeyboardService::instance() {
  struct make_shared_enabler : VirtualKeyboardService {};
  return ServiceManager::getInstance().getService<VirtualKeyboardService, make_shared_enabler>().get();
}

void VirtualKeyboardService::setupService() { render_models::registerVirtualKeyboardModel(); }

// Creates the session's keyboard and records it under the session. The output is written last, so
// on an invalid session, a reached limit or a failed creation the caller's variable keeps its old
// value. createInfo and keyboard must be non-null; the layer's entry point checks them before
// calling.
XrResult VirtualKeyboardService::createVirtualKeyboard(XrSession session,
                                                       const XrVirtualKeyboardCreateInfoVEXA* createInfo,
                                                       XrVirtualKeyboardVEXA* keyboard) {
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // destroyVirtualKeyboard removes the entry, so a session can get a new keyboard once its first
  // one is destroyed.
  if (virtualKeyboards_.find(sessionData) != virtualKeyboards_.end()) {
    SIM_LOG(Error, "Met Expectation: virtualKeyboards_.find(sessionData) != virtualKeyboards_.end()");
    return XR_ERROR_LIMIT_REACHED;
  }
  // Creation goes into a local handle, so a failure leaves both the map and the caller's output as
  // they were.
  XrVirtualKeyboardVEXA created = XR_NULL_HANDLE;
  const XrResult result = KeyboardHandles::createHandle(created, sessionData, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  // Key and value are both shared pointers: the entry keeps the session's data and the keyboard's
  // data alive until it is erased, which is why onDestroyHandle has to drop it.
  virtualKeyboards_[sessionData] = ObjectRegistry::getInstance()->getPtr(created);
  // Adding an observer twice keeps one entry.
  sessionData->addDestroyObserver(this);
  *keyboard = created;
  return XR_SUCCESS;
}

// The map is keyed by session but the caller has only the keyboard, so this walks the entries and
// compares data pointers. A keyboard that is not in the map, such as one destroyed earlier, gives
// XR_ERROR_HANDLE_INVALID and changes nothing.
XrResult VirtualKeyboardService::destroyVirtualKeyboard(const std::shared_ptr<XrVirtualKeyboardVEXAData>& keyboard) {
  auto it = virtualKeyboards_.begin();
  while (it != virtualKeyboards_.end() && it->second != keyboard) {
    ++it;
  }
  if (it == virtualKeyboards_.end()) {
    SIM_LOG(Error, "Met Expectation: it == virtualKeyboards_.end()");
    return XR_ERROR_HANDLE_INVALID;
  }
  // The handle goes first, while the map entry still holds the data. Erasing the entry then drops
  // the service's reference and makes room for a new keyboard. The session observer stays
  // registered, but with no entry left onDestroyHandle finds nothing to do.
  KeyboardHandles::destroyHandle(keyboard->getHandle());
  virtualKeyboards_.erase(it);
  return XR_SUCCESS;
}

// Uses find because operator[] would insert an empty entry for an unknown session, and
// createVirtualKeyboard would then report the limit for a session that has no keyboard.
std::shared_ptr<XrVirtualKeyboardVEXAData> VirtualKeyboardService::getVirtualKeyboard(
    const std::shared_ptr<XrSessionData>& session) const {
  auto it = virtualKeyboards_.find(session);
  return it == virtualKeyboards_.end() ? nullptr : it->second;
}

bool VirtualKeyboardService::isVirtualKeyboardVisible(const std::shared_ptr<XrSessionData>& session) const {
  auto keyboard = getVirtualKeyboard(session);
  return keyboard && keyboard->isVisible();
}

// Runs when an observed session is destroyed. getVirtualKeyboard returns a copy of the shared
// pointer, so the data stays valid while destroyVirtualKeyboard erases the map's own copy. A
// session whose keyboard is already gone is skipped.
void VirtualKeyboardService::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  if (auto keyboard = getVirtualKeyboard(session)) {
    destroyVirtualKeyboard(keyboard);
  }
}

// Binds command names to the static entry points, so a new command needs both a function and a
// registration here. Constructing the layer is also what sets up the service and thereby registers
// the render model.
XrApiLayerEXTVirtualKeyboard::XrApiLayerEXTVirtualKeyboard(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTVirtualKeyboard) {
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrCreateVirtualKeyboardVEXA", &impl_xrCreateVirtualKeyboardVEXA, 2);
  registerXrApiFunction("xrDestroyVirtualKeyboardVEXA", &impl_xrDestroyVirtualKeyboardVEXA, 2);
  registerXrApiFunction("xrCreateVirtualKeyboardSpaceVEXA", &impl_xrCreateVirtualKeyboardSpaceVEXA, 2);
  registerXrApiFunction("xrSuggestVirtualKeyboardLocationVEXA", &impl_xrSuggestVirtualKeyboardLocationVEXA, 2);
  registerXrApiFunction("xrGetVirtualKeyboardScaleVEXA", &impl_xrGetVirtualKeyboardScaleVEXA, 2);
  registerXrApiFunction("xrSetVirtualKeyboardModelVisibilityVEXA", &impl_xrSetVirtualKeyboardModelVisibilityVEXA, 2);
  registerXrApiFunction("xrGetVirtualKeyboardModelAnimationStatesVEXA",
                        &impl_xrGetVirtualKeyboardModelAnimationStatesVEXA, 2);
  registerXrApiFunction("xrGetVirtualKeyboardDirtyTexturesVEXA", &impl_xrGetVirtualKeyboardDirtyTexturesVEXA, 2);
  registerXrApiFunction("xrGetVirtualKeyboardTextureDataVEXA", &impl_xrGetVirtualKeyboardTextureDataVEXA, 2);
  registerXrApiFunction("xrSendVirtualKeyboardInputVEXA", &impl_xrSendVirtualKeyboardInputVEXA, 2);
  registerXrApiFunction("xrChangeVirtualKeyboardTextContextVEXA", &impl_xrChangeVirtualKeyboardTextContextVEXA, 2);
  VirtualKeyboardService::instance()->setupService();
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTVirtualKeyboard::getSupportedExtensions() {
  return {{XR_VEXA_VIRTUAL_KEYBOARD_EXTENSION_NAME, 1}};
}

// Lets the previous layer fill the properties first and then adds the keyboard's answer, so a
// failure there is returned with nothing added. Any success code from that layer comes back as
// XR_SUCCESS.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                             XrSystemProperties* properties) {
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(XrApiLayerType::EXTVirtualKeyboard,
                                                                   "xrGetSystemProperties", instance, systemId,
                                                                   properties);
  if (XR_FAILED(result)) {
    return result;
  }
  if (properties != nullptr) {
    // The application asks about keyboard support by chaining this structure to the properties.
    // Without it nothing is written and the call still succeeds.
    if (auto* keyboard = findInChain<XrSystemVirtualKeyboardPropertiesVEXA>(
            properties, XR_TYPE_SYSTEM_VIRTUAL_KEYBOARD_PROPERTIES_VEXA)) {
      keyboard->supportsVirtualKeyboard = XR_TRUE;
    }
  }
  return XR_SUCCESS;
}

// Checks arguments only. The service looks up the session's data itself and can still answer
// XR_ERROR_HANDLE_INVALID or XR_ERROR_LIMIT_REACHED.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrCreateVirtualKeyboardVEXA(
    XrSession session, const XrVirtualKeyboardCreateInfoVEXA* createInfo, XrVirtualKeyboardVEXA* keyboard) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_VIRTUAL_KEYBOARD_CREATE_INFO_VEXA, "createInfo"));
  SIM_CHECK(checks::notNull(keyboard, "keyboard"));
  return VirtualKeyboardService::instance()->createVirtualKeyboard(session, createInfo, keyboard);
}

// Two lookups can reject the keyboard: the registry, when the handle has no data, and the service,
// when the data is not in its map. Both give XR_ERROR_HANDLE_INVALID.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrDestroyVirtualKeyboardVEXA(XrVirtualKeyboardVEXA keyboard) {
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  auto data = ObjectRegistry::getInstance()->getPtr(keyboard);
  if (!data) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return VirtualKeyboardService::instance()->destroyVirtualKeyboard(data);
}

// Only the session and poseInSpace shape the new space. The keyboard, the location type and
// createInfo->space are checked and then not used, so every accepted location type gives the same
// result.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrCreateVirtualKeyboardSpaceVEXA(
    XrSession session, XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardSpaceCreateInfoVEXA* createInfo,
    XrSpace* keyboardSpace) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_VIRTUAL_KEYBOARD_SPACE_CREATE_INFO_VEXA, "createInfo"));
  // createInfo itself has to be checked before this point, because this check and the next read
  // its fields.
  SIM_CHECK(checks::named(createInfo->locationType, "createInfo->locationType"));
  SIM_CHECK(checks::handle(createInfo->space, "createInfo->space"));
  SIM_CHECK(checks::notNull(keyboardSpace, "keyboardSpace"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The keyboard follows the head: a view-relative space at the requested offset.
  return SpaceHandles::createHandle(*keyboardSpace, sessionData, XR_REFERENCE_SPACE_TYPE_VIEW, createInfo->poseInSpace);
}

// The keyboard draws, animates and hit-tests nothing: the commands below
// check their arguments as every command does and change nothing.

XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrSuggestVirtualKeyboardLocationVEXA(
    XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardLocationInfoVEXA* locationInfo) {
  // The suggestion is not stored: the keyboard's data is not looked up here, so a later scale
  // query answers as if this call had not been made.
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  SIM_CHECK(checks::typed(locationInfo, XR_TYPE_VIRTUAL_KEYBOARD_LOCATION_INFO_VEXA, "locationInfo"));
  SIM_CHECK(checks::named(locationInfo->locationType, "locationInfo->locationType"));
  SIM_CHECK(checks::handle(locationInfo->space, "locationInfo->space"));
  return XR_SUCCESS;
}

// The output is written only once the keyboard's data is found; on an error the caller's value
// stays.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrGetVirtualKeyboardScaleVEXA(XrVirtualKeyboardVEXA keyboard,
                                                                                     float* scale) {
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  SIM_CHECK(checks::notNull(scale, "scale"));
  auto data = ObjectRegistry::getInstance()->getPtr(keyboard);
  if (!data) {
    return XR_ERROR_HANDLE_INVALID;
  }
  *scale = data->getScale();
  return XR_SUCCESS;
}

// Returns setVisibility's own result, so a failure there reaches the application unchanged.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrSetVirtualKeyboardModelVisibilityVEXA(
    XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardModelVisibilitySetInfoVEXA* modelVisibility) {
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  SIM_CHECK(checks::typed(modelVisibility, XR_TYPE_VIRTUAL_KEYBOARD_MODEL_VISIBILITY_SET_INFO_VEXA,
                          "modelVisibility"));
  auto data = ObjectRegistry::getInstance()->getPtr(keyboard);
  if (!data) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return data->setVisibility(modelVisibility);
}

// Follows OpenXR's two-call idiom: a call with capacity 0 learns the count, a second one fetches
// the elements. With an empty source the count is 0 both times.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrGetVirtualKeyboardModelAnimationStatesVEXA(
    XrVirtualKeyboardVEXA keyboard, XrVirtualKeyboardModelAnimationStatesVEXA* animationStates) {
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  SIM_CHECK(checks::typed(animationStates, XR_TYPE_VIRTUAL_KEYBOARD_MODEL_ANIMATION_STATES_VEXA, "animationStates"));
  // No animation ever runs: the list is empty.
  static const std::vector<XrVirtualKeyboardAnimationStateVEXA> none;
  return twoCallCopy(none, animationStates->stateCapacityInput, &animationStates->stateCountOutput,
                     animationStates->states);
}

// The count pointer is checked because the answer goes there. The idiom allows a null textureIds
// when the capacity is 0, so that pointer has no check of its own here.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrGetVirtualKeyboardDirtyTexturesVEXA(
    XrVirtualKeyboardVEXA keyboard, uint32_t textureIdCapacityInput, uint32_t* textureIdCountOutput,
    uint64_t* textureIds) {
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  SIM_CHECK(checks::notNull(textureIdCountOutput, "textureIdCountOutput"));
  // Nothing is drawn: no texture ever changes.
  static const std::vector<std::uint64_t> none;
  return twoCallCopy(none, textureIdCapacityInput, textureIdCountOutput, textureIds);
}

// The id is unnamed because no value of it changes the answer. The dirty-texture query reports no
// ids, so an application that follows it has none to ask for.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrGetVirtualKeyboardTextureDataVEXA(
    XrVirtualKeyboardVEXA keyboard, uint64_t /*textureId*/, XrVirtualKeyboardTextureDataVEXA* textureData) {
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  SIM_CHECK(checks::typed(textureData, XR_TYPE_VIRTUAL_KEYBOARD_TEXTURE_DATA_VEXA, "textureData"));
  return XR_SUCCESS;
}

// The pressed bit is the only input state flag passed as defined. interactorRootPose is required
// but neither read nor written, so the application's pose comes back as it was.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrSendVirtualKeyboardInputVEXA(
    XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardInputInfoVEXA* info, XrPosef* interactorRootPose) {
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  SIM_CHECK(checks::typed(info, XR_TYPE_VIRTUAL_KEYBOARD_INPUT_INFO_VEXA, "info"));
  SIM_CHECK(checks::named(info->inputSource, "info->inputSource"));
  SIM_CHECK(checks::handle(info->inputSpace, "info->inputSpace"));
  SIM_CHECK(checks::definedBits(info->inputState, XR_VIRTUAL_KEYBOARD_INPUT_STATE_PRESSED_BIT_VEXA,
                                "XrVirtualKeyboardInputStateFlagsVEXA", "info->inputState"));
  SIM_CHECK(checks::notNull(interactorRootPose, "interactorRootPose"));
  return XR_SUCCESS;
}

// Only the presence of the text is checked; its content is neither read nor kept.
XrResult XRAPI_CALL XrApiLayerEXTVirtualKeyboard::impl_xrChangeVirtualKeyboardTextContextVEXA(
    XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardTextContextChangeInfoVEXA* changeInfo) {
  SIM_CHECK(checks::handle(keyboard, "keyboard"));
  SIM_CHECK(checks::typed(changeInfo, XR_TYPE_VIRTUAL_KEYBOARD_TEXT_CONTEXT_CHANGE_INFO_VEXA, "changeInfo"));
  SIM_CHECK(checks::notNull(changeInfo->textContext, "changeInfo->textContext"));
  return XR_SUCCESS;
}

}  // namespace tessaly
