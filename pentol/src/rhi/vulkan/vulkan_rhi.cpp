/*
 * Builds the Vulkan device object from handles the caller already has, and implements its
 * resource, recording, submission and shutdown calls. Creation turns the JSON settings into
 * feature flags and extension switches, and these decide which optional entry points must load and
 * which capabilities are reported. Recording threads share one lock that advancing a frame takes
 * exclusively. Submissions go through the first queue and raise a shared sync point. Deferred
 * destructions run on a task queue, which is started last in creation and stopped early in
 * destruction.
 */
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

#include <optional>
#include <string>
#include <utility>

#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_buffer.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "pentol/src/rhi/vulkan/vulkan_render_pass.h"

namespace vexa::pentol::rhi::vulkan {

namespace {

using json::JsonVal;

// The device features the settings may claim, in the order they are read.
struct Features {
  bool timelineSemaphore = false;
  bool vertexInputDynamicState = false;
  bool extendedDynamicState = false;
  bool extendedDynamicState2 = false;
  bool shaderBufferInt64Atomics = false;
  bool shaderSharedInt64Atomics = false;
  bool indexTypeUint8 = false;
  bool textureCompressionAstcHdr = false;
  bool filterMinmaxSingleComponentFormats = false;
  bool cooperativeMatrix = false;
  bool dynamicRendering = false;
};

// Ties a settings key to a member of Features through a pointer to member, so one loop in create
// can fill the whole struct.
struct FeatureKey {
  const char* key;
  bool Features::*field;
};

// A field of Features without a row here stays false whatever the settings say. Keys are matched
// as spelled here, which can differ from the field name, as in textureCompressionASTC_HDR.
constexpr FeatureKey kFeatureKeys[] = {
    {"timelineSemaphore", &Features::timelineSemaphore},
    {"vertexInputDynamicState", &Features::vertexInputDynamicState},
    {"extendedDynamicState", &Features::extendedDynamicState},
    {"extendedDynamicState2", &Features::extendedDynamicState2},
    {"shaderBufferInt64Atomics", &Features::shaderBufferInt64Atomics},
    {"shaderSharedInt64Atomics", &Features::shaderSharedInt64Atomics},
    {"indexTypeUint8", &Features::indexTypeUint8},
    {"textureCompressionASTC_HDR", &Features::textureCompressionAstcHdr},
    {"filterMinmaxSingleComponentFormats", &Features::filterMinmaxSingleComponentFormats},
    {"cooperativeMatrix", &Features::cooperativeMatrix},
    {"dynamicRendering", &Features::dynamicRendering},
};

// A feature counts only when "features" is an object holding it as `true`.
// Reading goes through member access, which makes "device" an object holding
// "features" (null when missing), as the kept settings then show.
bool featureOn(JsonVal& settings, const char* key) {
  JsonVal& features = settings["device"]["features"];
  if (!features.isObject() || !features.contains(key)) {
    return false;
  }
  // The type is tested before asBool, so a number 1 or a string "true" leaves the feature off.
  JsonVal& value = features[key];
  return value.type() == JsonVal::Boolean && value.asBool();
}

// What the known extension names switch on.
enum class Switch : std::uint8_t { None, DebugUtils, MetalSurface, TileProperties, ExternalMemoryFd };

// A row can act in two ways: extension is what hasExtension later reports, and turnsOn sets a flag
// used while creating the device. VK_EXT_debug_utils has only the flag, VK_EXT_host_query_reset
// only the extension, and VK_EXT_metal_surface both.
struct ExtensionName {
  const char* name;
  std::optional<VulkanRhi::Extension> extension;
  Switch turnsOn;
};

const ExtensionName kExtensionNames[] = {
    {"VK_EXT_debug_utils", std::nullopt, Switch::DebugUtils},
    {"VK_EXT_metal_surface", VulkanRhi::Extension::MetalSurface, Switch::MetalSurface},
    {"VK_QCOM_tile_properties", VulkanRhi::Extension::TileProperties, Switch::TileProperties},
    {"VK_EXT_host_query_reset", VulkanRhi::Extension::HostQueryReset, Switch::None},
    {"VK_KHR_external_memory_fd", std::nullopt, Switch::ExternalMemoryFd},
    {"VK_EXT_subpass_merge_feedback", VulkanRhi::Extension::SubpassMergeFeedback, Switch::None},
    {"VK_QCOM_multiview_per_view_viewports", VulkanRhi::Extension::MultiviewPerViewViewports,
     Switch::None},
    {"VK_QCOM_multiview_per_view_render_areas", VulkanRhi::Extension::MultiviewPerViewRenderAreas,
     Switch::None},
};

// The list goes to the constructor, which turns it into hasExtension flags. The booleans are read
// by needed, and externalMemoryFd also becomes a public capability.
struct EnabledExtensions {
  std::vector<VulkanRhi::Extension> list;
  bool debugUtils = false;
  bool metalSurface = false;
  bool tileProperties = false;
  bool externalMemoryFd = false;
};

EnabledExtensions readExtensions(JsonVal& settings) {
  EnabledExtensions enabled;
  // A non-object "extensions" answers itself: a plain array is the list.
  const JsonVal& names = settings["extensions"]["enabled"];
  // A missing or malformed list means that no optional extension is enabled; it is not an error.
  if (!names.isArray()) {
    return enabled;
  }
  for (const JsonVal& entry : names.asArray()) {
    if (!entry.isString()) {
      continue;
    }
    // A name that matches no row falls out of this loop without effect, so the settings may list
    // extensions this table does not know.
    for (const ExtensionName& known : kExtensionNames) {
      if (entry.asString() != known.name) {
        continue;
      }
      // Listing this extension is not enough: the settings must also claim the tileProperties
      // feature, which is read here because it has no row in kFeatureKeys. The feature loop in
      // create has already put "device" and its "features" into the settings, so this lookup adds
      // no member while names still refers into them.
      if (known.turnsOn == Switch::TileProperties && !featureOn(settings, "tileProperties")) {
        break;
      }
      if (known.extension) {
        // A name listed twice is pushed twice, which does no harm because the constructor only
        // sets a flag per extension.
        enabled.list.push_back(*known.extension);
      }
      switch (known.turnsOn) {
        case Switch::DebugUtils: enabled.debugUtils = true; break;
        case Switch::MetalSurface: enabled.metalSurface = true; break;
        case Switch::TileProperties: enabled.tileProperties = true; break;
        case Switch::ExternalMemoryFd: enabled.externalMemoryFd = true; break;
        case Switch::None: break;
      }
      // Ends the search after the matching row; the breaks inside the switch leave only the
      // switch.
      break;
    }
  }
  return enabled;
}

// When an optional entry point is needed.
enum class When : std::uint8_t {
  Always,
  VertexInputDynamicState,
  ExtendedDynamicState,
  TimelineSemaphore,
  TileProperties,
  MetalSurface,
  DebugUtils,
  ExternalMemoryFd,
};

// One row per function that the core loader is not relied on for. The condition decides whether
// create asks for it, and store writes the address into the matching slot of the dispatch table.
struct OptionalEntryPoint {
  const char* name;
  const char* coreAlias;  // the core name when the extension was promoted
  When when;
  void (*store)(DeviceDispatch&, PFN_vkVoidFunction);
};

// The same token gives both the string to look up and the table slot to fill, so the two cannot
// drift apart. The lambda captures nothing, which lets it convert to the plain function pointer in
// store, and decltype casts the address to that slot's own type.
#define PENTOL_ENTRY(name, alias, when)                                                \
  OptionalEntryPoint {                                                                 \
    #name, alias, when, [](DeviceDispatch& table, PFN_vkVoidFunction address) {        \
      table.name = reinterpret_cast<decltype(table.name)>(address);                    \
    }                                                                                  \
  }

// A row makes its function mandatory once its condition holds: create fails if the address is not
// found. Add a row with When::Always only for functions that every supported device has.
const OptionalEntryPoint kOptionalEntryPoints[] = {
    PENTOL_ENTRY(vkCreateRenderPass2KHR, "vkCreateRenderPass2", When::Always),
    PENTOL_ENTRY(vkCmdSetVertexInputEXT, nullptr, When::VertexInputDynamicState),
    PENTOL_ENTRY(vkCmdSetPrimitiveTopologyEXT, "vkCmdSetPrimitiveTopology",
                 When::ExtendedDynamicState),
    PENTOL_ENTRY(vkCmdSetPrimitiveRestartEnableEXT, "vkCmdSetPrimitiveRestartEnable",
                 When::ExtendedDynamicState),
    PENTOL_ENTRY(vkCmdBindVertexBuffers2EXT, "vkCmdBindVertexBuffers2", When::ExtendedDynamicState),
    PENTOL_ENTRY(vkCmdBeginRenderPass2KHR, "vkCmdBeginRenderPass2", When::Always),
    PENTOL_ENTRY(vkCmdNextSubpass2KHR, "vkCmdNextSubpass2", When::Always),
    PENTOL_ENTRY(vkCmdEndRenderPass2KHR, "vkCmdEndRenderPass2", When::Always),
    PENTOL_ENTRY(vkWaitSemaphoresKHR, "vkWaitSemaphores", When::TimelineSemaphore),
    PENTOL_ENTRY(vkGetFramebufferTilePropertiesQCOM, nullptr, When::TileProperties),
    PENTOL_ENTRY(vkCreateMetalSurfaceEXT, nullptr, When::MetalSurface),
    PENTOL_ENTRY(vkSetDebugUtilsObjectNameEXT, nullptr, When::DebugUtils),
    PENTOL_ENTRY(vkCmdBeginDebugUtilsLabelEXT, nullptr, When::DebugUtils),
    PENTOL_ENTRY(vkCmdEndDebugUtilsLabelEXT, nullptr, When::DebugUtils),
    PENTOL_ENTRY(vkGetMemoryFdPropertiesKHR, nullptr, When::ExternalMemoryFd),
};
#undef PENTOL_ENTRY

bool needed(When when, const Features& features, const EnabledExtensions& enabled) {
  switch (when) {
    case When::Always: return true;
    case When::VertexInputDynamicState: return features.vertexInputDynamicState;
    case When::ExtendedDynamicState:
      // Both features are required because the rows under this condition mix them: setting
      // primitive restart belongs to the second extension, topology and vertex buffer binding to
      // the first. With only one claimed, none of the three is loaded and the capability is
      // reported as off.
      return features.extendedDynamicState && features.extendedDynamicState2;
    case When::TimelineSemaphore: return features.timelineSemaphore;
    case When::TileProperties: return enabled.tileProperties;
    case When::MetalSurface: return enabled.metalSurface;
    case When::DebugUtils: return enabled.debugUtils;
    case When::ExternalMemoryFd: return enabled.externalMemoryFd;
  }
  return false;
}

}  // namespace

