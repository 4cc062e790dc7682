// The runtime's records of an OpenXR instance's Vulkan objects, in process:
// what a device's create info gives (queues made without flags, the storage
// multisample feature in pEnabledFeatures or in a VkPhysicalDeviceFeatures2
// of the chain), the Vulkan instance each handed-out physical device belongs
// to, and when a record is replaced: only on evidence that its object is
// gone (a session made on a binding that contradicts it, a Vulkan instance
// made at its instance's value, the OpenXR instance's end), never by a
// refused call or a destroyed session.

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
    const auto record = VulkanDeviceRecords::fromCreateInfo(fake<VkInstance>(0x1), fake<VkPhysicalDevice>(0x10), info);
    EXPECT_EQ(record.instance, fake<VkInstance>(0x1));
    EXPECT_EQ(record.physicalDevice, fake<VkPhysicalDevice>(0x10));
    EXPECT_EQ(record.storageImageMultisample, row.storageImageMultisample);
    EXPECT_EQ(record.queueCounts, (std::unordered_map<std::uint32_t, std::uint32_t>{{0, 2}, {1, 1}}));
  }
}

// A device's record stands while bindings name its Vulkan instance and
// physical device: a destroyed session or a refused binding that names
// others leaves it; a session made on such a binding, a Vulkan instance made
// at its instance's value, or the OpenXR instance's end replace it.
TEST(VulkanDeviceRecords, ADeviceRecordIsReplacedOnlyOnEvidenceThatItsDeviceIsGone) {
  VulkanDeviceRecords& records = VulkanDeviceRecords::instance();
  XrInstance handle = XR_NULL_HANDLE;
  ASSERT_EQ(createInstanceRecord(handle, "device-records-test", {}, XR_MAKE_VERSION(1, 0, 0)), XR_SUCCESS);
  auto instance = ObjectRegistry::getInstance()->getPtr(handle);
  const auto vulkan = fake<VkInstance>(0x1);
  const auto otherVulkan = fake<VkInstance>(0x2);
  const auto physical = fake<VkPhysicalDevice>(0x10);
  const auto other = fake<VkPhysicalDevice>(0x20);
  const auto device = fake<VkDevice>(0x100);
  VulkanDeviceRecords::Record made;
  made.instance = vulkan;
  made.physicalDevice = physical;
  made.storageImageMultisample = true;
  records.addVulkanInstance(instance, vulkan);
  records.add(instance, device, made);

  // A session made on the device and destroyed: the device may still live.
  const XrSession session = createSessionRecord(instance);
  records.sessionMade(handle, device, vulkan, physical);
  ASSERT_EQ(SessionHandles::destroyHandle(session), XR_SUCCESS);
  EXPECT_TRUE(records.find(handle, device, vulkan, physical)) << "kept after its session";

  // Bindings that name another physical device or Vulkan instance find no
  // record, and change none while no session is made on them.
  EXPECT_FALSE(records.find(handle, device, vulkan, other));
  EXPECT_FALSE(records.find(handle, device, otherVulkan, physical));
  EXPECT_TRUE(records.find(handle, device, vulkan, physical)) << "kept after the refused bindings";

  // A session made on one: the device recorded is gone.
  records.sessionMade(handle, device, vulkan, other);
  EXPECT_FALSE(records.find(handle, device, vulkan, physical));

  // A Vulkan instance made anew at the recorded one's value: the devices made through the old one are gone.
  records.add(instance, device, made);
  records.addVulkanInstance(instance, otherVulkan);
  EXPECT_TRUE(records.find(handle, device, vulkan, physical)) << "another instance changes nothing";
  records.addVulkanInstance(instance, vulkan);
  EXPECT_FALSE(records.find(handle, device, vulkan, physical));

  // The instance destroyed: its records go with it.
  records.add(instance, device, made);
  ASSERT_TRUE(records.find(handle, device, vulkan, physical));
  destroyInstanceRecord(instance);
  EXPECT_FALSE(records.find(handle, device, vulkan, physical));
}

