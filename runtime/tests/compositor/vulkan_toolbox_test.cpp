// The runtime's Vulkan toolbox on its own device (the bundle it makes for
// itself): device choice, the binding-chain check, format tables, one-shot
// helpers, staging buffers, the builders, swapchains, and the compositor's
// geometry helpers.

#ifndef XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_VULKAN
#endif
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <glm/glm.hpp>

#include "../api_stack/api_test_support.h"
#include "compositor/sim_compositor_vulkan.h"
#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "rendering/sim_vulkan_builders.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_loader.h"
#include "rendering/sim_vulkan_staging_buffer.h"
#include "rendering/sim_vulkan_swapchain.h"

#include "queue_gate.h"

namespace tessaly_embedded {
// Shader code arrives as plain bytes with a separate byte count. A byte array promises no 4-byte
// alignment, which is why the pipeline test copies it into 32-bit words before handing it over.
extern const unsigned char compositor_shader_compositor_vert_spv[];
extern const std::size_t compositor_shader_compositor_vert_spv_size;
extern const unsigned char compositor_shader_compositor_frag_spv[];
extern const std::size_t compositor_shader_compositor_frag_spv_size;
}  // namespace tessaly_embedded

namespace tessaly::test {
namespace {

namespace rhi = vexa::pentol::rhi;

// ---- pure tables ------------------------------------------------------------

VkPhysicalDevice fakeDevice(std::uintptr_t n) { return reinterpret_cast<VkPhysicalDevice>(n); }

// The two properties the device choice is tested on. The fake query leaves the remaining
// properties zero.
struct Candidate {
  std::uint32_t vendor;
  VkPhysicalDeviceType type;
};

// One row of the table: the devices in the order they are offered, and the index expected to win.
// Order matters, since the first of two equal devices is expected.
struct ChoiceCase {
  const char* name;
  std::vector<Candidate> devices;
  int chosen;  // index, -1 for none
};

// Runs the choice on made-up handles, so no driver is involved. Vendor 0x1002 loses even as the
// sole discrete GPU, and virtual or other types give no device at all instead of a last resort.
TEST(VulkanDeviceChoice, PrefersDiscreteThenIntegratedThenCpuAndSkipsVendor1002) {
  const std::vector<ChoiceCase> cases = {
      {"the software device of this machine", {{0x10005, VK_PHYSICAL_DEVICE_TYPE_CPU}}, 0},
      {"only vendor 0x1002", {{0x1002, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}, {0x1002, VK_PHYSICAL_DEVICE_TYPE_CPU}}, -1},
      {"the first of two discrete GPUs",
       {{0x10de, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}, {0x8086, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}}, 0},
      {"discrete beats an integrated one listed first",
       {{0x8086, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU}, {0x10de, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}}, 1},
      {"integrated beats CPU", {{0x10005, VK_PHYSICAL_DEVICE_TYPE_CPU}, {0x8086, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU}}, 1},
      {"virtual and other GPUs are never chosen",
       {{0x1af4, VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU}, {0x1234, VK_PHYSICAL_DEVICE_TYPE_OTHER}}, -1},
      {"an empty list", {}, -1},
  };
  for (const ChoiceCase& c : cases) {
    std::vector<VkPhysicalDevice> devices;
    // Handles count from 1 because 0 would equal VK_NULL_HANDLE, the answer for "none". Device 0
    // becomes handle 1, and the query below subtracts 1 to find its row again.
    for (std::size_t i = 0; i < c.devices.size(); ++i) devices.push_back(fakeDevice(i + 1));
    // The properties come through a callback, which lets the test answer for handles that are not
    // real devices. The callback must not pass them to Vulkan.
    const VkPhysicalDevice chosen = findVulkanDevice(devices, [&](VkPhysicalDevice device) {
      VkPhysicalDeviceProperties properties{};
      const Candidate& candidate = c.devices[reinterpret_cast<std::uintptr_t>(device) - 1];
      properties.vendorID = candidate.vendor;
      properties.deviceType = candidate.type;
      return properties;
    });
    // A chosen index of 1 expects devices[1], which is handle 2; -1 expects the null handle. The
    // case name is printed because the loop shares this one check.
    EXPECT_EQ(chosen, c.chosen < 0 ? VK_NULL_HANDLE : devices[static_cast<std::size_t>(c.chosen)]) << c.name;
  }
}

// A true result means the chain holds a graphics binding of a type other than the one passed in.
// Repeating the expected type does not count, and neither do structures that are not bindings.
TEST(GraphicsBindingChain, OnlyABindingOfAnotherApiCounts) {
  XrBaseInStructure vulkan{XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR, nullptr};
  XrBaseInStructure vulkan2{XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR, nullptr};
  XrBaseInStructure d3d11{static_cast<XrStructureType>(1000027000), nullptr};
  XrBaseInStructure other{XR_TYPE_SESSION_CREATE_INFO, nullptr};
  // Links the structures in the given order and returns the head. The list must not be empty,
  // because its first element is read unconditionally.
  const auto chain = [](std::initializer_list<XrBaseInStructure*> links) {
    XrBaseInStructure* previous = nullptr;
    for (XrBaseInStructure* link : links) {
      // The same structures are reused from call to call, so each old link is cut first. Otherwise
      // a chain ending in vulkan, built after the one with d3d11, would still lead on to d3d11.
      link->next = nullptr;
      if (previous) previous->next = link;
      previous = link;
    }
    return *links.begin();
  };
  EXPECT_FALSE(validateChainContainsOneBinding(chain({&other, &vulkan}), XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR));
  EXPECT_TRUE(validateChainContainsOneBinding(chain({&other, &vulkan, &d3d11}), XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR));
  // Two bindings of the expected type still give false: the check looks for foreign bindings and
  // does not count the matching ones.
  EXPECT_FALSE(validateChainContainsOneBinding(chain({&vulkan, &vulkan2}), XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR));
  EXPECT_TRUE(validateChainContainsOneBinding(chain({&d3d11}), XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR))
      << "the first structure counts too";
  // A null chain is valid input and simply contains no foreign binding.
  EXPECT_FALSE(validateChainContainsOneBinding(nullptr, XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR));
  EXPECT_EQ(XrBindingStructureTypes().size(), 10u);
}

TEST(VulkanFormats, TablesReadBothWaysAndOfferSevenFormats) {
  // Going there and back for values 0 to 49 also proves that no two of these formats share a
  // Vulkan number: the reverse lookup could return just one of them, and the other would fail.
  for (std::int32_t i = 0; i < 50; ++i) {
    const auto format = static_cast<rhi::ImageFormat>(i);
    const std::optional<std::int64_t> vk = rhi::vulkan::formatToInt(format);
    ASSERT_TRUE(vk.has_value()) << i;
    EXPECT_EQ(rhi::vulkan::intToFormat(*vk), format) << i;
  }
  // Numbers without an entry give an empty optional, not a default format. 0 is
  // VK_FORMAT_UNDEFINED, and 44 is the format the swapchain test below uses for its rejected case.
  EXPECT_FALSE(rhi::vulkan::intToFormat(0).has_value());
  EXPECT_FALSE(rhi::vulkan::intToFormat(44).has_value());
  EXPECT_EQ(rhi::vulkan::intToFormat(124), rhi::ImageFormat::D16_UNORM);
  // Comparing whole vectors pins the order as well as the contents, so reordering the offered
  // formats fails here.
  EXPECT_EQ(VulkanSwapchain::getSupportedSwapchainFormats(),
            (std::vector<VkFormat>{VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_FORMAT_D16_UNORM, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT,
                                   VK_FORMAT_D32_SFLOAT_S8_UINT}));
  // These four are the depth formats in the list above: D16, D32, D24 with stencil and D32 with
  // stencil.
  for (int format : {124, 126, 129, 130}) EXPECT_TRUE(VulkanSwapchain::isSupportedDepthFormat(VkFormat(format)));
  // 37, 43 and 50 are the offered colour formats. 125, 127 and 128 are depth or stencil formats
  // that are not offered, so having a depth aspect is not enough to pass.
  for (int format : {37, 43, 50, 125, 127, 128}) EXPECT_FALSE(VulkanSwapchain::isSupportedDepthFormat(VkFormat(format)));
}

// The expected numbers fit a strip with one pair of vertices per degree: 360 segments need 361
// pairs, or 722 vertices. An arc of d degrees starts at 360 - d and has 2d + 2 vertices. A half
// circle gives 180 and 362, covering vertices 180 to 541, which has the same middle as 0 to 721.
TEST(CompositorGeometry, CylinderArcsAreCentredAheadAndBoundedToTheBuffer) {
  constexpr float kPi = 3.14159265358979f;
  struct Case {
    float angle;
    std::uint32_t first;
    std::uint32_t count;
  };
  // Three pi is 540 degrees and must be held to the full circle, or the draw would read past the
  // 722 vertices. A zero angle still returns one pair, which is too few vertices to form a
  // triangle.
  for (const Case& c : {Case{kPi, 180, 362}, Case{2.0f * kPi, 0, 722}, Case{3.0f * kPi, 0, 722},
                        Case{kPi / 2.0f, 270, 182}, Case{0.0f, 360, 2}}) {
    EXPECT_EQ(CompositorVulkan::cylinderVertexRange(c.angle), std::make_pair(c.first, c.count)) << c.angle;
  }
}

TEST(CompositorGeometry, ProjectionIsReversedInfiniteWithClipYDown) {
  // All four angles differ in size, so a projection that swaps or mirrors two sides cannot pass by
  // symmetry.
  const XrFovf fov{-0.8f, 0.6f, 0.7f, -0.5f};
  const glm::mat4 p = CompositorVulkan::projectionFromFov(fov);
  // Multiplies and then divides by w, as the hardware does after the vertex stage, so the checks
  // are in normalized device coordinates.
  const auto clip = [&](float x, float y, float z) {
    const glm::vec4 c = p * glm::vec4(x, y, z, 1.0f);
    return glm::vec3(c.x / c.w, c.y / c.w, c.z / c.w);
  };
  // A point on the left and upper edges of the view at 2 m: the tangent is the offset per metre,
  // so it is scaled by the distance. The view looks along negative z.
  const glm::vec3 leftTop = clip(std::tan(fov.angleLeft) * 2.0f, std::tan(fov.angleUp) * 2.0f, -2.0f);
  EXPECT_NEAR(leftTop.x, -1.0f, 1e-5);
  EXPECT_NEAR(leftTop.y, -1.0f, 1e-5) << "up is the top of the image";
  const glm::vec3 rightBottom = clip(std::tan(fov.angleRight), std::tan(fov.angleDown), -1.0f);
  EXPECT_NEAR(rightBottom.x, 1.0f, 1e-5);
  EXPECT_NEAR(rightBottom.y, 1.0f, 1e-5);
  EXPECT_NEAR(clip(0, 0, -0.05f).z, 1.0f, 1e-5) << "the near plane at 0.05 m";
  // Depth is the near distance divided by the distance: 0.05 / 2 = 0.025. Nearer points therefore
  // get larger values, and at a million metres 5e-8 is within the tolerance of 0.
  EXPECT_NEAR(clip(0, 0, -2.0f).z, 0.025f, 1e-6);
  EXPECT_NEAR(clip(0, 0, -1e6f).z, 0.0f, 1e-6) << "the far plane at infinity";
}

// ---- on the runtime's own device ---------------------------------------------

class Toolbox : public ::testing::Test {
 protected:
  // Each test gets a bundle of its own. A failed assertion here makes GoogleTest skip the test
  // body but still run TearDown, which is why that checks for null.
  void SetUp() override {
    bundle_ = VulkanBundle::create();
    ASSERT_NE(bundle_, nullptr);
  }
  // Runs after the locals of the test body are gone and before the fixture drops its reference to
  // the bundle, so the device is idle by the time that reference goes.
  void TearDown() override {
    if (bundle_) vkDeviceWaitIdle(bundle_->device);
  }

