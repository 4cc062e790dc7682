/*
 * Receives environment frames for the two eyes and turns the newest one into swapchains the
 * compositor can sample, either from decoded JPEG data or from surfaces shared with the
 * environment server. For shared surfaces, setSharedTextures and importSharedSurfaces come before
 * initializeResources, which connects what was imported. After that callback records frames on the
 * receive thread, getColorSwapchain hands out or fills an image on demand, and cleanupResources
 * undoes it. fillMutex_ serialises setup, fills and teardown, while mutex_ guards the state shared
 * with the receive thread; where both are held, fillMutex_ is taken first. A shared surface is
 * sampled in place if the device can do that, else copied by the GPU from imported memory, else
 * copied through a staging buffer.
 */
#include "passthrough/sim_passthrough_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "passthrough/sim_passthrough_data.h"
#include "passthrough/sim_vulkan_post_processor.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "shared_surface/shared_surface.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"

namespace tessaly {

namespace {

// Destroys a swapchain of the runtime's own the way an application's goes:
// the compositor first lets go of what it keeps for the images (their
// descriptor sets), so nothing of it outlives them.
void destroyOwnSwapchain(std::weak_ptr<XrSwapchainData>& weak) {
  // An expired reference means the swapchain is already gone, so there is nothing to release and
  // the weak pointer is just reset.
  if (auto swapchain = weak.lock()) {
    if (auto compositor = std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor())) {
      compositor->destroySwapchain(swapchain);
    }
    // The handle is read before the local strong reference is dropped, because the destruction
    // below needs it and the reference must not keep the data alive past that destruction.
    const XrSwapchain handle = swapchain->getHandle();
    swapchain.reset();
    // The handle may have been destroyed by another path already, so it is looked up before being
    // destroyed here.
    if (ObjectRegistry::getInstance()->isHandleRegistered(handle)) {
      XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(handle);
    }
  }
  weak.reset();
}

}  // namespace

// Keeps weak references to the record and its session, so this object never extends their
// lifetime. A null record, session, instance or device profile is tolerated: resolution_ then
// keeps its initial value until setSize is called.
XrPassthroughQVDataImpl::XrPassthroughQVDataImpl(const std::shared_ptr<XrPassthroughQVData>& record)
    : passthroughData_(record) {
  auto session = record ? record->sessionData() : nullptr;
  session_ = session;
  auto instance = session ? session->instanceData() : nullptr;
  if (instance && instance->deviceProfile()) {
    const auto [width, height] = instance->deviceProfile()->passthroughResolution();
    setSize(width, height);
  }
}

// The format decides which path is taken everywhere else: GpuHandle makes callback read surface
// indices and makes setup connect shared surfaces, and other formats go through JPEG decoding. Set
// it before importSharedSurfaces and initializeResources, which branch on it.
void XrPassthroughQVDataImpl::setTextureFormat(kavren::TextureFormat format) {
  textureFormat_ = format;
  SIM_LOG(Info, "Setting passthrough texture format to %d", static_cast<int>(format));
}

// The version is compared and not stored; a value other than v2 is logged and changes nothing
// else.
void XrPassthroughQVDataImpl::setProtocolVersion(const std::string& version) {
  if (version != "v2") {
    SIM_LOG(Error, "Unknown protocol version %s for passthrough", version.c_str());
  }
}

// Accepts a size only when both sides are from 1 to kMaxJpegSide; otherwise the previous
// resolution_ stays in force. A negative side is also logged, while zero or too large a side is
// ignored silently. Buffers, staging memory and swapchains are sized from this value during setup,
// so it has to be settled before initializeResources.
void XrPassthroughQVDataImpl::setSize(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0) {
    SIM_LOG(Warning, "Attempting to set a negative size for passthrough images");
  }
  // The server renders at most this size; larger sizes would only fail there.
  if (width > 0 && height > 0 && width <= static_cast<std::int32_t>(kMaxJpegSide) &&
      height <= static_cast<std::int32_t>(kMaxJpegSide)) {
    resolution_ = {width, height};
  }
}

// Stores the surface ids announced by the server; they are opened later by importSharedSurfaces.
// The four lists are checked before anything is moved, so a refused announcement leaves the
// earlier ids untouched.
bool XrPassthroughQVDataImpl::setSharedTextures(kavren::SharedTextures textures) {
  for (const auto* list : {&textures.leftEyeTextures, &textures.rightEyeTextures, &textures.leftEyeDepthTextures,
                           &textures.rightEyeDepthTextures}) {
    if (list->size() > kMaxSurfacesPerList) {
      SIM_LOG(Error, "The environment server announced %d shared surfaces in one list; at most %d are taken",
              static_cast<int>(list->size()), static_cast<int>(kMaxSurfacesPerList));
      return false;
    }
  }
  // importSharedSurfaces walks these lists under the same lock, so they cannot be replaced while
  // it iterates.
  std::lock_guard<std::mutex> fillLock(fillMutex_);
  sharedTextures_ = std::move(textures);
  return true;
}

