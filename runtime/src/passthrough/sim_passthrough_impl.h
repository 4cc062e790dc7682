#pragma once

// The graphics side of one passthrough: takes the frames of the environment
// server's stream (on the client's receive thread), keeps what the latest
// frame delivered for each eye, and fills that eye's colour swapchain when the
// compositor asks for it. Frames come as JPEG images decoded into CPU buffers,
// or as indices into lists of shared surfaces announced at connection time.

#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavren_client_library/kavren_client.h"
#include "passthrough/sim_jpeg_decode.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_staging_buffer.h"

namespace tessaly {

class XrPassthroughQVData;
class XrSessionData;
class XrSwapchainData;
class VulkanBundle;

namespace passthrough_style {
class PostProcessor;
}

// Most shared-surface ids taken per list.
inline constexpr std::size_t kMaxSurfacesPerList = 8;

class XrPassthroughQVDataImpl {
 public:
  explicit XrPassthroughQVDataImpl(const std::shared_ptr<XrPassthroughQVData>& record);
  virtual ~XrPassthroughQVDataImpl() = default;
  XrPassthroughQVDataImpl(const XrPassthroughQVDataImpl&) = delete;
  XrPassthroughQVDataImpl& operator=(const XrPassthroughQVDataImpl&) = delete;

  void setTextureFormat(kavren::TextureFormat format);
  void setProtocolVersion(const std::string& version);
  void setSize(std::int32_t width, std::int32_t height);
  void setCreateFlags(XrPassthroughFlagsQV flags) { createFlags_ = flags; }
  XrPassthroughFlagsQV createFlags() const { return createFlags_; }
  kavren::TextureFormat textureFormat() const { return textureFormat_; }
  XrExtent2Di resolution() const { return resolution_; }
  // Moved in after a successful connect; refused (false) when a list is too long.
  bool setSharedTextures(kavren::SharedTextures textures);
  // Looks up and checks the shared surfaces the connection announced (in
  // shared-surface mode), keeping them mapped for the next
  // initializeResources; XR_ERROR_RUNTIME_FAILURE when one cannot be used.
  // Touches no graphics object, so any thread may call it.
  virtual XrResult importSharedSurfaces() { return XR_SUCCESS; }
  // Lets go of surfaces imported for a connection that is no longer held.
  virtual void releaseSharedSurfaces() {}

  // One frame of the stream (receive thread).
  XrResult callback(const kavren::Framebuffer& frame);
  // The swapchain showing the eye's newest frame: one that shows the frame's
  // shared surface in place, or the eye's colour swapchain, filled when a
  // frame arrived since its last fill. Empty before a frame of that eye
  // arrived. Throws std::out_of_range for an eye above 1.
  std::shared_ptr<XrSwapchainData> getColorSwapchain(std::uint8_t eye);
  virtual XrResult acquireDepthSwapchain(std::uint32_t& imageIndex);
  virtual std::shared_ptr<XrSwapchainData> getDepthSwapchain() const { return depthSwapchain_.lock(); }

  virtual bool isInitialized() const { return initialized_.load(); }
  virtual XrResult initializeResources();
  virtual void cleanupResources();
  bool hasValidTextures() const { return received_[0].load() && received_[1].load(); }
  bool received(std::uint8_t eye) const { return eye < 2 && received_[eye].load(); }
  std::int32_t textureIndex(std::size_t list) const { return list < 4 ? textureIndices_[list].load() : -1; }

  virtual kavren::TextureConfig createKavrenTextureConfig() = 0;
  virtual XrResult intializeDepthSwapchain() = 0;
  // A style post-processor for one layer; empty when the back end has none.
  virtual std::shared_ptr<passthrough_style::PostProcessor> createPostProcessor() { return nullptr; }

  // Fills of eye images since the connection opened.
  std::int64_t fillCount() const;
  // Frames of the eye taken from the stream since the connection opened,
  // filled or not.
  std::uint64_t framesReceived(std::uint8_t eye) const;

 protected:
  // A swapchain that shows the eye's newest frame without a fill; empty
  // when the frame must be copied into the eye's colour swapchain.
  virtual std::shared_ptr<XrSwapchainData> inPlaceColorSwapchain(std::uint8_t /*eye*/) { return nullptr; }
  // Fills one swapchain image; false when nothing could be written.
  virtual bool copyColorBufferToSwapchainImage(XrSwapchainData& swapchain, std::uint8_t eye,
                                               std::uint32_t imageIndex) = 0;
  virtual void copyDepthBufferToSwapchainImage(XrSwapchainData& swapchain, std::uint32_t imageIndex) = 0;
  virtual XrResult initializeGfxResources() = 0;
  virtual void cleanupGfxResources() = 0;

