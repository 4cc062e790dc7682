#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pentol/src/common/json_val.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace pentol_test {

// What the test's Vulkan device is made with.
struct DeviceOptions {
  bool timelineSemaphore = false;
  bool hostQueryReset = false;
  bool externalMemoryFd = false;
  bool debugUtils = false;   // instance extension, for names and labels
  bool validation = false;   // Khronos validation layer, errors collected
  // Drawing features: tessellation, multiview, min/max samplers, dynamic
  // vertex input and extended dynamic state (claimed in the settings too).
  bool rendering = false;
};

// A real Vulkan instance and device on the machine's first device (lavapipe,
// a CPU device, is accepted), made the way the library's users make theirs.
class TestDevice {
 public:
  static std::unique_ptr<TestDevice> create(const DeviceOptions& options);
  ~TestDevice();

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkQueue queue = VK_NULL_HANDLE;

  // Validation messages of severity error received so far.
  std::vector<std::string> validationErrors();
  void recordValidationError(const char* message);

 private:
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  std::mutex lock_;
  std::vector<std::string> errors_;
};

// A test device with the library's device object on it; the device object
// is gone before the Vulkan device is destroyed. (Deferred destructions may
// hold the device object past the last reference here: its teardown then
// runs on its background worker, and the destructor callback says when.)
struct Gpu {
  std::unique_ptr<TestDevice> device;
  std::shared_ptr<vexa::pentol::rhi::vulkan::VulkanRhi> rhi;

  ~Gpu() {
    if (rhi) {
      std::promise<void> gone;
      std::future<void> done = gone.get_future();
      rhi->setDestructorCallback([&gone] { gone.set_value(); });
      rhi.reset();
      done.wait();
    }
    device.reset();
  }
};

// A device made with `options` and a device object on it with `settings`
// (by default the settings that the options claim). Null members on failure.
std::unique_ptr<Gpu> makeGpu(const DeviceOptions& options);
std::unique_ptr<Gpu> makeGpu(const DeviceOptions& options, const nlohmann::json& settings);

// The settings a device with these options claims.
nlohmann::json settingsFor(const DeviceOptions& options);

// Conversions between the library's JSON value and nlohmann::json.
vexa::pentol::json::JsonVal toJsonVal(const nlohmann::json& value);
nlohmann::json toJson(const vexa::pentol::json::JsonVal& value);

}  // namespace pentol_test