std::unique_ptr<VulkanRhi> VulkanRhi::create(VkInstance instance, VkPhysicalDevice physicalDevice,
                                             VkDevice device,
                                             const std::vector<std::uint32_t>& queueFamilies,
                                             json::JsonVal&& settings) {
  // 1. Features, in the order of the settings table.
  Features features;
  // This has to run before readExtensions, which relies on the settings members that these lookups
  // create.
  for (const FeatureKey& feature : kFeatureKeys) {
    features.*feature.field = featureOn(settings, feature.key);
  }
  // 2. Optional extensions.
  const EnabledExtensions enabled = readExtensions(settings);

  // At least one family is needed because flush submits through queues_.front().
  if (queueFamilies.empty()) {
    printError("VulkanRhi::create: at least one queue family is required");
    return nullptr;
  }

  // 3. Entry points: this device's own table.
  DeviceDispatch vk;
  if (!loadCoreEntryPoints(vk, instance, device)) {
    return nullptr;
  }
  for (const OptionalEntryPoint& entry : kOptionalEntryPoints) {
    if (!needed(entry.when, features, enabled)) {
      continue;
    }
    PFN_vkVoidFunction address = lookUpEntryPoint(vk, entry.name, entry.coreAlias);
    // A missing function is fatal only if its condition holds; unneeded ones were skipped above.
    // Returning here leaks nothing, as no Vulkan object has been created yet.
    if (address == nullptr) {
      printError("failed to load address for '%s'\n", entry.name);
      return nullptr;
    }
    entry.store(vk, address);
  }

  // 4. Pipeline cache. It stays internally synchronised: the externally
  // synchronised flag needs the pipelineCreationCacheControl feature, which
  // the settings cannot claim, and pipelines may be made on several threads.
  VkPipelineCacheCreateInfo create{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  VkPipelineCache pipelineCache = VK_NULL_HANDLE;
  // The last failure before the device object exists. Once the constructor has the cache, its
  // destructor destroys it, so the later early return needs no cleanup of its own.
  if (!vulkanSucceeded(vk.vkCreatePipelineCache(device, &create, nullptr, &pipelineCache),
                   "vkCreatePipelineCache(logical, &create, nullptr, &pipelineCache)")) {
    return nullptr;
  }

  // 5. The device object.
  std::unique_ptr<VulkanRhi> rhi(new VulkanRhi(instance, physicalDevice, device, pipelineCache,
                                               enabled.list, std::move(settings), vk));

  // 6. What the physical device offers.
  rhi->deviceData_ = std::make_unique<DeviceData>();
  rhi->deviceData_->physicalDevice = physicalDevice;
  VkPhysicalDeviceMemoryProperties memory{};
  rhi->vk_.vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memory);
  // Flags are pushed in Vulkan's order, so the position in memoryTypeFlags is the memory type
  // index that createMemory expects. With three memory types the valid indices are 0 to 2.
  for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    rhi->deviceData_->memoryTypeFlags.push_back(memory.memoryTypes[i].propertyFlags);
  }
  // These properties are kept for later use: the timestamp limits below, the tick length in
  // advanceFrame and the atom size in importBuffer.
  rhi->vk_.vkGetPhysicalDeviceProperties(physicalDevice, &rhi->deviceData_->properties);

  // 7. GPU timing.
  const VkPhysicalDeviceLimits& limits = rhi->deviceData_->properties.limits;
  // All three conditions must hold, and the result is handed to the recorder pool. Without them
  // creation still succeeds, with just a warning.
  const bool timestamps = rhi->hasExtension(Extension::HostQueryReset) &&
                          limits.timestampPeriod > 0.0f &&
                          limits.timestampComputeAndGraphics == VK_TRUE;
  if (!timestamps) {
    printWarning("Device does not support timestamp queries.");
  }

  // 8. One queue per family.
  for (std::uint32_t family : queueFamilies) {
    VkQueue queue = VK_NULL_HANDLE;
    rhi->vk_.vkGetDeviceQueue(device, family, 0, &queue);
    std::unique_ptr<VulkanQueue> wrapper =
        VulkanQueue::create(rhi->vk_, device, queue, family, features.timelineSemaphore);
    // Returning here destroys the half-built object, so its destructor has to cope with an empty
    // queue list and with recorders that were not made yet.
    if (!wrapper) {
      return nullptr;
    }
    if (wrapper->timeBase().emulated()) {
      // Recorded in the device's own settings, since the caller's value was moved into it in step
      // 5.
      rhi->settings_["workarounds"]["emulatedTimelineSemaphores"] = true;
    }
    rhi->queues_.push_back(std::move(wrapper));
  }

  // 9. Recorders.
  rhi->recorders_ = std::make_unique<VulkanThreadRecorderPool>(rhi.get(), rhi->vk_, device,
                                                               &rhi->queues_, timestamps);

  // 10. Capabilities.
  rhi->vertexInputDynamicState = features.vertexInputDynamicState;
  // Uses the same pair of features as needed, so the capability is reported only when the matching
  // entry points were loaded.
  rhi->extendedDynamicState = features.extendedDynamicState && features.extendedDynamicState2;
  // The one capability set without asking the settings.
  rhi->layeredRendering = true;
  rhi->shaderBufferInt64Atomics = features.shaderBufferInt64Atomics;
  rhi->shaderSharedInt64Atomics = features.shaderSharedInt64Atomics;
  rhi->indexTypeUint8 = features.indexTypeUint8;
  rhi->textureCompressionAstcHdr = features.textureCompressionAstcHdr;
  rhi->filterMinmaxSingleComponentFormats = features.filterMinmaxSingleComponentFormats;
  rhi->cooperativeMatrix = features.cooperativeMatrix;
  rhi->dynamicRendering = features.dynamicRendering;
  // Comes from the list of enabled extensions, not from a feature flag like the lines above.
  rhi->externalMemoryFd = enabled.externalMemoryFd;

  // 11. The background worker of deferred destructions.
  rhi->taskQueue_->start(rhi->taskQueue_);
  return rhi;
}