  std::weak_ptr<XrPassthroughQVData> passthroughData_;
  // The passthrough's session, looked at (never held) by the frame callback.
  std::weak_ptr<XrSessionData> session_;
  std::atomic<bool> initialized_{false};
  XrPassthroughFlagsQV createFlags_ = 0;
  kavren::TextureFormat textureFormat_ = kavren::TextureFormat::Jpeg;
  XrExtent2Di resolution_{1024, 1024};
  // The frame lock: the receive thread's frame data (CPU buffers, indices,
  // generations) between the frame callback and the fills.
  mutable std::mutex mutex_;
  // The fill's lock: held for a whole fill (getColorSwapchain,
  // acquireDepthSwapchain) and for the whole of initializeResources and
  // cleanupResources, so the swapchains, command buffers and imported
  // surfaces a fill records with are never made or released during it.
  // Taken before `mutex_`; the frame callback never takes it.
  mutable std::mutex fillMutex_;
  // RGBA rows per eye; a frame is decoded into the spare buffer and takes
  // the place of the current one only when it decoded whole.
  std::vector<std::uint32_t> cpuBuffers_[2];
  std::vector<std::uint32_t> spareBuffers_[2];
  kavren::SharedTextures sharedTextures_;
  std::atomic<bool> received_[2] = {false, false};
  std::weak_ptr<XrSwapchainData> colorSwapchains_[2];
  std::weak_ptr<XrSwapchainData> depthSwapchain_;
  std::atomic<std::int32_t> textureIndices_[4] = {-1, -1, -1, -1};
  std::atomic<bool> decodeErrorLogged_[2] = {false, false};
  // Frames each eye received (under mutex_), and the frame its colour
  // swapchain's last released image was filled from.
  std::uint64_t frameGeneration_[2] = {0, 0};
  std::uint64_t filledGeneration_[2] = {0, 0};
  // Time spent filling eye images since the connection opened (under mutex_),
  // logged when the connection closes.
  double fillSeconds_ = 0.0;
  std::int64_t fillCount_ = 0;
};

class XrPassthroughQVDataImplVulkan : public XrPassthroughQVDataImpl {
 public:
  explicit XrPassthroughQVDataImplVulkan(const std::shared_ptr<XrPassthroughQVData>& record)
      : XrPassthroughQVDataImpl(record) {}
  ~XrPassthroughQVDataImplVulkan() override;

  kavren::TextureConfig createKavrenTextureConfig() override;
  XrResult intializeDepthSwapchain() override { return XR_ERROR_FEATURE_UNSUPPORTED; }
  std::shared_ptr<passthrough_style::PostProcessor> createPostProcessor() override;
  XrResult importSharedSurfaces() override;
  void releaseSharedSurfaces() override;

  // One imported shared surface: its mapping, and the image the compositor
  // samples in place or the buffer the GPU copies from.
  struct SharedTexture;
  // Colour surfaces the GPU copies from directly (imported host memory).
  int hostImportCount() const { return hostImports_; }
  // Colour surfaces the compositor samples in place (imported as images).
  int inPlaceImageCount() const { return inPlaceImages_; }

 protected:
  bool copyColorBufferToSwapchainImage(XrSwapchainData& swapchain, std::uint8_t eye,
                                       std::uint32_t imageIndex) override;
  void copyDepthBufferToSwapchainImage(XrSwapchainData& swapchain, std::uint32_t imageIndex) override;
  std::shared_ptr<XrSwapchainData> inPlaceColorSwapchain(std::uint8_t eye) override;
  XrResult initializeGfxResources() override;
  void cleanupGfxResources() override;

 private:
  XrResult connectSharedTextures(const std::shared_ptr<VulkanBundle>& bundle);
  XrResult initializeCpuStagingBuffer(const std::shared_ptr<VulkanBundle>& bundle);
  std::shared_ptr<VulkanBundle> bundle() const;

  StagingBuffer stagingBuffers_[2];
  // Surfaces of the current connection, imported and checked when it was
  // made, waiting for initializeResources (under the fill's lock).
  std::vector<std::shared_ptr<SharedTexture>> importedColor_[2];
  std::vector<std::shared_ptr<SharedTexture>> importedDepth_[2];
  std::vector<std::shared_ptr<SharedTexture>> colorTextures_[2];
  std::vector<std::shared_ptr<SharedTexture>> depthTextures_[2];
  // Per colour surface, the one-image swapchain that shows it in place;
  // empty where the surface is copied instead.
  std::vector<std::weak_ptr<XrSwapchainData>> surfaceSwapchains_[2];
  int hostImports_ = 0;
  int inPlaceImages_ = 0;
  // Each eye's fill is recorded into its own command buffer and submitted
  // without waiting; its fence is waited for only before the next fill of
  // that eye reuses the buffer and the staging memory.
  FencedCommandBuffers fills_;  // one buffer per eye
};

}  // namespace tessaly
