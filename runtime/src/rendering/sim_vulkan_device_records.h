#pragma once

// What the runtime knows of an OpenXR instance's Vulkan objects:
//   the Vulkan instances made through xrCreateVulkanInstanceKHR (or, for an
//   application of XR_KHR_vulkan_enable, the first one it reported), the
//   ones devices may be made through;
//   the physical device xrGetVulkanGraphicsDevice(2)KHR handed out for each
//   Vulkan instance it was asked about: a device is made on one of them,
//   through the Vulkan instance it belongs to;
//   the devices xrCreateVulkanDeviceKHR made: their Vulkan instance and
//   physical device, the queues they were made with and whether
//   shaderStorageImageMultisample was enabled. Session bindings and
//   swapchain usage are judged against them.
//
// The runtime sees neither vkDestroyInstance nor vkDestroyDevice, and the
// application may get a new object at a freed one's handle value. A record
// is therefore replaced only on evidence that its object is gone: a Vulkan
// instance made through the runtime at a recorded instance's value (the
// devices made through the old one went before it), a device made through
// the runtime at a recorded device's value, a session made on a binding that
// names the device with another physical device or Vulkan instance than its
// record's. Where nothing tells a living device from a new one at its value
// the record stands, so a valid request on a device the runtime made is
// never refused for want of it. A refused call changes no record. All of an
// OpenXR instance's records go with it.

#include <vulkan/vulkan.h>

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "sim_handle_data.h"

namespace tessaly {

class XrInstanceData;

class VulkanDeviceRecords : public IDestroyObserver<XrInstanceData> {
 public:
  struct Record {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    // Per queue family, the number of queues vkGetDeviceQueue may fetch
    // (those created without flags).
    std::unordered_map<std::uint32_t, std::uint32_t> queueCounts;
    // The feature was enabled, in pEnabledFeatures or in a
    // VkPhysicalDeviceFeatures2 of the create info's chain.
    bool storageImageMultisample = false;
  };

  // The Vulkan instance a physical device was handed out for, and whether
  // devices may be made through it.
  struct HandedOut {
    VkInstance instance = VK_NULL_HANDLE;
    bool recorded = false;
  };

  // The records of the process.
  static VulkanDeviceRecords& instance();

  // What a device made from `createInfo` on `physicalDevice` of `vulkanInstance` holds.
  static Record fromCreateInfo(VkInstance vulkanInstance, VkPhysicalDevice physicalDevice,
                               const VkDeviceCreateInfo& createInfo);

  // A Vulkan instance made through the runtime. One recorded at the same
  // handle value is gone, and with it what was handed out for it and the
  // devices made through it.
  void addVulkanInstance(const std::shared_ptr<XrInstanceData>& instance, VkInstance vulkanInstance);
  // A Vulkan instance the application reported through
  // xrGetVulkanGraphicsDeviceKHR: recorded when the instance has none yet
  // (then true: the application did not make it through the runtime).
  bool reportVulkanInstance(const std::shared_ptr<XrInstanceData>& instance, VkInstance vulkanInstance);

  // Notes the physical device xrGetVulkanGraphicsDevice(2)KHR answered for
  // `vulkanInstance`: a device may be made on it.
  void handOutPhysicalDevice(const std::shared_ptr<XrInstanceData>& instance, VkInstance vulkanInstance,
                             VkPhysicalDevice physicalDevice);
  // The Vulkan instance `physicalDevice` was handed out for, or nothing when
  // it was handed out for none of the instance's Vulkan instances.
  std::optional<HandedOut> handedOutFor(XrInstance instance, VkPhysicalDevice physicalDevice);

  // Records a device the instance made, replacing an earlier record of the same handle value.
  void add(const std::shared_ptr<XrInstanceData>& instance, VkDevice device, Record record);
  // The instance's record of `device` for a session binding that names
  // `vulkanInstance` and `physicalDevice`; nothing when there is none or it
  // is of another physical device or Vulkan instance (so of a device gone).
  std::optional<Record> find(XrInstance instance, VkDevice device, VkInstance vulkanInstance,
                             VkPhysicalDevice physicalDevice);
  // A session was made on a binding that names `device` with the Vulkan
  // instance and physical device given: a record that names others is of a
  // device gone, and goes.
  void sessionMade(XrInstance instance, VkDevice device, VkInstance vulkanInstance, VkPhysicalDevice physicalDevice);

  // The instance is destroyed: its records go.
  void onDestroyHandle(const std::shared_ptr<XrInstanceData>& instance) override;

 private:
  struct InstanceRecords {
    std::unordered_set<VkInstance> vulkanInstances;
    std::unordered_map<VkPhysicalDevice, VkInstance> handedOut;
    std::unordered_map<VkDevice, Record> devices;
  };

  // The records of an instance, made on first use; the instance is watched for its end.
  InstanceRecords& recordsOf(const std::shared_ptr<XrInstanceData>& instance);

  std::mutex mutex_;
  std::unordered_map<XrInstance, InstanceRecords> records_;
};

}  // namespace tessaly