// Takes over the pipeline cache, which the destructor destroys, and the settings. Queues,
// recorders and device data are not set up here; create fills them in afterwards.
VulkanRhi::VulkanRhi(VkInstance instance, VkPhysicalDevice physicalDevice, VkDevice device,
                     VkPipelineCache pipelineCache, const std::vector<Extension>& extensions,
                     json::JsonVal&& settings, const DeviceDispatch& vk)
    : instance_(instance),
      physicalDevice_(physicalDevice),
      logicalDevice_(device),
      vk_(vk),
      pipelineCache_(pipelineCache),
      settings_(std::move(settings)),
      taskQueue_(std::make_shared<TaskQueue>()),
      lastSubmissionPoint_(std::make_shared<VulkanSyncPoint>(device)),
      descriptorSetLayouts_(std::make_unique<DescriptorSetLayoutCache>()),
      pipelineLayouts_(std::make_unique<PipelineLayoutCache>()) {
  descriptorSetLayouts_->max_load_factor(1.0f);
  pipelineLayouts_->max_load_factor(1.0f);
  // Turns the list into one flag per enum value, so hasExtension is a plain array read.
  for (Extension extension : extensions) {
    extensions_[static_cast<std::size_t>(extension)] = true;
  }
}

VulkanRhi::~VulkanRhi() {
  // Everything recorded is submitted, every queued destruction runs (each
  // after its GPU work), then each queue waits for its own submissions.
  if (!queues_.empty()) {
    flush();
  }
  // Stopping comes after the flush and before the queues go away, so that queued destructions can
  // still wait for their GPU work.
  taskQueue_->stop();
  // Removes queues from the back, so the first one, which flush uses, goes last.
  while (!queues_.empty()) {
    queues_.pop_back();
  }
  // Samplers are destroyed directly instead of through gc, because the task queue has already been
  // stopped and the queues are gone.
  for (const auto& [parameters, sampler] : samplers_) {
    vk_.vkDestroySampler(logicalDevice_, sampler, nullptr);
  }
  samplers_.clear();
  recorders_.reset();
  vk_.vkDestroyPipelineCache(logicalDevice_, pipelineCache_, nullptr);
  // Runs after the Vulkan calls above, but before the members themselves are destroyed. The
  // callback is optional. The body destroys neither the device nor the instance, which were passed
  // in by the caller of create.
  if (destructorCallback_) {
    destructorCallback_();
  }
}

