#include "compositor/sim_compositor.h"

#include <algorithm>

#include <openxr/tessaly_openxr.h>

#include "compositor/sim_compositor_manager.h"
#include "input_device/sim_device_profile.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "sim_configuration_registry.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"

namespace tessaly {

namespace {

constexpr XrSwapchainUsageFlags kColorUsage = 0x31;  // colour attachment, transfer destination, sampled
constexpr XrSwapchainUsageFlags kDepthUsage = 0x32;  // depth-stencil attachment, transfer destination, sampled

XrSwapchainCreateInfo compositorSwapchainInfo(XrSwapchainUsageFlags usage, std::int64_t format, XrExtent2Di size) {
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.next = nullptr;
  info.createFlags = 0;
  info.usageFlags = usage;
  info.format = format;
  info.sampleCount = 1;
  info.width = static_cast<std::uint32_t>(size.width);
  info.height = static_cast<std::uint32_t>(size.height);
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  return info;
}

XrExtent2Di recommendedSize(const DeviceProfile* profile, std::uint32_t eye) {
  if (profile == nullptr) {
    return {0, 0};
  }
  const auto [width, height] = profile->recommendedEyeResolution(static_cast<EyeType>(eye));
  return {width, height};
}

bool chainHasDepthInfo(const void* next) {
  for (auto* structure = static_cast<const XrBaseInStructure*>(next); structure != nullptr;
       structure = structure->next) {
    if (structure->type == XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR) {
      return true;
    }
  }
  return false;
}

}  // namespace

XrResult ICompositor::setSession(const std::shared_ptr<XrSessionData>& session) {
  refCompImageIndex = {XrSwapchainData::kInvalidImageIndex, XrSwapchainData::kInvalidImageIndex};
  sessionData = session;
  auto instance = session ? session->instanceData() : nullptr;
  const DeviceProfile* profile = instance ? instance->deviceProfile() : nullptr;
  refCompLayerSizes[0] = recommendedSize(profile, 0);
  refCompLayerSizes[1] = recommendedSize(profile, 1);
  return createCompositorSwapchains();
}

XrResult ICompositor::createCompositorSwapchains(bool withDepth) {
  auto session = sessionData.lock();
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const XrSwapchainCreateInfo colorInfo =
        compositorSwapchainInfo(kColorUsage, getDefaultColorSwapchainTextureFormat(), refCompLayerSizes[eye]);
    CompositorManager::SwapchainSet set;
    XrResult res = CompositorService::instance()->createSwapchainSet(session, &colorInfo, nullptr, set,
                                                                      static_cast<std::uint8_t>(eye));
    if (XR_FAILED(res)) {
      SIM_LOG(Error, "Failed to create compositor swapchain! res = %d", static_cast<int>(res));
      return res;
    }
    res = createCompositorGFXSwapchain(set.color, colorInfo);
    if (XR_FAILED(res)) {
      SIM_LOG(Error, "Failed to create compositor color gfxSwapchain! res = %d", static_cast<int>(res));
      return res;
    }
  }
  return withDepth ? createDepthSwapchains() : XR_SUCCESS;
}

XrResult ICompositor::createDepthSwapchains() {
  auto session = sessionData.lock();
  auto* service = CompositorService::instance();
  for (std::uint8_t eye = 0; eye < 2; ++eye) {
    auto color = service->colorSwapchain(session, eye);
    if (!color) {
      return XR_ERROR_RUNTIME_FAILURE;
    }
    // The size of the eye's colour images: both are attachments of one framebuffer.
    const XrExtent2Di size{static_cast<std::int32_t>(color->width()), static_cast<std::int32_t>(color->height())};
    const XrSwapchainCreateInfo depthInfo =
        compositorSwapchainInfo(kDepthUsage, getDefaultDepthSwapchainTextureFormat(), size);
    std::shared_ptr<XrSwapchainData> depth;
    XrResult res = service->addDepthSwapchain(session, depthInfo, depth, eye);
    if (XR_FAILED(res)) {
      SIM_LOG(Error, "Failed to create compositor swapchain! res = %d", static_cast<int>(res));
      return res;
    }
    if (depth->compositorSwapchain() != nullptr) {
      continue;  // made already
    }
    res = createCompositorGFXSwapchain(depth, depthInfo);
    if (XR_FAILED(res)) {
      SIM_LOG(Error, "Failed to create compositor depth gfxSwapchain! res = %d", static_cast<int>(res));
      return res;
    }
  }
  return XR_SUCCESS;
}

