/*
 * Plays the part of an OpenXR application for compositor tests: it paints known colours and depth
 * into swapchain images through Vulkan, submits them as layers, and copies the composited eye
 * images back to host memory for comparison. A test normally starts a session, creates and fills
 * swapchains, calls frame and then reads an eye. The fixture keeps the Vulkan objects, the
 * instance, the session and the lists of swapchains, spaces and pending command buffers that
 * teardown works through. Swapchain images are expected in their attachment layout between
 * operations, so helpers that write to them move them to a transfer layout and back. The free
 * functions build test pictures, compare pixels and convert between sRGB and linear values.
 */
#include "vulkan_app.h"

#include <cmath>
#include <cstring>
#include <ostream>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "input_device/sim_headset.h"
#include "rendering/sim_vulkan_swapchain.h"

namespace tessaly::test {

namespace {

// Bit i of typeBits says whether the resource may live in memory type i, so a type must pass both
// that mask and the property check. With typeBits 0b0110, types 1 and 2 are considered, and the
// first that is host visible and coherent wins. Coherence matters because copyThroughBuffer maps
// the memory without any flush or invalidate calls.
std::uint32_t hostMemoryType(VkPhysicalDevice physicalDevice, std::uint32_t typeBits) {
  VkPhysicalDeviceMemoryProperties properties{};
  ::vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
  const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    if ((typeBits & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
      return i;
    }
  }
  return 0;
}

// Shorthand for one mip level of one array layer; the image's other layers keep the layout they
// have.
void barrier(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout from, VkImageLayout to,
             VkImageAspectFlags aspect, std::uint32_t layer = 0) {
  imageBarrier(commandBuffer, image, from, to, {aspect, 0, 1, layer, 1});
}

}  // namespace

// Deliberately the broadest barrier: all earlier commands finish and their writes become visible
// before any later command starts, so callers need not say how the image was used. The cost is
// lost parallelism. The old layout has to be the one the image is really in, or its contents are
// not preserved.
void imageBarrier(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout from, VkImageLayout to,
                  const VkImageSubresourceRange& range) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  // No queue family ownership transfer takes place; only the layout and memory visibility change.
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = range;
  ::vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
}

// The channels are cast to int because a stream would print 8-bit values as characters rather than
// numbers.
std::ostream& operator<<(std::ostream& out, const Rgba& pixel) {
  return out << "(" << int(pixel.r) << ", " << int(pixel.g) << ", " << int(pixel.b) << ", " << int(pixel.a) << ")";
}

// Maps a position given as a share of the image to a pixel, with (0, 0) at the first column and
// row. In an image 100 wide, 0.5 gives column 50, while 1.0 would give 100 and is held to 99. Only
// the upper end is clamped, so fractions must not be negative and the image must not be empty.
Rgba Pixels::atFraction(double fx, double fy) const {
  const auto x = static_cast<std::uint32_t>(std::min<double>(width - 1, fx * width));
  const auto y = static_cast<std::uint32_t>(std::min<double>(height - 1, fy * height));
  return at(x, y);
}

