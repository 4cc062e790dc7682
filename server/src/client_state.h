#pragma once

// One connected client's rendering state: its two eye images and their depth
// images, a forward renderer that draws the server's entity boxes into them
// from the client's newest eye views, and, in GpuHandleRGBA mode, the four
// shared surfaces every frame is copied into.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "passthrough_graphics.h"
#include "pentol/src/common/asset.h"
#include "pentol/src/rendering/forward_renderer.h"
#include "pentol/src/rendering/render_surface.h"
#include "shared_surface/shared_surface.h"
#include "spatial_entity.h"
#include "vulkan_device.h"

namespace ambrel {

namespace shared_surface = tessaly::shared_surface;

// Near and far planes of the eye projection.
inline constexpr float kNearPlane = 0.1f;
inline constexpr float kFarPlane = 100.0f;

// The view-to-clip matrix times the inverse eye pose (clip y down, depth 0 at
// the near plane and 1 at the far plane), and the eye position.
void getworldToNDCMatrix(const kavren::View& view, XrMatrix4x4f* matrix, XrVector4f* eyePosition);

// False for a view that cannot be projected: a field of view without width
// or height, or one whose projection is not finite.
bool isDrawableView(const kavren::View& view);

// Serves the server's two shaders, carried in the program.
class RhiAssetLoader final : public vexa::pentol::IAssetLoader {
 public:
  std::unique_ptr<vexa::pentol::Asset> loadAsset(const std::string& name) override;
};

// The eye images as the renderer's targets: image set 0 the left eye, 1 the right.
class RhiRenderSurfaceProvider final : public vexa::pentol::gfx::IRenderSurfaceProvider {
 public:
  RhiRenderSurfaceProvider(std::shared_ptr<vexa::pentol::rhi::Image> leftColor,
                           std::shared_ptr<vexa::pentol::rhi::Image> rightColor,
                           std::shared_ptr<vexa::pentol::rhi::Image> leftDepth,
                           std::shared_ptr<vexa::pentol::rhi::Image> rightDepth);
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::uint32_t msaaSamples() const override { return 1; }
  std::uint32_t sliceCount() const override { return slices_; }
  bool requiresPresentLayout() const override { return false; }
  const ImageSets& images() const override { return images_; }
  const ImageSets& imagesDepth() const override { return imagesDepth_; }

 private:
  ImageSets images_;
  ImageSets imagesDepth_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t slices_ = 1;
};

class ClientState final : public IClientState {
 public:
  ClientState(std::string peer, const kavren::ConnectPassthroughRequest& request,
              std::shared_ptr<SpatialEntityList> entities, std::shared_ptr<VulkanDevice> device);
  ~ClientState() override;

  bool setupGraphicsResources() override;
  bool draw(std::uint64_t* frameCounter) override;
  std::vector<std::uint8_t> getEyePixelData(EyeIndex eye, int* width, int* height) override;
  void setLatestEyeUpdateRequest(const kavren::UpdateEyeViewRequest& request) override;
  std::optional<std::array<std::uint32_t, 4>> sharedSurfaceIds() const override;
  kavren::PassthroughFramesDataType dataType() const override { return dataType_; }

 private:
  // A buffer the GPU copies one eye image into: a shared surface's own
  // memory, or a host buffer copied on by the CPU.
  struct CopyTarget {
    std::shared_ptr<vexa::pentol::rhi::Buffer> wrapper;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
  };

  bool createEyeTextures();
  bool createRenderer();
  bool createSharedSurfaces();
  bool importSurfaceMemory(shared_surface::Surface& surface, CopyTarget& target);
  void releaseSurfaceTargets();
  bool copyIntoSharedSurfaces();
  void updateEyeViews_();
  void writeView(const kavren::View& view, bool drawable);
  void cleanupGraphicsResources_();

  std::shared_ptr<VulkanDevice> device_;
  std::string peer_;
  std::uint32_t width_;
  std::uint32_t height_;
  kavren::PassthroughFrameColorMode colorMode_;
  kavren::PassthroughFramesDataType dataType_;
  std::array<std::shared_ptr<vexa::pentol::rhi::Image>, 2> eyeImages_;
  std::array<std::shared_ptr<vexa::pentol::rhi::Image>, 2> depthImages_;
  std::array<std::shared_ptr<vexa::pentol::rhi::Buffer>, 2> depthStagingBuffers_;
  std::array<std::shared_ptr<vexa::pentol::rhi::Image>, 2> depthExportImages_;
  // Left colour, right colour, left depth, right depth.
  std::array<std::unique_ptr<shared_surface::Surface>, 4> sharedSurfaces_;
  std::array<CopyTarget, 4> surfaceTargets_;
  std::array<CopyTarget, 4> hostTargets_;
  std::shared_ptr<SpatialEntityList> entities_;
  std::shared_ptr<vexa::pentol::rhi::Rhi> rhi_;
  std::shared_ptr<vexa::pentol::gfx::ForwardRenderer> renderer_;
  std::shared_ptr<RhiAssetLoader> assetLoader_;
  std::shared_ptr<RhiRenderSurfaceProvider> surfaceProvider_;
  std::shared_ptr<vexa::pentol::rhi::Buffer> readbackBuffer_;
  std::mutex eyeMutex_;
  bool eyeUpdateReceived_ = false;
  kavren::UpdateEyeViewRequest latestEyeUpdate_;
  kavren::View leftEyeView_;
  kavren::View rightEyeView_;
  bool drawLeft_ = false;
  bool drawRight_ = false;
};

}  // namespace ambrel
