#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pentol/src/rhi/texture.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"

namespace vexa::pentol::rhi::vulkan {

// The sampler cache's key. Equal keys compare every sampling field, the
// reduction mode included, so a minimum or maximum request never gets an
// averaging sampler; the hash leaves out the unnormalized flag and the
// reduction mode.
struct TextureParametersHash {
  std::size_t operator()(const Texture::Parameters& parameters) const;
};
struct TextureParametersEqual {
  bool operator()(const Texture::Parameters& a, const Texture::Parameters& b) const;
};

// The Vulkan sampler description of a parameter set (without the reduction mode).
VkSamplerCreateInfo describeSampler(const Texture::Parameters& parameters);

class VulkanTexture final : public Texture {
 public:
  VulkanTexture(std::shared_ptr<VulkanImageView> view, VkSampler sampler)
      : view_(std::move(view)), sampler_(sampler) {}

  void insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier) override;
  ImageLayout layout() const override { return view_->layout(); }
  std::shared_ptr<Image> image() const override { return view_->image(); }
  std::shared_ptr<Image::View> imageView() const override { return view_; }

  const std::shared_ptr<VulkanImageView>& view() const { return view_; }
  // Borrowed from the device's cache; never destroyed by the texture.
  VkSampler sampler() const { return sampler_; }

 private:
  std::shared_ptr<VulkanImageView> view_;
  VkSampler sampler_;
};

}  // namespace vexa::pentol::rhi::vulkan
