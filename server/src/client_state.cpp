/*
 * Draws the scene for one connected client and delivers each eye's colour and depth. Setup builds
 * the eye images, then a renderer over them, then, for clients that take shared surfaces, four
 * surfaces and the buffers that feed them; drawing relies on all of that having succeeded. Eye
 * poses arrive through a mutex-guarded request, and each draw copies the latest one, renders left
 * then right, and moves depth into exportable images. Pixels then leave either through the shared
 * surfaces, filled within the draw, or through a later read-back that returns bytes. Images return
 * to their starting usage after each copy, which the next frame's barriers count on.
 */
#include "client_state.h"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "ambrel_log.h"

namespace ambrel {

namespace rhi = vexa::pentol::rhi;
namespace gfx = vexa::pentol::gfx;
using Usage = rhi::GpuMemoryBarrier::Usage;

namespace {

// The two shaders, SPIR-V words compiled from shaders/basic.* at build time.
const std::uint32_t kBasicVertexShader[] = {
#include "basic.vert.inc"
};
const std::uint32_t kBasicFragmentShader[] = {
#include "basic.frag.inc"
};

// The light of the scene, in world space.
constexpr float kLightPosition[4] = {10.0f, 10.0f, 10.0f, 1.0f};

// Matrices are column-major, so elements 0, 4 and 8 form the first row that multiplies the vector.
XrVector3f rotate(const XrQuaternionf& q, const XrVector3f& v) {
  const XrMatrix4x4f r = matrixRotate(q);
  return {r.m[0] * v.x + r.m[4] * v.y + r.m[8] * v.z, r.m[1] * v.x + r.m[5] * v.y + r.m[9] * v.z,
          r.m[2] * v.x + r.m[6] * v.y + r.m[10] * v.z};
}

// A row length and image height of 0 mean tightly packed rows in Vulkan's buffer copies: an RGBA8
// image 640 wide takes 2560 bytes a row. The plain memcpy into the shared surfaces depends on this
// packing.
rhi::BufferImageCopyRange wholeImage(std::uint32_t width, std::uint32_t height) {
  rhi::BufferImageCopyRange range;
  range.bufferOffset = 0;
  range.bufferRowLength = 0;
  range.bufferImageHeight = 0;
  range.image.width = width;
  range.image.height = height;
  range.image.depth = 1;
  return range;
}

}  // namespace

// Builds projection times inverse eye pose for Vulkan's clip space: y points down and depth runs
// from 0 at the near plane to 1 at the far plane. Opposite angles must differ, or the divisions
// below are by zero; isDrawableView checks that before calling.
void getworldToNDCMatrix(const kavren::View& view, XrMatrix4x4f* matrix, XrVector4f* eyePosition) {
  const float n = kNearPlane;
  const float f = kFarPlane;
  const float tL = std::tan(view.fov().angleleft());
  const float tR = std::tan(view.fov().angleright());
  const float tU = std::tan(view.fov().angleup());
  const float tD = std::tan(view.fov().angledown());
  XrMatrix4x4f p{};
  // For a symmetric view of 45 degrees each way the tangents are -1 and 1, so m[0] is 1, m[5] is
  // -1 and the off-centre terms m[8] and m[9] are 0.
  p.m[0] = 2.0f / (tR - tL);
  p.m[5] = 2.0f / (tD - tU);
  p.m[8] = (tR + tL) / (tR - tL);
  p.m[9] = (tU + tD) / (tD - tU);
  p.m[10] = -f / (f - n);
  p.m[11] = -1.0f;
  // At z = -n the terms of m[10] and m[14] cancel to depth 0; at z = -f they sum to f, which the
  // divide by w = f turns into 1.
  p.m[14] = -(f * n) / (f - n);
  p.m[15] = 0.0f;

  const kavren::Pose& pose = view.pose();
  const XrVector3f position{pose.position().x(), pose.position().y(), pose.position().z()};
  *eyePosition = XrVector4f{position.x, position.y, position.z, 1.0f};

  // The conjugate inverts a rotation only for a unit quaternion, so the pose is expected to be
  // normalized.
  const XrQuaternionf inverse{-pose.orientation().x(), -pose.orientation().y(), -pose.orientation().z(),
                              pose.orientation().w()};
  // The inverse translation is the negated position turned by the inverse rotation. An unrotated
  // eye at (0, 0, 2) gives (0, 0, -2), which puts the world origin two units in front of it.
  const XrPosef inversePose{inverse, rotate(inverse, {-position.x, -position.y, -position.z})};
  *matrix = matrixMultiply(p, matrixPose(inversePose));
}

bool isDrawableView(const kavren::View& view) {
  const kavren::Fov& fov = view.fov();
  // A view message left at its defaults has all angles 0 and is turned away here, before the
  // projection would divide by zero.
  if (fov.angleleft() == fov.angleright() || fov.angleup() == fov.angledown()) {
    return false;
  }
  XrMatrix4x4f matrix;
  XrVector4f eye;
  getworldToNDCMatrix(view, &matrix, &eye);
  // Testing the finished matrix catches a NaN or infinity from any angle or pose component at
  // once, since each of them feeds into it.
  for (float value : matrix.m) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

// Each shader answers to its bare name and to the same name under "vk/". Any other name yields
// null, and the sizes passed are in bytes, not SPIR-V words.
std::unique_ptr<vexa::pentol::Asset> RhiAssetLoader::loadAsset(const std::string& name) {
  if (name == "basic.vert.spv" || name == "vk/basic.vert.spv") {
    return vexa::pentol::Asset::createFromMemory(kBasicVertexShader, sizeof kBasicVertexShader);
  }
  if (name == "basic.frag.spv" || name == "vk/basic.frag.spv") {
    return vexa::pentol::Asset::createFromMemory(kBasicFragmentShader, sizeof kBasicFragmentShader);
  }
  return nullptr;
}

RhiRenderSurfaceProvider::RhiRenderSurfaceProvider(std::shared_ptr<rhi::Image> leftColor,
                                                   std::shared_ptr<rhi::Image> rightColor,
                                                   std::shared_ptr<rhi::Image> leftDepth,
                                                   std::shared_ptr<rhi::Image> rightDepth) {
  // leftColor is copied while the other three are moved, because its layout is still read below.
  images_ = {{leftColor}, {std::move(rightColor)}};
  imagesDepth_ = {{std::move(leftDepth)}, {std::move(rightDepth)}};
  if (leftColor) {
    // The left colour image alone sets the reported size, so all four images must share it. The
    // cast is unchecked and needs an image made by the Vulkan backend.
    const rhi::ImageLayout layout = static_cast<rhi::vulkan::VulkanImage&>(*leftColor).layout();
    width_ = static_cast<std::uint32_t>(layout.width);
    height_ = static_cast<std::uint32_t>(layout.height);
    slices_ = static_cast<std::uint32_t>(layout.layers);
  }
}

// rhi_ is read through device_, as the parameter has been moved from by then; device_ must
// therefore be declared before rhi_ in the class. No GPU resource is made here:
// setupGraphicsResources has to succeed before the first draw.
ClientState::ClientState(std::string peer, const kavren::ConnectPassthroughRequest& request,
                         std::shared_ptr<SpatialEntityList> entities, std::shared_ptr<VulkanDevice> device)
    : device_(std::move(device)),
      peer_(std::move(peer)),
      width_(request.resolution().width()),
      height_(request.resolution().height()),
      colorMode_(request.colormode()),
      dataType_(request.datatype()),
      entities_(std::move(entities)),
      rhi_(device_->rhi) {}

// The order matters: the renderer and the buffer wrappers go before the raw Vulkan buffers and
// imported memory, and those go before the mappings they were imported from.
ClientState::~ClientState() {
  cleanupGraphicsResources_();
  renderer_.reset();
  readbackBuffer_.reset();
  for (CopyTarget& target : hostTargets_) {
    target.wrapper.reset();
  }
  releaseSurfaceTargets();
  // The segments' names go last, after the GPU's last use of their memory.
  for (auto& surface : sharedSurfaces_) {
    surface.reset();
  }
  // The eye images, read-back buffers and renderer were large heap blocks;
  // the allocator keeps freed pages of its heaps unless asked, so a server
  // whose clients come and go would hold on to every state it ever made.
  malloc_trim(0);
}

// The steps build on each other: the renderer draws into the images of the first step, and the
// shared surfaces are made only for the data type that asks for them. On false the state must not
// be drawn with.
bool ClientState::setupGraphicsResources() {
  if (!createEyeTextures()) {
    cleanupGraphicsResources_();
    return false;
  }
  if (!createRenderer()) {
    // Without a renderer there is nothing to draw with: the state is refused.
    AMBREL_LOG_ERROR("Failed to create the renderer for client {}", peer_);
    cleanupGraphicsResources_();
    return false;
  }
  if (dataType_ == kavren::GpuHandleRGBA && !createSharedSurfaces()) {
    AMBREL_LOG_ERROR("Failed to create shared surfaces for client {}", peer_);
    cleanupGraphicsResources_();
    return false;
  }
  rhi_->flush();
  return true;
}

bool ClientState::createEyeTextures() {
  const std::int32_t w = static_cast<std::int32_t>(width_);
  const std::int32_t h = static_cast<std::int32_t>(height_);
  // A size of 0, or one that turns negative as a signed 32-bit value, is refused before any image
  // is requested.
  if (w <= 0 || h <= 0) {
    AMBREL_LOG_ERROR("Failed to create rhi images for eyes");
    return false;
  }
  const rhi::Memory::ExternalNativeMemory noMemory{};
  rhi::Image::Usage colorUsage;
  colorUsage.attachment = true;
  colorUsage.transfer = true;
  colorUsage.exportable = true;
  const rhi::ImageLayout colorLayout{rhi::ImageFormat::R8G8B8A8_UNORM, w, h, 0, 1, 1, 1};
  for (auto& image : eyeImages_) {
    image = rhi_->createImage(colorLayout, colorUsage, &noMemory);
    if (!image) {
      AMBREL_LOG_ERROR("Failed to create rhi images for eyes");
      return false;
    }
  }
  rhi::Image::Usage depthUsage;
  depthUsage.attachment = true;
  depthUsage.transfer = true;
  const rhi::ImageLayout depthLayout{rhi::ImageFormat::D16_UNORM, w, h, 0, 1, 1, 1};
  rhi::Image::Usage exportUsage;
  exportUsage.transfer = true;
  exportUsage.exportable = true;
  const rhi::ImageLayout exportLayout{rhi::ImageFormat::R16_UNORM, w, h, 0, 1, 1, 1};
  // Results are not tested in this loop or the next; the per-eye loop below checks both images
  // before asking for their sizes.
  for (auto& image : depthImages_) {
    image = rhi_->createImage(depthLayout, depthUsage, nullptr);
  }
  for (auto& image : depthExportImages_) {
    image = rhi_->createImage(exportLayout, exportUsage, &noMemory);
  }
  rhi::Buffer::Usage hostUsage;
  hostUsage.hostAccess = true;
  for (int eye = 0; eye < 2; ++eye) {
    if (!depthImages_[eye] || !depthExportImages_[eye]) {
      AMBREL_LOG_ERROR("Failed to create depth images for client {}", peer_);
      return false;
    }
    // One buffer serves the copy out of the D16 image and the copy into the R16 image, so it takes
    // the larger need. Both formats hold one 16-bit value per texel, which lets the bits pass
    // through unchanged.
    const std::uint64_t size =
        std::max(depthImages_[eye]->memorySizeRequired(), depthExportImages_[eye]->memorySizeRequired());
    depthStagingBuffers_[eye] = rhi_->createBuffer(size, hostUsage);
    if (!depthStagingBuffers_[eye]) {
      AMBREL_LOG_ERROR("Failed to create depth images for client {}", peer_);
      return false;
    }
  }
  AMBREL_LOG_INFO("Successfully created Vulkan eye textures");
  return true;
}

bool ClientState::createRenderer() {
  assetLoader_ = std::make_shared<RhiAssetLoader>();
  surfaceProvider_ =
      std::make_shared<RhiRenderSurfaceProvider>(eyeImages_[0], eyeImages_[1], depthImages_[0], depthImages_[1]);
  std::vector<std::shared_ptr<gfx::Drawable>> drawables;
  // Gathers the drawables that exist at this moment; a mesh without one is left out.
  for (SpatialEntity& entity : *entities_) {
    for (const std::shared_ptr<BasicMesh>& mesh : entity.getBasicMeshes()) {
      if (mesh->drawable) {
        drawables.push_back(mesh->drawable);
      }
    }
  }
  gfx::ForwardRenderer::InitConfig config;
  // One view per pass: draw() renders twice, with surface index 0 for the left eye and 1 for the
  // right.
  config.numViews = 1;
  config.samples = 1;
  config.colorFormat = rhi::ImageFormat::R8G8B8A8_UNORM;
  renderer_ = gfx::ForwardRenderer::create(rhi_, assetLoader_, surfaceProvider_, config);
  // writeView dereferences perFrameData without a test, so a renderer that lacks it counts as a
  // failure.
  if (!renderer_ || !renderer_->perFrameData) {
    renderer_.reset();
    return false;
  }
  renderer_->setDrawables(drawables);
  renderer_->setSurfaceProvider(surfaceProvider_);
  return true;
}

// Lets the GPU write straight into a surface by importing its mapped pixels as the memory of a
// buffer. A false return can leave a buffer or memory behind in the target, which the caller must
// hand to releaseSurfaceTargets.
bool ClientState::importSurfaceMemory(shared_surface::Surface& surface, CopyTarget& target) {
  const VulkanFunctions& vk = device_->vk;
  const VkDeviceSize alignment = device_->hostPointerAlignment;
  const VkDeviceSize size = surface.mappedBytes() - shared_surface::kPixelOffset;
  // Vulkan wants both the imported address and its size to be multiples of the device's alignment.
  // With an alignment of 4096, an offset of 4096 passes and one of 64 does not. Testing for 0
  // first keeps the remainders from dividing by zero.
  if (!device_->externalMemoryHost || alignment == 0 || shared_surface::kPixelOffset % alignment != 0 ||
      size % alignment != 0) {
    return false;
  }
  VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.pNext = &external;
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vk.vkCreateBuffer(device_->device, &info, nullptr, &target.buffer) != VK_SUCCESS) {
    // releaseSurfaceTargets destroys whatever is not null, so a failed create must leave a null
    // handle.
    target.buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements requirements{};
  vk.vkGetBufferMemoryRequirements(device_->device, target.buffer, &requirements);
  VkMemoryHostPointerPropertiesEXT pointerProps{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  if (vk.vkGetMemoryHostPointerPropertiesEXT(device_->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                                             surface.pixels(), &pointerProps) != VK_SUCCESS) {
    return false;
  }
  // A usable type must suit both the buffer and the host pointer: masks 0110 and 1100 share 0100,
  // which gives index 2 below. An empty result is rejected before the search, which would
  // otherwise not find a bit to stop at.
  const std::uint32_t types = requirements.memoryTypeBits & pointerProps.memoryTypeBits;
  // Exactly size bytes are imported, so a buffer that needs more cannot be bound to them.
  if (types == 0 || requirements.size > size) {
    return false;
  }
  std::uint32_t typeIndex = 0;
  while ((types & (1u << typeIndex)) == 0) {
    ++typeIndex;
  }
  VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
  import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  import.pHostPointer = surface.pixels();
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.pNext = &import;
  alloc.allocationSize = size;
  alloc.memoryTypeIndex = typeIndex;
  if (vk.vkAllocateMemory(device_->device, &alloc, nullptr, &target.memory) != VK_SUCCESS) {
    target.memory = VK_NULL_HANDLE;
    return false;
  }
  if (vk.vkBindBufferMemory(device_->device, target.buffer, target.memory, 0) != VK_SUCCESS) {
    return false;
  }
  rhi::Buffer::Usage usage;
  usage.hostAccess = true;
  target.wrapper = rhi_->importBuffer(size, usage, target.buffer);
  return target.wrapper != nullptr;
}

// Each wrapper goes before the buffer it refers to, and the buffer before its memory. Handles are
// nulled on the way, so the destructor can call this again after the fallback in
// createSharedSurfaces already has.
void ClientState::releaseSurfaceTargets() {
  for (CopyTarget& target : surfaceTargets_) {
    target.wrapper.reset();
    if (target.buffer != VK_NULL_HANDLE) {
      device_->vk.vkDestroyBuffer(device_->device, target.buffer, nullptr);
      target.buffer = VK_NULL_HANDLE;
    }
    if (target.memory != VK_NULL_HANDLE) {
      device_->vk.vkFreeMemory(device_->device, target.memory, nullptr);
      target.memory = VK_NULL_HANDLE;
    }
  }
}

bool ClientState::createSharedSurfaces() {
  using shared_surface::PixelFormat;
  // Slots 0 and 1 are left and right colour, 2 and 3 left and right depth. copyIntoSharedSurfaces
  // and sharedSurfaceIds use the same order.
  const PixelFormat formats[4] = {PixelFormat::RGBA8, PixelFormat::RGBA8, PixelFormat::R16, PixelFormat::R16};
  for (int i = 0; i < 4; ++i) {
    sharedSurfaces_[i] = shared_surface::Surface::create(width_, height_, formats[i]);
    if (!sharedSurfaces_[i]) {
      return false;
    }
  }
  bool onGpu = true;
  // The direct path is all or nothing: one failed import ends the loop, and all four surfaces then
  // go through host buffers.
  for (int i = 0; i < 4 && onGpu; ++i) {
    onGpu = importSurfaceMemory(*sharedSurfaces_[i], surfaceTargets_[i]);
  }
  if (onGpu) {
    AMBREL_LOG_INFO("Client {} frames are copied into its shared surfaces by the GPU", peer_);
    return true;
  }
  // The device cannot write into the segments: frames go through host buffers.
  releaseSurfaceTargets();
  rhi::Buffer::Usage hostUsage;
  hostUsage.hostAccess = true;
  for (int i = 0; i < 4; ++i) {
    hostTargets_[i].wrapper = rhi_->createBuffer(sharedSurfaces_[i]->pixelBytes(), hostUsage);
    if (!hostTargets_[i].wrapper) {
      return false;
    }
  }
  AMBREL_LOG_INFO("Client {} frames are copied into its shared surfaces through host buffers", peer_);
  return true;
}

// Returns nothing when no surfaces were made. Testing slot 0 is enough after a successful setup,
// which fills all four or none.
std::optional<std::array<std::uint32_t, 4>> ClientState::sharedSurfaceIds() const {
  if (!sharedSurfaces_[0]) {
    return std::nullopt;
  }
  return std::array<std::uint32_t, 4>{sharedSurfaces_[0]->id(), sharedSurfaces_[1]->id(), sharedSurfaces_[2]->id(),
                                      sharedSurfaces_[3]->id()};
}

// Replaces any request not yet drawn, so a draw sees the newest one and skips those in between.
void ClientState::setLatestEyeUpdateRequest(const kavren::UpdateEyeViewRequest& request) {
  std::lock_guard lock(eyeMutex_);
  latestEyeUpdate_.CopyFrom(request);
  eyeUpdateReceived_ = true;
}

// Takes both eyes under one lock, so they come from the same request. The copies let the rest of
// the draw run without holding up the setter.
void ClientState::updateEyeViews_() {
  std::lock_guard lock(eyeMutex_);
  leftEyeView_.CopyFrom(latestEyeUpdate_.lefteyeview());
  rightEyeView_.CopyFrom(latestEyeUpdate_.righteyeview());
  // Before the first update there is no view to project from.
  drawLeft_ = eyeUpdateReceived_ && isDrawableView(leftEyeView_);
  drawRight_ = eyeUpdateReceived_ && isDrawableView(rightEyeView_);
}

void ClientState::writeView(const kavren::View& view, bool drawable) {
  gfx::PerFrameData& block = *renderer_->perFrameData;
  // Starts as all zeros; with only m[14] and m[15] set in the other branch, a vertex with w = 1
  // becomes (0, 0, -2, 1) wherever it was.
  XrMatrix4x4f matrix{};
  XrVector4f eye{0, 0, 0, 1};
  if (drawable) {
    getworldToNDCMatrix(view, &matrix, &eye);
  } else {
    // Every vertex lands in front of the near plane: nothing is drawn and the
    // eye keeps the clear colour and the far depth.
    matrix.m[14] = -2.0f;
    matrix.m[15] = 1.0f;
  }
  const rhi::Buffer::Region segment = block.buffer->currentSegment();
  // The block holds one array after another: 64-byte matrices, 16-byte eye positions, then the
  // light. With a count of 1 they start at bytes 0, 64 and 80.
  auto* base = static_cast<std::uint8_t*>(block.mapping->address) + segment.bottom;
  std::memcpy(base, matrix.m, sizeof matrix.m);
  std::memcpy(base + 64 * block.count, &eye, sizeof eye);
  std::memcpy(base + 80 * block.count, kLightPosition, sizeof kLightPosition);
  // The flush makes the written bytes visible to the device and must come before the segment is
  // committed and rendered from.
  block.mapping->flush({segment.bottom, segment.top});
  block.buffer->commitSegment();
}

bool ClientState::draw(std::uint64_t* frameCounter) {
  // New export images have no defined contents or layout, so the first frame moves them to the
  // transfer-destination usage that the depth copy expects. The counter is only read here;
  // advancing it is the caller's part.
  if (*frameCounter == 0) {
    if (rhi::CommandRecorder* recorder = rhi_->beginRecording(nullptr, 0)) {
      recorder->record([this](rhi::Commands* commands) {
        for (auto& image : depthExportImages_) {
          image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::undefined, Usage::transferDst, false});
        }
      });
      rhi_->endRecording(recorder);
    }
  }
  updateEyeViews_();
  // One timestamp serves both eyes. It is the clock's raw tick count, not seconds.
  const double now = static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Both eyes share the per-frame block, so each view is written directly before its own render
  // call.
  writeView(leftEyeView_, drawLeft_);
  renderer_->render(std::nullopt, 0, now);
  writeView(rightEyeView_, drawRight_);
  renderer_->render(std::nullopt, 1, now);

  const rhi::BufferImageCopyRange range = wholeImage(width_, height_);
  if (rhi::CommandRecorder* recorder = rhi_->beginRecording(nullptr, 0)) {
    recorder->record([this, &range](rhi::Commands* commands) {
      for (auto& image : depthImages_) {
        image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::attachment, Usage::transferSrc, true});
      }
      for (int eye = 0; eye < 2; ++eye) {
        depthImages_[eye]->copyToBuffer(commands, depthStagingBuffers_[eye], &range, 1);
      }
      for (int eye = 0; eye < 2; ++eye) {
        depthStagingBuffers_[eye]->copyToImage(commands, depthExportImages_[eye], &range, 1);
      }
      // Depth goes back to attachment usage, which the next frame's render and first barrier start
      // from.
      for (auto& image : depthImages_) {
        image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::transferSrc, Usage::attachment, false});
      }
    });
    rhi_->endRecording(recorder);
  }
  // Other data types return without waiting for the GPU; getEyePixelData does its own flush and
  // wait when the pixels are fetched.
  if (dataType_ == kavren::GpuHandleRGBA && sharedSurfaces_[0]) {
    return copyIntoSharedSurfaces();
  }
  rhi_->advanceFrame();
  rhi_->flush();
  return true;
}

