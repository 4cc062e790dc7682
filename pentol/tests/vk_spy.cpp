/*
 * Records Vulkan calls by replacing entries of a device's dispatch table with wrappers that note
 * their arguments and then call the real function. The constructor clears the old records, keeps a
 * copy of the table and installs the wrappers; the destructor puts the entries back. Records live
 * at file level because a Vulkan function pointer carries no context of its own, so one spy can be
 * active at a time. Queries return copies taken under the same lock the wrappers use, so they may
 * run while other threads record.
 */
#include "vk_spy.h"

#include <cstring>

namespace pentol_test {

namespace {

// Guards the lists and counters below. It does not guard the saved table, which is filled before a
// wrapper can run.
std::mutex lock;
// The functions the wrappers forward to. Calling through the device's own table instead would lead
// straight back into the wrapper.
vexa::pentol::rhi::vulkan::DeviceDispatch real;
std::vector<VulkanSpy::Name> names;
std::vector<VulkanSpy::Pipeline> pipelines;
std::vector<VulkanSpy::PushConstants> pushes;
std::vector<VkImageCreateInfo> images;
std::uint32_t instances = 0;
std::uint32_t draws = 0;

// As in the other wrappers, the inner block ends before the real call, so the lock is not held
// while the driver works.
VKAPI_ATTR VkResult VKAPI_CALL createImage(VkDevice device, const VkImageCreateInfo* info,
                                           const VkAllocationCallbacks* allocator, VkImage* out) {
  {
    std::lock_guard<std::mutex> guard(lock);
    VkImageCreateInfo seen = *info;
    // The caller's structures need to last just for this call. Clearing both pointers keeps the
    // stored copy from pointing at memory that may be gone.
    seen.pNext = nullptr;
    seen.pQueueFamilyIndices = nullptr;
    images.push_back(seen);
  }
  return real.vkCreateImage(device, info, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL setName(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
  {
    std::lock_guard<std::mutex> guard(lock);
    // Vulkan accepts a null name, which a std::string can't be built from, so it is recorded as
    // empty.
    names.push_back({info->objectType, info->objectHandle, info->pObjectName ? info->pObjectName : ""});
  }
  return real.vkSetDebugUtilsObjectNameEXT(device, info);
}

VKAPI_ATTR VkResult VKAPI_CALL createPipelines(VkDevice device, VkPipelineCache cache,
                                               std::uint32_t count,
                                               const VkGraphicsPipelineCreateInfo* infos,
                                               const VkAllocationCallbacks* allocator,
                                               VkPipeline* out) {
  {
    // Recorded before the real call, so a pipeline appears here even if its creation fails.
    std::lock_guard<std::mutex> guard(lock);
    for (std::uint32_t i = 0; i < count; ++i) {
      VulkanSpy::Pipeline seen;
      const VkGraphicsPipelineCreateInfo& info = infos[i];
      // A state the caller left out is null; the matching members then keep their defaults.
      if (info.pColorBlendState != nullptr) {
        seen.blends.assign(info.pColorBlendState->pAttachments,
                           info.pColorBlendState->pAttachments +
                               info.pColorBlendState->attachmentCount);
      }
      if (info.pDepthStencilState != nullptr) {
        seen.depthStencil = *info.pDepthStencilState;
        seen.hasDepthStencil = true;
      }
      if (info.pInputAssemblyState != nullptr) seen.inputAssembly = *info.pInputAssemblyState;
      if (info.pRasterizationState != nullptr) {
        seen.cullMode = info.pRasterizationState->cullMode;
        seen.frontFace = info.pRasterizationState->frontFace;
      }
      // Values from all stages go into one list, in stage order and then in map entry order,
      // without their constant IDs.
      for (std::uint32_t s = 0; s < info.stageCount; ++s) {
        const VkSpecializationInfo* spec = info.pStages[s].pSpecializationInfo;
        if (spec == nullptr) continue;
        for (std::uint32_t e = 0; e < spec->mapEntryCount; ++e) {
          std::uint32_t value = 0;
          // Copies four bytes per entry whatever size it declares, so constants are expected to be
          // 32 bits wide. memcpy also copes with offsets that aren't aligned.
          std::memcpy(&value, static_cast<const char*>(spec->pData) + spec->pMapEntries[e].offset, 4);
          seen.specializationData.push_back(value);
        }
      }
      pipelines.push_back(std::move(seen));
    }
  }
  return real.vkCreateGraphicsPipelines(device, cache, count, infos, allocator, out);
}

VKAPI_ATTR void VKAPI_CALL recordPushConstants(VkCommandBuffer buffer, VkPipelineLayout layout,
                                         VkShaderStageFlags stages, std::uint32_t offset,
                                         std::uint32_t size, const void* values) {
  {
    std::lock_guard<std::mutex> guard(lock);
    const auto* bytes = static_cast<const std::uint8_t*>(values);
    // Copies the bytes, because the caller may reuse its buffer once the call returns.
    pushes.push_back({stages, offset, std::vector<std::uint8_t>(bytes, bytes + size)});
  }
  real.vkCmdPushConstants(buffer, layout, stages, offset, size, values);
}

VKAPI_ATTR void VKAPI_CALL beginRenderPass(VkCommandBuffer buffer, const VkRenderPassBeginInfo* begin,
                                           const VkSubpassBeginInfo* subpass) {
  {
    std::lock_guard<std::mutex> guard(lock);
    ++instances;
  }
  real.vkCmdBeginRenderPass2KHR(buffer, begin, subpass);
}

VKAPI_ATTR void VKAPI_CALL drawIndexed(VkCommandBuffer buffer, std::uint32_t indexCount,
                                       std::uint32_t instanceCount, std::uint32_t firstIndex,
                                       std::int32_t vertexOffset, std::uint32_t firstInstance) {
  {
    std::lock_guard<std::mutex> guard(lock);
    ++draws;
  }
  real.vkCmdDrawIndexed(buffer, indexCount, instanceCount, firstIndex, vertexOffset, firstInstance);
}

}  // namespace

// The original table has to be stored in `real` before the first entry is replaced, as a wrapper
// may be called from then on.
VulkanSpy::VulkanSpy(vexa::pentol::rhi::vulkan::VulkanRhi& rhi)
    : table_(const_cast<vexa::pentol::rhi::vulkan::DeviceDispatch&>(rhi.vk())), saved_(table_) {
  reset();
  real = saved_;
  // The entry is null when the function isn't available. It stays null, so code that tests it
  // before calling still sees it as missing; the render pass entry below is treated the same way.
  if (table_.vkSetDebugUtilsObjectNameEXT != nullptr) table_.vkSetDebugUtilsObjectNameEXT = &setName;
  table_.vkCreateGraphicsPipelines = &createPipelines;
  table_.vkCreateImage = &createImage;
  table_.vkCmdPushConstants = &recordPushConstants;
  if (table_.vkCmdBeginRenderPass2KHR != nullptr) table_.vkCmdBeginRenderPass2KHR = &beginRenderPass;
  table_.vkCmdDrawIndexed = &drawIndexed;
}

// Puts back only the entries replaced above: the device's cleanup thread may
// still be reading other entries of the same table (freeing what the test
// released), so the whole table must not be rewritten under it.
VulkanSpy::~VulkanSpy() {
  // An entry that was null and left alone simply gets its null back.
  table_.vkSetDebugUtilsObjectNameEXT = saved_.vkSetDebugUtilsObjectNameEXT;
  table_.vkCreateGraphicsPipelines = saved_.vkCreateGraphicsPipelines;
  table_.vkCreateImage = saved_.vkCreateImage;
  table_.vkCmdPushConstants = saved_.vkCmdPushConstants;
  table_.vkCmdBeginRenderPass2KHR = saved_.vkCmdBeginRenderPass2KHR;
  table_.vkCmdDrawIndexed = saved_.vkCmdDrawIndexed;
}

std::vector<VulkanSpy::Name> VulkanSpy::names() {
  std::lock_guard<std::mutex> guard(lock);
  // The qualifier is needed: inside the member function, plain `names` would find the function
  // itself and not the list.
  return pentol_test::names;
}

std::vector<std::string> VulkanSpy::namesOf(VkObjectType type) {
  std::vector<std::string> out;
  // Takes no lock here, because names() does. Locking the same std::mutex twice on one thread is
  // undefined.
  for (const Name& name : names()) {
    if (name.type == type) out.push_back(name.name);
  }
  return out;
}

std::vector<VulkanSpy::Pipeline> VulkanSpy::pipelines() {
  std::lock_guard<std::mutex> guard(lock);
  return pentol_test::pipelines;
}

std::vector<VkImageCreateInfo> VulkanSpy::createdImages() {
  std::lock_guard<std::mutex> guard(lock);
  return images;
}

std::vector<VulkanSpy::PushConstants> VulkanSpy::pushConstants() {
  std::lock_guard<std::mutex> guard(lock);
  return pushes;
}

std::uint32_t VulkanSpy::renderPassInstances() {
  std::lock_guard<std::mutex> guard(lock);
  return instances;
}

std::uint32_t VulkanSpy::indexedDraws() {
  std::lock_guard<std::mutex> guard(lock);
  return draws;
}

// Clears the records and leaves the wrappers installed, so a caller can drop what its setup
// recorded and go on counting from zero.
void VulkanSpy::reset() {
  std::lock_guard<std::mutex> guard(lock);
  pentol_test::names.clear();
  pentol_test::pipelines.clear();
  pushes.clear();
  images.clear();
  instances = 0;
  draws = 0;
}

}  // namespace pentol_test