// The tolerance applies to each channel separately, not to a summed distance. Alpha is not
// compared, so pixels that differ only in alpha count as near, and as equal in sameColour.
bool near(const Rgba& a, const Rgba& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

bool sameColour(const Rgba& a, const Rgba& b) { return near(a, b, 0); }

// Applies the sRGB transfer curve, which is a straight line near black and a power curve above it.
// For example, 10 becomes 0.0392 and takes the linear branch, giving about 0.003, while 255 gives
// 1.0.
double srgbToLinear(std::uint8_t value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Inverse of srgbToLinear, with the result rounded to the nearest 8-bit step. Input outside 0 to 1
// is clamped first, so the cast cannot wrap. Linear 0.5 encodes to about 0.7354, which is 187.5 on
// the 8-bit scale and rounds to 188.
std::uint8_t linearToSrgb(double value) {
  value = std::clamp(value, 0.0, 1.0);
  const double c = value <= 0.0031308 ? value * 12.92 : 1.055 * std::pow(value, 1.0 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(c * 255.0));
}

// The offset and size are in pixels, and the sub-image refers to array layer 0; a caller that
// wants another layer has to change imageArrayIndex afterwards.
XrSwapchainSubImage subImage(XrSwapchain swapchain, std::int32_t width, std::int32_t height, std::int32_t x,
                             std::int32_t y) {
  XrSwapchainSubImage sub{};
  sub.swapchain = swapchain;
  sub.imageRect = {{x, y}, {width, height}};
  sub.imageArrayIndex = 0;
  return sub;
}

Pixels solid(std::uint32_t width, std::uint32_t height, Rgba color) {
  return Pixels{width, height, std::vector<Rgba>(static_cast<std::size_t>(width) * height, color)};
}

// Reuses quadrants with equal top and bottom colours, so the vertical split falls on the same
// column in both.
Pixels halves(std::uint32_t width, std::uint32_t height, Rgba left, Rgba right) {
  return quadrants(width, height, left, right, left, right);
}

// Splits by integer division, so with an odd size the extra column or row goes to the right or
// bottom. A width of 5 gives columns 0 and 1 to the left and 2 to 4 to the right.
Pixels quadrants(std::uint32_t width, std::uint32_t height, Rgba topLeft, Rgba topRight, Rgba bottomLeft,
                 Rgba bottomRight) {
  Pixels pixels = solid(width, height, {});
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      // Widened before multiplying so that the index of a large picture is not computed in 32
      // bits. Rows are stored one after another from the top.
      pixels.data[static_cast<std::size_t>(y) * width + x] =
          bottom ? (right ? bottomRight : bottomLeft) : (right ? topRight : topLeft);
    }
  }
  return pixels;
}

void VulkanAppTest::SetUp() {
  ApiTest::SetUp();
  // The error list belongs to the class and not to one device, so entries left by an earlier test
  // would otherwise be counted against this one in TearDown.
  VulkanXrDevice::clearValidationErrors();
}

// Goes from dependants to what they depend on: command buffers need the pool and device, and the
// session uses the Vulkan device, so the device goes last. Validation errors are checked only
// after that, which also catches messages raised during destruction.
void VulkanAppTest::TearDown() {
  freeSubmittedClears();
  endSession();
  ApiTest::TearDown();
  vulkan_.destroy();
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
}

// With begin set to false the session is created but not begun, which leaves the test to drive
// that step itself.
void VulkanAppTest::startSession(const std::vector<const char*>& extensions, bool begin) {
  createVulkan(extensions);
  // A failed ASSERT inside createVulkan only returns from createVulkan, so the failure has to be
  // checked here before its results are used.
  if (HasFatalFailure()) {
    return;
  }
  // Kept in a local because it is passed by pointer through the next chain and must stay alive
  // until the create call returns.
  const XrGraphicsBindingVulkan2KHR bound = vulkan_.binding();
  ASSERT_EQ(createSession(&bound, &session_), XR_SUCCESS);
  if (begin) {
    beginSession(xrInstance_, session_);
  }
}

// Returns the raw result instead of asserting and writes to the caller's handle, so a test can
// pass a bad or missing binding and check the error. A session stored anywhere but session_ is not
// ended by endSession.
XrResult VulkanAppTest::createSession(const void* chain, XrSession* session) {
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  sessionInfo.next = chain;
  sessionInfo.systemId = XrInstanceData::kSystemId;
  return command<PFN_xrCreateSession>("xrCreateSession")(xrInstance_, &sessionInfo, session);
}