// Takes one frame from the server. With GpuHandle the buffers carry just a surface index in their
// first byte; otherwise each eye buffer is a JPEG image decoded into CPU memory here. No GPU work
// happens in this method: it advances frameGeneration_, and getColorSwapchain later notices the
// change.
XrResult XrPassthroughQVDataImpl::callback(const kavren::Framebuffer& frame) {
  SIM_LOG(Verbose, "received new framebuffer: time=%lld, frameindex=%lld, lefteye size=%lld, righteye size=%lld",
          static_cast<long long>(frame.timestamp), static_cast<long long>(frame.frameIndex),
          static_cast<long long>(frame.leftEyeBuffer.size()), static_cast<long long>(frame.rightEyeBuffer.size()));
  // Frames that arrive before setup has finished or after teardown has begun are dropped and still
  // reported as success, since the buffers they would fill do not exist then.
  if (!initialized_.load()) {
    SIM_LOG_ONCE(Error, "!initialized");
    return XR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (textureFormat_ == kavren::TextureFormat::GpuHandle) {
    // The order fixes the meaning of textureIndices_: 0 and 1 are the colour surfaces of the left
    // and right eye, 2 and 3 their depth surfaces. The colour fill indexes by eye and
    // acquireDepthSwapchain reads 2 and 3.
    const std::string* buffers[4] = {&frame.leftEyeBuffer, &frame.rightEyeBuffer, &frame.leftEyeDepthBuffer,
                                     &frame.rightEyeDepthBuffer};
    for (int i = 0; i < 4; ++i) {
      // The first byte is read as a signed number, so byte 0x02 selects surface 2 and byte 0xff
      // becomes -1, which the later range checks refuse. An empty buffer selects surface 0.
      textureIndices_[i] = buffers[i]->empty() ? 0 : static_cast<std::int32_t>(static_cast<std::int8_t>((*buffers[i])[0]));
    }
    // The generation advances even if the index is the same as before, because the server may have
    // drawn new pixels into the same surface and a copied image would otherwise be taken for
    // current.
    ++frameGeneration_[0];
    ++frameGeneration_[1];
    received_[0] = true;
    received_[1] = true;
    return XR_SUCCESS;
  }
  // Looked at, not held: the receive thread must never be the one that
  // ends the session (or the passthrough) it serves.
  if (session_.expired()) {
    SIM_LOG(Error, "Met Expectation: sessionData == nullptr");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const auto width = static_cast<std::uint32_t>(resolution_.width);
  const auto height = static_cast<std::uint32_t>(resolution_.height);
  // Four bytes per pixel with no row padding, so a width of 1000 gives 4000 bytes. The fill copies
  // the buffer as one tightly packed block and relies on this.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::string* eyes[2] = {&frame.leftEyeBuffer, &frame.rightEyeBuffer};
  for (int eye = 0; eye < 2; ++eye) {
    if (eyes[eye]->empty()) {
      // An empty buffer means the eye has no image now, so getColorSwapchain returns null for it
      // until a later frame decodes.
      received_[eye] = false;
      continue;
    }
    std::vector<std::uint32_t>& spare = spareBuffers_[eye];
    // The sizes differ on the first frame after setup, when the spare is empty. Copying the
    // current buffer gives the decoder the full size to write into and the initial fill colour for
    // pixels a smaller image does not cover.
    if (spare.size() != cpuBuffers_[eye].size()) {
      spare = cpuBuffers_[eye];
    }
    std::string error;
    // Decoding goes into the spare, so a damaged image cannot spoil the pixels in cpuBuffers_,
    // which a fill may still need to show.
    if (decodeJpegInto(*eyes[eye], reinterpret_cast<std::uint8_t*>(spare.data()), width, height, stride, error)) {
      cpuBuffers_[eye].swap(spare);
      // The spare starts from the newest image, so a smaller image later
      // leaves the uncovered pixels as they were.
      std::memcpy(spare.data(), cpuBuffers_[eye].data(), spare.size() * sizeof(std::uint32_t));
      ++frameGeneration_[eye];
      received_[eye] = true;
    } else if (!decodeErrorLogged_[eye].exchange(true)) {
      // The eye keeps its last image.
      SIM_LOG(Error, "Passthrough frame for the %s eye cannot be decoded: %s", eye == 0 ? "left" : "right",
              error.c_str());
    }
  }
  return XR_SUCCESS;
}

// Returns the swapchain that shows the eye's newest frame, or null when there is nothing to show
// or the fill failed. It tries three ways in order: a surface sampled in place, the last filled
// image if it is still current, and a new fill. An eye other than 0 or 1 throws.
std::shared_ptr<XrSwapchainData> XrPassthroughQVDataImpl::getColorSwapchain(std::uint8_t eye) {
  if (eye > 1) {
    throw std::out_of_range("passthrough eye index out of range");
  }
  // Held to the end, so two draws cannot acquire and fill images of the same swapchain at once and
  // cleanupResources cannot remove resources during a fill.
  std::lock_guard<std::mutex> fillLock(fillMutex_);
  if (!received_[eye].load()) {
    return nullptr;
  }
  // An in-place surface needs no copy, so this path leaves fillCount_ and filledGeneration_ alone;
  // the fill statistics cover copied frames only.
  if (auto inPlace = inPlaceColorSwapchain(eye)) {
    return inPlace;
  }
  auto swapchain = colorSwapchains_[eye].lock();
  if (!swapchain) {
    return nullptr;
  }
  {
    // The last filled image still shows the eye's newest frame: both eye
    // draws of a frame, and frames drawn faster than the server sends, reuse it.
    std::lock_guard<std::mutex> lock(mutex_);
    // If frames 2, 3 and 4 arrive after generation 1 was filled, the comparison is 1 against 4 and
    // a single copy brings the image up to date; the next call finds 4 and 4 and copies nothing. A
    // negative released index forces a fill as well.
    if (filledGeneration_[eye] == frameGeneration_[eye] && swapchain->getLastReleasedImageIndex() >= 0) {
      return swapchain;
    }
  }
  XrSwapchainImageAcquireInfo acquireInfo{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
  std::uint32_t imageIndex = 0;
  if (XR_FAILED(swapchain->acquireImage(&acquireInfo, &imageIndex, false))) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(swapchainData->acquireImage(&acquireInfo, &imageIndex, false)) == true");
    return nullptr;
  }
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  // The timeout is in nanoseconds; zero asks the wait not to block the frame being drawn.
  waitInfo.timeout = 0;
  if (XR_FAILED(swapchain->waitImage(&waitInfo))) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(swapchainData->waitImage(&waitInfo)) == true");
    return nullptr;
  }
  bool copied = false;
  {
    // The lock covers both the generation and the copy, so the recorded number belongs to the
    // pixels actually copied. Without it callback could swap the CPU buffer in the middle of the
    // copy.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t generation = frameGeneration_[eye];
    copied = copyColorBufferToSwapchainImage(*swapchain, eye, imageIndex);
    if (copied) {
      // This measures CPU time: waiting for the eye's previous fill, copying to staging memory,
      // recording and submitting. The GPU copy itself runs later and is not included.
      fillSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ++fillCount_;
      filledGeneration_[eye] = generation;
    }
  }
  // The image goes back to the swapchain whether or not it was filled.
  XrSwapchainImageReleaseInfo releaseInfo{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
  if (XR_FAILED(swapchain->releaseImage(&releaseInfo, true))) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(swapchainData->releaseImage(&releaseInfo, true)) == true");
    return nullptr;
  }
  // After a failed fill the image has been released but its content is not the new frame, so the
  // caller gets null. filledGeneration_ was left as it was, so the next call tries again.
  return copied ? swapchain : nullptr;
}

std::int64_t XrPassthroughQVDataImpl::fillCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fillCount_;
}

// Counts since the last cleanup. With shared surfaces each frame counts for both eyes, even if a
// buffer was empty; with JPEG data only successfully decoded images count. An eye above 1 gives 0
// instead of the exception getColorSwapchain throws.
std::uint64_t XrPassthroughQVDataImpl::framesReceived(std::uint8_t eye) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return eye < 2 ? frameGeneration_[eye] : 0;
}

