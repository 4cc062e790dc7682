#pragma once

// The Vulkan back end of the compositor: draws projection, quad, cylinder and
// passthrough layers into the per-eye compositor images with a small set of
// pipelines, reprojecting quads and cylinders through the simulated eyes.
// A frame's draws are recorded into a command buffer of the compositor's own
// frame ring when the frame is submitted; the submission is not waited on,
// and at most kFramesInFlight compositions are on the GPU at once.

#include <vulkan/vulkan.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "compositor/sim_compositor.h"
#include "compositor/sim_multisample_resolve.h"
#include "rendering/sim_vulkan_staging_buffer.h"

namespace tessaly {

class ShareableImage;
class VulkanBundle;
class VulkanRhiSwapchain;

class CompositorVulkan : public ICompositor {
 public:
  // One compositor colour image as the desktop window uses it.
  struct RefCompTexture {
    VkFramebuffer framebuffer = VK_NULL_HANDLE;       // colour and depth, once there are depth images
    VkFramebuffer colorFramebuffer = VK_NULL_HANDLE;  // colour only
    VkDescriptorSet displayTexture = VK_NULL_HANDLE;
  };
  struct MVP {
    glm::mat4 model{1.0f};
    glm::mat4 view{1.0f};
    glm::mat4 projection{1.0f};
    bool valid = false;
  };
  // The texture coordinates that the quad's corners (0, 0) and (1, 1) sample.
  struct SubUV {
    glm::vec2 uv0{0.0f, 0.0f};
    glm::vec2 uv1{1.0f, 1.0f};
  };
  // An eye image as the desktop window is given it: which eye and image of
  // the eye's swapchain, and the image, whose memory the window's own device
  // imports.
  struct EyeImage {
    std::uint32_t eye = 0;
    std::uint32_t index = 0;
    std::shared_ptr<ShareableImage> image;
  };
  // Makes the display texture of an eye image (on the window's device).
  using DescriptorSetCreator =
      std::function<std::optional<VkDescriptorSet>(const std::shared_ptr<VulkanBundle>&, const EyeImage&)>;
  // Gives back a display texture the compositor no longer uses; its owner
  // frees it once nothing it submitted samples it any more.
  using DescriptorSetRemover = std::function<void(VkDescriptorSet)>;
  // Whether the window may still read the image behind a display texture
  // (a window frame that shows it has not ended): a composition then writes
  // another image of the eye's swapchain.
  using DisplayTextureReader = std::function<bool(VkDescriptorSet)>;

  static constexpr std::size_t kPipelineSlots = 12;
  // A blended layer that is an eye's first draw and covers the whole eye,
  // drawn onto the black clear without blending: the blend's colours (the
  // premultiplied source plus black) and the clear's opaque alpha, exactly,
  // without reading or clearing the eye image first.
  static constexpr std::size_t kBlendedCoverSlot = 10;
  // Such a first layer and a blended layer over the whole eye right after it,
  // in one draw: the shader blends the second over the first, and the eye
  // image is written once.
  static constexpr std::size_t kBlendedPairSlot = 11;
  // Compositions that may be on the GPU at once.
  static constexpr std::uint32_t kFramesInFlight = 2;
  // Draws one frame may record: every layer the session takes, and the
  // passthrough layer, in both eyes.
  static constexpr std::uint32_t kMaxDrawsPerFrame = 2 * (32 + 1);
  static constexpr std::uint32_t kCylinderVertexCount = 722;

  explicit CompositorVulkan(std::shared_ptr<VulkanBundle> bundle);
  ~CompositorVulkan() override;

