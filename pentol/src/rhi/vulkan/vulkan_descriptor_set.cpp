/*
 * Allocates Vulkan descriptor sets from a growing list of pools, fills them with resources, binds
 * them and gives them back once the GPU is done. One mutex guards the layout's two pool lists for
 * allocations and deferred releases alike. A set holds a shared pointer to its layout, so the
 * pools outlive the sets taken from them. update() has to come before bind(), because it decides
 * which buffers supply the dynamic offsets that bind() reads.
 */
#include "pentol/src/rhi/vulkan/vulkan_descriptor_set.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "pentol/src/rhi/vulkan/program_binding.h"
#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "pentol/src/rhi/vulkan/vulkan_texture.h"

namespace vexa::pentol::rhi::vulkan {

// --- VulkanDescriptorSetLayout -------------------------------------------

std::shared_ptr<VulkanDescriptorSetLayout> VulkanDescriptorSetLayout::create(
    std::shared_ptr<IGarbageCollector> parent, VkDescriptorSetLayout layout,
    const VkDescriptorSetLayoutCreateInfo& create) {
  // Every pool holds the descriptors of 64 whole sets.
  std::map<VkDescriptorType, std::uint32_t> counts;
  // Bindings of the same type are summed, so a type gets one pool size entry. Bindings of 2 and 3
  // uniform buffers give a count of 5 and a pool size of 5 * 64 = 320.
  for (std::uint32_t i = 0; i < create.bindingCount; ++i) {
    counts[create.pBindings[i].descriptorType] += create.pBindings[i].descriptorCount;
  }
  std::vector<VkDescriptorPoolSize> sizes;
  for (const auto& [type, count] : counts) {
    sizes.push_back({type, count * kSetsPerPool});
  }
  return std::make_shared<VulkanDescriptorSetLayout>(std::move(parent), layout, std::move(sizes));
}

VulkanDescriptorSetLayout::VulkanDescriptorSetLayout(std::shared_ptr<IGarbageCollector> parent,
                                                     VkDescriptorSetLayout layout,
                                                     std::vector<VkDescriptorPoolSize> poolSizes)
    : parent_(std::move(parent)), layout_(layout), poolSizes_(std::move(poolSizes)) {}

// No lock is taken: sets and their pending releases hold shared pointers to the layout, so none is
// left when this runs. Destroying a pool also frees the sets in it.
VulkanDescriptorSetLayout::~VulkanDescriptorSetLayout() {
  if (!parent_) {
    return;
  }
  const DeviceDispatch* vk = &parent_->vk();
  // The job gets copies of the handles because this object may be gone when it runs. The dispatch
  // table is a bare pointer that has to stay valid until then.
  std::vector<Pool*> pools = std::move(available_);
  pools.insert(pools.end(), full_.begin(), full_.end());
  VkDescriptorSetLayout layout = layout_;
  parent_->gc([vk, pools, layout](VkDevice device) {
    for (Pool* pool : pools) {
      vk->vkDestroyDescriptorPool(device, pool->pool, nullptr);
      delete pool;
    }
    vk->vkDestroyDescriptorSetLayout(device, layout, nullptr);
  });
}

// Takes a set from the last available pool, creating a pool first when none has room. Returns null
// when Vulkan refuses the pool or the set; the counts then stay as they were.
std::shared_ptr<DescriptorSet> VulkanDescriptorSetLayout::allocate() {
  std::shared_ptr<VulkanDescriptorSetLayout> self = shared_from_this();
  std::lock_guard<std::mutex> lock(lock_);
  const DeviceDispatch& vk = parent_->vk();
  if (available_.empty()) {
    auto p = std::make_unique<Pool>();
    VkDescriptorPoolCreateInfo create{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Vulkan lets releaseDescriptorSet() free single sets just for pools created with this flag.
    create.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    create.maxSets = kSetsPerPool;
    create.poolSizeCount = static_cast<std::uint32_t>(poolSizes_.size());
    create.pPoolSizes = poolSizes_.empty() ? nullptr : poolSizes_.data();
    if (!vulkanSucceeded(vk.vkCreateDescriptorPool(parent_->device(), &create, nullptr, &p->pool),
                         "vkCreateDescriptorPool(parent_->device(), &create, nullptr, &p->pool)")) {
      return nullptr;
    }
    p->remaining = kSetsPerPool;
    available_.push_back(p.release());
  }
  Pool* pool = available_.back();
  VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate.descriptorPool = pool->pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &layout_;
  VkDescriptorSet descriptorSet = VK_NULL_HANDLE;
  if (!vulkanSucceeded(vk.vkAllocateDescriptorSets(parent_->device(), &allocate, &descriptorSet),
                       "vkAllocateDescriptorSets(parent_->device(), &allocate, &descriptorSet)")) {
    return nullptr;
  }
  // Counted after the allocation has succeeded. The 64th set takes remaining from 1 to 0 and moves
  // the pool to full_, so a pool in available_ has room for at least one more set.
  if (--pool->remaining == 0) {
    available_.pop_back();
    full_.push_back(pool);
  }
  return std::make_shared<VulkanDescriptorSet>(std::move(self), descriptorSet, pool);
}

// Called from the deferred job of a set's destructor, after the wait for the GPU. The lock also
// covers vkFreeDescriptorSets, because Vulkan requires access to a pool to be externally
// synchronized.
void VulkanDescriptorSetLayout::releaseDescriptorSet(Pool* pool, VkDescriptorSet set) {
  std::lock_guard<std::mutex> lock(lock_);
  VkDevice device = parent_->device();
  if (!vulkanSucceeded(parent_->vk().vkFreeDescriptorSets(device, pool->pool, 1, &set),
                       "vkFreeDescriptorSets(device, allocatePool->pool, 1, &descriptorSet)")) {
    return;
  }
  // A count of 0 means the pool sits in full_, so this test must come before the increment below.
  if (pool->remaining == 0) {
    // The pool regains room: it becomes the last available pool, used next.
    available_.push_back(pool);
    // Removal overwrites the entry with the last one and shortens the list: {A, B, C} without A
    // becomes {C, B}. The order of full_ carries no meaning.
    auto found = std::find(full_.begin(), full_.end(), pool);
    if (found != full_.end()) {
      *found = full_.back();
      full_.pop_back();
    }
  }
  ++pool->remaining;
}

std::size_t VulkanDescriptorSetLayout::availablePoolCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return available_.size();
}

std::size_t VulkanDescriptorSetLayout::fullPoolCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return full_.size();
}

