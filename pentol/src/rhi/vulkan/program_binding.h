#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <utility>

#include "pentol/src/rhi/program.h"
#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi::vulkan {

// The value of a program's binding table; meaning by resource kind.
struct SpvBinding {
  std::uint32_t location = 0;
  std::uint32_t count = 0;
  std::uint32_t set = 0;
  std::uint32_t type = 0;
};

// One entry of a program's binding table; a `const Point_t*` points at one.
using BindingEntry = std::pair<const Program::Resource, SpvBinding>;

inline const BindingEntry& bindingEntry(const Point_t* point) {
  return *reinterpret_cast<const BindingEntry*>(point);
}
inline const Point_t* toPoint(const BindingEntry& entry) {
  return reinterpret_cast<const Point_t*>(&entry);
}

// Vulkan shader-stage flags by Program::Stage.
inline constexpr std::array<VkShaderStageFlags, 6> kStageFlags = {
    VK_SHADER_STAGE_VERTEX_BIT,
    VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
    VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
    VK_SHADER_STAGE_FRAGMENT_BIT,
    VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
    VK_SHADER_STAGE_COMPUTE_BIT,
};

// Pipeline stages by Program::Stage, for barriers at a binding's stage.
inline constexpr std::array<VkPipelineStageFlags, 6> kStagePipelineStages = {
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT,
    VK_PIPELINE_STAGE_TESSELLATION_CONTROL_SHADER_BIT,
    VK_PIPELINE_STAGE_TESSELLATION_EVALUATION_SHADER_BIT,
    VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
};

// The pipeline stage of a binding's shader stage; without a binding (or with
// an unknown stage) every stage, which is never too weak.
inline VkPipelineStageFlags bindingPipelineStage(const Point_t* point) {
  if (point == nullptr) {
    return VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  }
  const std::uint32_t stage = bindingEntry(point).first.stage;
  if (stage >= kStagePipelineStages.size()) {
    return VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  }
  return kStagePipelineStages[stage];
}

}  // namespace vexa::pentol::rhi::vulkan