  std::shared_ptr<VulkanBundle> bundle_;
  // Checks on messages are preceded by clear(), so that lines logged earlier cannot satisfy them.
  LogCapture logs_;
};

TEST_F(Toolbox, TheRuntimeMakesItsOwnDeviceOnTheOnlyDeviceHere) {
  EXPECT_NE(bundle_->commandPool, VK_NULL_HANDLE);
  EXPECT_NE(bundle_->queue, VK_NULL_HANDLE);
  EXPECT_NE(bundle_->debugMessenger, VK_NULL_HANDLE);
  EXPECT_NE(bundle_->rhi, nullptr);
  EXPECT_GT(bundle_->memoryProperties.memoryTypeCount, 0u);
  EXPECT_EQ(bundle_->getGraphicsApi(), GraphicsApi::Vulkan);
  // Drops whatever was logged before the dump; the exact count of two lines below depends on it.
  logs_.clear();
  bundle_->dumpInfo();
  const auto lines = logs_.messages();
  // An assertion rather than an expectation, because the next lines index both entries.
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The device name
  // after the prefix is left open.
  EXPECT_EQ(lines[0].rfind("Vulkan physical device: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("           API version: 1.", 0), 0u) << lines[1];
}

// The pixels travel from a host buffer into a 4 x 4 image, are blitted to an 8 x 8 one and are
// copied back to a second host buffer. Everything is recorded into one command buffer, so the
// barriers between the steps carry the ordering.
TEST_F(Toolbox, ImagesBuffersCopiesAndBlitsRoundTripThePixels) {
  constexpr std::uint32_t kSize = 4;
  std::vector<std::uint32_t> texels(kSize * kSize);
  // Gives each texel its own colour with full alpha. Texel 1 is 0xFF010203 and texel 15 is
  // 0xFF0F1E2D; no channel overflows into the next.
  for (std::uint32_t i = 0; i < texels.size(); ++i) texels[i] = 0xFF000000u | (i * 0x010203u);
  // Coherent memory lets the test write and read through the mapping without explicit flush or
  // invalidate calls.
  const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  StagingBuffer upload;
  ASSERT_EQ(upload.create(bundle_, texels.size() * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, host), VK_SUCCESS);
  ASSERT_EQ(upload.copyFrom(texels.data(), texels.size() * 4), VK_SUCCESS);

  VkImage small = VK_NULL_HANDLE, large = VK_NULL_HANDLE;
  VkDeviceMemory smallMemory = VK_NULL_HANDLE, largeMemory = VK_NULL_HANDLE;
  // Each image is written by one transfer and read by the next, so both transfer bits are needed.
  // The sampled bit is there for the image view, which transfer usage alone does not allow.
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT;
  ASSERT_EQ(createImage(*bundle_, kSize, kSize, VK_FORMAT_R8G8B8A8_UNORM, usage, small, smallMemory), VK_SUCCESS);
  ASSERT_EQ(createImage(*bundle_, kSize * 2, kSize * 2, VK_FORMAT_R8G8B8A8_UNORM, usage, large, largeMemory),
            VK_SUCCESS);
  VkImageView view = VK_NULL_HANDLE;
  ASSERT_EQ(createImageView(*bundle_, small, VK_FORMAT_R8G8B8A8_UNORM, view), VK_SUCCESS);

  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The widest access and stage masks keep the barriers simple: each step waits for everything
  // before it, at a cost that does not matter in a test.
  const VkAccessFlags rw = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  const VkPipelineStageFlags all = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
  // Coming from the undefined layout discards the old contents, so there is no earlier access to
  // wait for. That is fine because the copy overwrites the whole image.
  imageMemoryBarrier(commands, small, 0, rw, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, all, all,
                     range);
  copyBufferToImage(commands, upload.buffer(), small, kSize, kSize);
  // Makes the copied texels available to the blit and moves the image to the layout the blit reads
  // from. Without it the blit could read before the copy has finished.
  imageMemoryBarrier(commands, small, rw, rw, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, all, all, range);
  imageMemoryBarrier(commands, large, 0, rw, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, all, all,
                     range);
  blitImage(commands, small, large, kSize, kSize, kSize * 2, kSize * 2);
  imageMemoryBarrier(commands, large, rw, rw, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, all, all, range);
  StagingBuffer readBack;
  // The doubled image has four times the texels: 16 x 4 bytes x 4 = 256 bytes, which is 8 x 8 x 4.
  ASSERT_EQ(readBack.create(bundle_, texels.size() * 4 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, host), VK_SUCCESS);
  copyImageToBuffer(commands, large, readBack.buffer(), kSize * 2, kSize * 2);
  // The mapped reads and the destroy calls below rely on the recorded work being finished when
  // this returns.
  endSingleTimeCommands(*bundle_, commands);

  // Each source texel covers a 2 x 2 block, its inner corner unblended.
  const auto* out = static_cast<const std::uint32_t*>(readBack.mapped());
  EXPECT_EQ(out[0], texels[0]);
  // Index 63 is the last texel of the 8 x 8 image and must equal source texel 15. Opposite corners
  // together would show a flipped or shortened blit.
  EXPECT_EQ(out[(kSize * 2) * (kSize * 2) - 1], texels.back());

  // The helpers hand back raw handles, so the test destroys them itself: the view before its
  // image, and the images before the memory bound to them.
  vkDestroyImageView(bundle_->device, view, nullptr);
  vkDestroyImage(bundle_->device, small, nullptr);
  vkDestroyImage(bundle_->device, large, nullptr);
  vkFreeMemory(bundle_->device, smallMemory, nullptr);
  vkFreeMemory(bundle_->device, largeMemory, nullptr);
}

TEST_F(Toolbox, StagingBuffersRefuseCopiesLargerThanThemselves) {
  const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // Both directions are needed because the same buffers serve as source and as destination of the
  // GPU copy further down.
  const VkBufferUsageFlags transfer = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  StagingBuffer buffer;
  ASSERT_EQ(buffer.create(bundle_, 16, transfer, host), VK_SUCCESS);
  // One byte more than the buffer holds, the smallest copy that must be refused.
  std::array<std::uint8_t, 17> bytes{};
  bytes.fill(7);
  std::memset(buffer.mapped(), 0, 16);
  EXPECT_EQ(buffer.copyFrom(bytes.data(), 16), VK_SUCCESS);
  EXPECT_EQ(static_cast<const std::uint8_t*>(buffer.mapped())[15], 7);
  // Changes the source to 9 while the buffer holds 7, so even a partial copy by the refused call
  // would show in byte 0.
  bytes.fill(9);
  logs_.clear();
  EXPECT_EQ(buffer.copyFrom(bytes.data(), 17), VK_ERROR_UNKNOWN);
  EXPECT_TRUE(logs_.contains("Met Expectation: size <= size_ != true"));
  EXPECT_EQ(static_cast<const std::uint8_t*>(buffer.mapped())[0], 7) << "nothing copied";

  StagingBuffer larger;
  ASSERT_EQ(larger.create(bundle_, 32, transfer, host), VK_SUCCESS);
  // The buffer being called is the destination: 32 bytes do not fit into 16. The opposite
  // direction below is allowed.
  EXPECT_EQ(buffer.copyFrom(larger), VK_ERROR_UNKNOWN);
  EXPECT_TRUE(logs_.contains("Met Expectation: other.size_ <= size_ != true"));
  // Clearing the destination first shows where the copy ends: byte 15 comes from the source, and
  // byte 16 stays 0 because only 16 bytes are copied.
  std::memset(larger.mapped(), 0, 32);
  ASSERT_EQ(larger.copyFrom(buffer), VK_SUCCESS) << "a GPU copy of the smaller one";
  EXPECT_EQ(static_cast<const std::uint8_t*>(larger.mapped())[15], 7);
  EXPECT_EQ(static_cast<const std::uint8_t*>(larger.mapped())[16], 0);

  // A second create empties the buffer first.
  ASSERT_EQ(buffer.create(bundle_, 64, transfer, host), VK_SUCCESS);
  EXPECT_EQ(buffer.size(), 64u);
  buffer.destroy();
  EXPECT_EQ(buffer.buffer(), VK_NULL_HANDLE);
  EXPECT_EQ(buffer.bundle(), nullptr);

  logs_.clear();
  // An empty type mask admits no memory type, so the search has to fail. Failure returns index 0,
  // which is also a valid index, so the log line is what distinguishes it.
  EXPECT_EQ(findMemoryTypeIndex(bundle_->memoryProperties, 0u, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0u);
  EXPECT_TRUE(logs_.contains("Memory type 0 with properties 1 not found."));
}

// Work that runs every frame is submitted with a fence of its own: the
// submission returns while earlier work still holds the queue, and only the
// same buffer's own pending submission is ever waited for.
TEST_F(Toolbox, FencedCommandBuffersSubmitWithoutWaitingForTheQueue) {
  // Two 32-bit words, one for each fenced buffer: buffer 0 fills offset 0 and buffer 1 fills
  // offset 4.
  StagingBuffer target;
  ASSERT_EQ(target.create(bundle_, 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
            VK_SUCCESS);
  std::memset(target.mapped(), 0, 8);
  const auto word = [&](int i) { return static_cast<const std::uint32_t*>(target.mapped())[i]; };
  // A fill of one word, made visible to the host.
  const auto recordFill = [&](VkCommandBuffer commands, VkDeviceSize offset, std::uint32_t value) {
    ::vkCmdFillBuffer(commands, target.buffer(), offset, 4, value);
    // Waiting on a fence shows that the fill has finished but does not by itself make the write
    // visible to the host. This barrier does, for the four bytes just filled.
    VkBufferMemoryBarrier toHost{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    toHost.srcQueueFamilyIndex = toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toHost.buffer = target.buffer();
    toHost.offset = offset;
    toHost.size = 4;
    ::vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                           &toHost, 0, nullptr);
  };

  // Declared after target, so on an early return it is destroyed first, while the buffer its
  // commands write to still exists.
  FencedCommandBuffers fenced;
  ASSERT_EQ(fenced.create(bundle_, 2), VK_SUCCESS);
  EXPECT_EQ(fenced.count(), 2u);
  EXPECT_EQ(fenced.submit(1), VK_ERROR_UNKNOWN) << "nothing recorded yet";
  // Buffer 0 is recorded once and submitted again and again.
  VkCommandBuffer fill = fenced.begin(0, true);
  ASSERT_NE(fill, VK_NULL_HANDLE);
  recordFill(fill, 0, 0x11111111u);
  ASSERT_EQ(fenced.end(0), VK_SUCCESS);
  {
    QueueGate gate(bundle_->device, bundle_->queue, bundle_->queueFamilyIndex);
    // Without a held queue the fill could finish at once, and the pending check below would depend
    // on timing.
    ASSERT_TRUE(gate.holding());
    EXPECT_TRUE(returnsWhileHeld(gate, [&] { EXPECT_EQ(fenced.submit(0), VK_SUCCESS); }))
        << "the submission waited for the queue";
    EXPECT_TRUE(fenced.pending(0)) << "its work waits behind the gate";
    EXPECT_FALSE(fenced.pending(1));
    // The gate must open before the wait: the fill is queued behind it, so waiting first would
    // never end.
    gate.release();
    fenced.wait(0);
    EXPECT_FALSE(fenced.pending(0));
  }
  EXPECT_EQ(word(0), 0x11111111u);

  // Buffer 0 is no longer pending, so the host may write here. Clearing the words means the value
  // found later must come from the second submission.
  std::memset(target.mapped(), 0, 8);
  ASSERT_TRUE(fenced.recorded(0));
  ASSERT_EQ(fenced.submit(0), VK_SUCCESS) << "the same recording once more";
  // Buffer 1 is recorded for one submission, which uses the recording up.
  VkCommandBuffer once = fenced.begin(1);
  ASSERT_NE(once, VK_NULL_HANDLE);
  recordFill(once, 4, 0x22222222u);
  ASSERT_EQ(fenced.end(1), VK_SUCCESS);
  ASSERT_EQ(fenced.submit(1), VK_SUCCESS);
  // A recording begun without the reusable flag is gone after one submission, and the next submit
  // is refused just as for a buffer never recorded.
  EXPECT_FALSE(fenced.recorded(1));
  EXPECT_EQ(fenced.submit(1), VK_ERROR_UNKNOWN);
  // Both words are read next, so both fences must have signalled first.
  fenced.waitAll();
  EXPECT_EQ(word(0), 0x11111111u);
  EXPECT_EQ(word(1), 0x22222222u);

  fenced.destroy();
  EXPECT_EQ(fenced.count(), 0u);
  // After destroy there are no buffers left, and begin answers with a null handle instead of
  // touching freed ones.
  EXPECT_EQ(fenced.begin(0), VK_NULL_HANDLE);
}

TEST_F(Toolbox, DescriptorSetBuilderMakesOneSetAndReplacesItOnTheNextCreate) {
  StagingBuffer uniform;
  ASSERT_EQ(uniform.create(bundle_, 16, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
            VK_SUCCESS);
  DescriptorSetBuilder builder(bundle_->device);
  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  builder.addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, binding);
  // The write stores a pointer to this, so it must stay alive until update() has run.
  const VkDescriptorBufferInfo bufferInfo{uniform.buffer(), 0, 16};
  // dstSet is left null here because the set does not exist until create().
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  write.pBufferInfo = &bufferInfo;
  builder.addDescriptorWrite(write);
  ASSERT_TRUE(builder.create());
  EXPECT_NE(builder.set(), VK_NULL_HANDLE);
  EXPECT_EQ(builder.pendingBindings(), 0u) << "the bindings are used up";
  EXPECT_EQ(builder.pendingWrites(), 1u) << "the writes wait for update";
  ASSERT_TRUE(builder.update());
  EXPECT_EQ(builder.pendingWrites(), 0u);

  // The first create consumed the bindings, so they have to be added again before another create.
  builder.addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, binding);
  ASSERT_TRUE(builder.create()) << "a second create makes a new pool, layout and set";
  EXPECT_NE(builder.layout(), VK_NULL_HANDLE);
  builder.destroy();
  EXPECT_EQ(builder.pool(), VK_NULL_HANDLE);
  EXPECT_EQ(builder.set(), VK_NULL_HANDLE);
}

TEST_F(Toolbox, PipelineBuilderDefaultsAndBuild) {
  GrahicsPipelineBuilder builder(bundle_->device);
  EXPECT_EQ(builder.inputAssembly().topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  EXPECT_EQ(builder.rasterization().cullMode, static_cast<VkCullModeFlags>(VK_CULL_MODE_NONE));
  EXPECT_EQ(builder.rasterization().frontFace, VK_FRONT_FACE_CLOCKWISE);
  // Blending is off by default although the destination factor is already set, so a caller who
  // wants blending has to switch it on.
  EXPECT_EQ(builder.colorBlendAttachment().blendEnable, VK_FALSE);
  EXPECT_EQ(builder.colorBlendAttachment().dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);

  using namespace tessaly_embedded;
  // Rounds the byte count up to whole words, so 10 bytes would take 3 words. The vector supplies
  // the alignment SPIR-V needs, while the builder is still given the size in bytes.
  std::vector<std::uint32_t> vert((compositor_shader_compositor_vert_spv_size + 3) / 4);
  std::memcpy(vert.data(), compositor_shader_compositor_vert_spv, compositor_shader_compositor_vert_spv_size);
  std::vector<std::uint32_t> frag((compositor_shader_compositor_frag_spv_size + 3) / 4);
  std::memcpy(frag.data(), compositor_shader_compositor_frag_spv, compositor_shader_compositor_frag_spv_size);
  ASSERT_EQ(builder.setVertexShader(vert.data(), static_cast<long>(compositor_shader_compositor_vert_spv_size)),
            VK_SUCCESS);
  ASSERT_EQ(builder.setFragmentShader(frag.data(), static_cast<long>(compositor_shader_compositor_frag_spv_size)),
            VK_SUCCESS);
  EXPECT_STREQ(builder.vertexStage().pName, "main");
  EXPECT_EQ(builder.fragmentStage().stage, VK_SHADER_STAGE_FRAGMENT_BIT);
  // One vertex is three floats at offset 0 and two floats at offset 12: 12 + 8 gives the stride of
  // 20.
  builder.setVertexInput({0, 20, VK_VERTEX_INPUT_RATE_VERTEX},
                         {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32_SFLOAT, 12}});

  VkAttachmentDescription attachment{};
  attachment.format = VK_FORMAT_R8G8B8A8_SRGB;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  // Loading keeps what the image already holds, which requires a real initial layout; the
  // undefined layout would allow the contents to be dropped.
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.initialLayout = attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &reference;
  VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  passInfo.attachmentCount = 1;
  passInfo.pAttachments = &attachment;
  passInfo.subpassCount = 1;
  passInfo.pSubpasses = &subpass;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateRenderPass(bundle_->device, &passInfo, nullptr, &renderPass), VK_SUCCESS);

  // The compositor's sets: three uniform blocks, then two textures.
  DescriptorSetBuilder uniforms(bundle_->device);
  DescriptorSetBuilder textures(bundle_->device);
  for (std::uint32_t i = 0; i < 3; ++i) {
    uniforms.addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                        {i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL_GRAPHICS, nullptr});
  }
  // The texture bindings are numbered 1 and 2, with no binding 0. The numbers have to match those
  // the shaders declare.
  for (std::uint32_t i = 1; i < 3; ++i) {
    textures.addBinding(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                        {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
  }
  // The sets are never written, because building the pipeline needs just their layouts.
  ASSERT_TRUE(uniforms.create());
  ASSERT_TRUE(textures.create());
  // Position in a pipeline layout's list is the set number the shaders use, so the uniform layout
  // must come before the texture layout.
  const auto [pipeline, layout] = builder.build(renderPass, {uniforms.layout(), textures.layout()});
  EXPECT_NE(pipeline, VK_NULL_HANDLE);
  EXPECT_NE(layout, VK_NULL_HANDLE);
  // The caller owns both returned handles and destroys them here, while the device is still alive.
  vkDestroyPipeline(bundle_->device, pipeline, nullptr);
  vkDestroyPipelineLayout(bundle_->device, layout, nullptr);
  vkDestroyRenderPass(bundle_->device, renderPass, nullptr);
}

// Describes a 32 x 16 single-sample, single-face swapchain. Fields not set here, such as the usage
// flags, stay zero.
XrSwapchainCreateInfo swapchainInfo(std::int64_t format, std::uint32_t arraySize, std::uint32_t mipCount) {
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.format = format;
  info.width = 32;
  info.height = 16;
  info.sampleCount = 1;
  info.faceCount = 1;
  info.arraySize = arraySize;
  info.mipCount = mipCount;
  return info;
}

TEST_F(Toolbox, VulkanSwapchainsHaveOneViewPerImageAndLayer) {
  XrSwapchainCreateInfo info = swapchainInfo(VK_FORMAT_R8G8B8A8_SRGB, 2, 4);
  auto swapchain = VulkanRhiSwapchain::create(bundle_, &info, 3);
  ASSERT_NE(swapchain, nullptr);
  EXPECT_EQ(swapchain->imageCount(), 3u);
  EXPECT_EQ(swapchain->getFormat(), VK_FORMAT_R8G8B8A8_SRGB);
  EXPECT_EQ(swapchain->imageLayout().depth, 0);
  EXPECT_EQ(swapchain->images()[0]->layout().mipLevels, 4) << "images have every mip level";
  EXPECT_EQ(swapchain->images()[0]->layout().layers, 2);
  // The outer index is the image and the inner one the array layer, so [2][1] is layer 1 of the
  // third image.
  ASSERT_EQ(swapchain->imageViews()[2].size(), 2u);
  EXPECT_EQ(swapchain->imageViews()[2][1]->layers().base, 1u);
  EXPECT_EQ(swapchain->imageViews()[2][1]->mips().count, 1u) << "views show mip 0 only";

  std::array<XrSwapchainImageVulkan2KHR, 3> images{};
  // OpenXR output structures carry their type on input, so every element is tagged before the
  // call.
  images.fill({XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
  std::uint32_t count = 0;
  // Too small a capacity is an error, yet the count still reports the 3 images needed, so a caller
  // can size its array and call again.
  EXPECT_EQ(swapchain->enumerateImages(2, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
            XR_ERROR_SIZE_INSUFFICIENT);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(swapchain->enumerateImages(3, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
            XR_SUCCESS);
  EXPECT_EQ(images[1].image, swapchain->image(1));

  // Asking for no images gives an empty swapchain, not null; the result is dereferenced directly.
  EXPECT_EQ(VulkanRhiSwapchain::create(bundle_, &info, 0)->imageCount(), 0u);
  // This format, number 44, is not among the seven offered, so creation returns null and logs the
  // number.
  info = swapchainInfo(VK_FORMAT_B8G8R8A8_UNORM, 1, 1);
  logs_.clear();
  EXPECT_EQ(VulkanRhiSwapchain::create(bundle_, &info, 3), nullptr);
  EXPECT_TRUE(logs_.contains("Invalid format 44"));
  // Depth formats go through the same create call as colour ones.
  info = swapchainInfo(VK_FORMAT_D32_SFLOAT, 1, 1);
  EXPECT_NE(VulkanRhiSwapchain::create(bundle_, &info, 1), nullptr);
}

}  // namespace
}  // namespace tessaly::test
