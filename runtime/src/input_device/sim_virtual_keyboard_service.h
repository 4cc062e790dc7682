/*
 * Splits the keyboard extension into an API layer, whose static entry points receive the
 * application's calls, and a service that remembers which session has which keyboard. Create and
 * destroy calls pass from the layer to the service, which the layer reaches through instance().
 * The layer declares no data of its own; the service's map is what lasts between calls. The layer
 * has to be constructed before the commands are registered and setupService has run.
 */
#pragma once

// XR_VEXA_virtual_keyboard: one keyboard per session, its space, its model's
// visibility and the text the user types in the Inputs window, delivered to
// the application as events. Nothing of the keyboard is drawn: the commands
// for location suggestions, animation states, textures, interactor input and
// text context succeed and change nothing.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"
#include "sim_handle_data.h"
#include "sim_service.h"

namespace tessaly {

// Forward declarations are enough here, as this header uses both types only as template arguments.
class XrSessionData;
class XrVirtualKeyboardVEXAData;

// Observes sessions being destroyed so that a map entry does not outlive its session.
class VirtualKeyboardService : public IService, public IDestroyObserver<XrSessionData> {
 public:
  static VirtualKeyboardService* instance();
  ~VirtualKeyboardService() override = default;

  // Registers the keyboard's render model under "/model_vexa/keyboard/virtual".
  void setupService();
  // Fails while the session already has a keyboard. A success also subscribes this service to the
  // session's destruction.
  XrResult createVirtualKeyboard(XrSession session, const XrVirtualKeyboardCreateInfoVEXA* createInfo,
                                 XrVirtualKeyboardVEXA* keyboard);
  // Takes the data and not the handle, so the caller has to resolve the handle first.
  XrResult destroyVirtualKeyboard(const std::shared_ptr<XrVirtualKeyboardVEXAData>& keyboard);
  // The session's keyboard, empty when it has none.
  std::shared_ptr<XrVirtualKeyboardVEXAData> getVirtualKeyboard(const std::shared_ptr<XrSessionData>& session) const;
  // False both for a hidden keyboard and for a session that has none; getVirtualKeyboard tells the
  // two apart.
  bool isVirtualKeyboardVisible(const std::shared_ptr<XrSessionData>& session) const;
  // A session that goes takes its keyboard with it.
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;

 protected:
  // Protected, not private, so that the local subclass in instance() can call it.
  VirtualKeyboardService() = default;

 private:
  // Hashed and compared by the address of the session data, not by its content. An entry's
  // presence is what makes a further create call fail.
  std::unordered_map<std::shared_ptr<XrSessionData>, std::shared_ptr<XrVirtualKeyboardVEXAData>> virtualKeyboards_;
};

class XrApiLayerEXTVirtualKeyboard : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTVirtualKeyboard(XrApiStack* stack);
  ~XrApiLayerEXTVirtualKeyboard() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  // The entry points are static because they are registered as plain function pointers, with no
  // object to call them on. They reach their state through the service and the object registry.
  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrCreateVirtualKeyboardVEXA(XrSession session,
                                                              const XrVirtualKeyboardCreateInfoVEXA* createInfo,
                                                              XrVirtualKeyboardVEXA* keyboard);
  static XrResult XRAPI_CALL impl_xrDestroyVirtualKeyboardVEXA(XrVirtualKeyboardVEXA keyboard);
  static XrResult XRAPI_CALL impl_xrCreateVirtualKeyboardSpaceVEXA(
      XrSession session, XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardSpaceCreateInfoVEXA* createInfo,
      XrSpace* keyboardSpace);
  static XrResult XRAPI_CALL impl_xrSuggestVirtualKeyboardLocationVEXA(
      XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardLocationInfoVEXA* locationInfo);
  static XrResult XRAPI_CALL impl_xrGetVirtualKeyboardScaleVEXA(XrVirtualKeyboardVEXA keyboard, float* scale);
  static XrResult XRAPI_CALL impl_xrSetVirtualKeyboardModelVisibilityVEXA(
      XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardModelVisibilitySetInfoVEXA* modelVisibility);
  static XrResult XRAPI_CALL impl_xrGetVirtualKeyboardModelAnimationStatesVEXA(
      XrVirtualKeyboardVEXA keyboard, XrVirtualKeyboardModelAnimationStatesVEXA* animationStates);
  static XrResult XRAPI_CALL impl_xrGetVirtualKeyboardDirtyTexturesVEXA(XrVirtualKeyboardVEXA keyboard,
                                                                        uint32_t textureIdCapacityInput,
                                                                        uint32_t* textureIdCountOutput,
                                                                        uint64_t* textureIds);
  static XrResult XRAPI_CALL impl_xrGetVirtualKeyboardTextureDataVEXA(XrVirtualKeyboardVEXA keyboard,
                                                                      uint64_t textureId,
                                                                      XrVirtualKeyboardTextureDataVEXA* textureData);
  static XrResult XRAPI_CALL impl_xrSendVirtualKeyboardInputVEXA(XrVirtualKeyboardVEXA keyboard,
                                                                 const XrVirtualKeyboardInputInfoVEXA* info,
                                                                 XrPosef* interactorRootPose);
  static XrResult XRAPI_CALL impl_xrChangeVirtualKeyboardTextContextVEXA(
      XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardTextContextChangeInfoVEXA* changeInfo);
};

}  // namespace tessaly