  void createResources() override;
  void destroyResources() override;
  XrResult createCompositorGFXSwapchain(const std::shared_ptr<XrSwapchainData>& swapchain,
                                        const XrSwapchainCreateInfo& createInfo) override;
  std::int64_t getDefaultColorSwapchainTextureFormat() override { return VK_FORMAT_R8G8B8A8_SRGB; }
  std::int64_t getDefaultDepthSwapchainTextureFormat() override { return VK_FORMAT_D32_SFLOAT; }
  void updateRefCompLayerSizes(std::uint32_t eye) override;
  void clearRefCompTexture() override;
  void compositeProjectionLayer(const XrCompositionLayerProjection& layer, std::uint32_t eye) override;
  void compositeQuadLayer(const XrCompositionLayerQuad& layer, XrTime displayTime, std::uint32_t eye) override;
  void compositeCylinderLayer(const XrCompositionLayerCylinderKHR& layer, XrTime displayTime,
                              std::uint32_t eye) override;
  void compositePassthroughQVLayer(const XrCompositionLayerBaseHeader& layer, XrTime displayTime,
                                   std::uint32_t eye) override;
  void updateRefCompTexture() override;
  // An opaque projection view over the whole eye that will be drawn; in
  // depth mode only one with depth of its own, which it writes over every
  // pixel (a view without depth is tested against the depth under it).
  bool hidesLayersBelow(const XrCompositionLayerBaseHeader& layer, std::uint32_t eye) override;
  void beginFrameCommands() override;
  void submitFrameCommands() override;
  // Waits for the composition that last used the slot frame `frameIndex`
  // will take: the slot after those of the frames still to be composited
  // before it (queued in the session, or ended and not yet submitted).
  void throttleFrame(std::uint32_t frameIndex) override;
  // Blocks until every submitted composition has finished on the GPU.
  void waitForFramesInFlight();

  // The GPU work one frame's composition recorded, counted as it is recorded.
  struct FrameWork {
    std::uint32_t renderPasses = 0;
    std::uint32_t draws = 0;
    std::uint32_t clears = 0;  // whole-image clears outside render passes
    std::uint32_t copies = 0;  // copies and blits
    std::uint64_t clearedPixels = 0;
    std::uint64_t drawnPixels = 0;  // the draws' scissor rectangles
    std::uint64_t passPixels = 0;   // the render passes' areas, per attachment
    std::uint64_t copiedPixels = 0;
    // Compute dispatches: the composition records none (a copied eye needs
    // nothing but its copy); the count stays for the callers that add it up.
    std::uint32_t dispatches = 0;
    std::uint32_t resolves = 0;  // multisampled sources made single-sampled
  };
  const FrameWork& lastFrameWork() const { return lastFrameWork_; }

  void setDescriptorSetCreator(DescriptorSetCreator creator) { descriptorSetCreator = std::move(creator); }
  void setDescriptorSetRemover(DescriptorSetRemover remover) { descriptorSetRemover_ = std::move(remover); }
  void setDisplayTextureReader(DisplayTextureReader reader) { displayTextureReader_ = std::move(reader); }
  // The desktop window shows the eye images from a device of its own: the
  // colour images are made shareable with it (those made before are made
  // again). Without a window they are the rendering library's own.
  void shareEyeImages();
  bool eyeImagesShared() const { return shareEyeImages_; }
  // The shareable image behind an eye's colour image, or none.
  std::shared_ptr<ShareableImage> sharedEyeImage(std::uint32_t eye, std::uint32_t index) const;
  // The display textures came from a descriptor pool that is gone (the
  // window's, of an earlier begin of the session): they are made anew with
  // the current creator, and the old ones are not given back.
  void remakeDisplayTextures();
  // Whether the desktop window may still read eye image `index`.
  bool refCompImageInUse(std::uint32_t eye, std::uint32_t index) const override;
  // The display texture of the eye's composited image of this frame (made
  // ready for sampling), or null.
  VkDescriptorSet gfxGetImguiRefCompTexture(std::uint32_t eye);
  // The layout an eye image of the last composited frame is in for readers
  // that run after the frame: the sampling layout once it was handed to the
  // desktop window, else the colour-attachment layout the composition left.
  VkImageLayout composedImageLayout(VkImage image) const;
  // An application swapchain whose handle is gone (destroyed on any thread,
  // maybe while another one ends frames): its images and views, and the
  // image sets made of them, go once no composition that may sample them is
  // recorded or on the GPU any more. Nothing here records, submits or waits
  // for the frames' work: with compositions pending, what they may use is
  // retired to the next submitted frame's slot and freed on the frame
  // thread once that frame has completed.
  void destroySwapchain(const std::shared_ptr<XrSwapchainData>& swapchain);
  // Destroyed swapchains still kept for compositions that may use them.
  std::size_t retiredSwapchains() const;
  // The single-sampled stand-ins kept for multisampled layer images.
  std::size_t resolveTargets() const { return resolver_ ? resolver_->targetCount() : 0; }
  // Whether the last submitted composition has completed (none: true);
  // never waits. Once it has, nothing queued before it is still pending.
  bool lastCompositionCompleted();

