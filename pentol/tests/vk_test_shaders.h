#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pentol/src/common/asset.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace pentol_test {

// The bytes of one of the tests' compiled shaders ("basic.vert.spv").
std::vector<std::uint32_t> shaderCode(const std::string& fileName);

// Serves the tests' compiled shaders by file name and remembers what was asked.
class ShaderFileLoader : public vexa::pentol::IAssetLoader {
 public:
  std::unique_ptr<vexa::pentol::Asset> loadAsset(const std::string& name) override;
  std::vector<std::string> requested();

 private:
  std::mutex lock_;
  std::vector<std::string> requested_;
  std::deque<std::vector<std::uint32_t>> loaded_;  // what the assets point into
};

// A program from the tests' shaders, by file name, loaded from memory.
std::shared_ptr<vexa::pentol::rhi::Program> loadProgram(
    vexa::pentol::rhi::Rhi& rhi, vexa::pentol::rhi::Program::Type type,
    const std::vector<std::string>& files,
    const std::vector<vexa::pentol::rhi::Program::Resource>& dynamics = {});

// A colour target with a one-subpass pass over it, and its pixels.
struct ColourTarget {
  ColourTarget(vexa::pentol::rhi::Rhi& rhi, std::int32_t width, std::int32_t height,
               vexa::pentol::rhi::ImageFormat format =
                   vexa::pentol::rhi::ImageFormat::R8G8B8A8_UNORM);

  // Begins the pass (cleared to `clear`), sets viewport and scissor.
  vexa::pentol::rhi::RenderPass_t* begin(vexa::pentol::rhi::Commands* commands,
                                         std::array<float, 4> clear = {0, 0, 0, 0});
  // Ends the pass and copies the pixels to the read-back buffer.
  void end(vexa::pentol::rhi::Commands* commands, vexa::pentol::rhi::RenderPass_t* pass);
  // RGBA8 pixels, after the work has completed.
  std::vector<std::uint32_t> pixels();

  std::int32_t width;
  std::int32_t height;
  std::shared_ptr<vexa::pentol::rhi::Image> image;
  std::shared_ptr<vexa::pentol::rhi::Image::View> view;
  std::shared_ptr<vexa::pentol::rhi::RenderPass> renderPass;
  std::shared_ptr<vexa::pentol::rhi::Framebuffer> framebuffer;
  std::shared_ptr<vexa::pentol::rhi::Buffer> readBack;
};

// A host-visible buffer holding `bytes`.
std::shared_ptr<vexa::pentol::rhi::Buffer> hostBuffer(vexa::pentol::rhi::Rhi& rhi,
                                                      const void* bytes, std::size_t size,
                                                      vexa::pentol::rhi::Buffer::Usage usage);

// Colour channels of an RGBA8 pixel.
inline std::uint32_t red(std::uint32_t pixel) { return pixel & 0xFF; }
inline std::uint32_t green(std::uint32_t pixel) { return (pixel >> 8) & 0xFF; }
inline std::uint32_t blue(std::uint32_t pixel) { return (pixel >> 16) & 0xFF; }
inline std::uint32_t alpha(std::uint32_t pixel) { return pixel >> 24; }

}  // namespace pentol_test