XrResult XrPassthroughQVDataImpl::acquireDepthSwapchain(std::uint32_t& imageIndex) {
  std::lock_guard<std::mutex> fillLock(fillMutex_);
  auto swapchain = depthSwapchain_.lock();
  if (!swapchain) {
    SIM_LOG_ONCE(Error, "Trying to acquire depth swapchain before it's created");
    return XR_ERROR_INITIALIZATION_FAILED;
  }
  // Index 0, which an empty depth buffer produces, and -1, which cleanup sets, both count as no
  // depth. The call then succeeds without acquiring an image and leaves imageIndex untouched.
  if (textureIndices_[2].load() < 1 || textureIndices_[3].load() < 1) {
    return XR_SUCCESS;
  }
  XrSwapchainImageAcquireInfo acquireInfo{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
  std::uint32_t index = 0;
  if (XR_FAILED(swapchain->acquireImage(&acquireInfo, &index, false))) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(swapchainData->acquireImage(&acquireInfo, &imageIndex, false)) == true");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  if (XR_FAILED(swapchain->waitImage(&waitInfo))) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(swapchainData->waitImage(&waitInfo)) == true");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  copyDepthBufferToSwapchainImage(*swapchain, index);
  XrSwapchainImageReleaseInfo releaseInfo{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
  if (XR_FAILED(swapchain->releaseImage(&releaseInfo, true))) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(swapchainData->releaseImage(&releaseInfo, true)) == true");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  imageIndex = index;
  return XR_SUCCESS;
}

// Allocates the CPU buffers, then the graphics resources. Calling it again after success does
// nothing. initialized_ is set last and only on success, so callback ignores frames until
// everything they touch exists.
XrResult XrPassthroughQVDataImpl::initializeResources() {
  std::lock_guard<std::mutex> fillLock(fillMutex_);
  if (initialized_.load()) {
    return XR_SUCCESS;
  }
  // Both factors are widened before multiplying, so the product is not computed in 32-bit signed
  // arithmetic. Each pixel is one 32-bit element.
  const std::size_t pixels = static_cast<std::size_t>(resolution_.width) * static_cast<std::size_t>(resolution_.height);
  {
    // The lock ends with this block because initializeGfxResources can reach
    // initializeCpuStagingBuffer, which takes mutex_ itself; the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int eye = 0; eye < 2; ++eye) {
      cpuBuffers_[eye].assign(pixels, 0);
      // An empty spare makes callback rebuild it from cpuBuffers_ on the first frame, after the
      // initial colours have been written.
      spareBuffers_[eye].clear();
    }
  }
  const XrResult result = initializeGfxResources();
  if (XR_SUCCEEDED(result)) {
    initialized_ = true;
  }
  return result;
}

// Tears down what initializeResources built and returns the counters to zero, so the object can be
// set up again. It waits on fillMutex_ for a fill in progress.
void XrPassthroughQVDataImpl::cleanupResources() {
  std::lock_guard<std::mutex> fillLock(fillMutex_);
  // Cleared before anything is released, so frames arriving from now on are turned away at the top
  // of callback.
  initialized_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames received and not filled were never shown (their eye hidden
    // under an opaque layer, or a newer frame came first).
    const auto received = static_cast<unsigned long long>(frameGeneration_[0] + frameGeneration_[1]);
    // The test also keeps the average from dividing by zero. For example, 250 fills taking 0.5
    // seconds together are logged as 2.000 ms each.
    if (fillCount_ > 0) {
      SIM_LOG(Info, "Passthrough eye fills: %lld, %.3f ms each, of %llu eye frames received",
              static_cast<long long>(fillCount_), fillSeconds_ * 1000.0 / static_cast<double>(fillCount_), received);
    } else if (received > 0) {
      SIM_LOG(Info, "Passthrough eye fills: 0, of %llu eye frames received", received);
    }
    fillCount_ = 0;
    fillSeconds_ = 0.0;
    for (int eye = 0; eye < 2; ++eye) {
      // Both generations restart together at zero. A leftover filled generation could otherwise
      // match a new frame number and make an unfilled image look current.
      frameGeneration_[eye] = 0;
      filledGeneration_[eye] = 0;
      cpuBuffers_[eye].clear();
      // clear alone keeps the capacity; shrink_to_fit asks for the memory of the full-size image
      // to be given back.
      cpuBuffers_[eye].shrink_to_fit();
      spareBuffers_[eye].clear();
      spareBuffers_[eye].shrink_to_fit();
    }
  }
  // The graphics resources go first: that ends the fills still in flight,
  // which write into the swapchains' images (a swapchain's images wait only
  // for the compositor's and the window's work when they go).
  cleanupGfxResources();
  for (auto& weak : colorSwapchains_) {
    destroyOwnSwapchain(weak);
  }
  destroyOwnSwapchain(depthSwapchain_);
  // With these flags false, getColorSwapchain returns null after a new setup until a frame
  // arrives, rather than showing the initial colours.
  received_[0] = false;
  received_[1] = false;
  for (auto& index : textureIndices_) {
    // -1 fails both the range check of the colour paths and the depth test, so no old index is
    // used against a new set of surfaces.
    index = -1;
  }
}

// Vulkan

struct XrPassthroughQVDataImplVulkan::SharedTexture {
  ~SharedTexture() {
    // The view, image, buffer and their memory go before the mapping they
    // alias (the surface member is destroyed after this body).
    if (device != VK_NULL_HANDLE) {
      if (view != VK_NULL_HANDLE) vkDestroyImageView(device, view, nullptr);
      if (image != VK_NULL_HANDLE) vkDestroyImage(device, image, nullptr);
      if (imageMemory != VK_NULL_HANDLE) vkFreeMemory(device, imageMemory, nullptr);
      if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer, nullptr);
      if (memory != VK_NULL_HANDLE) vkFreeMemory(device, memory, nullptr);
    }
  }
  // Owns the mapping of the server's pixels. The Vulkan objects below may alias that memory, so
  // the surface must outlive them.
  std::unique_ptr<shared_surface::Surface> surface;
  // The pixel area as the memory of a linear image the compositor samples
  // in place (host-pointer import of an image). Null when the device cannot
  // import it so; the surface is then copied.
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory imageMemory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  // The pixel area imported as device memory (host-pointer import): the GPU
  // copies from it straight into the eye image. Null when the device cannot
  // import it; the fill then goes through the staging buffer.
  VkDevice device = VK_NULL_HANDLE;
  // The buffer and the image above are usually alternatives, but both can be set: when the image
  // import works and its swapchain cannot be made, the buffer is imported as well and used for
  // copying.
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};