  const std::shared_ptr<VulkanBundle>& getBundle() const { return bundle; }
  // The eye's compositor colour swapchain, as drawn into.
  std::shared_ptr<VulkanRhiSwapchain> refCompColorSwapchain(std::uint32_t eye) const;
  std::shared_ptr<VulkanRhiSwapchain> refCompDepthSwapchain(std::uint32_t eye) const;
  const std::vector<VkPipeline>& getPipelines() const { return pipelines; }
  std::size_t cachedImageDescriptorSets() const { return imageDescriptorSets.size(); }
  // The slot the last draw used (-1 before any).
  int lastPipelineSlot() const { return lastPipelineSlot_; }

  static SubUV getSubUV(const XrSwapchainSubImage& subImage, bool verticalFlip);
  // Rows as the projection of the eye's field of view (near plane 0.05 m, far
  // plane at infinity, reversed depth, clip y down).
  static glm::mat4 projectionFromFov(const XrFovf& fov);
  // First vertex and count of a cylinder's arc, centred straight ahead and
  // bounded to the buffer.
  static std::pair<std::uint32_t, std::uint32_t> cylinderVertexRange(float centralAngle);

 private:
  void createRenderPass();
  void createDescriptorSetLayouts();
  void createGraphicsPipelines();
  void createVertexBuffers();
  void createUniformBuffers();
  void createDescriptorPool();
  void createUboDescriptorSet();
  void createFrameRing();
  void destroyFrameRing();
  // Blocks until every submitted composition and hand-over has completed.
  void waitForSubmitted();
  // This frame's command buffer, started when it was not yet.
  VkCommandBuffer frameCommands();
  void createRefCompTextures();
  // The display texture of one eye image, made with the creator; null
  // without a creator or a shareable image.
  VkDescriptorSet makeDisplayTexture(std::uint32_t eye, std::uint32_t index);
  VkDescriptorSet addImageDescriptorSet(VkImageView colorView, VkImageView depthView, bool nearest);
  // The single-sampled stand-in of one layer of a multisampled source image,
  // resolved from it when the frame is recorded; null when there is none.
  const MultisampleResolver::Target* resolvedSource(const std::shared_ptr<VulkanRhiSwapchain>& swapchain,
                                                    std::uint32_t index, std::uint32_t layer);
  // Records the frame's passes: the sources to sampling, each eye's copy and
  // render passes with its draws in order, the sources back.
  void recordFramePasses(VkCommandBuffer commandBuffer);
  struct PendingDraw;
  // Two whole-eye layers as one draw (see kBlendedPairSlot).
  void recordPairedDraw(VkCommandBuffer commandBuffer, const PendingDraw& lower, const PendingDraw& upper);
  // One layer's draw with the pipeline of `slot`.
  void recordDraw(VkCommandBuffer commandBuffer, const PendingDraw& draw, int slot);
  // One render pass over a copied eye: draws [begin, end) of the layers
  // drawn over the copy, and the pass's render area.
  struct LoadedPass {
    std::size_t begin = 0;
    std::size_t end = 0;
    VkRect2D area{};
  };
  // The render passes of the draws with these rectangles (in drawing
  // order) over a copied eye: consecutive draws share a pass while its
  // bounds hold no more pixels than their rectangles apart, so that no pass
  // loads and stores more pixels than its draws' rectangles together.
  static std::vector<LoadedPass> loadedPasses(const std::vector<VkRect2D>& rects);
  // The strip of a cylinder's arc (its vertices `first` to `first + count`
  // of the cylinder buffer, all ahead of the near plane) with as few of
  // those vertices as keep every point of it within a quarter of a pixel of
  // the cylinder's own in the eye image, through the MVP: the indices of
  // the vertices kept, or none when every vertex is needed.
  std::vector<std::uint16_t> cylinderStrip(const MVP& mvp, std::uint32_t first, std::uint32_t count,
                                           std::uint32_t eye) const;
  MVP getLayerMVP(XrSpace space, const XrPosef& pose, const glm::vec3& scale, XrTime displayTime, std::uint32_t eye);
  // Where a projection view lands in the eye image: the viewport's corners
  // as fractions of the eye, and the signs of the placed quad's axes (-1
  // across or 1 down for a view flipped that way). None for a view that
  // spans no angle, or without the simulated headset.
  struct ViewPlacement {
    glm::vec2 minimum{0.0f, 0.0f};
    glm::vec2 maximum{1.0f, 1.0f};
    float across = 1.0f;
    float down = -1.0f;
  };
  std::optional<ViewPlacement> placeProjectionView(const XrCompositionLayerProjectionView& view,
                                                   std::uint32_t eye) const;
  // The viewport of a layer placed between these fractions of the eye image.
  VkViewport eyeViewport(glm::vec2 minimum, glm::vec2 maximum, std::uint32_t eye) const;
  // `footprint`: for a reprojected layer, the pixels of the eye image its
  // geometry can cover (the draw is bounded to them); none for the whole
  // viewport. `strip`: the vertices of the vertex buffer the draw takes, in
  // order, as a strip (none: `vertexCount` of them from `firstVertex`).
  void drawLayer(const XrSwapchainSubImage& colorSubImage, const XrSwapchainSubImage* depthSubImage,
                 VkBuffer vertexBuffer, std::uint32_t vertexCount, std::uint32_t firstVertex, std::uint32_t eye,
                 const MVP& mvp, const SubUV& subUV, glm::vec2 viewportMin, glm::vec2 viewportMax,
                 XrCompositionLayerFlags layerFlags, bool passthrough, bool placed,
                 std::optional<VkRect2D> footprint = std::nullopt, const std::vector<std::uint16_t>& strip = {});
  // The pixels of the eye image that the points, through the MVP, can cover:
  // the bounds of their projections, or none (the whole eye) when a point
  // lies nearer than the near plane or behind the eye, where the clipped
  // geometry may reach beyond those bounds.
  std::optional<VkRect2D> footprintOf(const MVP& mvp, const glm::vec3* points, std::size_t count,
                                      std::uint32_t eye) const;