bool ClientState::copyIntoSharedSurfaces() {
  // Host buffers exist only after the direct import was given up, so the first one being set tells
  // which path is in use.
  std::array<CopyTarget, 4>& targets = hostTargets_[0].wrapper ? hostTargets_ : surfaceTargets_;
  const rhi::BufferImageCopyRange range = wholeImage(width_, height_);
  rhi::CommandRecorder* recorder = rhi_->beginRecording(nullptr, 0);
  if (recorder == nullptr) {
    rhi_->advanceFrame();
    return false;
  }
  recorder->record([this, &targets, &range](rhi::Commands* commands) {
    for (int eye = 0; eye < 2; ++eye) {
      eyeImages_[eye]->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::attachment, Usage::transferSrc, true});
      eyeImages_[eye]->copyToBuffer(commands, targets[eye].wrapper, &range, 1);
      eyeImages_[eye]->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::transferSrc, Usage::attachment, false});
    }
    for (int eye = 0; eye < 2; ++eye) {
      depthExportImages_[eye]->insertMemoryBarrier(commands,
                                                   {nullptr, nullptr, Usage::transferDst, Usage::transferSrc, true});
      // Depth targets follow the two colour ones, hence slots 2 and 3.
      depthExportImages_[eye]->copyToBuffer(commands, targets[2 + eye].wrapper, &range, 1);
      depthExportImages_[eye]->insertMemoryBarrier(commands,
                                                   {nullptr, nullptr, Usage::transferSrc, Usage::transferDst, false});
    }
  });
  rhi_->endRecording(recorder);
  rhi_->advanceFrame();
  // The frame is announced only once its pixels are in the segments.
  rhi_->flush()->wait();
  if (&targets == &hostTargets_) {
    for (int i = 0; i < 4; ++i) {
      std::unique_ptr<rhi::Buffer::Mapping> mapping = hostTargets_[i].wrapper->map({});
      if (!mapping) {
        return false;
      }
      // Host memory may be cached without being coherent, so the mapping is invalidated before the
      // CPU reads what the GPU wrote.
      mapping->invalidate({});
      std::memcpy(sharedSurfaces_[i]->pixels(), mapping->address, sharedSurfaces_[i]->pixelBytes());
    }
  }
  return true;
}