// --- VulkanDescriptorSet -------------------------------------------------

VulkanDescriptorSet::VulkanDescriptorSet(std::shared_ptr<VulkanDescriptorSetLayout> layout,
                                         VkDescriptorSet set,
                                         VulkanDescriptorSetLayout::Pool* pool)
    : layout_(std::move(layout)), descriptorSet_(set), bound_(std::make_unique<Bound>()) {
  bound_->allocatePool = pool;
}

VulkanDescriptorSet::~VulkanDescriptorSet() {
  dynamicBuffers_.clear();
  dynamicOffsets_.clear();
  if (!layout_) {
    return;
  }
  // The set goes back to its pool once the GPU has finished with it; until
  // then it keeps its resources and its layout.
  IGarbageCollector* parent = layout_->parent();
  // The wait comes first, as Vulkan forbids freeing a set that pending commands use. The layout is
  // dropped last, since it owns the pool the set returns to. Bound moves from a unique_ptr into a
  // shared_ptr to keep the lambda copyable.
  auto release = [last = lastUse_, layout = layout_, set = descriptorSet_,
                  bound = std::shared_ptr<Bound>(std::move(bound_))](VkDevice) mutable {
    last.waitForIdle();
    layout->releaseDescriptorSet(bound->allocatePool, set);
    bound.reset();
    layout.reset();
  };
  layout_.reset();
  parent->gc(std::move(release));
}

void VulkanDescriptorSet::setDebugName(const std::string& name) {
  IGarbageCollector* parent = layout_->parent();
  if (parent->vk().vkSetDebugUtilsObjectNameEXT == nullptr || name.empty()) {
    return;
  }
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = VK_OBJECT_TYPE_DESCRIPTOR_SET;
  info.objectHandle = reinterpret_cast<std::uint64_t>(descriptorSet_);
  info.pObjectName = name.c_str();
  vulkanSucceeded(parent->vk().vkSetDebugUtilsObjectNameEXT(parent->device(), &info),
                  "kExtTab.vkSetDebugUtilsObjectNameEXT(layout_->parent()->device(), &info)");
}

// Lists the graphics time point for compute binds too, so that the destructor's job can wait for
// this recording. The list holds a pointer into the set, which must therefore live until the time
// points are stamped.
void VulkanDescriptorSet::bind(Commands* commands, const std::shared_ptr<PipelineLayout>& layout,
                               std::uint32_t setIndex, PipelineBindPoint bindPoint) {
  VulkanCommands* vc = VulkanCommands::from(commands);
  vc->usedTimePoints->push_back(&lastUse_[QueueType::Graphics]);
  // Offsets are read at bind time, so a buffer that has committed another segment since update()
  // is followed without rewriting the set. A committed offset of 256 makes the shader see the
  // bytes from 256 on.
  for (std::size_t i = 0; i < dynamicBuffers_.size(); ++i) {
    dynamicOffsets_[i] = static_cast<std::uint32_t>(dynamicBuffers_[i]->committedOffset());
  }
  auto* pipelineLayout = static_cast<VulkanPipelineLayout*>(layout.get());
  layout_->parent()->vk().vkCmdBindDescriptorSets(
      vc->commandBuffer,
      bindPoint == PipelineBindPoint::Graphics ? VK_PIPELINE_BIND_POINT_GRAPHICS
                                               : VK_PIPELINE_BIND_POINT_COMPUTE,
      pipelineLayout->handle(), setIndex, 1, &descriptorSet_,
      static_cast<std::uint32_t>(dynamicOffsets_.size()),
      dynamicOffsets_.empty() ? nullptr : dynamicOffsets_.data());
}