void VulkanAppTest::createVulkan(const std::vector<const char*>& extensions, bool askRequirements) {
  // The runtime serves one instance at a time: a test that starts again
  // first ends what it started, as TearDown does.
  endSession();
  destroyInstances();
  vulkan_.destroy();
  // The Vulkan binding extension is always requested; callers list only what they need on top of
  // it.
  std::vector<const char*> all = {"XR_KHR_vulkan_enable2"};
  all.insert(all.end(), extensions.begin(), extensions.end());
  xrInstance_ = instance(all);
  ASSERT_NE(xrInstance_, XR_NULL_HANDLE);
  // The result is a description of what went wrong, and an empty string means success, so the
  // assertion prints the reason.
  const std::string failed = vulkan_.create(&XrApiStack::sim_xrGetInstanceProcAddr, xrInstance_,
                                            XrInstanceData::kSystemId, {.askRequirements = askRequirements});
  ASSERT_EQ(failed, "");
}

// Destroys the children before the session that owns them. It does nothing without a session and
// resets the handle at the end, so calling it twice, as a restart followed by TearDown does, is
// harmless.
void VulkanAppTest::endSession() {
  if (session_ == XR_NULL_HANDLE) {
    return;
  }
  // Submitted work may still use swapchain images, and these must not be destroyed until the
  // device has finished with them.
  if (vulkan_.device != VK_NULL_HANDLE) {
    ::vkDeviceWaitIdle(vulkan_.device);
  }
  auto destroySwapchain = command<PFN_xrDestroySwapchain>("xrDestroySwapchain");
  for (XrSwapchain swapchain : swapchains_) {
    // A swapchain that is no longer registered, for instance because the test destroyed it, is
    // skipped rather than destroyed twice. The session gets the same check below.
    if (ObjectRegistry::getInstance()->isHandleRegistered(swapchain)) {
      destroySwapchain(swapchain);
    }
  }
  swapchains_.clear();
  auto destroySpace = command<PFN_xrDestroySpace>("xrDestroySpace");
  for (XrSpace space : spaces_) {
    destroySpace(space);
  }
  spaces_.clear();
  if (ObjectRegistry::getInstance()->isHandleRegistered(session_)) {
    command<PFN_xrDestroySession>("xrDestroySession")(session_);
  }
  session_ = XR_NULL_HANDLE;
}

// Creates a swapchain in session_ and records it for endSession. On failure the test is marked as
// failed and a null handle is returned, which is not recorded.
XrSwapchain VulkanAppTest::createSwapchain(std::int64_t format, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t arraySize, std::uint32_t mipCount, std::uint32_t sampleCount,
                                           XrSwapchainUsageFlags usage) {
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  const bool depth = VulkanSwapchain::isSupportedDepthFormat(static_cast<VkFormat>(format));
  // The conditional binds more loosely than the | operators, so the sampled and transfer flags are
  // added only to the default usage; a non-zero usage is passed on exactly as given. Transfer
  // destination is in the default because the fill and clear helpers write with transfer commands,
  // so a caller with its own usage must include it to use them.
  info.usageFlags = usage != 0 ? usage
                               : (depth ? XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                        : XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) |
                                     XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
  info.format = format;
  info.sampleCount = sampleCount;
  info.width = width;
  info.height = height;
  info.faceCount = 1;
  info.arraySize = arraySize;
  info.mipCount = mipCount;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  EXPECT_EQ(command<PFN_xrCreateSwapchain>("xrCreateSwapchain")(session_, &info, &swapchain), XR_SUCCESS);
  if (swapchain != XR_NULL_HANDLE) {
    swapchains_.push_back(swapchain);
  }
  return swapchain;
}

// Pairs with submitAndWait, which ends, submits and frees the buffer returned here.
VkCommandBuffer VulkanAppTest::beginCommands() {
  VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocInfo.commandPool = vulkan_.commandPool;
  allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocInfo.commandBufferCount = 1;
  VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
  ::vkAllocateCommandBuffers(vulkan_.device, &allocInfo, &commandBuffer);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  ::vkBeginCommandBuffer(commandBuffer, &beginInfo);
  return commandBuffer;
}