// Copies one eye's colour image to the CPU and blocks until the GPU is done. Failure gives an
// empty vector and leaves width and height untouched. The result is as long as
// memorySizeRequired() says, so take the picture's dimensions from width and height, not from its
// length.
std::vector<std::uint8_t> ClientState::getEyePixelData(EyeIndex eye, int* width, int* height) {
  const std::shared_ptr<rhi::Image>& image = eyeImages_[static_cast<std::size_t>(eye)];
  if (!image) {
    return {};
  }
  rhi::CommandRecorder* recorder = rhi_->beginRecording(nullptr, 0);
  if (recorder == nullptr) {
    return {};
  }
  const std::uint64_t size = image->memorySizeRequired();
  // The buffer is kept between calls and replaced only when it is too small.
  if (!readbackBuffer_ || readbackBuffer_->size() < size) {
    rhi::Buffer::Usage hostUsage;
    hostUsage.hostAccess = true;
    readbackBuffer_ = rhi_->createBuffer(size, hostUsage);
    if (!readbackBuffer_) {
      // The recording opened above has to be ended on this early exit too.
      rhi_->endRecording(recorder);
      return {};
    }
  }
  const rhi::BufferImageCopyRange range = wholeImage(width_, height_);
  recorder->record([&](rhi::Commands* commands) {
    image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::attachment, Usage::transferSrc, true});
    image->copyToBuffer(commands, readbackBuffer_, &range, 1);
    image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::transferSrc, Usage::attachment, false});
  });
  rhi_->endRecording(recorder);
  rhi_->flush()->wait();
  std::unique_ptr<rhi::Buffer::Mapping> mapping = readbackBuffer_->map({});
  if (!mapping) {
    return {};
  }
  mapping->invalidate({});
  const auto* bytes = static_cast<const std::uint8_t*>(mapping->address);
  std::vector<std::uint8_t> result(bytes, bytes + size);
  *width = static_cast<int>(width_);
  *height = static_cast<int>(height_);
  return result;
}

// Lets go of the eye images alone; the destructor releases the rest. Afterwards getEyePixelData
// returns an empty vector, and drawing is no longer possible.
void ClientState::cleanupGraphicsResources_() {
  for (auto& image : eyeImages_) {
    image.reset();
  }
  AMBREL_LOG_INFO("Successfully cleaned up graphics resources for client {}", peer_);
}

}  // namespace ambrel
