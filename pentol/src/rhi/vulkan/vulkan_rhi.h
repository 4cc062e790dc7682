#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "pentol/src/common/json_val.h"
#include "pentol/src/common/task_queue.h"
#include "pentol/src/rhi/rhi.h"
#include "pentol/src/rhi/vulkan/command_recording.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"
#include "pentol/src/rhi/vulkan/vulkan_handle.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "pentol/src/rhi/vulkan/vulkan_memory.h"
#include "pentol/src/rhi/vulkan/vulkan_program.h"
#include "pentol/src/rhi/vulkan/vulkan_queue.h"
#include "pentol/src/rhi/vulkan/vulkan_texture.h"

namespace vexa::pentol::rhi::vulkan {

// The Vulkan implementation of the rendering interface, built on an instance,
// physical device and device that the caller made and keeps.
//
// Settings (a JSON object; a missing key means false or empty):
//   "device"/"features"/<feature>: true for each feature the caller enabled
//   "extensions"/"enabled": the device extensions the caller enabled
// Creation adds "workarounds"/"emulatedTimelineSemaphores": true when a queue
// had to emulate timeline semaphores with fences.
class VulkanRhi final : public IGarbageCollector,
                        public Rhi,
                        public std::enable_shared_from_this<VulkanRhi> {
 public:
  enum class Extension : std::uint32_t {
    MultiviewPerViewViewports = 0,
    MultiviewPerViewRenderAreas = 1,
    SubpassMergeFeedback = 2,
    TileProperties = 3,
    MetalSurface = 4,
    HostQueryReset = 5,
  };
  static constexpr std::size_t kExtensionCount = 6;

  // The stages of a program (code in program order) and the resources to
  // bind with dynamic offsets; refers to both lists, owns neither.
  struct ShaderModuleCreateInfo {
    const std::vector<PipelineData<PointerSize>>* stages;
    const std::vector<Program::Resource>* dynamicResources;
  };

  // What the layout derivation yields; `lock` holds the cache lock until the
  // program is made.
  struct DerivedLayouts {
    BindingTable bindings;
    std::vector<std::shared_ptr<VulkanDescriptorSetLayout>> setLayouts;
    std::shared_ptr<VulkanPipelineLayout> pipelineLayout;
    std::unique_lock<std::mutex> lock;
  };

  // The device object, or null (with a message) on failure. The device must
  // have been created on `physicalDevice` with a queue in each listed family
  // and with what `settings` claims; the first family records and submits.
  static std::unique_ptr<VulkanRhi> create(VkInstance instance, VkPhysicalDevice physicalDevice,
                                           VkDevice device,
                                           const std::vector<std::uint32_t>& queueFamilies,
                                           json::JsonVal&& settings);

  ~VulkanRhi() override;

  // IGarbageCollector
  void gc(Task&& task) override;
  VkDevice device() const override { return logicalDevice_; }
  const DeviceDispatch& vk() const override { return vk_; }

  // Rhi
  const json::JsonVal& json() const override { return settings_; }
  std::shared_ptr<Image> createImage(const ImageLayout& layout, const Image::Usage& usage,
                                     const Memory::ExternalNativeMemory* external) override;
  std::shared_ptr<Image> importImage(const ImageLayout& layout, const Image::Usage& usage,
                                     void* nativeImage) override;
  // Whether createImage can make the image, asked before any Vulkan object
  // is made; nothing is printed.
  ImageCheck checkImage(const ImageLayout& layout, const Image::Usage& usage) const;
  std::shared_ptr<Memory> createMemoryFromExternal(const Memory::ExternalNativeMemory* external,
                                                   std::size_t size) override;
  std::shared_ptr<Memory> createMemory(std::uint32_t memoryTypeIndex, std::size_t size) override;
  std::shared_ptr<Buffer> createBuffer(std::size_t size, const Buffer::Usage& usage) override;
  std::shared_ptr<Buffer> importBuffer(std::size_t size, const Buffer::Usage& usage,
                                       void* nativeBuffer) override;
  std::shared_ptr<Framebuffer> createFramebuffer(
      const std::shared_ptr<RenderPass>& renderPass,
      const std::vector<std::shared_ptr<Image::View>>& attachments, std::uint32_t width,
      std::uint32_t height) override;
  std::shared_ptr<Texture> createTexture(const std::shared_ptr<Image::View>& view,
                                         const Texture::Parameters& parameters) override;
  std::future<std::shared_ptr<Program>> loadProgram(
      const std::shared_ptr<IAssetLoader>& loader, Program::Type type,
      const std::vector<std::string>& shaderNames,
      const std::vector<Program::Resource>& dynamicResources) override;
  std::future<std::shared_ptr<Program>> loadProgram(
      Program::Type type, const std::vector<const void*>& spirvBytecode,
      const std::vector<std::size_t>& bytecodeLengths,
      const std::vector<Program::Resource>& dynamicResources) override;
  std::shared_ptr<ComputePipeline> createComputePipeline(
      const std::shared_ptr<Program>& program, const std::shared_ptr<PipelineLayout>& layout,
      const std::string& entryPoint) override;
  std::shared_ptr<GraphicsPipeline> createGraphicsPipeline(
      const std::shared_ptr<Program>& program, const std::shared_ptr<PipelineLayout>& layout,
      const std::shared_ptr<RenderPass>& renderPass, std::size_t subpass,
      const std::vector<Program::Specialization>& specializations,
      const DepthStencilState& depthStencil, const std::vector<BlendState>& blend,
      const VertexInputState& vertexInput, const RasterState& raster,
      bool dynamicVertexInput) override;
  CommandRecorder* beginRecording(void* const* nativeCommandBuffers, std::size_t count) override;
  void endRecording(CommandRecorder* recorder) override;
  double advanceFrame() override;
  std::unique_ptr<SyncPoint> flush() override;
  std::shared_ptr<SyncPoint> lastSubmission() override;
  void setDestructorCallback(std::function<void()>&& callback) override;
  double gpuUtilization() override { return utilization_; }
  void dispatch(Commands* commands, int x, int y, int z) override;
  void dispatchIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                        std::uint64_t offset) override;
  void setPushConstants(Commands* commands, const std::shared_ptr<PipelineLayout>& layout,
                        const Point_t* binding, const void* data) override;
  void drawIndexedIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                           std::uint64_t offset, std::uint32_t drawCount,
                           std::uint32_t stride) override;
  void drawIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                    std::uint64_t offset, std::uint32_t drawCount, std::uint32_t stride) override;
  void drawIndexed(Commands* commands, std::uint32_t indexCount, std::uint32_t instanceCount,
                   std::uint32_t firstIndex, std::int32_t vertexOffset,
                   std::uint32_t firstInstance) override;
  void draw(Commands* commands, std::uint32_t vertexCount, std::uint32_t instanceCount,
            std::uint32_t firstVertex, std::uint32_t firstInstance) override;
  void setViewport(Commands* commands, std::uint32_t first, std::uint32_t count,
                   const Viewport* viewports) override;
  void setScissor(Commands* commands, std::uint32_t first, std::uint32_t count,
                  const Rect* scissors) override;
  void setPrimitiveTopology(Commands* commands, PrimitiveTopology topology,
                            bool primitiveRestart) override;
  void bindVertexBuffers(Commands* commands, std::uint32_t firstBinding, std::uint32_t count,
                         const std::shared_ptr<Buffer>* buffers,
                         const std::uint64_t* offsets) override;
  void setVertexInput(Commands* commands, const VertexInputState& state) override;
  void bindIndexBuffer(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                       std::uint64_t offset, IndexType type) override;
  std::shared_ptr<RenderPassBuilder> createRenderPassBuilder() override;
  void beginDebugMarker(Commands* commands, const std::string& label) override;
  void endDebugMarker(Commands* commands) override;

  // False for MultiviewPerViewRenderAreas, whether or not it was listed.
  bool hasExtension(Extension extension) const;

  VkInstance instance() const { return instance_; }
  VkPhysicalDevice physicalDevice() const { return physicalDevice_; }
  const DeviceData& deviceData() const { return *deviceData_; }
  // Whether recordings write GPU timestamps.
  bool timestamps() const { return recorders_ && recorders_->timestamps(); }
  // The queues, one per given family; only the first is given work.
  const std::vector<std::unique_ptr<VulkanQueue>>& queues() const { return queues_; }
  std::size_t recorderCount() const { return recorders_ ? recorders_->recorderCount() : 0; }

  // The cached sampler of `parameters`, made on first demand; null on failure.
  VkSampler getSampler(const Texture::Parameters& parameters);
  std::size_t samplerCount() {
    std::lock_guard<std::mutex> lock(cacheLock_);
    return samplers_.size();
  }
  // The program of already-read SPIR-V stages; null on failure.
  std::shared_ptr<VulkanProgram> createShaderModules(Program::Type type,
                                                     const ShaderModuleCreateInfo& info);
  // Reflects the stages and derives (or finds in the caches) their set
  // layouts and pipeline layout.
  std::optional<DerivedLayouts> deriveLayouts(
      const std::vector<PipelineData<PointerSize>>& stages,
      const std::vector<Program::Resource>& dynamicResources);
  std::vector<Rect> getFramebufferSubpassTileSizes(const Framebuffer* framebuffer) const;
  // Cache entries, live or expired.
  std::size_t descriptorSetLayoutCacheSize() {
    std::lock_guard<std::mutex> lock(cacheLock_);
    return descriptorSetLayouts_->size();
  }
  std::size_t pipelineLayoutCacheSize() {
    std::lock_guard<std::mutex> lock(cacheLock_);
    return pipelineLayouts_->size();
  }

 private:
  VulkanRhi(VkInstance instance, VkPhysicalDevice physicalDevice, VkDevice device,
            VkPipelineCache pipelineCache, const std::vector<Extension>& extensions,
            json::JsonVal&& settings, const DeviceDispatch& vk);

  std::shared_ptr<IGarbageCollector> collector();

  VkInstance instance_;
  VkPhysicalDevice physicalDevice_;
  VkDevice logicalDevice_;
  DeviceDispatch vk_;
  VkPipelineCache pipelineCache_;
  json::JsonVal settings_;
  std::unique_ptr<DeviceData> deviceData_;
  std::shared_ptr<TaskQueue> taskQueue_;
  std::function<void()> destructorCallback_;
  std::array<bool, kExtensionCount> extensions_{};
  std::vector<std::unique_ptr<VulkanQueue>> queues_;
  std::shared_ptr<VulkanSyncPoint> lastSubmissionPoint_;
  std::uint64_t lastFrameEnd_ = 0;
  std::atomic<double> utilization_{0.0};
  std::unique_ptr<VulkanThreadRecorderPool> recorders_;
  std::shared_mutex recordingLock_;
  std::unique_ptr<DescriptorSetLayoutCache> descriptorSetLayouts_;
  std::unique_ptr<PipelineLayoutCache> pipelineLayouts_;
  std::unordered_map<Texture::Parameters, VkSampler, TextureParametersHash, TextureParametersEqual>
      samplers_;
  std::mutex cacheLock_;
};

}  // namespace vexa::pentol::rhi::vulkan