// Wraps a task that expects a device into one without arguments. The device handle is captured by
// value, so the closure does not refer back to this object.
void VulkanRhi::gc(Task&& task) {
  taskQueue_->add([task = std::move(task), device = logicalDevice_]() { task(device); });
}

bool VulkanRhi::hasExtension(Extension extension) const {
  // Answers false for this extension even if the settings list it and the constructor has set its
  // flag.
  if (extension == Extension::MultiviewPerViewRenderAreas) {
    return false;
  }
  return extensions_[static_cast<std::size_t>(extension)];
}

// Requires that a shared_ptr already owns this object, or shared_from_this throws
// std::bad_weak_ptr. Since create returns a unique_ptr, the caller must turn it into a shared_ptr
// before using the create and import calls below.
std::shared_ptr<IGarbageCollector> VulkanRhi::collector() {
  return std::static_pointer_cast<IGarbageCollector>(shared_from_this());
}

std::shared_ptr<Image> VulkanRhi::createImage(const ImageLayout& layout, const Image::Usage& usage,
                                              const Memory::ExternalNativeMemory* external) {
  return createVulkanImage(collector(), *deviceData_, layout, usage, external);
}

ImageCheck VulkanRhi::checkImage(const ImageLayout& layout, const Image::Usage& usage) const {
  return checkVulkanImage(vk_, *deviceData_, layout, usage);
}