bool ICompositor::hasDepthSwapchains() const {
  auto session = sessionData.lock();
  auto* service = CompositorService::instance();
  return service->depthSwapchain(session, 0) != nullptr && service->depthSwapchain(session, 1) != nullptr;
}

XrResult ICompositor::destroyCompositorSwapchains() {
  auto session = sessionData.lock();
  auto* service = CompositorService::instance();
  for (std::uint8_t eye = 0; eye < 2; ++eye) {
    if (auto color = service->colorSwapchain(session, eye)) {
      const XrResult res = XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(color->getHandle());
      if (XR_FAILED(res)) {
        SIM_LOG(Error, "Failed to destroy compositor color swapchain!");
        return res;
      }
    }
    if (auto depth = service->depthSwapchain(session, eye)) {
      const XrResult res = XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(depth->getHandle());
      if (XR_FAILED(res)) {
        SIM_LOG(Error, "Failed to destroy compositor depth swapchain!");
        return res;
      }
    }
  }
  return XR_SUCCESS;
}

XrResult ICompositor::acquireRefCompImage() {
  auto session = sessionData.lock();
  for (std::uint8_t eye = 0; eye < 2; ++eye) {
    auto refColorCompSwapchainData = CompositorService::instance()->colorSwapchain(session, eye);
    if (refColorCompSwapchainData == nullptr) {
      SIM_LOG(Error, "Met Expectation: refColorCompSwapchainData == nullptr");
      return XR_ERROR_RUNTIME_FAILURE;
    }
    XrSwapchainImageAcquireInfo acquireInfo{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
    acquireInfo.next = nullptr;
    XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    waitInfo.next = nullptr;
    waitInfo.timeout = XR_INFINITE_DURATION;
    refColorCompSwapchainData->acquireImage(&acquireInfo, &refCompImageIndex[eye], true);
    refColorCompSwapchainData->waitImage(&waitInfo);
    // An image the window may still be reading goes back to the end of the
    // free images, unwritten, and the next one is taken: the window never
    // sees an image change under it, and the frame waits for nothing.
    const std::uint32_t images = refColorCompSwapchainData->imageCount();
    for (std::uint32_t tried = 1; tried < images && refCompImageInUse(eye, refCompImageIndex[eye]); ++tried) {
      XrSwapchainImageReleaseInfo releaseInfo{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
      refColorCompSwapchainData->releaseImage(&releaseInfo, false);
      refColorCompSwapchainData->acquireImage(&acquireInfo, &refCompImageIndex[eye], true);
      refColorCompSwapchainData->waitImage(&waitInfo);
    }
  }
  return XR_SUCCESS;
}

XrResult ICompositor::releaseRefCompImage() {
  auto session = sessionData.lock();
  for (std::uint8_t eye = 0; eye < 2; ++eye) {
    auto refColorCompSwapchainData = CompositorService::instance()->colorSwapchain(session, eye);
    if (refColorCompSwapchainData == nullptr) {
      SIM_LOG(Error, "Met Expectation: refColorCompSwapchainData == nullptr");
      return XR_ERROR_RUNTIME_FAILURE;
    }
    XrSwapchainImageReleaseInfo releaseInfo{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
    releaseInfo.next = nullptr;
    refColorCompSwapchainData->releaseImage(&releaseInfo, false);
  }
  return XR_SUCCESS;
}

bool ICompositor::isLayerViewVisible(XrEyeVisibility eyeVisibility, std::uint32_t viewIndex) const {
  switch (viewIndex) {
    case 0:
      return eyeVisibility == XR_EYE_VISIBILITY_BOTH || eyeVisibility == XR_EYE_VISIBILITY_LEFT;
    case 1:
      return eyeVisibility == XR_EYE_VISIBILITY_BOTH || eyeVisibility == XR_EYE_VISIBILITY_RIGHT;
    default:
      SIM_LOG_ONCE(Error, "Invalid viewIndex.");
      return false;
  }
}

void ICompositor::compositeLayers(std::uint32_t layerCount, const XrCompositionLayerBaseHeader* const* layers,
                                  XrTime displayTime) {
  // 1. The compositor may be switched off by configuration.
  if (ConfigurationRegistry::instance()->getBoolValue("disable_compositor"_jp).value_or(false)) {
    SIM_LOG_ONCE(Error, "Compositor is disabled!");
    return;
  }
  // 2. This frame's eye images.
  if (XR_FAILED(acquireRefCompImage())) {
    SIM_LOG_ONCE(Error, "Failed to acquire a composited image!");
    return;
  }

  // 3. Sizes: the recommended one, and what the back end draws into now.
  auto session = sessionData.lock();
  auto instance = session ? session->instanceData() : nullptr;
  const DeviceProfile* profile = instance ? instance->deviceProfile() : nullptr;
  std::array<XrExtent2Di, 2> needed{};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    needed[eye] = recommendedSize(profile, eye);
    updateRefCompLayerSizes(eye);
  }

  // 4. Every projection layer's views may ask for more.
  for (std::uint32_t i = 0; i < layerCount; ++i) {
    const XrCompositionLayerBaseHeader* layer = layers[i];
    if (layer == nullptr || layer->type != XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
      continue;
    }
    const auto* projection = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
    if (projection->views == nullptr) {
      continue;
    }
    for (std::uint32_t eye = 0; eye < 2 && eye < projection->viewCount; ++eye) {
      const XrExtent2Di& extent = projection->views[eye].subImage.imageRect.extent;
      needed[eye].width = std::max(needed[eye].width, extent.width);
      needed[eye].height = std::max(needed[eye].height, extent.height);
    }
  }

  // 5. Grown eyes need bigger images; changed eyes keep the needed size.
  bool grown = false;
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const XrExtent2Di& current = refCompLayerSizes[eye];
    if (needed[eye].width > current.width || needed[eye].height > current.height) {
      grown = true;
    }
    refCompLayerSizes[eye] = needed[eye];
  }

  // 6. Depth mode: a projection layer with depth information in both views.
  depthEnabled = false;
  for (std::uint32_t i = 0; i < layerCount && !depthEnabled; ++i) {
    const XrCompositionLayerBaseHeader* layer = layers[i];
    if (layer == nullptr || layer->type != XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
      continue;
    }
    const auto* projection = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
    if (projection->views == nullptr || projection->viewCount < 2) {
      continue;
    }
    depthEnabled = chainHasDepthInfo(projection->views[0].next) && chainHasDepthInfo(projection->views[1].next);
  }

  // 7. Bigger images. The images acquired above belonged to the replaced
  // swapchains, so this frame acquires again from the new ones. Depth images
  // are made only for frames that composite with depth, the first time one
  // comes, and grow with the colour images from then on.
  if (grown) {
    const bool withDepth = hasDepthSwapchains();
    destroyCompositorSwapchains();
    createCompositorSwapchains(withDepth || depthEnabled);
    acquireRefCompImage();
  } else if (depthEnabled && !hasDepthSwapchains()) {
    createDepthSwapchains();
  }

  // 8., 9. Render targets that match the images, cleared.
  updateRefCompTexture();
  beginFrameCommands();
  clearRefCompTexture();

  // 10. The layers in submission order, each into eye 0 then eye 1. In each
  // eye the layers under the last one that hides them are passed over: a
  // passthrough layer there (the alpha-blend mode's room under an opaque
  // projection) is not filled from its stream for this frame, which goes on
  // receiving frames and fills at once in the next frame that shows it.
  std::array<std::uint32_t, 2> firstShown{0, 0};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    for (std::uint32_t i = layerCount; i-- > 1;) {
      if (layers[i] != nullptr && hidesLayersBelow(*layers[i], eye)) {
        firstShown[eye] = i;
        break;
      }
    }
  }
  for (std::uint32_t i = 0; i < layerCount; ++i) {
    const XrCompositionLayerBaseHeader* layer = layers[i];
    if (layer == nullptr) {
      continue;
    }
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      if (i < firstShown[eye]) {
        continue;
      }
      switch (static_cast<std::int64_t>(layer->type)) {
        case XR_TYPE_COMPOSITION_LAYER_PROJECTION:
          compositeProjectionLayer(*reinterpret_cast<const XrCompositionLayerProjection*>(layer), eye);
          break;
        case XR_TYPE_COMPOSITION_LAYER_QUAD:
          compositeQuadLayer(*reinterpret_cast<const XrCompositionLayerQuad*>(layer), displayTime, eye);
          break;
        case XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR:
          compositeCylinderLayer(*reinterpret_cast<const XrCompositionLayerCylinderKHR*>(layer), displayTime, eye);
          break;
        case XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV:
          compositePassthroughQVLayer(*layer, displayTime, eye);
          break;
        default:
          break;
      }
    }
  }

  submitFrameCommands();

  // 11. The eye images go back for the readers.
  if (XR_FAILED(releaseRefCompImage())) {
    SIM_LOG_ONCE(Error, "Failed to release composited image!");
  }
}

}  // namespace tessaly