  std::shared_ptr<VulkanBundle> bundle;
  // Every pass starts from nothing: the eye images are cleared (or, when the
  // first draw covers them, opaquely or blended onto the black clear, left
  // to it) by the pass itself.
  VkRenderPass renderPass = VK_NULL_HANDLE;           // colour and depth, cleared
  VkRenderPass colorRenderPass = VK_NULL_HANDLE;      // colour, cleared
  VkRenderPass colorCoverRenderPass = VK_NULL_HANDLE; // colour, not loaded
  VkRenderPass colorCopiedRenderPass = VK_NULL_HANDLE;  // colour, loaded after a copy
  VkRenderPass colorLoadedRenderPass = VK_NULL_HANDLE;  // colour, loaded after a pass
  VkDescriptorSetLayout uboSetLayout = VK_NULL_HANDLE;
  VkDescriptorSetLayout textureSetLayout = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  // The paired draw's: the lower layer's uniform and image sets, then the
  // upper layer's, and the upper quad's placement as a push constant.
  VkPipelineLayout pairPipelineLayout = VK_NULL_HANDLE;
  std::vector<VkPipeline> pipelines;
  VkBuffer quadVertexBuffer = VK_NULL_HANDLE;
  VkDeviceMemory quadVertexMemory = VK_NULL_HANDLE;
  VkBuffer cylinderVertexBuffer = VK_NULL_HANDLE;
  VkDeviceMemory cylinderVertexMemory = VK_NULL_HANDLE;
  // The cylinder's vertex positions, for the pixels a cylinder covers.
  std::vector<glm::vec3> cylinderPositions_;
  // Per frame slot, the indices of the vertices the slot's cylinder draws
  // take (kCylinderVertexCount for each of the slot's draws, at its place).
  std::array<StagingBuffer, kFramesInFlight> stripIndices_;
  VkSampler sampler = VK_NULL_HANDLE;
  VkSampler depthSampler = VK_NULL_HANDLE;
  VkSampler nearestSampler = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
  std::array<std::vector<RefCompTexture>, 2> refCompTextures;
  // The shareable colour images of each eye's swapchain (held by that
  // swapchain, which frees them after the runtime's work on the queue).
  struct SharedEye {
    std::weak_ptr<VulkanRhiSwapchain> swapchain;
    std::vector<std::weak_ptr<ShareableImage>> images;
  };
  std::array<SharedEye, 2> sharedEyes_;
  bool shareEyeImages_ = false;
  // The image sets, by colour and depth view (null without depth) and
  // filter. A set is written once: frames in flight may still read it.
  struct ImageSetKey {
    VkImageView color;
    VkImageView depth;
    bool nearest;
    bool operator==(const ImageSetKey& other) const {
      return color == other.color && depth == other.depth && nearest == other.nearest;
    }
  };
  struct ImageSetKeyHash {
    std::size_t operator()(const ImageSetKey& key) const {
      return (std::hash<VkImageView>()(key.color) * 31u + std::hash<VkImageView>()(key.depth)) * 2u +
             (key.nearest ? 1u : 0u);
    }
  };
  std::unordered_map<ImageSetKey, VkDescriptorSet, ImageSetKeyHash> imageDescriptorSets;
  // Guards the cache and the sets' allocations from and returns to
  // descriptorPool: destroySwapchain may run on an application thread.
  std::mutex imageSetsMutex_;

