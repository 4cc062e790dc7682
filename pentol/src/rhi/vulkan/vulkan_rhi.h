#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "pentol/src/common/json_val.h"
#include "pentol/src/common/task_queue.h"
#include "pentol/src/rhi/rhi.h"
#include "pentol/src/rhi/vulkan/command_recording.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"
#include "pentol/src/rhi/vulkan/vulkan_handle.h"
#include "pentol/src/rhi/vulkan/vulkan_memory.h"
#include "pentol/src/rhi/vulkan/vulkan_queue.h"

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
  std::shared_ptr<Memory> createMemoryFromExternal(const Memory::ExternalNativeMemory* external,
                                                   std::size_t size) override;
  std::shared_ptr<Memory> createMemory(std::uint32_t memoryTypeIndex, std::size_t size) override;
  std::shared_ptr<Buffer> createBuffer(std::size_t size, const Buffer::Usage& usage) override;
  std::shared_ptr<Buffer> importBuffer(std::size_t size, const Buffer::Usage& usage,
                                       void* nativeBuffer) override;
  CommandRecorder* beginRecording(void* const* nativeCommandBuffers, std::size_t count) override;
  void endRecording(CommandRecorder* recorder) override;
  double advanceFrame() override;
  std::unique_ptr<SyncPoint> flush() override;
  std::shared_ptr<SyncPoint> lastSubmission() override;
  void setDestructorCallback(std::function<void()>&& callback) override;
  double gpuUtilization() override { return utilization_; }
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
};

}  // namespace vexa::pentol::rhi::vulkan
