// The runtime's records of the devices xrCreateVulkanDeviceKHR made, in
// process: what a create info gives (queues made without flags, the storage
// multisample feature in pEnabledFeatures or in a VkPhysicalDeviceFeatures2
// of the chain), and when a record is no longer taken for the device at its
// handle value (a binding on another physical device, its session destroyed,
// its instance destroyed).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "rendering/sim_vulkan_device_records.h"
#include "runtime_test_support.h"

namespace tessaly::test {
namespace {

const QuietTestHome home("tessaly_device_records");

template <class Handle>
Handle fake(std::uintptr_t value) {
  return reinterpret_cast<Handle>(value);
}

TEST(VulkanDeviceRecords, ACreateInfoGivesItsQueuesAndItsFeatureWhereverItIsGiven) {
  const float priorities[2] = {1.0f, 1.0f};
  const VkDeviceQueueCreateInfo queues[3] = {
      {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 2, priorities},
      {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 1, 1, priorities},
      // Fetched with vkGetDeviceQueue2 only: not a queue a binding may name.
      {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT, 2, 1, priorities},
  };
  VkPhysicalDeviceFeatures features{};
  features.shaderStorageImageMultisample = VK_TRUE;
  VkPhysicalDeviceFeatures2 chained{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  chained.features = features;
  VkPhysicalDeviceFeatures2 chainedWithout{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};

  struct Row {
    const char* name;
    const void* next;
    const VkPhysicalDeviceFeatures* plain;
    bool storageImageMultisample;
  };
  const Row rows[] = {
      {"no features", nullptr, nullptr, false},
      {"in pEnabledFeatures", nullptr, &features, true},
      {"in a VkPhysicalDeviceFeatures2 of the chain", &chained, nullptr, true},
      {"a VkPhysicalDeviceFeatures2 without it", &chainedWithout, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.pNext = row.next;
    info.queueCreateInfoCount = 3;
    info.pQueueCreateInfos = queues;
    info.pEnabledFeatures = row.plain;
    const auto record = VulkanDeviceRecords::fromCreateInfo(fake<VkPhysicalDevice>(0x10), info);
    EXPECT_EQ(record.physicalDevice, fake<VkPhysicalDevice>(0x10));
    EXPECT_EQ(record.storageImageMultisample, row.storageImageMultisample);
    EXPECT_EQ(record.queueCounts, (std::unordered_map<std::uint32_t, std::uint32_t>{{0, 2}, {1, 1}}));
  }
}

// A record is taken for the device at its handle while the binding names its
// physical device and no session made on it has been destroyed; then it is
// dropped for good. An instance's records go with the instance.
TEST(VulkanDeviceRecords, ARecordThatMayBeOfADeviceGoneIsDropped) {
  VulkanDeviceRecords& records = VulkanDeviceRecords::instance();
  XrInstance handle = XR_NULL_HANDLE;
  ASSERT_EQ(createInstanceRecord(handle, "device-records-test", {}, XR_MAKE_VERSION(1, 0, 0)),
            XR_SUCCESS);
  auto instance = ObjectRegistry::getInstance()->getPtr(handle);
  const auto physical = fake<VkPhysicalDevice>(0x10);
  const auto other = fake<VkPhysicalDevice>(0x20);
  const auto device = fake<VkDevice>(0x100);
  VulkanDeviceRecords::Record made;
  made.physicalDevice = physical;
  made.storageImageMultisample = true;

  // Another physical device: the device at that handle is not the one recorded.
  records.add(instance, device, made);
  ASSERT_TRUE(records.find(handle, device, physical));
  EXPECT_FALSE(records.find(handle, device, other));
  EXPECT_FALSE(records.find(handle, device, physical)) << "dropped for good";

  // A session made on it, alive: taken; destroyed: dropped.
  records.add(instance, device, made);
  const XrSession session = createSessionRecord(instance);
  records.addSession(handle, device, session);
  EXPECT_TRUE(records.find(handle, device, physical));
  ASSERT_EQ(SessionHandles::destroyHandle(session), XR_SUCCESS);
  EXPECT_FALSE(records.find(handle, device, physical));

  // The instance destroyed: its records go with it.
  records.add(instance, device, made);
  ASSERT_TRUE(records.find(handle, device, physical));
  destroyInstanceRecord(instance);
  EXPECT_FALSE(records.find(handle, device, physical));
}

}  // namespace
}  // namespace tessaly::test
