/*
 * Turns the interface's sampling parameters into Vulkan samplers and pairs them with image views
 * to make textures. createTexture asks getSampler, which searches the device object's sampler map
 * through the hash and equality defined here and, on a miss, builds a description with
 * describeSampler and creates the sampler. The map is shared under cacheLock_, so textures with
 * equal parameters get the same handle. A failure comes back as null and adds nothing to the map.
 */
#include "pentol/src/rhi/vulkan/vulkan_texture.h"

#include <mutex>

#include "pentol/src/rhi/vulkan/hashing.h"
#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace vexa::pentol::rhi::vulkan {

namespace {

// Addressing modes by interface value: clamp to edge, clamp to border,
// repeat, mirrored repeat.
VkSamplerAddressMode addressMode(std::int32_t mode) {
  // The interface numbers differ from Vulkan's, where 0 is repeat and 2 is clamp to edge, so 0 to
  // 3 need translating. Any other value goes through unchanged as a raw Vulkan mode.
  switch (mode) {
    case 0: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 1: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 2: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 3: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    default: return static_cast<VkSamplerAddressMode>(mode);
  }
}

// Any value except 0 counts as linear.
VkFilter filter(std::int32_t value) { return value == 0 ? VK_FILTER_NEAREST : VK_FILTER_LINEAR; }

}  // namespace

std::size_t TextureParametersHash::operator()(const Texture::Parameters& p) const {
  // Unset values read as the hash defaults: maxAnisotropy 0, minLod 0, maxLod -1.
  std::uint64_t h = hashCombine(0, hashField(p.maxLod.value_or(-1.0f)));
  h = hashCombine(h, hashField(p.minLod.value_or(0.0f)));
  h = hashCombine(h, hashField(p.addressModeW));
  h = hashCombine(h, hashField(p.addressModeV));
  h = hashCombine(h, hashField(p.addressModeU));
  h = hashCombine(h, hashField(p.maxAnisotropy.value_or(0.0f)));
  h = hashCombine(h, hashField(p.mipmapMode));
  h = hashCombine(h, hashField(p.minFilter));
  h = hashCombine(h, hashField(p.magFilter));
  return h;
}

// An unset minLod and an explicit 0 make equal keys, and describeSampler also turns both into 0,
// so sharing one sampler between them is correct.
bool TextureParametersEqual::operator()(const Texture::Parameters& a,
                                        const Texture::Parameters& b) const {
  // Unset values read as the key defaults: maxAnisotropy -1, minLod 0, maxLod -1.
  return a.magFilter == b.magFilter && a.minFilter == b.minFilter &&
         a.mipmapMode == b.mipmapMode && a.unnormalizedCoordinates == b.unnormalizedCoordinates &&
         a.addressModeU == b.addressModeU && a.addressModeV == b.addressModeV &&
         a.addressModeW == b.addressModeW &&
         a.maxAnisotropy.value_or(-1.0f) == b.maxAnisotropy.value_or(-1.0f) &&
         a.minLod.value_or(0.0f) == b.minLod.value_or(0.0f) &&
         a.maxLod.value_or(-1.0f) == b.maxLod.value_or(-1.0f) &&
         a.reductionMode == b.reductionMode;
}

VkSamplerCreateInfo describeSampler(const Texture::Parameters& p) {
  VkSamplerCreateInfo create{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  create.magFilter = filter(p.magFilter);
  create.minFilter = filter(p.minFilter);
  create.mipmapMode =
      p.mipmapMode == 0 ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
  create.addressModeU = addressMode(p.addressModeU);
  create.addressModeV = addressMode(p.addressModeV);
  create.addressModeW = addressMode(p.addressModeW);
  create.mipLodBias = 0.0f;
  // The presence of a value switches anisotropy on, not its size: an explicit 1 still enables it,
  // while an unset one disables it and leaves the 1 below without effect.
  create.anisotropyEnable = p.maxAnisotropy ? VK_TRUE : VK_FALSE;
  create.maxAnisotropy = p.maxAnisotropy.value_or(1.0f);
  create.compareEnable = VK_FALSE;
  create.compareOp = VK_COMPARE_OP_NEVER;
  create.minLod = p.minLod.value_or(0.0f);
  // Without a limit, 1000 lies far above the last level of any real mip chain, so no level is cut
  // off.
  create.maxLod = p.maxLod.value_or(1000.0f);
  create.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  create.unnormalizedCoordinates = p.unnormalizedCoordinates ? VK_TRUE : VK_FALSE;
  return create;
}

void VulkanTexture::insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier) {
  view_->insertMemoryBarrier(VulkanCommands::from(commands), barrier, true);
}

VkSampler VulkanRhi::getSampler(const Texture::Parameters& parameters) {
  // Held from lookup to insertion, so two threads asking for the same new parameters cannot both
  // create a sampler. The mutex is not recursive: callers must not already hold it.
  std::lock_guard<std::mutex> lock(cacheLock_);
  auto found = samplers_.find(parameters);
  if (found != samplers_.end()) {
    return found->second;
  }
  VkSamplerCreateInfo create = describeSampler(parameters);
  VkSamplerReductionModeCreateInfo reduction{VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO};
  if (filterMinmaxSingleComponentFormats) {
    reduction.reductionMode = static_cast<VkSamplerReductionMode>(parameters.reductionMode);
    // The chained structure is a local, which is enough because Vulkan reads it only during
    // vkCreateSampler.
    create.pNext = &reduction;
  } else if (parameters.reductionMode != Texture::ReductionMode::weightedAverage) {
    printError(
        "Error: reduction mode other than weightedAverage, %d, is not supported due to no "
        "support for sampler filter min/max\n",
        static_cast<int>(parameters.reductionMode));
    return VK_NULL_HANDLE;
  }
  VkSampler sampler = VK_NULL_HANDLE;
  if (!vulkanSucceeded(vk_.vkCreateSampler(logicalDevice_, &create, nullptr, &sampler),
                       "vkCreateSampler(vkLogical_, &create, nullptr, &sampler)")) {
    return VK_NULL_HANDLE;
  }
  // Reached only after success, so a failed creation is tried again on the next request.
  samplers_.emplace(parameters, sampler);
  return sampler;
}

std::shared_ptr<Texture> VulkanRhi::createTexture(const std::shared_ptr<Image::View>& view,
                                                  const Texture::Parameters& parameters) {
  // A null view fails this cast just as a view of another type does, and both end in the message
  // below.
  auto vulkanView = std::dynamic_pointer_cast<VulkanImageView>(view);
  if (!vulkanView) {
    printError("createTexture needs a Vulkan image view\n");
    return nullptr;
  }
  VkSampler sampler = getSampler(parameters);
  if (sampler == VK_NULL_HANDLE) {
    return nullptr;
  }
  return std::make_shared<VulkanTexture>(std::move(vulkanView), sampler);
}

}  // namespace vexa::pentol::rhi::vulkan
