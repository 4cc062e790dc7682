/*
 * Declares the descriptor-set side of the Vulkan backend: pipeline layouts, set layouts that own
 * pools, and the sets allocated from them. Pools move between two lists under a mutex as sets come
 * and go. Ownership runs by shared pointers from set to layout to garbage collector, while a set
 * refers to its pool by a bare pointer that stays valid as long as the set holds the layout.
 */
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pentol/src/rhi/descriptor_set.h"
#include "pentol/src/rhi/vulkan/vulkan_buffer.h"
#include "pentol/src/rhi/vulkan/vulkan_handle.h"

namespace vexa::pentol::rhi::vulkan {

// A pipeline layout; programs and pipelines share it.
class VulkanPipelineLayout final
    : public PipelineLayout,
      has_vulkan_handle<VkPipelineLayout, &DeviceDispatch::vkDestroyPipelineLayout> {
 public:
  VulkanPipelineLayout(std::shared_ptr<IGarbageCollector> collector, VkPipelineLayout layout)
      : has_vulkan_handle(std::move(collector), layout) {}
  using has_vulkan_handle::handle;
  using has_vulkan_handle::use;
};

// Packs (set, binding, array element) into one 32-bit key: set in bits 28-30,
// binding in bits 20-27, element in bits 0-19.
constexpr std::uint32_t packBindingKey(std::uint32_t set, std::uint32_t binding,
                                       std::uint32_t element) {
  // Set 1, binding 2, element 3 give 0x10200003. Larger values are masked, so set 8 would pack
  // like set 0: sets must stay below 8, bindings below 256 and elements below 1048576.
  return ((set & 0x7u) << 28) | ((binding & 0xFFu) << 20) | (element & 0xFFFFFu);
}

// A descriptor-set layout and its growing list of pools of 64 sets each.
class VulkanDescriptorSetLayout final
    : public DescriptorSetLayout,
      public std::enable_shared_from_this<VulkanDescriptorSetLayout> {
 public:
  static constexpr std::uint32_t kSetsPerPool = 64;

  // Allocated on the heap, because sets keep its address while it moves between the lists.
  // remaining counts the sets that can still be allocated from it, from 64 down to 0.
  struct Pool {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::uint64_t remaining = 0;
  };

  // Owns `layout`; pool sizes come from the bindings `create` was made from.
  static std::shared_ptr<VulkanDescriptorSetLayout> create(
      std::shared_ptr<IGarbageCollector> parent, VkDescriptorSetLayout layout,
      const VkDescriptorSetLayoutCreateInfo& create);

  VulkanDescriptorSetLayout(std::shared_ptr<IGarbageCollector> parent,
                            VkDescriptorSetLayout layout,
                            std::vector<VkDescriptorPoolSize> poolSizes);
  ~VulkanDescriptorSetLayout() override;

  std::shared_ptr<DescriptorSet> allocate() override;
  // Returns a set to its pool (from the set's deferred release).
  void releaseDescriptorSet(Pool* pool, VkDescriptorSet set);

  IGarbageCollector* parent() const { return parent_.get(); }
  VkDescriptorSetLayout handle() const { return layout_; }
  const std::vector<VkDescriptorPoolSize>& poolSizes() const { return poolSizes_; }
  std::size_t availablePoolCount();
  std::size_t fullPoolCount();

 private:
  std::shared_ptr<IGarbageCollector> parent_;
  VkDescriptorSetLayout layout_;
  std::vector<VkDescriptorPoolSize> poolSizes_;
  // Pools with room for at least one set; the last is used next. lock_ guards both lists and the
  // counts inside their pools.
  std::vector<Pool*> available_;
  std::vector<Pool*> full_;
  std::mutex lock_;
};

class VulkanDescriptorSet final : public DescriptorSet {
 public:
  VulkanDescriptorSet(std::shared_ptr<VulkanDescriptorSetLayout> layout, VkDescriptorSet set,
                      VulkanDescriptorSetLayout::Pool* pool);
  ~VulkanDescriptorSet() override;

  void setDebugName(const std::string& name) override;
  void bind(Commands* commands, const std::shared_ptr<PipelineLayout>& layout,
            std::uint32_t setIndex, PipelineBindPoint bindPoint) override;
  void update(const std::vector<ResourceBinding>& bindings) override;

  VkDescriptorSet handle() const { return descriptorSet_; }
  const std::vector<std::uint32_t>& dynamicOffsets() const { return dynamicOffsets_; }
  VulkanDescriptorSetLayout::Pool* allocatePool() const { return bound_->allocatePool; }

 private:
  // Kept apart from the set so that the destructor can move the resources and the pool pointer
  // into the deferred job as one piece.
  struct Bound {
    std::unordered_map<std::uint32_t, std::shared_ptr<BindableResource>> resources;
    VulkanDescriptorSetLayout::Pool* allocatePool = nullptr;
  };

  std::shared_ptr<VulkanDescriptorSetLayout> layout_;
  VkDescriptorSet descriptorSet_;
  // Buffers behind the dynamic descriptors, in (set, binding, element) order; dynamicOffsets_ has
  // the matching offset at the same index.
  std::vector<std::shared_ptr<VulkanBuffer>> dynamicBuffers_;
  std::vector<std::uint32_t> dynamicOffsets_;
  CommandReference<kQueueTypeCount> lastUse_;
  std::unique_ptr<Bound> bound_;
};

}  // namespace vexa::pentol::rhi::vulkan
