#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pentol/src/rendering/material.h"
#include "pentol/src/rhi/rhi.h"

namespace vexa::pentol::gfx {

// A graphics pipeline for `subpass` of `renderPass` from a material: every
// colour attachment gets the material's blend mode and write mask; depth
// test and write apply only when `depth` is set. Empty on failure.
std::shared_ptr<rhi::GraphicsPipeline> compileGfxPipeline(
    rhi::Rhi& rhi, const std::shared_ptr<rhi::Program>& program,
    const std::shared_ptr<rhi::RenderPass>& renderPass, std::uint32_t subpass,
    const std::vector<rhi::Program::Specialization>& specializations,
    const Material::Properties& material, const rhi::VertexInputState& vertexInput,
    const rhi::RasterState& raster, bool depth, bool dynamicVertexInput);

// One set per descriptor-set layout of `program`, each written with the
// bindings the program places in it (in input order). A set that cannot be
// allocated stays empty.
void createDescriptorSets(rhi::Program& program, const std::vector<rhi::ResourceBinding>& bindings,
                          std::vector<std::shared_ptr<rhi::DescriptorSet>>& sets);

// Draws a view's visibility mask before the scene; without a pipeline (as
// the forward renderer makes it) it records nothing.
class VisibilityMaskRenderer {
 public:
  void render(rhi::Commands* commands, std::int32_t viewIndex);

  std::uint32_t vertexCount = 0;
  const rhi::Point_t* viewIndexConstant = nullptr;
  std::shared_ptr<void> resource0;
  std::shared_ptr<void> resource1;
  std::shared_ptr<rhi::Program> program;
  std::int32_t depthMode = 0;
  std::shared_ptr<rhi::DescriptorSet> descriptorSet;
  std::shared_ptr<rhi::GraphicsPipeline> pipeline;
  std::shared_ptr<rhi::Rhi> rhi;
};

}  // namespace vexa::pentol::gfx