// Blocks until the whole queue is idle, including work submitted earlier by others such as
// submitClear. Only then may the command buffer be freed, and only then can copyThroughBuffer read
// the mapped memory.
void VulkanAppTest::submitAndWait(VkCommandBuffer commandBuffer) {
  ::vkEndCommandBuffer(commandBuffer);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commandBuffer;
  ::vkQueueSubmit(vulkan_.queue, 1, &submit, VK_NULL_HANDLE);
  ::vkQueueWaitIdle(vulkan_.queue);
  ::vkFreeCommandBuffers(vulkan_.device, vulkan_.commandPool, 1, &commandBuffer);
}

// Moves one colour layer at mip level 0 between an image and host memory by way of a temporary
// buffer. The image must be in the given layout and is returned to it, so that layout cannot be
// undefined, which is not a valid target of a transition. For an upload, data must hold at least
// width times height pixels; for a readback it is resized to fit.
void VulkanAppTest::copyThroughBuffer(VkImage image, std::uint32_t width, std::uint32_t height, std::uint32_t layer,
                                      std::vector<Rgba>& data, bool upload, VkImageLayout layout) {
  // Four bytes per pixel, matching Rgba, so the image format must also use four bytes. A 64 by 32
  // image needs 8192 bytes.
  const VkDeviceSize size = static_cast<VkDeviceSize>(width) * height * 4;
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bufferInfo.size = size;
  // Both directions are allowed because the same buffer code serves upload and readback.
  bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  ASSERT_EQ(::vkCreateBuffer(vulkan_.device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
  VkMemoryRequirements requirements{};
  ::vkGetBufferMemoryRequirements(vulkan_.device, buffer, &requirements);
  VkMemoryAllocateInfo allocInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocInfo.allocationSize = requirements.size;
  allocInfo.memoryTypeIndex = hostMemoryType(vulkan_.physicalDevice, requirements.memoryTypeBits);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  ASSERT_EQ(::vkAllocateMemory(vulkan_.device, &allocInfo, nullptr, &memory), VK_SUCCESS);
  ::vkBindBufferMemory(vulkan_.device, buffer, memory, 0);
  void* mapped = nullptr;
  ::vkMapMemory(vulkan_.device, memory, 0, size, 0, &mapped);
  // The pixels have to be in the buffer before the copy is submitted, whereas the readback below
  // can only happen after submitAndWait returns.
  if (upload) {
    std::memcpy(mapped, data.data(), size);
  }

  VkCommandBuffer commandBuffer = beginCommands();
  const VkImageLayout transfer = upload ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  barrier(commandBuffer, image, layout, transfer, VK_IMAGE_ASPECT_COLOR_BIT, layer);
  // Buffer offset, row length and image height stay zero, which means tightly packed rows, the
  // same arrangement as the pixel vector.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
  region.imageExtent = {width, height, 1};
  if (upload) {
    ::vkCmdCopyBufferToImage(commandBuffer, buffer, image, transfer, 1, &region);
  } else {
    ::vkCmdCopyImageToBuffer(commandBuffer, image, transfer, buffer, 1, &region);
  }
  barrier(commandBuffer, image, transfer, layout, VK_IMAGE_ASPECT_COLOR_BIT, layer);
  submitAndWait(commandBuffer);
  if (!upload) {
    data.resize(static_cast<std::size_t>(width) * height);
    std::memcpy(data.data(), mapped, size);
  }
  ::vkUnmapMemory(vulkan_.device, memory);
  ::vkDestroyBuffer(vulkan_.device, buffer, nullptr);
  ::vkFreeMemory(vulkan_.device, memory, nullptr);
}

// Runs write on one swapchain image inside the acquire, wait and release sequence that OpenXR
// demands. The callback must submit its work before it returns, since the image is released right
// after, and must leave the image in its attachment layout. Each call acquires again, so two calls
// may reach different images.
void VulkanAppTest::imageCycle(XrSwapchain swapchain, const std::function<void(VkImage)>& write) {
  std::uint32_t count = 0;
  auto enumerate = command<PFN_xrEnumerateSwapchainImages>("xrEnumerateSwapchainImages");
  // First call asks only for the count; the second fills an array whose elements must already
  // carry their structure type.
  ASSERT_EQ(enumerate(swapchain, 0, &count, nullptr), XR_SUCCESS);
  std::vector<XrSwapchainImageVulkan2KHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
  ASSERT_EQ(enumerate(swapchain, count, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
            XR_SUCCESS);
  std::uint32_t index = 0;
  ASSERT_EQ(command<PFN_xrAcquireSwapchainImage>("xrAcquireSwapchainImage")(swapchain, nullptr, &index), XR_SUCCESS);
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  waitInfo.timeout = XR_INFINITE_DURATION;
  // Acquiring only yields an index; the image may not be written until this wait has succeeded.
  ASSERT_EQ(command<PFN_xrWaitSwapchainImage>("xrWaitSwapchainImage")(swapchain, &waitInfo), XR_SUCCESS);
  write(images[index].image);
  ASSERT_EQ(command<PFN_xrReleaseSwapchainImage>("xrReleaseSwapchainImage")(swapchain, nullptr), XR_SUCCESS);
}

// Clears layer 0 without waiting for the GPU, unlike clearColor, so work can still be pending when
// it returns. The optional callback runs after recording and just before submission, which lets a
// test put something between the two.
void VulkanAppTest::submitClear(VkImage image, VkClearColorValue color, const std::function<void()>& before) {
  VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocInfo.commandPool = vulkan_.commandPool;
  allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocInfo.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  ASSERT_EQ(::vkAllocateCommandBuffers(vulkan_.device, &allocInfo, &commands), VK_SUCCESS);
  // A command buffer may not be freed while it is pending, so it is kept here until
  // freeSubmittedClears has waited for the device.
  submittedClears_.push_back(commands);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  ::vkBeginCommandBuffer(commands, &beginInfo);
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  imageBarrier(commands, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
  ::vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
  imageBarrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range);
  ::vkEndCommandBuffer(commands);
  if (before) {
    before();
  }
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  ASSERT_EQ(::vkQueueSubmit(vulkan_.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
}

// Waits for the device before freeing, as some of the clears may still be running. Without a
// device there is nothing to free them from, and the handles are just dropped.
void VulkanAppTest::freeSubmittedClears() {
  if (vulkan_.device != VK_NULL_HANDLE) {
    ::vkDeviceWaitIdle(vulkan_.device);
    for (VkCommandBuffer commands : submittedClears_) {
      ::vkFreeCommandBuffers(vulkan_.device, vulkan_.commandPool, 1, &commands);
    }
  }
  submittedClears_.clear();
}

// Both eyes use the same image rectangle and an identity pose at the origin of the layer's space;
// only the field of view differs, taken from the headset's current state. A test that needs
// separate images or poses per eye changes the returned views.
std::array<XrCompositionLayerProjectionView, 2> VulkanAppTest::eyeViews(XrSwapchain swapchain, std::int32_t width,
                                                                        std::int32_t height) {
  auto headset = record(xrInstance_)->getHeadset();
  std::array<XrCompositionLayerProjectionView, 2> views{};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    views[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
    // A zeroed quaternion is not a valid rotation; w = 1 makes it the identity.
    views[eye].pose.orientation.w = 1.0f;
    views[eye].fov = headset->currentState().fov[eye];
    views[eye].subImage = subImage(swapchain, width, height);
  }
  return views;
}

// Clears the first given number of layers at mip level 0 and waits for the result. The range is
// used for the barriers as well, so exactly the cleared layers change layout.
void VulkanAppTest::clearColor(XrSwapchain swapchain, VkClearColorValue color, std::uint32_t layers) {
  imageCycle(swapchain, [&](VkImage image) {
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    VkCommandBuffer commands = beginCommands();
    imageBarrier(commands, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 range);
    ::vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    imageBarrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 range);
    submitAndWait(commands);
  });
}

void VulkanAppTest::fillColor(XrSwapchain swapchain, const Pixels& pixels) {
  imageCycle(swapchain, [&](VkImage image) {
    // copyThroughBuffer takes a mutable vector because it also reads back, so the constant picture
    // is copied first.
    std::vector<Rgba> data = pixels.data;
    copyThroughBuffer(image, pixels.width, pixels.height, 0, data, true, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  });
}

// Element i of the list goes to array layer i. All uploads share one image cycle, because a
// separate fillColor for each layer could spread them over different swapchain images.
void VulkanAppTest::fillColorLayers(XrSwapchain swapchain, const std::vector<Pixels>& layers) {
  imageCycle(swapchain, [&](VkImage image) {
    for (std::uint32_t layer = 0; layer < layers.size(); ++layer) {
      std::vector<Rgba> data = layers[layer].data;
      copyThroughBuffer(image, layers[layer].width, layers[layer].height, layer, data, true,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
  });
}

// Writes one depth value over the whole of layer 0, with the depth attachment layout and aspect in
// place of the colour ones.
void VulkanAppTest::fillDepth(XrSwapchain swapchain, float depth) {
  imageCycle(swapchain, [&](VkImage image) {
    VkCommandBuffer commandBuffer = beginCommands();
    barrier(commandBuffer, image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
    const VkClearDepthStencilValue value{depth, 0};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    ::vkCmdClearDepthStencilImage(commandBuffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    barrier(commandBuffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
    submitAndWait(commandBuffer);
  });
}

// Runs one full wait, begin and end cycle and returns the first failure, or the result of ending
// the frame. Because results are returned and not asserted, tests can also submit layers that
// should be rejected. The layers are submitted whatever the frame state says about rendering.
XrResult VulkanAppTest::frame(const std::vector<const XrCompositionLayerBaseHeader*>& layers,
                              XrEnvironmentBlendMode blendMode) {
  XrFrameState state{XR_TYPE_FRAME_STATE};
  const XrResult waited = command<PFN_xrWaitFrame>("xrWaitFrame")(session_, nullptr, &state);
  if (XR_FAILED(waited)) {
    return waited;
  }
  const XrResult begun = command<PFN_xrBeginFrame>("xrBeginFrame")(session_, nullptr);
  if (XR_FAILED(begun)) {
    return begun;
  }
  // Recorded before the frame ends, so locatedViews can ask for the views at the time this frame
  // was meant for, even if ending it fails.
  lastDisplayTime_ = state.predictedDisplayTime;
  XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
  endInfo.displayTime = state.predictedDisplayTime;
  endInfo.environmentBlendMode = blendMode;
  endInfo.layerCount = static_cast<std::uint32_t>(layers.size());
  endInfo.layers = layers.empty() ? nullptr : layers.data();
  return command<PFN_xrEndFrame>("xrEndFrame")(session_, &endInfo);
}

// Null when the active compositor is not the Vulkan one or there is none; readEyeAsStored reports
// that as a test failure.
std::shared_ptr<CompositorVulkan> VulkanAppTest::compositor() const {
  return std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor());
}

// Forces alpha to opaque so that whole pixels can be compared with opaque expected colours. Use
// readEyeAsStored when the alpha itself is under test.
Pixels VulkanAppTest::readEye(std::uint32_t eye) {
  Pixels pixels = readEyeAsStored(eye);
  for (Rgba& pixel : pixels.data) {
    pixel.a = 255;
  }
  return pixels;
}

// Copies the reference compositor's latest colour image for the eye, sized by the swapchain's own
// layout. If there is no compositor or no composited image, it records a failure and returns an
// empty picture, so callers should not index into the result unchecked.
Pixels VulkanAppTest::readEyeAsStored(std::uint32_t eye) {
  Pixels pixels;
  auto current = compositor();
  if (!current) {
    ADD_FAILURE() << "no Vulkan compositor";
    return pixels;
  }
  auto swapchain = current->refCompColorSwapchain(eye);
  const std::uint32_t index = current->refCompImageIndexOf(eye);
  // The index is compared with the image count before use, as it may not name a real image, for
  // instance when nothing has been composited.
  if (!swapchain || index >= swapchain->imageCount()) {
    ADD_FAILURE() << "no composited image for eye " << eye;
    return pixels;
  }
  pixels.width = static_cast<std::uint32_t>(swapchain->imageLayout().width);
  pixels.height = static_cast<std::uint32_t>(swapchain->imageLayout().height);
  // In the layout the compositor left it in, or the desktop window's hand-over.
  copyThroughBuffer(swapchain->image(index), pixels.width, pixels.height, 0, pixels.data, false,
                    current->composedImageLayout(swapchain->image(index)));
  return pixels;
}

// The layout passed in must be the image's current one; it is restored after the copy.
Pixels VulkanAppTest::readImage(VkImage image, std::uint32_t width, std::uint32_t height, VkImageLayout layout) {
  Pixels pixels;
  pixels.width = width;
  pixels.height = height;
  copyThroughBuffer(image, width, height, 0, pixels.data, false, layout);
  return pixels;
}

// Uses the display time of the last frame, so the views match the picture that frame produced;
// call frame first.
std::array<XrView, 2> VulkanAppTest::locatedViews(XrSpace space) {
  XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
  info.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  info.displayTime = lastDisplayTime();
  info.space = space;
  XrViewState state{XR_TYPE_VIEW_STATE};
  std::array<XrView, 2> views{{{XR_TYPE_VIEW}, {XR_TYPE_VIEW}}};
  std::uint32_t count = 0;
  EXPECT_EQ(command<PFN_xrLocateViews>("xrLocateViews")(session_, &info, &state, 2, &count, views.data()),
            XR_SUCCESS);
  return views;
}

// Projects a point into the eye's image and returns the pixel there. The point is given in the
// space passed as view, and only the eye's position is used, so the eye must look straight down
// that space's negative z axis with the point in front of it.
Rgba VulkanAppTest::eyePixelAt(const Pixels& image, std::uint32_t eye, XrSpace view, XrVector3f point) {
  const std::array<XrView, 2> views = locatedViews(view);
  const XrVector3f& eyePosition = views[eye].pose.position;
  const double tx = (point.x - eyePosition.x) / -(point.z - eyePosition.z);
  const double ty = (point.y - eyePosition.y) / -(point.z - eyePosition.z);
  const XrFovf& fov = views[eye].fov;
  // The position is interpolated between the tangents of the view's edges, as image columns are
  // evenly spaced in tangent and not in angle. With edges at 45 degrees, an eye at the origin and
  // the point (0.5, 0.5, -2), both slopes are 0.25, giving fx = 1.25 / 2 = 0.625 and fy = 0.75 / 2
  // = 0.375. In a 100 by 100 image that is pixel (62, 37).
  const double fx = (tx - std::tan(fov.angleLeft)) / (std::tan(fov.angleRight) - std::tan(fov.angleLeft));
  // Measured from the upper edge because row 0 is the top of the image while y points up in the
  // space.
  const double fy = (std::tan(fov.angleUp) - ty) / (std::tan(fov.angleUp) - std::tan(fov.angleDown));
  EXPECT_TRUE(fx >= 0.0 && fx < 1.0 && fy >= 0.0 && fy < 1.0) << "point outside the eye's view";
  return image.atFraction(fx, fy);
}

// Creates the space with no offset from its reference origin and records it, so endSession
// destroys it and the test must not.
XrSpace VulkanAppTest::referenceSpace(XrReferenceSpaceType type) {
  XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  info.referenceSpaceType = type;
  info.poseInReferenceSpace.orientation.w = 1.0f;
  XrSpace space = XR_NULL_HANDLE;
  EXPECT_EQ(command<PFN_xrCreateReferenceSpace>("xrCreateReferenceSpace")(session_, &info, &space), XR_SUCCESS);
  spaces_.push_back(space);
  return space;
}

}  // namespace tessaly::test