// Wraps a VkImage that already exists, passed as an untyped pointer. No image is created here, and
// a null pointer gives a null result.
std::shared_ptr<Image> VulkanRhi::importImage(const ImageLayout& layout, const Image::Usage& usage,
                                              void* nativeImage) {
  std::shared_ptr<IGarbageCollector> parent = collector();
  if (nativeImage == nullptr) {
    return nullptr;
  }
  return std::make_shared<VulkanImage>(std::move(parent), usage, layout,
                                       reinterpret_cast<VkImage>(nativeImage), nullptr, false);
}

std::shared_ptr<Memory> VulkanRhi::createMemoryFromExternal(
    const Memory::ExternalNativeMemory* external, std::size_t size) {
  return nullptr;  // importing memory is not supported
}

// The index is used as given, so the caller must pick a type that suits the resource. A failed
// allocation is printed with its size and type and returned as null.
std::shared_ptr<Memory> VulkanRhi::createMemory(std::uint32_t memoryTypeIndex, std::size_t size) {
  std::shared_ptr<IGarbageCollector> parent = collector();
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = size;
  alloc.memoryTypeIndex = memoryTypeIndex;
  std::shared_ptr<VulkanMemory> memory = VulkanMemory::allocate(parent, alloc);
  if (!memory) {
    printError("Failed to allocate (%zu) bytes of memory type (%d)\n", size,
               static_cast<int>(memoryTypeIndex));
  }
  return memory;
}

