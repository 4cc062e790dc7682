#include "rendering/sim_vulkan_device_records.h"

#include <algorithm>

#include "sim_handle_manager.h"
#include "sim_instance_data.h"

namespace tessaly {

VulkanDeviceRecords& VulkanDeviceRecords::instance() {
  // Never destroyed: instance records hold it as their destroy observer.
  static auto* const records = new VulkanDeviceRecords;
  return *records;
}

VulkanDeviceRecords::Record VulkanDeviceRecords::fromCreateInfo(VkPhysicalDevice physicalDevice,
                                                                const VkDeviceCreateInfo& createInfo) {
  Record record;
  record.physicalDevice = physicalDevice;
  const VkPhysicalDeviceFeatures* features = createInfo.pEnabledFeatures;
  for (auto* next = static_cast<const VkBaseInStructure*>(createInfo.pNext); next != nullptr && features == nullptr;
       next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2) {
      features = &reinterpret_cast<const VkPhysicalDeviceFeatures2*>(next)->features;
    }
  }
  record.storageImageMultisample = features != nullptr && features->shaderStorageImageMultisample == VK_TRUE;
  for (std::uint32_t i = 0; createInfo.pQueueCreateInfos != nullptr && i < createInfo.queueCreateInfoCount; ++i) {
    const VkDeviceQueueCreateInfo& queues = createInfo.pQueueCreateInfos[i];
    if (queues.flags == 0) {
      std::uint32_t& count = record.queueCounts[queues.queueFamilyIndex];
      count = std::max(count, queues.queueCount);
    }
  }
  return record;
}

void VulkanDeviceRecords::add(const std::shared_ptr<XrInstanceData>& instance, VkDevice device, Record record) {
  {
    std::lock_guard lock(mutex_);
    records_[instance->getHandle()][device] = std::move(record);
  }
  instance->addDestroyObserver(this);
}

std::optional<VulkanDeviceRecords::Record> VulkanDeviceRecords::find(XrInstance instance, VkDevice device,
                                                                     VkPhysicalDevice physicalDevice) {
  std::lock_guard lock(mutex_);
  auto devices = records_.find(instance);
  if (devices == records_.end()) {
    return std::nullopt;
  }
  auto found = devices->second.find(device);
  if (found == devices->second.end()) {
    return std::nullopt;
  }
  const Record& record = found->second;
  auto* registry = ObjectRegistry::getInstance();
  const bool sessionEnded = std::any_of(record.sessions.begin(), record.sessions.end(),
                                        [registry](XrSession session) { return !registry->isHandleRegistered(session); });
  if (record.physicalDevice != physicalDevice || sessionEnded) {
    devices->second.erase(found);
    return std::nullopt;
  }
  return record;
}

void VulkanDeviceRecords::addSession(XrInstance instance, VkDevice device, XrSession session) {
  std::lock_guard lock(mutex_);
  if (auto devices = records_.find(instance); devices != records_.end()) {
    if (auto found = devices->second.find(device); found != devices->second.end()) {
      found->second.sessions.push_back(session);
    }
  }
}

void VulkanDeviceRecords::choosePhysicalDevice(const std::shared_ptr<XrInstanceData>& instance,
                                               VkPhysicalDevice physicalDevice) {
  {
    std::lock_guard lock(mutex_);
    chosen_[instance->getHandle()] = physicalDevice;
  }
  instance->addDestroyObserver(this);
}

bool VulkanDeviceRecords::isChosenPhysicalDevice(XrInstance instance, VkPhysicalDevice physicalDevice) {
  std::lock_guard lock(mutex_);
  auto chosen = chosen_.find(instance);
  return physicalDevice != VK_NULL_HANDLE && chosen != chosen_.end() && chosen->second == physicalDevice;
}

void VulkanDeviceRecords::onDestroyHandle(const std::shared_ptr<XrInstanceData>& instance) {
  std::lock_guard lock(mutex_);
  records_.erase(instance->getHandle());
  chosen_.erase(instance->getHandle());
}

}  // namespace tessaly
