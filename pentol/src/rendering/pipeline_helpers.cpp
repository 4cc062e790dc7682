/*
 * Turns material settings into pipeline state, fills a program's descriptor sets and records the
 * visibility-mask draw. compileGfxPipeline translates depth, stencil and blend settings and hands
 * them to the Rhi, which builds the pipeline. createDescriptorSets sorts a flat binding list by
 * the set index the program reports. VisibilityMaskRenderer::render uses objects its owner has
 * already stored in its fields and creates none itself.
 */
#include "pentol/src/rendering/pipeline_helpers.h"

#include <cstdio>

namespace vexa::pentol::gfx {

namespace {

// Blend factors by blend mode: source colour, destination colour, source
// alpha, destination alpha (Vulkan numbering: 0 zero, 1 one, 9 one minus
// destination alpha); blend operation add throughout.
rhi::BlendState blendFor(std::int32_t mode, std::uint32_t writeMask) {
  rhi::BlendState blend;
  blend.colorOp = 0;
  blend.alphaOp = 0;
  blend.writeMask = writeMask;
  switch (mode) {
    case 1: blend.enable = true; blend.srcColor = 1; blend.dstColor = 1; blend.srcAlpha = 1; blend.dstAlpha = 1; break;
    // Colour is added in proportion to what the destination alpha leaves uncovered, while the
    // source alpha simply replaces the stored one.
    case 2: blend.enable = true; blend.srcColor = 9; blend.dstColor = 1; blend.srcAlpha = 1; blend.dstAlpha = 0; break;
    // Same colour rule as mode 2, but alpha accumulates: source 0.5 over a stored 0.25 gives 0.5 *
    // (1 - 0.25) + 0.25 = 0.625.
    case 3: blend.enable = true; blend.srcColor = 9; blend.dstColor = 1; blend.srcAlpha = 9; blend.dstAlpha = 1; break;
    default:
      // Mode 0 shares this branch as the regular opaque case, so only other values are reported.
      if (mode != 0) {
        std::printf("ERROR: Unsupported blend mode\n");
      }
      // Blending off: the source replaces the destination.
      blend.enable = false; blend.srcColor = 1; blend.dstColor = 0; blend.srcAlpha = 1; blend.dstAlpha = 0;
      break;
  }
  return blend;
}

}  // namespace

std::shared_ptr<rhi::GraphicsPipeline> compileGfxPipeline(
    rhi::Rhi& rhi, const std::shared_ptr<rhi::Program>& program,
    const std::shared_ptr<rhi::RenderPass>& renderPass, std::uint32_t subpass,
    const std::vector<rhi::Program::Specialization>& specializations,
    const Material::Properties& material, const rhi::VertexInputState& vertexInput,
    const rhi::RasterState& raster, bool depth, bool dynamicVertexInput) {
  rhi::DepthStencilState depthStencil;
  // A false `depth` overrides the material here and for writes; the stencil test below does not
  // depend on it.
  depthStencil.depthTest = material.depthTest && depth;
  depthStencil.depthWrite = material.depthWrite && depth;
  depthStencil.depthCompare = static_cast<std::uint32_t>(material.depthCompareOp);
  depthStencil.depthBoundsTest = false;
  depthStencil.stencilTest = material.stencilTest;
  rhi::StencilFaceState face;
  face.failOp = static_cast<std::uint32_t>(material.stencilFailOp);
  face.passOp = static_cast<std::uint32_t>(material.stencilPassOp);
  face.depthFailOp = static_cast<std::uint32_t>(material.stencilDepthFailOp);
  face.compareOp = static_cast<std::uint32_t>(material.stencilCompareOp);
  face.compareMask = material.stencilCompareMask;
  face.writeMask = material.stencilWriteMask;
  face.reference = material.stencilReference;
  // Materials carry a single stencil description, so both faces get the same one.
  depthStencil.front = face;
  depthStencil.back = face;

  // Without a render pass the count is 0 and `blends` stays empty.
  const std::uint32_t colourCount = renderPass ? renderPass->numColorAttachments(subpass) : 0;
  std::vector<rhi::BlendState> blends;
  if (colourCount > 0) {
    blends.assign(colourCount, blendFor(material.blendMode, material.colorWriteMask));
  } else if (material.blendMode < 0 || material.blendMode > 3) {
    // blendFor is not called on this path, so the mode is checked here to report a bad one all the
    // same.
    std::printf("ERROR: Unsupported blend mode\n");
  }
  if (!program) {
    return nullptr;
  }
  return rhi.createGraphicsPipeline(program, program->pipelineLayout(), renderPass, subpass,
                                    specializations, depthStencil, blends, vertexInput, raster,
                                    dynamicVertexInput);
}

void createDescriptorSets(rhi::Program& program, const std::vector<rhi::ResourceBinding>& bindings,
                          std::vector<std::shared_ptr<rhi::DescriptorSet>>& sets) {
  sets.clear();
  const std::size_t count = program.numDescriptorSetLayouts();
  sets.reserve(count);
  for (std::size_t set = 0; set < count; ++set) {
    std::shared_ptr<rhi::DescriptorSet> allocated = program.descriptorSetLayout(set)->allocate();
    // Pushed even when null, so that a position in `sets` remains the set number.
    sets.push_back(allocated);
    if (!allocated) {
      continue;
    }
    std::vector<rhi::ResourceBinding> gathered;
    for (const rhi::ResourceBinding& binding : bindings) {
      const std::optional<std::uint32_t> index = program.getDescriptorSetIndex(binding.resource);
      // A binding for which the program reports no set index matches no pass of the loop and is
      // left out.
      if (index && *index == set) {
        gathered.push_back(binding);
      }
    }
    // update replaces the whole contents, hence one call with everything gathered rather than one
    // per binding.
    allocated->update(gathered);
  }
}

void VisibilityMaskRenderer::render(rhi::Commands* commands, std::int32_t viewIndex) {
  if (!pipeline || !rhi || !program) {
    return;
  }
  pipeline->bind(commands);
  // A null constant skips the push, and `viewIndex` then has no effect on the draw.
  if (viewIndexConstant != nullptr) {
    rhi->setPushConstants(commands, pipeline->pipelineLayout(), viewIndexConstant, &viewIndex);
  }
  // The set is bound at index 0, so the mask's resources must belong to the program's set 0.
  if (descriptorSet) {
    descriptorSet->bind(commands, program->pipelineLayout(), 0, rhi::PipelineBindPoint::Graphics);
  }
  rhi->draw(commands, vertexCount, 1, 0, 0);
}

}  // namespace vexa::pentol::gfx