std::shared_ptr<Buffer> VulkanRhi::createBuffer(std::size_t size, const Buffer::Usage& usage) {
  return createVulkanBuffer(collector(), *deviceData_, size, usage);
}

// Wraps an existing VkBuffer with no memory object, so the caller's size stands in for both size
// arguments.
std::shared_ptr<Buffer> VulkanRhi::importBuffer(std::size_t size, const Buffer::Usage& usage,
                                                void* nativeBuffer) {
  return std::make_shared<VulkanBuffer>(collector(), reinterpret_cast<VkBuffer>(nativeBuffer),
                                        nullptr, size, size, false, false,
                                        deviceData_->properties.limits.nonCoherentAtomSize);
}

CommandRecorder* VulkanRhi::beginRecording(void* const* nativeCommandBuffers, std::size_t count) {
  // Taken in shared mode, so several threads can record at once while advanceFrame is kept out. It
  // stays locked after a successful return, until endRecording.
  recordingLock_.lock_shared();
  VulkanCommandRecorder* recorder = recorders_->beginRecording(nativeCommandBuffers, count);
  // The caller gets no recorder to hand back in this case, so the lock must be released here;
  // otherwise advanceFrame would wait forever.
  if (recorder == nullptr) {
    recordingLock_.unlock_shared();
  }
  return recorder;
}