  // One layer draw of the frame, recorded when the frame is submitted.
  struct PendingDraw {
    std::uint32_t eye = 0;
    int slot = 0;
    VkBuffer vertexBuffer = VK_NULL_HANDLE;
    std::uint32_t vertexCount = 0;
    std::uint32_t firstVertex = 0;
    // Drawn through the frame's strip indices instead, when not 0.
    std::uint32_t indexCount = 0;
    std::uint32_t firstIndex = 0;
    VkViewport viewport{};
    VkRect2D scissor{};
    VkDescriptorSet imageSet = VK_NULL_HANDLE;
    std::array<std::uint32_t, 3> offsets{};
    // Opaque and over every pixel of the eye image: nothing under it shows.
    bool coversEye = false;
    // Blended and over every pixel of the eye image: as the first draw it
    // only meets the black clear.
    bool blendedCoversEye = false;
    // Where a placed quad's corners land in the eye image, per axis: the
    // pixel position of the quad's texture parameter 0, and its change up to
    // parameter 1 (negative when mirrored).
    glm::vec2 placedOrigin{0.0f, 0.0f};
    glm::vec2 placedSpan{0.0f, 0.0f};
    // Its pixels are the source's texels unchanged (same format, texel for
    // pixel, not mirrored): a copy of the source gives them.
    bool copiable = false;
    VkOffset2D sourceOffset{};
    // Indices into the frame's sampled images (-1: none).
    int colorSource = -1;
    int depthSource = -1;
  };
  // An application image the frame samples, and the layout it goes back to.
  struct SampledImage {
    VkImage image = VK_NULL_HANDLE;
    VkImageSubresourceRange range{};
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  };
  std::vector<PendingDraw> pendingDraws_;
  std::vector<SampledImage> sampledImages_;
  // Multisampled sources of the frame, resolved ahead of its passes.
  struct PendingResolve {
    std::shared_ptr<VulkanRhiSwapchain> swapchain;
    std::uint32_t index = 0;
    std::uint32_t layer = 0;
    VkImage target = VK_NULL_HANDLE;
  };
  std::vector<PendingResolve> pendingResolves_;
  std::unique_ptr<MultisampleResolver> resolver_;

  // A destroyed application swapchain, kept (with its views, by which the
  // image sets are found) until nothing that may sample it is pending.
  struct RetiredSwapchain {
    std::shared_ptr<VulkanRhiSwapchain> swapchain;
    std::unordered_set<VkImageView> views;
  };
  // Frees the image sets of the swapchains' views and lets the swapchains go.
  void releaseRetired(std::vector<RetiredSwapchain>& retired);
  // Whether no composition is being recorded and none submitted is still on
  // the GPU, by the fences' status; the caller holds ringMutex_.
  bool idleLocked();

