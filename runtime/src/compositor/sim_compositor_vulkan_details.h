#pragma once

// Details shared by the two halves of the Vulkan compositor (its resources and
// its layer drawing): the uniform blocks as the shaders declare them and the
// barriers' common access mask.

#include <vulkan/vulkan.h>

#include <cstdint>

#include <glm/glm.hpp>

namespace tessaly::compositor_vulkan {

// The uniform blocks as the shaders declare them (std140).
struct UniformBufferObject {
  glm::mat4 model;
  glm::mat4 view;
  glm::mat4 proj;
  glm::vec2 uv0;
  glm::vec2 uv1;
};
static_assert(sizeof(UniformBufferObject) == 208);

struct DepthOverrideInfo {
  float nearZ;
  float farZ;
  float minDepth;
  float maxDepth;
};
static_assert(sizeof(DepthOverrideInfo) == 16);

struct AlphaInfo {
  std::uint32_t blendTextureSrcAlpha;
  std::uint32_t unpremultipliedAlpha;
  std::uint32_t invertedAlpha;
};
static_assert(sizeof(AlphaInfo) == 12);

constexpr VkAccessFlags kMemoryReadWrite = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

}  // namespace tessaly::compositor_vulkan