// Must be called on the thread that called beginRecording, because a std::shared_mutex has to be
// unlocked by the thread that locked it. A null recorder is ignored, which matches a failed begin
// that has already released the lock.
void VulkanRhi::endRecording(CommandRecorder* recorder) {
  if (recorder == nullptr) {
    return;
  }
  recorders_->endRecording(static_cast<VulkanCommandRecorder*>(recorder));
  recordingLock_.unlock_shared();
}

// Waits until every open recorder has ended, then submits and collects the GPU timing. A thread
// must not call this between its own beginRecording and endRecording, as it would wait for itself.
double VulkanRhi::advanceFrame() {
  std::unique_lock<std::shared_mutex> lock(recordingLock_);
  flush();
  const GpuTiming timing = recorders_->advanceFrame();
  // Utilization is the busy time divided by the time between the last end seen before and the
  // latest one. With 300 busy ticks and an end that moved from 1000 to 1500, it is 300 / 500 =
  // 0.6. If the end has not moved, the result is 0.0, which also avoids dividing by zero.
  utilization_ = timing.latestEnd == lastFrameEnd_
                     ? 0.0
                     : static_cast<double>(timing.busy) /
                           static_cast<double>(timing.latestEnd - lastFrameEnd_);
  lastFrameEnd_ = timing.latestEnd;
  // Vulkan gives timestampPeriod in nanoseconds per tick, so the result is in nanoseconds: 300
  // busy ticks at a period of 2.0 return 600.
  const float period = deviceData_->properties.limits.timestampPeriod;
  return static_cast<double>(period * static_cast<float>(timing.busy));
}

// Submits through the first queue only and reports the submission twice: in a new point owned by
// the caller, and in the shared lastSubmissionPoint_. It needs at least one queue, which create
// guarantees.
std::unique_ptr<SyncPoint> VulkanRhi::flush() {
  auto point = std::make_unique<VulkanSyncPoint>(logicalDevice_);
  auto [queue, value] = queues_.front()->flush();
  point->point.raise(queue, value);
  lastSubmissionPoint_->point.raise(queue, value);
  return point;
}

// Hands out the same object every time, so a holder sees it change with later flushes, unlike the
// separate point that each flush returns.
std::shared_ptr<SyncPoint> VulkanRhi::lastSubmission() { return lastSubmissionPoint_; }

void VulkanRhi::setDestructorCallback(std::function<void()>&& callback) {
  destructorCallback_ = std::move(callback);
}

// The builder shares ownership of this object and so keeps it alive. This too needs a shared_ptr
// to own the device already.
std::shared_ptr<RenderPassBuilder> VulkanRhi::createRenderPassBuilder() {
  return std::make_shared<VulkanRenderPassBuilder>(shared_from_this());
}

void VulkanRhi::beginDebugMarker(Commands* commands, const std::string& label) {
  // This entry point is loaded only when VK_EXT_debug_utils is enabled in the settings, so a null
  // slot means that markers are off.
  if (vk_.vkCmdBeginDebugUtilsLabelEXT == nullptr || label.empty()) {
    return;
  }
  VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
  info.pLabelName = label.c_str();
  vk_.vkCmdBeginDebugUtilsLabelEXT(VulkanCommands::from(commands)->commandBuffer, &info);
}

void VulkanRhi::endDebugMarker(Commands* commands) {
  if (vk_.vkCmdEndDebugUtilsLabelEXT == nullptr) {
    return;
  }
  vk_.vkCmdEndDebugUtilsLabelEXT(VulkanCommands::from(commands)->commandBuffer);
}

}  // namespace vexa::pentol::rhi::vulkan