// Rebuilds the held references and the list of dynamic buffers, then writes the descriptors in one
// Vulkan call. Submitted work must no longer be using the set: nothing here waits for it.
void VulkanDescriptorSet::update(const std::vector<ResourceBinding>& bindings) {
  bound_->resources.clear();

  // Capacity fixed up front: the writes point at the information entries.
  std::vector<VkWriteDescriptorSet> writes;
  std::vector<VkDescriptorImageInfo> images;
  std::vector<VkDescriptorBufferInfo> buffers;
  writes.reserve(bindings.size());
  images.reserve(bindings.size());
  buffers.reserve(bindings.size());
  struct DynamicListing {
    std::uint32_t set, binding, element, key;
  };
  std::vector<DynamicListing> dynamics;

  for (const ResourceBinding& entry : bindings) {
    const BindingEntry& slot = bindingEntry(entry.resource);
    const SpvBinding& spv = slot.second;
    // The key lets a dynamic listing find its object again after sorting. The map entry keeps the
    // object alive while the set refers to it.
    const std::uint32_t key = packBindingKey(spv.set, spv.location, entry.arrayElement);
    bound_->resources[key] = entry.object;

    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = descriptorSet_;
    write.dstBinding = spv.location;
    write.dstArrayElement = entry.arrayElement;
    write.descriptorCount = 1;
    write.descriptorType = static_cast<VkDescriptorType>(spv.type);
    // Set when the object is not of the class the descriptor type needs. It is tested after the
    // switch, because break leaves just the switch and not the loop.
    const char* wanted = nullptr;
    switch (spv.type) {
      case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
      case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: {
        auto* texture = dynamic_cast<VulkanTexture*>(entry.object.get());
        if (texture == nullptr) {
          wanted = "texture";
          break;
        }
        // A combined descriptor carries a sampler and expects the image in the read-only layout. A
        // storage image has no sampler and may be written by shaders, so it uses the general
        // layout.
        const bool combined = spv.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        images.push_back({combined ? texture->sampler() : VK_NULL_HANDLE,
                          texture->view()->handle(),
                          combined ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                   : VK_IMAGE_LAYOUT_GENERAL});
        write.pImageInfo = &images.back();
        break;
      }
      case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
      case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
      case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
      case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC: {
        auto* buffer = dynamic_cast<VulkanBuffer*>(entry.object.get());
        if (buffer == nullptr) {
          wanted = "buffer";
          break;
        }
        // The range covers one segment from the buffer's start. For the dynamic types Vulkan adds
        // the offset given at bind time, which moves this window to the committed segment.
        buffers.push_back({buffer->handle(), 0, buffer->size()});
        write.pBufferInfo = &buffers.back();
        if (spv.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC ||
            spv.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC) {
          dynamics.push_back({spv.set, spv.location, entry.arrayElement, key});
        }
        break;
      }
      case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT: {
        auto* view = dynamic_cast<VulkanImageView*>(entry.object.get());
        if (view == nullptr) {
          wanted = "image view";
          break;
        }
        images.push_back({VK_NULL_HANDLE, view->handle(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        write.pImageInfo = &images.back();
        break;
      }
      default:
        printError("unsupported descriptor type: %x\n", spv.type);
        return;
    }
    if (wanted != nullptr) {
      // A missing or mismatched object would make Vulkan read a bad handle.
      printError("binding %u of set %u needs a Vulkan %s\n", spv.location, spv.set, wanted);
      return;
    }
    writes.push_back(write);
  }

  // Vulkan consumes dynamic offsets in (set, binding, element) order.
  std::sort(dynamics.begin(), dynamics.end(), [](const DynamicListing& a, const DynamicListing& b) {
    return std::tie(a.set, a.binding, a.element) < std::tie(b.set, b.binding, b.element);
  });
  dynamicBuffers_.clear();
  for (const DynamicListing& listing : dynamics) {
    dynamicBuffers_.push_back(
        std::static_pointer_cast<VulkanBuffer>(
            std::dynamic_pointer_cast<Buffer>(bound_->resources[listing.key])));
  }
  // One slot per dynamic buffer, at the same index; bind() overwrites the values before Vulkan
  // reads them.
  dynamicOffsets_.resize(dynamics.size(), 0);

  IGarbageCollector* parent = layout_->parent();
  parent->vk().vkUpdateDescriptorSets(parent->device(), static_cast<std::uint32_t>(writes.size()),
                                      writes.data(), 0, nullptr);
}

}  // namespace vexa::pentol::rhi::vulkan
