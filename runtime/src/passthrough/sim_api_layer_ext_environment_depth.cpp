/*
 * Implements the environment-depth extension as one layer of the runtime's OpenXR call stack. The
 * extension's own functions check their arguments, turn the handle into its record and leave the
 * work to that record or to the passthrough manager. xrGetSystemProperties, xrBeginFrame and
 * xrEndFrame instead call the previous layer first and then add the depth part to what it did. A
 * session needs a provider before swapchains can be made, and the provider must be started before
 * an image can be acquired. The enabled state lives in the provider record, not in this layer.
 */
#include "passthrough/sim_api_layer_ext_environment_depth.h"

#include <unordered_set>

#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "passthrough/sim_environment_depth.h"
#include "passthrough/sim_passthrough_manager.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"

namespace tessaly {

namespace {

// The constructor and each callPrevLayer call must use the same slot, as it tells the stack which
// layer the forwarded call comes from.
constexpr XrApiLayerType kSlot = XrApiLayerType::EXTEnvironmentDepth;

using DepthSwapchainHandles = XrHandleImpl<XrEnvironmentDepthSwapchainVEXA_T*, XrEnvironmentDepthSwapchainVEXAData>;

// True when the next chain starting at `first` leads back to a structure
// already visited.
bool chainLoops(const void* first) {
  // Visited addresses are remembered: for A, B and back to A, the third insert finds A present and
  // the answer is true. A chain that ends in null, or a null start, gives false. The nodes are
  // dereferenced, so they must be readable structures.
  std::unordered_set<const void*> seen;
  for (auto* next = static_cast<const XrBaseInStructure*>(first); next != nullptr; next = next->next) {
    if (!seen.insert(next).second) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Functions are registered by name, and the compiler does not compare the string with the function
// pointer, so the two must be kept in step by hand. The functions of the extension pass 2 as last
// argument, the three wrapped core functions pass 0.
XrApiLayerEXTEnvironmentDepth::XrApiLayerEXTEnvironmentDepth(XrApiStack* stack) : XrApiLayerBase(stack, kSlot) {
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrCreateEnvironmentDepthProviderVEXA", &impl_xrCreateEnvironmentDepthProviderVEXA, 2);
  registerXrApiFunction("xrDestroyEnvironmentDepthProviderVEXA", &impl_xrDestroyEnvironmentDepthProviderVEXA, 2);
  registerXrApiFunction("xrStartEnvironmentDepthProviderVEXA", &impl_xrStartEnvironmentDepthProviderVEXA, 2);
  registerXrApiFunction("xrStopEnvironmentDepthProviderVEXA", &impl_xrStopEnvironmentDepthProviderVEXA, 2);
  registerXrApiFunction("xrAcquireEnvironmentDepthImageVEXA", &impl_xrAcquireEnvironmentDepthImageVEXA, 2);
  registerXrApiFunction("xrGetEnvironmentDepthSwapchainStateVEXA", &impl_xrGetEnvironmentDepthSwapchainStateVEXA, 2);
  registerXrApiFunction("xrCreateEnvironmentDepthSwapchainVEXA", &impl_xrCreateEnvironmentDepthSwapchainVEXA, 2);
  registerXrApiFunction("xrDestroyEnvironmentDepthSwapchainVEXA", &impl_xrDestroyEnvironmentDepthSwapchainVEXA, 2);
  registerXrApiFunction("xrEnumerateEnvironmentDepthSwapchainImagesVEXA",
                        &impl_xrEnumerateEnvironmentDepthSwapchainImagesVEXA, 2);
  registerXrApiFunction("xrSetEnvironmentDepthHandRemovalVEXA", &impl_xrSetEnvironmentDepthHandRemovalVEXA, 2);
  registerXrApiFunction("xrBeginFrame", &impl_xrBeginFrame, 0);
  registerXrApiFunction("xrEndFrame", &impl_xrEndFrame, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTEnvironmentDepth::getSupportedExtensions() {
  return {{"XR_VEXA_environment_depth", 1}};
}

// Lets the previous layer fill the properties and then marks passthrough and environment depth as
// supported in the structures the application chained. Structures that are not in the chain are
// simply not reported.
XrResult XRAPI_CALL XrApiLayerEXTEnvironmentDepth::impl_xrGetSystemProperties(XrInstance instance,
                                                                              XrSystemId systemId,
                                                                              XrSystemProperties* properties) {
  // The previous layer goes first so that nothing it writes into the chain can overwrite the flags
  // set below.
  const XrResult result =
      callPrevLayer<PFN_xrGetSystemProperties>(kSlot, "xrGetSystemProperties", instance, systemId, properties);
  if (XR_FAILED(result) || properties == nullptr) {
    return result;
  }
  bool passthroughDone = false;
  bool depthDone = false;
  // A chain that loops ends the walk at the first repeated node instead of failing the call,
  // unlike the create and acquire functions, which refuse such a chain.
  std::unordered_set<const void*> seen;
  for (auto* next = reinterpret_cast<XrBaseOutStructure*>(properties); next != nullptr && seen.insert(next).second;
       next = next->next) {
    // Only the first structure of each type is written; a duplicate further down the chain stays
    // as it was.
    if (!passthroughDone && next->type == XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_QV) {
      reinterpret_cast<XrSystemPassthroughPropertiesQV*>(next)->supportsPassthrough = XR_TRUE;
      passthroughDone = true;
    } else if (!depthDone && next->type == XR_TYPE_SYSTEM_ENVIRONMENT_DEPTH_PROPERTIES_VEXA) {
      // Hand removal is left as the application set it.
      reinterpret_cast<XrSystemEnvironmentDepthPropertiesVEXA*>(next)->supportsEnvironmentDepth = XR_TRUE;
      depthDone = true;
    }
  }
  return result;
}

// Validates the request, has the passthrough manager create the session's provider and returns
// that provider's handle. The output is written only on success, so after a refusal the caller's
// variable is unchanged.
XrResult XRAPI_CALL XrApiLayerEXTEnvironmentDepth::impl_xrCreateEnvironmentDepthProviderVEXA(
    XrSession session, const XrEnvironmentDepthProviderCreateInfoVEXA* createInfo,
    XrEnvironmentDepthProviderVEXA* environmentDepthProvider) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_ENVIRONMENT_DEPTH_PROVIDER_CREATE_INFO_VEXA, "createInfo"));
  SIM_CHECK(checks::notNull(environmentDepthProvider, "environmentDepthProvider"));
  if (createInfo->createFlags != 0) {
    SIM_LOG(Warning, "xrCreateEnvironmentDepthProviderVEXA: Invalid createFlags.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // This has to follow the typed check, because the walk dereferences createInfo. It starts at
  // createInfo itself, so a link back to the head is caught as well.
  if (chainLoops(createInfo)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  PassthroughManager* manager = PassthroughService::instance();
  XrEnvironmentDepthProviderVEXA created = XR_NULL_HANDLE;
  const XrResult result = manager->createEnvironmentDepth(sessionData, &created);
  if (XR_FAILED(result)) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(result) == true");
    return result;
  }
  // The returned handle is taken from the record the manager keeps for the session, not from the
  // local `created`. If the session has no record at this point, the call ends as a runtime
  // failure rather than handing out a null handle.
  auto provider = manager->getEnvironmentDepth(sessionData);
  if (!provider) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  *environmentDepthProvider = provider->getHandle();
  return XR_SUCCESS;
}

// Destruction goes through the manager, which also serves the lookup by session in the frame
// functions.
XrResult XRAPI_CALL
XrApiLayerEXTEnvironmentDepth::impl_xrDestroyEnvironmentDepthProviderVEXA(XrEnvironmentDepthProviderVEXA provider) {
  SIM_CHECK(checks::handle(provider, "environmentDepthProvider"));
  auto record = ObjectRegistry::getInstance()->getPtr(provider);
  // The handle check and the registry lookup are two separate steps, so the lookup's own result is
  // tested before it is used. The other functions that take a handle and need its record do the
  // same.
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return PassthroughService::instance()->destroyEnvironmentDepth(record);
}

// Start and stop differ only in the flag given to setEnabled, whose result goes straight back to
// the application. xrAcquireEnvironmentDepthImageVEXA relies on this state.
XrResult XRAPI_CALL
XrApiLayerEXTEnvironmentDepth::impl_xrStartEnvironmentDepthProviderVEXA(XrEnvironmentDepthProviderVEXA provider) {
  SIM_CHECK(checks::handle(provider, "environmentDepthProvider"));
  auto record = ObjectRegistry::getInstance()->getPtr(provider);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return record->setEnabled(true);
}

XrResult XRAPI_CALL
XrApiLayerEXTEnvironmentDepth::impl_xrStopEnvironmentDepthProviderVEXA(XrEnvironmentDepthProviderVEXA provider) {
  SIM_CHECK(checks::handle(provider, "environmentDepthProvider"));
  auto record = ObjectRegistry::getInstance()->getPtr(provider);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return record->setEnabled(false);
}

// Checks everything the record will depend on before it is asked for an image, so a refused call
// leaves the application's structure unwritten.
XrResult XRAPI_CALL XrApiLayerEXTEnvironmentDepth::impl_xrAcquireEnvironmentDepthImageVEXA(
    XrEnvironmentDepthProviderVEXA provider, const XrEnvironmentDepthImageAcquireInfoVEXA* acquireInfo,
    XrEnvironmentDepthImageVEXA* environmentDepthImage) {
  SIM_CHECK(checks::handle(provider, "environmentDepthProvider"));
  SIM_CHECK(checks::typed(acquireInfo, XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_ACQUIRE_INFO_VEXA, "acquireInfo"));
  SIM_CHECK(checks::typed(environmentDepthImage, XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VEXA, "environmentDepthImage"));
  auto record = ObjectRegistry::getInstance()->getPtr(provider);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The state is tested before the contents: a stopped provider answers
  // XR_ERROR_CALL_ORDER_INVALID even when the views or the space are also wrong.
  if (!record->isEnabled()) {
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  // Each view heads a next chain of its own that is not reached from the outer structure, so the
  // two are walked separately.
  if (chainLoops(&environmentDepthImage->views[0]) || chainLoops(&environmentDepthImage->views[1])) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Only a null space is refused here; the space is not looked up in this function, and the record
  // receives it through acquireInfo.
  if (acquireInfo->space == XR_NULL_HANDLE) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Both views must carry the right type before the record sees them; one wrong view refuses the
  // whole image.
  for (const auto& view : environmentDepthImage->views) {
    if (view.type != XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA) {
      SIM_LOG(Warning,
              "xrAcquireEnvironmentDepthImageVEXA: environmentDepthImage views must have type "
              "XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA.");
      return XR_ERROR_VALIDATION_FAILURE;
    }
  }
  return record->acquireEnvironmentDepthImage(acquireInfo, environmentDepthImage);
}

// Reports the size of the depth images. The swapchain handle is only validated: the size comes
// from the common passthrough resolution, so every swapchain reports the same one at a given
// resolution.
XrResult XRAPI_CALL XrApiLayerEXTEnvironmentDepth::impl_xrGetEnvironmentDepthSwapchainStateVEXA(
    XrEnvironmentDepthSwapchainVEXA swapchain, XrEnvironmentDepthSwapchainStateVEXA* state) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  if (state == nullptr) {
    SIM_LOG(Warning, "GetEnvironmentDepthSwapchainState: state is null.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (state->type != XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_STATE_VEXA) {
    SIM_LOG(Warning, "GetEnvironmentDepthSwapchainState: state has invalid type.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const auto [width, height] = PassthroughManager::kqzPassthroughResolution();
  // Each dimension falls back to 1024 on its own: 0 by 480 is reported as 1024 by 480. The test
  // also keeps a negative value from turning into a huge unsigned one in the cast.
  state->width = width > 0 ? static_cast<std::uint32_t>(width) : 1024u;
  state->height = height > 0 ? static_cast<std::uint32_t>(height) : 1024u;
  return XR_SUCCESS;
}

// Has the provider's record create the swapchain. The provider does not need to be started for
// this, as only acquiring an image tests the enabled state here.
XrResult XRAPI_CALL XrApiLayerEXTEnvironmentDepth::impl_xrCreateEnvironmentDepthSwapchainVEXA(
    XrEnvironmentDepthProviderVEXA provider, const XrEnvironmentDepthSwapchainCreateInfoVEXA* createInfo,
    XrEnvironmentDepthSwapchainVEXA* swapchain) {
  SIM_CHECK(checks::handle(provider, "environmentDepthProvider"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_CREATE_INFO_VEXA, "createInfo"));
  if (createInfo->createFlags != 0) {
    SIM_LOG(Warning, "xrCreateEnvironmentDepthSwapchainVEXA: createInfo has invalid create flags.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The pointer has to be tested before the record is called, because the failure path below
  // writes through it.
  if (swapchain == nullptr) {
    SIM_LOG(Warning, "xrCreateEnvironmentDepthSwapchainVEXA: swapchain = nullptr.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto record = ObjectRegistry::getInstance()->getPtr(provider);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  const XrResult result = record->createEnvironmentDepthSwapchain(createInfo, swapchain);
  // When creation fails the application gets a null handle, whatever the record may have stored.
  // The refusals above return earlier and leave its variable alone.
  if (XR_FAILED(result)) {
    *swapchain = XR_NULL_HANDLE;
  }
  return result;
}

XrResult XRAPI_CALL
XrApiLayerEXTEnvironmentDepth::impl_xrDestroyEnvironmentDepthSwapchainVEXA(XrEnvironmentDepthSwapchainVEXA swapchain) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  SIM_LOG(Info, "xrDestroyEnvironmentDepthSwapchainVEXA: Destroying depth swapchain.");
  // The handle is destroyed directly through its handle type, without the manager that provider
  // destruction uses. Once the handle check has passed, the call reports success.
  DepthSwapchainHandles::destroyHandle(swapchain);
  return XR_SUCCESS;
}

// Capacity, count and image array are passed on unchecked, so the rules for a null array or a too
// small capacity are those of the swapchain record.
XrResult XRAPI_CALL XrApiLayerEXTEnvironmentDepth::impl_xrEnumerateEnvironmentDepthSwapchainImagesVEXA(
    XrEnvironmentDepthSwapchainVEXA swapchain, uint32_t imageCapacityInput, uint32_t* imageCountOutput,
    XrSwapchainImageBaseHeader* images) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  auto record = ObjectRegistry::getInstance()->getPtr(swapchain);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return record->enumerateSwapchainImages(imageCapacityInput, imageCountOutput, images);
}

XrResult XRAPI_CALL XrApiLayerEXTEnvironmentDepth::impl_xrSetEnvironmentDepthHandRemovalVEXA(
    XrEnvironmentDepthProviderVEXA provider, const XrEnvironmentDepthHandRemovalSetInfoVEXA* setInfo) {
  SIM_CHECK(checks::handle(provider, "environmentDepthProvider"));
  SIM_CHECK(checks::typed(setInfo, XR_TYPE_ENVIRONMENT_DEPTH_HAND_REMOVAL_SET_INFO_VEXA, "setInfo"));
  // The request is checked for its type and then dropped, so no later call can depend on it. An
  // application may send it every frame, and the macro's flag keeps the warning to one per
  // process.
  SIM_LOG_ONCE(Warning,
               "xrSetEnvironmentDepthHandRemovalVEXA() returns success, although the functionality is not simulated");
  return XR_SUCCESS;
}

// Begins the frame in the previous layer and then tells the session's provider, if there is one. A
// frame that failed to begin below is not announced to the provider.
XrResult XRAPI_CALL XrApiLayerEXTEnvironmentDepth::impl_xrBeginFrame(XrSession session,
                                                                     const XrFrameBeginInfo* frameBeginInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  // OpenXR allows a null frameBeginInfo, so the type is checked only when a structure was given.
  if (frameBeginInfo != nullptr) {
    SIM_CHECK(checks::typed(frameBeginInfo, XR_TYPE_FRAME_BEGIN_INFO, "frameBeginInfo"));
  }
  const XrResult result = callPrevLayer<PFN_xrBeginFrame>(kSlot, "xrBeginFrame", session, frameBeginInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  auto provider = sessionData ? PassthroughService::instance()->getEnvironmentDepth(sessionData) : nullptr;
  // Without a provider the extension has no part in the frame, and the previous layer's result
  // passes through unchanged.
  if (!provider) {
    return result;
  }
  // XR_FRAME_DISCARDED is a success code, so it passes the XR_FAILED test above and the provider
  // still hears of that frame. For a plain XR_SUCCESS from below, the provider's result is what
  // the application receives.
  const XrResult providerResult = provider->onBeginFrame();
  // A frame the compositor already discarded stays discarded.
  return result == XR_FRAME_DISCARDED ? result : providerResult;
}

// Ends the frame in the previous layer and then closes it for the provider. Unlike xrBeginFrame,
// it returns the lower result whatever the provider says.
XrResult XRAPI_CALL XrApiLayerEXTEnvironmentDepth::impl_xrEndFrame(XrSession session,
                                                                   const XrFrameEndInfo* frameEndInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(frameEndInfo, XR_TYPE_FRAME_END_INFO, "frameEndInfo"));
  // The provider is looked up before the frame goes down, so one that another thread creates
  // during the call below is not told of the end of a frame it had no part in.
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  auto provider = sessionData ? PassthroughService::instance()->getEnvironmentDepth(sessionData) : nullptr;
  const XrResult result = callPrevLayer<PFN_xrEndFrame>(kSlot, "xrEndFrame", session, frameEndInfo);
  // After a failure below, the provider is not told of an end, so its record still counts the
  // frame as not ended by this call.
  if (XR_FAILED(result) || !provider) {
    return result;
  }
  // The frame is ended below by now: the provider's bookkeeping (a provider
  // made in mid-frame has seen no begin) never turns that into a failure.
  const XrResult providerResult = provider->onEndFrame();
  if (XR_FAILED(providerResult)) {
    SIM_LOG(Warning, "xrEndFrame: the environment-depth provider saw no xrBeginFrame for this frame");
  }
  return result;
}

}  // namespace tessaly
