#pragma once

// What the runtime knows of the Vulkan devices xrCreateVulkanDeviceKHR made:
// per OpenXR instance, the device's physical device, the queues it was made
// with and whether shaderStorageImageMultisample was enabled. Session bindings
// and swapchain usage are judged against it.
//
// A record is found by the device's handle value, and the application may
// destroy the device and get its next one at the same value (pool
// allocators hand a freed block back) without the runtime seeing either. A
// record that may be of a device gone is therefore dropped, and the device
// judged as one the runtime did not see made: when the binding names another
// physical device than the record's (a device on another physical device is
// another device), and once a session made on it has been destroyed (the
// application may destroy its device after its session). An instance's
// records, and the physical device chosen for it, go with the instance.

#include <vulkan/vulkan.h>

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sim_handle_data.h"

namespace tessaly {

class XrInstanceData;

class VulkanDeviceRecords : public IDestroyObserver<XrInstanceData> {
 public:
  struct Record {
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    // Per queue family, the number of queues vkGetDeviceQueue may fetch
    // (those created without flags).
    std::unordered_map<std::uint32_t, std::uint32_t> queueCounts;
    // The feature was enabled, in pEnabledFeatures or in a
    // VkPhysicalDeviceFeatures2 of the create info's chain.
    bool storageImageMultisample = false;
    // The sessions made on the device.
    std::vector<XrSession> sessions;
  };

  // The records of the process.
  static VulkanDeviceRecords& instance();

  // What a device made from `createInfo` on `physicalDevice` holds.
  static Record fromCreateInfo(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo& createInfo);

  // Records a device the instance made, replacing an earlier record of the same handle value.
  void add(const std::shared_ptr<XrInstanceData>& instance, VkDevice device, Record record);
  // The instance's record of `device` for a session binding that names
  // `physicalDevice`, or nothing when there is none or it may be of a
  // device gone (then it is dropped).
  std::optional<Record> find(XrInstance instance, VkDevice device, VkPhysicalDevice physicalDevice);
  // Notes a session made on a recorded device.
  void addSession(XrInstance instance, VkDevice device, XrSession session);

  // Notes the physical device xrGetVulkanGraphicsDevice(2)KHR answered the
  // instance: the one the devices it makes must be made on.
  void choosePhysicalDevice(const std::shared_ptr<XrInstanceData>& instance, VkPhysicalDevice physicalDevice);
  // Whether `physicalDevice` is the one last chosen for the instance.
  bool isChosenPhysicalDevice(XrInstance instance, VkPhysicalDevice physicalDevice);

  // The instance is destroyed: its records go.
  void onDestroyHandle(const std::shared_ptr<XrInstanceData>& instance) override;

 private:
  std::mutex mutex_;
  std::unordered_map<XrInstance, std::unordered_map<VkDevice, Record>> records_;
  std::unordered_map<XrInstance, VkPhysicalDevice> chosen_;
};

}  // namespace tessaly
