#pragma once

// A Vulkan application of our own, in process: it gets its Vulkan instance and
// device through XR_KHR_vulkan_enable2 on the API layer stack (as the loader
// would hand the commands out), runs a session, fills swapchain images with
// known pixels and ends frames; the composited eye images are read back from
// the compositor. The validation layer watches the whole device when it is
// installed; its errors fail the test.
//
// The application's own Vulkan calls go to the Vulkan loader (::vk...).

#include "vulkan_xr_device.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../api_stack/api_test_support.h"

namespace tessaly {
class CompositorVulkan;
}

namespace tessaly::test {

// One RGBA8 pixel.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgba& pixel);

// An RGBA8 image in memory, rows top to bottom.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgba> data;
  Rgba at(std::uint32_t x, std::uint32_t y) const { return data[static_cast<std::size_t>(y) * width + x]; }
  // The pixel at fractions (0..1) of the width and height.
  Rgba atFraction(double fx, double fy) const;
};

// Each colour component within `tolerance` of the other's (alpha is not compared).
bool near(const Rgba& a, const Rgba& b, int tolerance = 2);
// The same colour (alpha is not compared): what a reader of the eye shows.
bool sameColour(const Rgba& a, const Rgba& b);

// sRGB encoding of linear values and back, as the GPU converts them.
double srgbToLinear(std::uint8_t value);
std::uint8_t linearToSrgb(double value);

class VulkanAppTest : public ApiTest {
 protected:
  // The eye images are read back as the compositor leaves them: no desktop
  // window samples them in between (the window has tests of its own).
  bool batchMode() const override { return true; }
  void SetUp() override;
  void TearDown() override;

  // The instance (XR_KHR_vulkan_enable2 plus `extensions`), the Vulkan
  // instance and device made through it, and the session; begun unless told.
  void startSession(const std::vector<const char*>& extensions = {}, bool begin = true);
  // The steps of startSession: the instances and the device (`vulkan_`), then
  // the session on a binding of that device (chained behind `chain`, null for none).
  void createVulkan(const std::vector<const char*>& extensions = {}, bool askRequirements = true);
  XrResult createSession(const void* chain, XrSession* session);
  void endSession();

  // With usage 0: the format's attachment, sampled and transfer destination
  // (the images are filled by copies and transfer clears).
  XrSwapchain createSwapchain(std::int64_t format, std::uint32_t width, std::uint32_t height,
                              std::uint32_t arraySize = 1, std::uint32_t mipCount = 1, std::uint32_t sampleCount = 1,
                              XrSwapchainUsageFlags usage = 0);
  // One full image cycle that uploads the pixels (colour) or clears to a depth value.
  void fillColor(XrSwapchain swapchain, const Pixels& pixels);
  // The same for every array layer: `layers[i]` into layer i.
  void fillColorLayers(XrSwapchain swapchain, const std::vector<Pixels>& layers);
  void fillDepth(XrSwapchain swapchain, float depth);

  // Waits, begins and ends one frame with the layers; the result of xrEndFrame.
  XrResult frame(const std::vector<const XrCompositionLayerBaseHeader*>& layers,
                 XrEnvironmentBlendMode blendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
  XrTime lastDisplayTime() const { return lastDisplayTime_; }

  // The composited image of an eye in this frame, as every reader of the eye
  // sees it: opaque, its alpha set to 1 as it is read (no reader uses the
  // eye's alpha). What it shows is its colours: assertions through it compare
  // those (near, sameColour), never its alpha, which it sets itself.
  Pixels readEye(std::uint32_t eye);
  // The same image as the compositor left it, alpha channel included: what
  // assertions about the eye's alpha read.
  Pixels readEyeAsStored(std::uint32_t eye);
  // Layer 0 of an RGBA8 image of the device, read in `layout` and left in it.
  Pixels readImage(VkImage image, std::uint32_t width, std::uint32_t height, VkImageLayout layout);
  // The pixel of an eye image where a point given in `view` space (a VIEW
  // reference space) lands, from the eye's located pose and field of view at
  // the last frame's time; the eyes look straight ahead in the head's frame.
  Rgba eyePixelAt(const Pixels& image, std::uint32_t eye, XrSpace view, XrVector3f point);
  // Both eyes' views located in `space` at the last frame's time.
  std::array<XrView, 2> locatedViews(XrSpace space);
  std::shared_ptr<CompositorVulkan> compositor() const;

  XrSpace referenceSpace(XrReferenceSpaceType type);
  // Both eyes' projection views of `width` x `height` of the swapchain's
  // first array layer, at the identity pose with each eye's own field of view.
  std::array<XrCompositionLayerProjectionView, 2> eyeViews(XrSwapchain swapchain, std::int32_t width,
                                                           std::int32_t height);

  // One image cycle of the swapchain: acquire, wait, `write` the image, release.
  void imageCycle(XrSwapchain swapchain, const std::function<void(VkImage)>& write);
  // One image cycle in which the application clears every sample of the
  // colour image's first `layers` array layers to `color`, as its frame.
  void clearColor(XrSwapchain swapchain, VkClearColorValue color, std::uint32_t layers = 1);
  // Records the application's clear of `image` (a colour attachment, and
  // left one) to `color` and submits it without waiting for it; `before`,
  // when given, runs right before the submission. The command buffer is
  // freed at teardown, once the device is idle.
  void submitClear(VkImage image, VkClearColorValue color, const std::function<void()>& before = {});
  // Waits until the device is idle and frees the clears submitted so far.
  void freeSubmittedClears();
  // A one-shot command buffer of the application's, and its submission waited for.
  VkCommandBuffer beginCommands();
  void submitAndWait(VkCommandBuffer commandBuffer);

  XrInstance xrInstance_ = XR_NULL_HANDLE;
  XrSession session_ = XR_NULL_HANDLE;
  VulkanXrDevice vulkan_;
  std::vector<XrSwapchain> swapchains_;
  std::vector<XrSpace> spaces_;

 private:
  std::vector<VkCommandBuffer> submittedClears_;

  void copyThroughBuffer(VkImage image, std::uint32_t width, std::uint32_t height, std::uint32_t layer,
                         std::vector<Rgba>& data, bool upload, VkImageLayout layout);

  XrTime lastDisplayTime_ = 0;
};

// An image barrier of the application's over `range`, between every access
// and stage on both sides.
void imageBarrier(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout from, VkImageLayout to,
                  const VkImageSubresourceRange& range);

// Builders of layer structures that the tests fill in.
XrSwapchainSubImage subImage(XrSwapchain swapchain, std::int32_t width, std::int32_t height, std::int32_t x = 0,
                             std::int32_t y = 0);
Pixels solid(std::uint32_t width, std::uint32_t height, Rgba color);
// Left half `left`, right half `right`; with `top`/`bottom` set, quadrants.
Pixels halves(std::uint32_t width, std::uint32_t height, Rgba left, Rgba right);
Pixels quadrants(std::uint32_t width, std::uint32_t height, Rgba topLeft, Rgba topRight, Rgba bottomLeft,
                 Rgba bottomRight);

}  // namespace tessaly::test
