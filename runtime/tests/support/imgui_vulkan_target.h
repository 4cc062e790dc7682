#pragma once

// The desktop window's ImGui renderer on a Vulkan device of the caller's own
// (a VulkanBundle), drawing into an image the caller reads or copies, as the
// tests and the bench of the window's drawing use it: the image, its view, a
// colour render pass that clears it, its framebuffer and a host-visible
// buffer the image is read back into; the renderer initialised for that
// render pass in the current ImGui context, with a descriptor pool of its own
// and the font atlas uploaded. Textures of the caller's own for ImGui: images
// with texels uploaded, sampled through a view. No GoogleTest here: failures
// come back as values, for the tests to assert and the bench to report.

#include <imgui.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_staging_buffer.h"

namespace tessaly::test {

// The font atlas's texture made and uploaded in commands of its own, waited
// for; what ImGui_ImplVulkan_CreateFontsTexture returned.
bool uploadFontAtlas(const VulkanBundle& bundle);

// An image ImGui draws with, through a view that reads alpha as `alpha`
// tells (VK_COMPONENT_SWIZZLE_ONE: opaque, as the window reads the eyes).
struct ImGuiTexture {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkExtent2D extent{};

  VkResult create(const VulkanBundle& bundle, VkExtent2D size, VkFormat format,
                  VkComponentSwizzle alpha = VK_COMPONENT_SWIZZLE_A);
  // `texels` (rows of RGBA bytes, the image's size) copied into the image
  // after every earlier use of it, which is left ready for sampling by
  // fragment shaders; waited for.
  VkResult upload(const std::shared_ptr<VulkanBundle>& bundle, const std::vector<std::uint8_t>& texels) const;
  void destroy(VkDevice device);
};

class ImGuiVulkanTarget {
 public:
  struct Options {
    VkExtent2D extent{};
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    // Uses of the image beside a colour attachment and a transfer source.
    VkImageUsageFlags usage = 0;
    // The layout the render pass leaves the image in.
    VkImageLayout finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // A read-back buffer, which each drawing is copied into (the image left
    // as a transfer source).
    bool readBack = true;
  };

  ImGuiVulkanTarget() = default;
  ~ImGuiVulkanTarget() { destroy(); }
  ImGuiVulkanTarget(const ImGuiVulkanTarget&) = delete;
  ImGuiVulkanTarget& operator=(const ImGuiVulkanTarget&) = delete;

  // Makes everything, initialises the renderer (its entry points the Vulkan
  // loader's, two frame slots) and uploads the font atlas; empty, or the
  // step that failed.
  std::string create(std::shared_ptr<VulkanBundle> bundle, const Options& options);
  // Waits for the device, shuts the renderer down and destroys what create made.
  void destroy();

  // Records the render pass that clears the image to `clear` and draws
  // `data` (none: the clear alone), then, with a read-back buffer, the
  // image's copy into it.
  void record(VkCommandBuffer commands, ImDrawData* data, const VkClearColorValue& clear = {}) const;

  // The pixels last read back: rows of four bytes each.
  const std::uint8_t* pixels() const { return static_cast<const std::uint8_t*>(readBack_.mapped()); }
  VkImage image() const { return image_; }

 private:
  std::shared_ptr<VulkanBundle> bundle_;
  Options options_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  bool rendererInitialised_ = false;
  StagingBuffer readBack_;
};

}  // namespace tessaly::test