// Each physical device handed out names the Vulkan instance it was handed out
// for, whichever was asked last; devices are made through the Vulkan
// instances made through the runtime, or the first one an application of
// XR_KHR_vulkan_enable reported. A Vulkan instance made anew at a recorded
// one's value takes its handed-out physical devices with the old one.
TEST(VulkanDeviceRecords, EachHandedOutPhysicalDeviceNamesItsVulkanInstance) {
  VulkanDeviceRecords& records = VulkanDeviceRecords::instance();
  XrInstance handle = XR_NULL_HANDLE;
  ASSERT_EQ(createInstanceRecord(handle, "device-records-test", {}, XR_MAKE_VERSION(1, 0, 0)), XR_SUCCESS);
  auto instance = ObjectRegistry::getInstance()->getPtr(handle);
  const auto first = fake<VkInstance>(0x1);
  const auto second = fake<VkInstance>(0x2);
  const auto own = fake<VkInstance>(0x3);
  const auto firstPhysical = fake<VkPhysicalDevice>(0x10);
  const auto secondPhysical = fake<VkPhysicalDevice>(0x20);
  const auto ownPhysical = fake<VkPhysicalDevice>(0x30);

  EXPECT_FALSE(records.handedOutFor(handle, firstPhysical)) << "nothing handed out yet";
  records.addVulkanInstance(instance, first);
  records.addVulkanInstance(instance, second);
  records.handOutPhysicalDevice(instance, first, firstPhysical);
  records.handOutPhysicalDevice(instance, second, secondPhysical);
  records.handOutPhysicalDevice(instance, own, ownPhysical);  // an instance the application made itself
  const auto onFirst = records.handedOutFor(handle, firstPhysical);
  const auto onSecond = records.handedOutFor(handle, secondPhysical);
  const auto onOwn = records.handedOutFor(handle, ownPhysical);
  ASSERT_TRUE(onFirst && onSecond && onOwn);
  EXPECT_EQ(onFirst->instance, first);
  EXPECT_TRUE(onFirst->recorded);
  EXPECT_EQ(onSecond->instance, second);
  EXPECT_TRUE(onSecond->recorded);
  EXPECT_EQ(onOwn->instance, own);
  EXPECT_FALSE(onOwn->recorded);
  EXPECT_FALSE(records.handedOutFor(handle, VK_NULL_HANDLE));
  EXPECT_FALSE(records.reportVulkanInstance(instance, own)) << "the instance has Vulkan instances of the runtime's";

  // The first instance made anew at its value: its physical device went with the old one.
  records.addVulkanInstance(instance, first);
  EXPECT_FALSE(records.handedOutFor(handle, firstPhysical));
  EXPECT_TRUE(records.handedOutFor(handle, secondPhysical));
  destroyInstanceRecord(instance);
  EXPECT_FALSE(records.handedOutFor(handle, secondPhysical));

  // XR_KHR_vulkan_enable: the first Vulkan instance reported is the one devices are made through.
  ASSERT_EQ(createInstanceRecord(handle, "device-records-test", {}, XR_MAKE_VERSION(1, 0, 0)), XR_SUCCESS);
  instance = ObjectRegistry::getInstance()->getPtr(handle);
  EXPECT_TRUE(records.reportVulkanInstance(instance, own));
  EXPECT_FALSE(records.reportVulkanInstance(instance, second));
  records.handOutPhysicalDevice(instance, own, ownPhysical);
  records.handOutPhysicalDevice(instance, second, secondPhysical);
  EXPECT_TRUE(records.handedOutFor(handle, ownPhysical)->recorded);
  EXPECT_FALSE(records.handedOutFor(handle, secondPhysical)->recorded);
  destroyInstanceRecord(instance);
}

}  // namespace
}  // namespace tessaly::test
