/*
 * Remembers, for each OpenXR instance, the Vulkan instances, physical devices and devices
 * connected with it, along with device creation settings that Vulkan cannot be asked for later. A
 * single process-wide object keeps this under one mutex. Methods that add data go through
 * recordsOf, which also registers for the instance's destruction, while lookups never create an
 * entry. Vulkan may reuse handle values, so records are matched against their parent handles and
 * dropped when these show them to be stale.
 */
#include "rendering/sim_vulkan_device_records.h"

#include <algorithm>

#include "sim_instance_data.h"

namespace tessaly {

VulkanDeviceRecords& VulkanDeviceRecords::instance() {
  // Never destroyed: instance records hold it as their destroy observer.
  static auto* const records = new VulkanDeviceRecords;
  return *records;
}

VulkanDeviceRecords::Record VulkanDeviceRecords::fromCreateInfo(VkInstance vulkanInstance,
                                                                VkPhysicalDevice physicalDevice,
                                                                const VkDeviceCreateInfo& createInfo) {
  Record record;
  record.instance = vulkanInstance;
  record.physicalDevice = physicalDevice;
  const VkPhysicalDeviceFeatures* features = createInfo.pEnabledFeatures;
  // Core features come either through pEnabledFeatures or through a features structure in the
  // pNext chain. The chain is walked only when the first is null, and the walk stops at the first
  // match.
  for (auto* next = static_cast<const VkBaseInStructure*>(createInfo.pNext); next != nullptr && features == nullptr;
       next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2) {
      features = &reinterpret_cast<const VkPhysicalDeviceFeatures2*>(next)->features;
    }
  }
  record.storageImageMultisample = features != nullptr && features->shaderStorageImageMultisample == VK_TRUE;
  for (std::uint32_t i = 0; createInfo.pQueueCreateInfos != nullptr && i < createInfo.queueCreateInfoCount; ++i) {
    const VkDeviceQueueCreateInfo& queues = createInfo.pQueueCreateInfos[i];
    // vkGetDeviceQueue can fetch only queues created without flags, so others are not counted.
    if (queues.flags == 0) {
      std::uint32_t& count = record.queueCounts[queues.queueFamilyIndex];
      // A family starts at zero and keeps its largest count: entries of 2 and then 1 for one
      // family give 2, not 3.
      count = std::max(count, queues.queueCount);
    }
  }
  return record;
}

// Callers hold mutex_, because this may insert an entry and the returned reference points into
// records_.
VulkanDeviceRecords::InstanceRecords& VulkanDeviceRecords::recordsOf(const std::shared_ptr<XrInstanceData>& instance) {
  // Adding the observer again does nothing; it takes only the record's own lock.
  instance->addDestroyObserver(this);
  return records_[instance->getHandle()];
}

void VulkanDeviceRecords::addVulkanInstance(const std::shared_ptr<XrInstanceData>& instance,
                                            VkInstance vulkanInstance) {
  std::lock_guard lock(mutex_);
  InstanceRecords& records = recordsOf(instance);
  // A Vulkan instance at a recorded one's value: the recorded one was
  // destroyed, after its devices, and its physical devices went with it.
  std::erase_if(records.handedOut, [vulkanInstance](const auto& entry) { return entry.second == vulkanInstance; });
  std::erase_if(records.devices, [vulkanInstance](const auto& entry) { return entry.second.instance == vulkanInstance; });
  // Other Vulkan instances already recorded here stay; a value that is present already is kept
  // once.
  records.vulkanInstances.insert(vulkanInstance);
}

// Succeeds only while no Vulkan instance is recorded for this OpenXR instance. A second report
// returns false even for the same handle, and so does one made after addVulkanInstance.
bool VulkanDeviceRecords::reportVulkanInstance(const std::shared_ptr<XrInstanceData>& instance,
                                               VkInstance vulkanInstance) {
  std::lock_guard lock(mutex_);
  InstanceRecords& records = recordsOf(instance);
  if (!records.vulkanInstances.empty()) {
    return false;
  }
  records.vulkanInstances.insert(vulkanInstance);
  return true;
}

void VulkanDeviceRecords::handOutPhysicalDevice(const std::shared_ptr<XrInstanceData>& instance,
                                                VkInstance vulkanInstance, VkPhysicalDevice physicalDevice) {
  std::lock_guard lock(mutex_);
  // A physical device belongs to one Vulkan instance: the latest answer for its value names it.
  recordsOf(instance).handedOut[physicalDevice] = vulkanInstance;
}

std::optional<VulkanDeviceRecords::HandedOut> VulkanDeviceRecords::handedOutFor(XrInstance instance,
                                                                                VkPhysicalDevice physicalDevice) {
  std::lock_guard lock(mutex_);
  auto records = records_.find(instance);
  // A null physical device never matches, even if one was recorded.
  if (physicalDevice == VK_NULL_HANDLE || records == records_.end()) {
    return std::nullopt;
  }
  auto found = records->second.handedOut.find(physicalDevice);
  if (found == records->second.handedOut.end()) {
    return std::nullopt;
  }
  // The second value tells whether the Vulkan instance named for the device is itself recorded.
  return HandedOut{found->second, records->second.vulkanInstances.count(found->second) != 0};
}

void VulkanDeviceRecords::add(const std::shared_ptr<XrInstanceData>& instance, VkDevice device, Record record) {
  std::lock_guard lock(mutex_);
  // A reused device value replaces the older record.
  recordsOf(instance).devices[device] = std::move(record);
}

std::optional<VulkanDeviceRecords::Record> VulkanDeviceRecords::find(XrInstance instance, VkDevice device,
                                                                     VkInstance vulkanInstance,
                                                                     VkPhysicalDevice physicalDevice) {
  std::lock_guard lock(mutex_);
  auto records = records_.find(instance);
  if (records == records_.end()) {
    return std::nullopt;
  }
  auto found = records->second.devices.find(device);
  // The device value alone proves nothing, as a new device can get the value of a destroyed one;
  // its instance and physical device must match too.
  if (found == records->second.devices.end() || found->second.instance != vulkanInstance ||
      found->second.physicalDevice != physicalDevice) {
    return std::nullopt;
  }
  // Returned as a copy, so it stays usable after the lock is released.
  return found->second;
}

void VulkanDeviceRecords::sessionMade(XrInstance instance, VkDevice device, VkInstance vulkanInstance,
                                      VkPhysicalDevice physicalDevice) {
  std::lock_guard lock(mutex_);
  auto records = records_.find(instance);
  if (records == records_.end()) {
    return;
  }
  auto found = records->second.devices.find(device);
  // Differing parents mean that the record describes an earlier device at this value, so it is
  // dropped; a matching record stays.
  if (found != records->second.devices.end() &&
      (found->second.instance != vulkanInstance || found->second.physicalDevice != physicalDevice)) {
    records->second.devices.erase(found);
  }
}

void VulkanDeviceRecords::onDestroyHandle(const std::shared_ptr<XrInstanceData>& instance) {
  std::lock_guard lock(mutex_);
  // Removes the whole entry, so a later OpenXR instance with the same handle value starts empty.
  records_.erase(instance->getHandle());
}

}  // namespace tessaly