  // One slot of the frame ring: its command buffer and fence, the command
  // buffer that hands the eye images to the desktop window, and the uniform
  // blocks of its draws (each draw has its own, read by dynamic offset).
  struct FrameSlot {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence done = VK_NULL_HANDLE;
    bool pending = false;
    VkCommandBuffer handoff = VK_NULL_HANDLE;
    VkFence handoffDone = VK_NULL_HANDLE;
    bool handoffPending = false;
    // Threads inside a wait for each fence (with ringMutex_ let go): a fence
    // is reset for its next submission only once none is.
    std::uint32_t doneWaiters = 0;
    std::uint32_t handoffWaiters = 0;
    StagingBuffer uniforms;
    VkDescriptorSet uniformSet = VK_NULL_HANDLE;
    std::uint32_t draws = 0;
    // Swapchains destroyed before this slot's composition was submitted: it
    // or an earlier one may sample them; they go once it has completed.
    std::vector<RetiredSwapchain> retired;
  };
  // Waits for the slot's composition and hand-over, if submitted. `lock`
  // holds ringMutex_, which is let go while the GPU works: no lock that a
  // frame call needs is held across a wait for the device.
  void waitForSlot(std::unique_lock<std::mutex>& lock, FrameSlot& slot);
  // Waits for the submission behind `fence` while `pending`, the same way.
  void waitForFence(std::unique_lock<std::mutex>& lock, VkFence fence, bool& pending, std::uint32_t& waiters);
  // Before a fence is reset: until no thread waits for it any more (each
  // such wait is for a submission that has completed, and returns at once).
  void awaitFenceWaiters(std::unique_lock<std::mutex>& lock, const std::uint32_t& waiters);
  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  std::array<FrameSlot, kFramesInFlight> frames_;
  // Guards the slots' fences, pending flags, waiters and retired swapchains,
  // recording_, frameSlot_, submittedSlot_ and lastSubmittedFrame_: xrWaitFrame
  // throttles on another thread than the one that ends frames, teardown on
  // another thread waits for the fences too, and a swapchain destroyed on
  // another thread looks at them (without waiting). The frame thread writes
  // these under it and reads them without it; every other thread reads them
  // under it. Never held while the GPU works.
  mutable std::mutex ringMutex_;
  std::condition_variable fenceWaitersLeft_;
  // Swapchains destroyed while compositions were pending, for the next
  // submitted slot; guarded by retiredMutex_ (taken after ringMutex_).
  std::vector<RetiredSwapchain> retiring_;
  mutable std::mutex retiredMutex_;
  // The registration of waitForSubmitted with the bundle.
  std::uint64_t ownWorkWaiter_ = 0;
  std::uint32_t frameSlot_ = 0;
  VkCommandBuffer recording_ = VK_NULL_HANDLE;
  // The frame whose composition is recorded (the session's last ended frame
  // when the recording began), and the one submitted last: a frame ended
  // after that is still to be submitted.
  std::uint32_t composingFrame_ = 0;
  std::uint32_t lastSubmittedFrame_ = 0;
  // The slot of the last submitted frame, and whether its eye images were
  // handed to the window already.
  std::uint32_t submittedSlot_ = 0;
  bool handedOff_ = false;
  // Distance between the uniform blocks of a slot's buffer.
  VkDeviceSize uniformStride_ = 256;
  // The depth range of the last projection view with depth information.
  std::array<float, 4> depthOverride_{};
  FrameWork frameWork_;
  FrameWork lastFrameWork_;
  std::uint64_t framesSubmitted_ = 0;  // near, far, min depth, max depth
  DescriptorSetCreator descriptorSetCreator;
  DescriptorSetRemover descriptorSetRemover_;
  DisplayTextureReader displayTextureReader_;
  // What the framebuffers and display textures were made for, per eye: the
  // eye's colour swapchain and the size drawn at.
  std::array<std::weak_ptr<VulkanRhiSwapchain>, 2> texturesSwapchain_;
  std::array<std::weak_ptr<VulkanRhiSwapchain>, 2> texturesDepthSwapchain_;
  std::array<XrExtent2Di, 2> texturesSize_{};
  int lastPipelineSlot_ = -1;
};

}  // namespace tessaly