namespace {

// The same format as the per-eye swapchains made in initializeGfxResources, so a surface looks the
// same whether it is sampled in place or copied.
constexpr VkFormat kColorFormat = VK_FORMAT_R8G8B8A8_SRGB;

// The first memory type in `typeBits`; 32 when there is none.
std::uint32_t firstMemoryType(const VulkanBundle& vulkan, std::uint32_t typeBits) {
  // Bit i of typeBits stands for memory type i, so typeBits 6 (binary 110) gives 1. The bound of
  // 32 keeps the shift within the width of the mask, and makes 32 usable as a result that can
  // never be a real index.
  for (std::uint32_t i = 0; i < vulkan.memoryProperties.memoryTypeCount && i < 32; ++i) {
    if ((typeBits & (1u << i)) != 0) {
      return i;
    }
  }
  return 32;
}

// Makes the surface's pixel area the memory of a linear, sampled image of
// `width` x `height` in the colour format: the compositor then reads the
// server's pixels where they are, with no copy per frame. False (nothing
// kept, the reason in `reason`) when the device cannot import host memory
// for such an image, or the image would need other row pitches or more
// memory than the mapping holds.
bool importHostImage(const VulkanBundle& vulkan, XrPassthroughQVDataImplVulkan::SharedTexture& texture,
                     std::uint32_t width, std::uint32_t height, std::string& reason) {
  // The lookup yields null when the extension is not enabled on the device, which makes this the
  // test for support.
  auto getHostPointerProperties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
      vkGetDeviceProcAddr(vulkan.device, "vkGetMemoryHostPointerPropertiesEXT"));
  if (getHostPointerProperties == nullptr) {
    reason = "host-memory import is not enabled";
    return false;
  }
  const auto handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  // The same usage goes into the capability query and the image creation; the query's answer holds
  // only for the combination that was asked about, so change both together through this constant.
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  VkPhysicalDeviceExternalImageFormatInfo externalInfo{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO};
  externalInfo.handleType = handleType;
  VkPhysicalDeviceImageFormatInfo2 formatInfo{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
  formatInfo.pNext = &externalInfo;
  formatInfo.format = kColorFormat;
  formatInfo.type = VK_IMAGE_TYPE_2D;
  formatInfo.tiling = VK_IMAGE_TILING_LINEAR;
  formatInfo.usage = usage;
  VkExternalImageFormatProperties externalProperties{VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
  VkImageFormatProperties2 formatProperties{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  formatProperties.pNext = &externalProperties;
  // Asks whether this exact format, tiling and usage can be imported from host memory and at what
  // largest size. Support for ordinary linear images says nothing about imported ones.
  if (vkGetPhysicalDeviceImageFormatProperties2(vulkan.physicalDevice, &formatInfo, &formatProperties) != VK_SUCCESS ||
      (externalProperties.externalMemoryProperties.externalMemoryFeatures & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) ==
          0 ||
      formatProperties.imageFormatProperties.maxExtent.width < width ||
      formatProperties.imageFormatProperties.maxExtent.height < height) {
    reason = "the device cannot import host memory for a linear image of this size";
    return false;
  }
  VkFormatProperties features{};
  vkGetPhysicalDeviceFormatProperties(vulkan.physicalDevice, kColorFormat, &features);
  // Linear tiling often supports fewer features than optimal tiling, so filtering is checked on
  // its own; without it the copied path with its own swapchain images is used.
  if ((features.linearTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) == 0) {
    reason = "linear images of the colour format cannot be filtered";
    return false;
  }
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostProperties{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  properties.pNext = &hostProperties;
  vkGetPhysicalDeviceProperties2(vulkan.physicalDevice, &properties);
  const VkDeviceSize alignment = hostProperties.minImportedHostPointerAlignment;
  void* pointer = texture.surface->pixels();
  // Vulkan requires an imported host pointer to be a multiple of the reported alignment. The
  // pointer belongs to an existing mapping and cannot be moved, so a mismatch ends the attempt.
  if (alignment == 0 || reinterpret_cast<std::uintptr_t>(pointer) % alignment != 0) {
    reason = "the mapping is not aligned for import";
    return false;
  }
  VkMemoryHostPointerPropertiesEXT pointerProperties{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  if (getHostPointerProperties(vulkan.device, handleType, pointer, &pointerProperties) != VK_SUCCESS) {
    reason = "the mapping cannot be imported";
    return false;
  }

  VkExternalMemoryImageCreateInfo externalCreate{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
  externalCreate.handleTypes = handleType;
  VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  imageInfo.pNext = &externalCreate;
  imageInfo.imageType = VK_IMAGE_TYPE_2D;
  imageInfo.format = kColorFormat;
  imageInfo.extent = {width, height, 1};
  imageInfo.mipLevels = 1;
  imageInfo.arrayLayers = 1;
  imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
  imageInfo.tiling = VK_IMAGE_TILING_LINEAR;
  imageInfo.usage = usage;
  imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Images of external memory start undefined (what the first transition
  // may drop is only what the server wrote before it; it keeps writing).
  imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Set before the first object is made, because the destructor of the texture destroys nothing
  // while device is null.
  texture.device = vulkan.device;
  if (vkCreateImage(vulkan.device, &imageInfo, nullptr, &texture.image) != VK_SUCCESS) {
    texture.image = VK_NULL_HANDLE;
    reason = "the image cannot be made";
    return false;
  }
  // Undoes a partial import and always returns false, so it can be used directly in a return
  // statement. The handles are nulled so that the texture's destructor does not destroy them again
  // and the fallback sees no image.
  auto giveUp = [&](const char* why) {
    if (texture.view != VK_NULL_HANDLE) vkDestroyImageView(vulkan.device, texture.view, nullptr);
    vkDestroyImage(vulkan.device, texture.image, nullptr);
    if (texture.imageMemory != VK_NULL_HANDLE) vkFreeMemory(vulkan.device, texture.imageMemory, nullptr);
    texture.view = VK_NULL_HANDLE;
    texture.image = VK_NULL_HANDLE;
    texture.imageMemory = VK_NULL_HANDLE;
    reason = why;
    return false;
  };
  // The image must read the surface's rows as they are: from the start of
  // the pixel area, rows of exactly width times four bytes.
  const VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
  VkSubresourceLayout layout{};
  vkGetImageSubresourceLayout(vulkan.device, texture.image, &subresource, &layout);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  // The mapping holds kPixelOffset bytes ahead of the pixels; only the rest can back the image.
  const std::size_t available = texture.surface->mappedBytes() - shared_surface::kPixelOffset;
  // For a width of 1000 the row pitch must be exactly 4000. A device that pads rows to 4096 would
  // read each row further out of place, giving a slanted picture, so the surface is copied
  // instead.
  if (layout.offset != 0 || layout.rowPitch != rowBytes) {
    return giveUp("the device lays out linear image rows differently from the surface");
  }
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(vulkan.device, texture.image, &requirements);
  const VkDeviceSize needed = std::max<VkDeviceSize>(requirements.size, static_cast<VkDeviceSize>(rowBytes) * height);
  // Rounds up to a multiple of the import alignment, as the extension demands. For 1000 x 600
  // pixels the need is at least 2400000 bytes; with an alignment of 4096 that becomes 586 blocks,
  // or 2400256 bytes, and the mapping must hold that much.
  const VkDeviceSize size = (needed + alignment - 1) / alignment * alignment;
  // The memory type must suit both the image and the host pointer, so the two masks are
  // intersected; 32 means they share none.
  const std::uint32_t typeIndex = firstMemoryType(vulkan, requirements.memoryTypeBits & pointerProperties.memoryTypeBits);
  if (size > available || typeIndex == 32) {
    return giveUp("the image needs more than the surface's mapping holds");
  }
  VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
  import.handleType = handleType;
  import.pHostPointer = pointer;
  VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocateInfo.pNext = &import;
  allocateInfo.allocationSize = size;
  allocateInfo.memoryTypeIndex = typeIndex;
  // Importing allocates no new pixels: the memory object refers to the mapping itself, which is
  // why the surface has to stay mapped until this memory is freed.
  if (vkAllocateMemory(vulkan.device, &allocateInfo, nullptr, &texture.imageMemory) != VK_SUCCESS) {
    texture.imageMemory = VK_NULL_HANDLE;
    return giveUp("the mapping cannot be imported as image memory");
  }
  if (vkBindImageMemory(vulkan.device, texture.image, texture.imageMemory, 0) != VK_SUCCESS) {
    return giveUp("the imported memory cannot be bound to the image");
  }
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.image = texture.image;
  viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
  viewInfo.format = kColorFormat;
  viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (vkCreateImageView(vulkan.device, &viewInfo, nullptr, &texture.view) != VK_SUCCESS) {
    texture.view = VK_NULL_HANDLE;
    return giveUp("the image view cannot be made");
  }
  return true;
}

// A one-image swapchain of the runtime's own over a surface's image, its
// image released once, so the compositor samples it like any released
// image. The swapchain keeps the texture (image, memory, mapping) until its
// images have been released after the queue's work.
XrResult createSurfaceSwapchain(const std::shared_ptr<XrSessionData>& session,
                                const std::shared_ptr<VulkanBundle>& vulkan,
                                const std::shared_ptr<XrPassthroughQVDataImplVulkan::SharedTexture>& texture,
                                std::uint32_t width, std::uint32_t height, std::weak_ptr<XrSwapchainData>& out) {
  namespace rhi = vexa::pentol::rhi;
  // A static swapchain has one image that is acquired and released a single time, which fits here:
  // the image never changes, only the pixels the server writes behind it.
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.createFlags = XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT;
  info.usageFlags = 0x31;
  info.format = kColorFormat;
  info.sampleCount = 1;
  info.width = width;
  info.height = height;
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  const std::optional<rhi::ImageFormat> format = rhi::vulkan::intToFormat(kColorFormat);
  if (!format) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  XrSwapchain handle = XR_NULL_HANDLE;
  const XrResult result =
      XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::createHandle(handle, session, &info, false);
  // No handle exists on this path and the output stays empty, which the caller takes as a sign to
  // copy the surface instead.
  if (XR_FAILED(result)) {
    return result;
  }
  auto data = ObjectRegistry::getInstance()->getPtr(handle);
  rhi::ImageLayout layout;
  layout.format = *format;
  layout.width = static_cast<std::int32_t>(width);
  layout.height = static_cast<std::int32_t>(height);
  rhi::Image::Usage usage;
  usage.sampled = true;
  usage.attachment = true;
  usage.transfer = true;
  // Wrappers only: the texture owns the image and view and destroys them
  // (with no collector, the rendering library never does).
  auto image = std::make_shared<VulkanRhiSwapchain::VulkanImage>(nullptr, usage, layout, texture->image, nullptr, false);
  auto view = std::make_shared<VulkanRhiSwapchain::VulkanImageView>(nullptr, texture->view, image, layout,
                                                                    rhi::Image::View::Range{0, 1},
                                                                    rhi::Image::View::Range{0, 1});
  auto gfx = std::make_shared<VulkanRhiSwapchain>(vulkan, layout,
                                                  std::vector<std::shared_ptr<VulkanRhiSwapchain::VulkanImage>>{image},
                                                  std::vector<std::vector<std::shared_ptr<VulkanRhiSwapchain::VulkanImageView>>>{{view}});
  // Without this reference the texture could go as soon as the lists in this class drop it, while
  // submitted work may still sample its image.
  gfx->keepAlive(texture);
  data->setGfxSwapchains(gfx, nullptr);
  XrSwapchainImageAcquireInfo acquireInfo{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
  std::uint32_t index = 0;
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  XrSwapchainImageReleaseInfo releaseInfo{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
  // The calls must run in this order, and the short circuit stops at the first failure. On failure
  // the handle is destroyed here, since the caller never learns of it.
  if (XR_FAILED(data->acquireImage(&acquireInfo, &index, false)) || XR_FAILED(data->waitImage(&waitInfo)) ||
      XR_FAILED(data->releaseImage(&releaseInfo, true))) {
    XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(handle);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // The caller receives a weak reference only. The swapchain lives through its handle, so it has
  // to be ended with destroyOwnSwapchain; dropping the weak pointer frees nothing.
  out = data;
  return XR_SUCCESS;
}

// Imports `bytes` of the surface's pixel area as a transfer-source buffer
// through VK_EXT_external_memory_host. False (nothing kept) when the device
// has not enabled the extension or the mapping does not meet its alignment.
bool importHostMemory(const VulkanBundle& vulkan, XrPassthroughQVDataImplVulkan::SharedTexture& texture,
                      std::size_t bytes) {
  auto getHostPointerProperties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
      vkGetDeviceProcAddr(vulkan.device, "vkGetMemoryHostPointerPropertiesEXT"));
  if (getHostPointerProperties == nullptr) {
    return false;
  }
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostProperties{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  properties.pNext = &hostProperties;
  vkGetPhysicalDeviceProperties2(vulkan.physicalDevice, &properties);
  const VkDeviceSize alignment = hostProperties.minImportedHostPointerAlignment;
  if (alignment == 0) {
    return false;
  }
  void* pointer = texture.surface->pixels();
  const std::size_t available = texture.surface->mappedBytes() - shared_surface::kPixelOffset;
  // Rounded up like the image import, and then checked against what is left of the mapping after
  // the pixel offset, so the import never reaches beyond the mapped range.
  const VkDeviceSize size = (static_cast<VkDeviceSize>(bytes) + alignment - 1) / alignment * alignment;
  if (reinterpret_cast<std::uintptr_t>(pointer) % alignment != 0 || size > available) {
    return false;
  }
  const auto handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkMemoryHostPointerPropertiesEXT pointerProperties{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  if (getHostPointerProperties(vulkan.device, handleType, pointer, &pointerProperties) != VK_SUCCESS) {
    return false;
  }
  VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  external.handleTypes = handleType;
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bufferInfo.pNext = &external;
  // The buffer takes the rounded size, the same as the allocation below. The fill still copies
  // just the rows of the image.
  bufferInfo.size = size;
  bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  texture.device = vulkan.device;
  if (vkCreateBuffer(vulkan.device, &bufferInfo, nullptr, &texture.buffer) != VK_SUCCESS) {
    texture.buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements requirements{};
  vkGetBufferMemoryRequirements(vulkan.device, texture.buffer, &requirements);
  const std::uint32_t typeIndex =
      firstMemoryType(vulkan, requirements.memoryTypeBits & pointerProperties.memoryTypeBits);
  VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
  import.handleType = handleType;
  import.pHostPointer = pointer;
  VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocateInfo.pNext = &import;
  allocateInfo.allocationSize = size;
  allocateInfo.memoryTypeIndex = typeIndex;
  // The cheap checks come first, so no allocation is attempted with the invalid type index 32 or
  // with less memory than the buffer requires. Whatever fails, the buffer is destroyed and both
  // handles are null again, which makes the fill use staging memory.
  if (typeIndex == 32 || size < requirements.size ||
      vkAllocateMemory(vulkan.device, &allocateInfo, nullptr, &texture.memory) != VK_SUCCESS) {
    texture.memory = VK_NULL_HANDLE;
    vkDestroyBuffer(vulkan.device, texture.buffer, nullptr);
    texture.buffer = VK_NULL_HANDLE;
    return false;
  }
  if (vkBindBufferMemory(vulkan.device, texture.buffer, texture.memory, 0) != VK_SUCCESS) {
    vkDestroyBuffer(vulkan.device, texture.buffer, nullptr);
    vkFreeMemory(vulkan.device, texture.memory, nullptr);
    texture.buffer = VK_NULL_HANDLE;
    texture.memory = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

}  // namespace

// Releases the graphics objects this class holds directly. The swapchain handles are not destroyed
// here; that happens in cleanupResources, which should therefore run while the object is still
// alive.
XrPassthroughQVDataImplVulkan::~XrPassthroughQVDataImplVulkan() {
  // Fills in flight end before their buffers go.
  fills_.destroy();
  for (int eye = 0; eye < 2; ++eye) {
    stagingBuffers_[eye].destroy();
    colorTextures_[eye].clear();
    depthTextures_[eye].clear();
  }
}

// Follows the weak links from record to session on each call, so the result is null once either
// has gone, and callers have to check it.
std::shared_ptr<VulkanBundle> XrPassthroughQVDataImplVulkan::bundle() const {
  auto record = passthroughData_.lock();
  auto session = record ? record->sessionData() : nullptr;
  return session ? session->getCompositorBundle<VulkanBundle>() : nullptr;
}

std::shared_ptr<passthrough_style::PostProcessor> XrPassthroughQVDataImplVulkan::createPostProcessor() {
  auto record = passthroughData_.lock();
  auto session = record ? record->sessionData() : nullptr;
  return session ? VulkanPostProcessor::create(session) : nullptr;
}

// Describes the current size and format. It is a snapshot, so a later setSize or setTextureFormat
// is not reflected in a configuration already returned.
kavren::TextureConfig XrPassthroughQVDataImplVulkan::createKavrenTextureConfig() {
  kavren::TextureConfig config;
  config.width = static_cast<std::uint32_t>(resolution_.width);
  config.height = static_cast<std::uint32_t>(resolution_.height);
  config.format = textureFormat_;
  config.grayscale = false;
  return config;
}

// Called by initializeResources with fillMutex_ held. It makes the per-eye swapchains for both
// paths, since a shared surface that cannot be sampled in place is copied into them, then the fill
// command buffers, then whatever the chosen format needs.
XrResult XrPassthroughQVDataImplVulkan::initializeGfxResources() {
  auto record = passthroughData_.lock();
  auto session = record ? record->sessionData() : nullptr;
  auto vulkan = bundle();
  if (!session || !vulkan) {
    SIM_LOG(Error, "Met Expectation: sessionData == nullptr");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.createFlags = 0;
  info.usageFlags = 0x31;
  info.format = VK_FORMAT_R8G8B8A8_SRGB;
  info.sampleCount = 1;
  info.width = static_cast<std::uint32_t>(resolution_.width);
  info.height = static_cast<std::uint32_t>(resolution_.height);
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  for (int eye = 0; eye < 2; ++eye) {
    // The member receives only a weak reference; destroyOwnSwapchain ends the swapchain during
    // cleanup.
    const XrResult result = createXrVkSwapchain(session, info, colorSwapchains_[eye]);
    if (XR_FAILED(result)) {
      return result;
    }
  }
  // A pool of the fill's own per eye: its buffer stays pending across
  // frames, and the bundle's shared pool is not ours to keep from being
  // reset or destroyed.
  if (fills_.create(vulkan, 2) != VK_SUCCESS) {
    SIM_LOG(Error, "Passthrough fill command buffers cannot be made");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // The GpuHandle branch consumes the lists made by importSharedSurfaces. If that was not called
  // first, the lists are empty and no surface is connected.
  return textureFormat_ == kavren::TextureFormat::GpuHandle ? connectSharedTextures(vulkan)
                                                            : initializeCpuStagingBuffer(vulkan);
}

// Opens the announced surfaces and checks them against the current size, without any Vulkan work,
// so a mismatch shows before the graphics setup. It is all or nothing: one refused surface drops
// those already opened for both eyes. It takes fillMutex_ itself and so must not be called from
// the setup code that runs under that lock.
XrResult XrPassthroughQVDataImplVulkan::importSharedSurfaces() {
  if (textureFormat_ != kavren::TextureFormat::GpuHandle) {
    return XR_SUCCESS;
  }
  const auto width = static_cast<std::uint32_t>(resolution_.width);
  const auto height = static_cast<std::uint32_t>(resolution_.height);
  std::lock_guard<std::mutex> fillLock(fillMutex_);
  // Indexed by eye and then by kind, where 0 is colour and 1 is depth.
  const std::vector<std::uint64_t>* lists[2][2] = {
      {&sharedTextures_.leftEyeTextures, &sharedTextures_.leftEyeDepthTextures},
      {&sharedTextures_.rightEyeTextures, &sharedTextures_.rightEyeDepthTextures}};
  for (int eye = 0; eye < 2; ++eye) {
    // Dropping earlier imports first keeps a repeated call from appending duplicates, which would
    // shift the indices the frames refer to.
    importedColor_[eye].clear();
    importedDepth_[eye].clear();
  }
  for (int eye = 0; eye < 2; ++eye) {
    for (int kind = 0; kind < 2; ++kind) {
      const auto format = kind == 0 ? shared_surface::PixelFormat::RGBA8 : shared_surface::PixelFormat::R16;
      // The order of the ids is kept, because a frame names a surface by its position: index 2
      // means the third id in the announced list.
      for (const std::uint64_t id : *lists[eye][kind]) {
        std::string error;
        auto surface = shared_surface::Surface::import(id, width, height, format, error);
        if (!surface) {
          SIM_LOG(Error, "Shared passthrough surface refused: %s", error.c_str());
          SIM_LOG(Error, "Met Expectation: res != VK_SUCCESS");
          for (int other = 0; other < 2; ++other) {
            importedColor_[other].clear();
            importedDepth_[other].clear();
          }
          return XR_ERROR_RUNTIME_FAILURE;
        }
        auto texture = std::make_shared<SharedTexture>();
        texture->surface = std::move(surface);
        (kind == 0 ? importedColor_[eye] : importedDepth_[eye]).push_back(std::move(texture));
      }
    }
  }
  return XR_SUCCESS;
}

// Drops surfaces that were opened but not yet connected. Those already connected have been moved
// to other lists and are left alone.
void XrPassthroughQVDataImplVulkan::releaseSharedSurfaces() {
  std::lock_guard<std::mutex> fillLock(fillMutex_);
  for (int eye = 0; eye < 2; ++eye) {
    importedColor_[eye].clear();
    importedDepth_[eye].clear();
  }
}

// Takes over the imported surfaces and picks the cheapest working path for each one on its own, so
// surfaces of one eye may end up on different paths. Depth surfaces are only kept, not imported to
// the device.
XrResult XrPassthroughQVDataImplVulkan::connectSharedTextures(const std::shared_ptr<VulkanBundle>& vulkan) {
  const auto width = static_cast<std::uint32_t>(resolution_.width);
  const auto height = static_cast<std::uint32_t>(resolution_.height);
  auto record = passthroughData_.lock();
  auto session = record ? record->sessionData() : nullptr;
  if (!session) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  bool imageRefusalLogged = false;
  for (int eye = 0; eye < 2; ++eye) {
    // The surfaces were looked up and checked when the connection was made.
    depthTextures_[eye] = std::move(importedDepth_[eye]);
    // A moved-from vector is valid but its content is unspecified; clear makes it certainly empty.
    importedDepth_[eye].clear();
    std::vector<std::shared_ptr<SharedTexture>> colors = std::move(importedColor_[eye]);
    importedColor_[eye].clear();
    for (auto& texture : colors) {
      std::weak_ptr<XrSwapchainData> inPlace;
      std::string reason;
      // Success here is not yet the end: if the swapchain cannot be made, inPlace stays expired
      // and the surface falls through to the copying path below.
      if (importHostImage(*vulkan, *texture, width, height, reason)) {
        if (XR_FAILED(createSurfaceSwapchain(session, vulkan, texture, width, height, inPlace))) {
          reason = "its swapchain cannot be made";
        }
      }
      if (inPlace.expired()) {
        if (!reason.empty() && !imageRefusalLogged) {
          // Surfaces usually fail for the same reason, so only the first refusal is logged.
          imageRefusalLogged = true;
          SIM_LOG(Info, "Passthrough surfaces are copied, not sampled in place: %s", reason.c_str());
        }
        // If this import fails too, the texture's buffer stays null and the fill copies the pixels
        // with memcpy into the staging buffer.
        if (importHostMemory(*vulkan, *texture, static_cast<std::size_t>(width) * height * 4)) {
          ++hostImports_;
        }
      } else {
        ++inPlaceImages_;
      }
      // Pushed even when empty, so that both lists keep the same positions. If surface 0 is in
      // place and surface 1 is not, index 1 finds an expired entry here and its texture at
      // position 1 in colorTextures_.
      surfaceSwapchains_[eye].push_back(inPlace);
      colorTextures_[eye].push_back(std::move(texture));
    }
  }
  if (hostImports_ > 0) {
    SIM_LOG(Info, "Passthrough surfaces imported as device memory: %d", hostImports_);
  }
  if (inPlaceImages_ > 0) {
    SIM_LOG(Info, "Passthrough surfaces sampled in place: %d", inPlaceImages_);
    // The images rest in the layout the compositor takes sampled images from.
    VkCommandBuffer commands = beginSingleTimeCommands(*vulkan);
    for (int eye = 0; eye < 2; ++eye) {
      for (const auto& texture : colorTextures_[eye]) {
        // Surfaces on the copying path have no image and need no transition.
        if (texture->image != VK_NULL_HANDLE) {
          imageMemoryBarrier(commands, texture->image, 0,
                             VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT,
                             VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
        }
      }
    }
    // Only its own submission is waited for; this runs in a frame call, the
    // only place the runtime may use the application's queue.
    if (endSingleTimeCommandsFenced(*vulkan, commands) != VK_SUCCESS) {
      SIM_LOG(Error, "Passthrough surfaces cannot be made ready for sampling");
      return XR_ERROR_RUNTIME_FAILURE;
    }
  }
  // Surfaces the device could not import are copied through one staging
  // buffer per eye.
  for (int eye = 0; eye < 2; ++eye) {
    // Coherent memory makes a plain memcpy visible to later submissions without a flush. The
    // buffer is made even if every surface was imported, because copyColorBufferToSwapchainImage
    // refuses to run without it.
    const VkResult res = stagingBuffers_[eye].create(vulkan, static_cast<VkDeviceSize>(width) * height * 4,
                                                     VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (res != VK_SUCCESS) {
      SIM_LOG(Error, "failed to create staging buffer! res = %d", static_cast<int>(res));
      return XR_ERROR_RUNTIME_FAILURE;
    }
  }
  return XR_SUCCESS;
}

XrResult XrPassthroughQVDataImplVulkan::initializeCpuStagingBuffer(const std::shared_ptr<VulkanBundle>& vulkan) {
  // The first factor is widened to 64 bits, which carries through the product and keeps a large
  // size from overflowing.
  const VkDeviceSize size = static_cast<VkDeviceSize>(resolution_.width) * resolution_.height * 4;
  for (int eye = 0; eye < 2; ++eye) {
    const VkResult res = stagingBuffers_[eye].create(vulkan, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (res != VK_SUCCESS) {
      SIM_LOG(Error, "failed to create staging buffer! res = %d", static_cast<int>(res));
      return XR_ERROR_RUNTIME_FAILURE;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // In memory on a little-endian machine these are the bytes ff 00 00 ff and 00 ff 00 ff, so
  // opaque red for the left eye and opaque green for the right. They show where the first decoded
  // image is smaller than the buffer.
  std::fill(cpuBuffers_[0].begin(), cpuBuffers_[0].end(), 0xff0000ffu);
  std::fill(cpuBuffers_[1].begin(), cpuBuffers_[1].end(), 0xff00ff00u);
  return XR_SUCCESS;
}

// Records and submits one copy into the acquired image; getColorSwapchain calls it with both
// mutexes held. False means the image was not filled. True means the copy was submitted, not that
// it has finished.
bool XrPassthroughQVDataImplVulkan::copyColorBufferToSwapchainImage(XrSwapchainData& swapchain, std::uint8_t eye,
                                                                     std::uint32_t imageIndex) {
  auto vulkan = bundle();
  auto target = std::dynamic_pointer_cast<VulkanRhiSwapchain>(swapchain.compositorSwapchain());
  if (!vulkan || !target) {
    SIM_LOG(Error, "Unexpected Failure: swPtr");
    return false;
  }
  const auto width = static_cast<std::uint32_t>(resolution_.width);
  const auto height = static_cast<std::uint32_t>(resolution_.height);
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  StagingBuffer& staging = stagingBuffers_[eye];
  // Checked before waiting on or indexing the eye's fill slot. A missing or too small staging
  // buffer also stops copies that would read from imported memory.
  if (staging.mapped() == nullptr || staging.size() < bytes || eye >= fills_.count()) {
    return false;
  }
  // The eye's previous fill may still read the staging buffer and uses the
  // command buffer: it ends first (in practice it ended long ago).
  fills_.wait(eye);
  VkBuffer source = staging.buffer();
  if (textureFormat_ == kavren::TextureFormat::GpuHandle) {
    const std::int32_t index = textureIndices_[eye].load();
    if (index < 0 || static_cast<std::size_t>(index) >= colorTextures_[eye].size()) {
      SIM_LOG_ONCE(Error, "Passthrough frame names shared surface %d of %d; the image is not filled", index,
                   static_cast<int>(colorTextures_[eye].size()));
      return false;
    }
    const SharedTexture& texture = *colorTextures_[eye][static_cast<std::size_t>(index)];
    // With an imported buffer the GPU reads the server's pixels directly and the CPU copies
    // nothing; the staging buffer is then left unused for this frame.
    if (texture.buffer != VK_NULL_HANDLE) {
      source = texture.buffer;
    } else {
      // The size was checked at import; the mapping holds at least this much.
      std::memcpy(staging.mapped(), texture.surface->pixels(), bytes);
    }
  } else {
    // Keeps memcpy from reading past the end if the CPU buffer does not match the current
    // resolution, for instance when it is empty.
    if (cpuBuffers_[eye].size() * sizeof(std::uint32_t) < bytes) {
      return false;
    }
    std::memcpy(staging.mapped(), cpuBuffers_[eye].data(), bytes);
  }
  const VkImage image = target->image(imageIndex);
  VkCommandBuffer commands = fills_.begin(eye);
  if (commands == VK_NULL_HANDLE) {
    return false;
  }
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The whole image is written: its old content need not be kept. The write
  // waits for earlier work on the queue (compositions still sampling this
  // image from an earlier frame).
  imageMemoryBarrier(commands, image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, range);
  // The source rows are tightly packed and the image must already be in the transfer destination
  // layout, which the barrier above ensures.
  copyBufferToImage(commands, source, image, width, height);
  // The compositor takes sampled images from the colour-attachment layout.
  imageMemoryBarrier(commands, image, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, range);
  // No wait here: the compositor's work comes after this on the same queue,
  // and the barriers order it after the copy.
  if (fills_.end(eye) != VK_SUCCESS || fills_.submit(eye) != VK_SUCCESS) {
    SIM_LOG_ONCE(Error, "Passthrough fill cannot be submitted");
    return false;
  }
  return true;
}

// Finds the swapchain for the surface the newest frame names, or null when the caller has to fill
// an image instead. It takes mutex_ itself, so it must be called without that lock held.
std::shared_ptr<XrSwapchainData> XrPassthroughQVDataImplVulkan::inPlaceColorSwapchain(std::uint8_t eye) {
  if (textureFormat_ != kavren::TextureFormat::GpuHandle) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int32_t index = textureIndices_[eye].load();
  if (index < 0 || static_cast<std::size_t>(index) >= surfaceSwapchains_[eye].size()) {
    // An index out of range is refused (and logged) by the fill.
    return nullptr;
  }
  // The entry of a surface that is copied is expired and locks to null, which sends
  // getColorSwapchain on to the fill.
  return surfaceSwapchains_[eye][static_cast<std::size_t>(index)].lock();
}

void XrPassthroughQVDataImplVulkan::copyDepthBufferToSwapchainImage(XrSwapchainData& /*swapchain*/,
                                                                     std::uint32_t /*imageIndex*/) {}

// Called by cleanupResources with fillMutex_ held and mutex_ free, since it takes mutex_ below.
// Fills end first, then swapchains, then textures, and staging buffers last.
void XrPassthroughQVDataImplVulkan::cleanupGfxResources() {
  // Fills in flight end before their buffers go.
  fills_.destroy();
  // The lists are swapped into locals under the lock and destroyed after it is released, so slow
  // destruction does not hold up the receive thread, and other code under the lock sees empty
  // lists rather than half-destroyed ones.
  std::vector<std::weak_ptr<XrSwapchainData>> swapchains[2];
  std::vector<std::shared_ptr<SharedTexture>> textures[2][2];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hostImports_ = 0;
    inPlaceImages_ = 0;
    for (int eye = 0; eye < 2; ++eye) {
      swapchains[eye].swap(surfaceSwapchains_[eye]);
      textures[eye][0].swap(colorTextures_[eye]);
      textures[eye][1].swap(depthTextures_[eye]);
    }
  }
  // The in-place swapchains keep their textures (images, memory and
  // mappings) until the queue's work that may sample them has ended.
  for (auto& list : swapchains) {
    for (auto& swapchain : list) {
      destroyOwnSwapchain(swapchain);
    }
  }
  for (int eye = 0; eye < 2; ++eye) {
    // This drops the list's own reference. A texture still kept alive by its in-place swapchain
    // survives until that one lets go, while a copied one is freed here, which is why the fills
    // had to end first.
    textures[eye][0].clear();
    textures[eye][1].clear();
    stagingBuffers_[eye].destroy();
  }
}

}  // namespace tessaly
