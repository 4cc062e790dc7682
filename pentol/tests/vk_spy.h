#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace pentol_test {

// Watches a device object's Vulkan calls by swapping entries of its own
// entry-point table for recorders that call through: object names, created
// graphics pipelines and images, push constants, render-pass instances and
// draws.
// One spy at a time per process; it restores the table when destroyed.
class VulkanSpy {
 public:
  struct Pipeline {
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    VkPipelineDepthStencilStateCreateInfo depthStencil{};
    bool hasDepthStencil = false;
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    VkCullModeFlags cullMode = 0;
    VkFrontFace frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    std::vector<std::uint32_t> specializationData;
  };
  struct PushConstants {
    VkShaderStageFlags stages = 0;
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct Name {
    VkObjectType type;
    std::uint64_t handle;
    std::string name;
  };

  explicit VulkanSpy(vexa::pentol::rhi::vulkan::VulkanRhi& rhi);
  ~VulkanSpy();

  std::vector<Name> names();
  std::vector<std::string> namesOf(VkObjectType type);
  std::vector<Pipeline> pipelines();
  // The description of every image made (without its chained structures).
  std::vector<VkImageCreateInfo> createdImages();
  std::vector<PushConstants> pushConstants();
  std::uint32_t renderPassInstances();
  std::uint32_t indexedDraws();
  void reset();

 private:
  vexa::pentol::rhi::vulkan::DeviceDispatch& table_;
  vexa::pentol::rhi::vulkan::DeviceDispatch saved_;
};

}  // namespace pentol_test
