/*
 * Fills the process-wide Vulkan function pointers that the rendering code calls through, in stages
 * that must run in order. initializeVolk settles the lookup function and loads the global
 * commands; initializeVolkInstance then uses it to load the instance and device commands from the
 * first instance it is given. initializeVolkDevice loads nothing and only notes that a device is
 * in use. One mutex serialises the two loading stages, while the loaded instance and the device
 * flag are atomics that can be read without it.
 */
#include "rendering/sim_vulkan_loader.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "logs/sim_log.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"

namespace tessaly {

// Expanded once per command in the lists, this defines a pointer with the command's own name, so
// calls look like plain Vulkan calls. Each is null until its stage has run.
#define TESSALY_VK_DEFINE_COMMAND(name) PFN_##name name = nullptr;
TESSALY_VK_GLOBAL_COMMANDS(TESSALY_VK_DEFINE_COMMAND)
TESSALY_VK_INSTANCE_COMMANDS(TESSALY_VK_DEFINE_COMMAND)
TESSALY_VK_INSTANCE_OPTIONAL_COMMANDS(TESSALY_VK_DEFINE_COMMAND)
TESSALY_VK_DEVICE_COMMANDS(TESSALY_VK_DEFINE_COMMAND)
#undef TESSALY_VK_DEFINE_COMMAND
PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;

namespace {

enum class VolkState : std::uint8_t { NotTried = 0, Failed = 1, Initialized = 2 };

std::mutex initMutex;
// Read and written only under initMutex.
VolkState volkState = VolkState::NotTried;
std::atomic<bool> alreadyLoaded{false};
std::atomic<VkInstance> loadedInstance{VK_NULL_HANDLE};

// Global commands are those looked up with a null instance. vkGetInstanceProcAddr must be set
// before this runs.
void loadGlobalCommands() {
#define TESSALY_VK_LOAD_GLOBAL(name) name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(VK_NULL_HANDLE, #name));
  TESSALY_VK_GLOBAL_COMMANDS(TESSALY_VK_LOAD_GLOBAL)
#undef TESSALY_VK_LOAD_GLOBAL
}

// An instance-level command of the loaded instance, else its KHR alias.
PFN_vkVoidFunction instanceCommand(VkInstance instance, const char* name, const char* alias = nullptr) {
  PFN_vkVoidFunction address = vkGetInstanceProcAddr(instance, name);
  if (address == nullptr && alias != nullptr) {
    address = vkGetInstanceProcAddr(instance, alias);
  }
  return address;
}

}  // namespace

// The first call decides for the process: later calls return its outcome and ignore their
// argument, even after a failure.
bool initializeVolk(PFN_vkGetInstanceProcAddr getInstanceProcAddr) {
  std::lock_guard lock(initMutex);
  if (volkState != VolkState::NotTried) {
    return volkState == VolkState::Initialized;
  }
  // Set ahead of the work, so the early return below leaves the failure recorded.
  volkState = VolkState::Failed;
  if (getInstanceProcAddr != nullptr) {
    SIM_LOG(Info, "Initialize Volk with custom vkGetInstanceProcAddr %p", reinterpret_cast<void*>(getInstanceProcAddr));
    vkGetInstanceProcAddr = getInstanceProcAddr;
  } else {
    SIM_LOG(Info, "Initialize Volk");
    vkGetInstanceProcAddr = vexa::pentol::rhi::vulkan::loaderGetInstanceProcAddr();
    if (vkGetInstanceProcAddr == nullptr) {
      SIM_LOG(Error, "volkInitialize failed: %d", static_cast<int>(VK_ERROR_INITIALIZATION_FAILED));
      return false;
    }
  }
  loadGlobalCommands();
  volkState = VolkState::Initialized;
  return true;
}

bool initializeVolkInstance(VkInstance instance) {
  std::lock_guard lock(initMutex);
  // The first instance loaded stays: later calls do not replace its commands, whatever instance
  // they bring.
  if (loadedInstance.load() != VK_NULL_HANDLE || vkGetInstanceProcAddr == nullptr) {
    return true;
  }
#define TESSALY_VK_LOAD_INSTANCE(name) name = reinterpret_cast<PFN_##name>(instanceCommand(instance, #name));
  TESSALY_VK_INSTANCE_COMMANDS(TESSALY_VK_LOAD_INSTANCE)
  TESSALY_VK_INSTANCE_OPTIONAL_COMMANDS(TESSALY_VK_LOAD_INSTANCE)
#undef TESSALY_VK_LOAD_INSTANCE
  if (vkGetPhysicalDeviceProperties2 == nullptr) {
    // The core name exists from Vulkan 1.1 on; an older instance may offer the same command only
    // under its extension name.
    vkGetPhysicalDeviceProperties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        instanceCommand(instance, "vkGetPhysicalDeviceProperties2KHR"));
  }
  // The device-level commands are looked up now, while this instance is
  // alive: the loader answers dispatching entry points that stay valid after
  // the instance is gone and serve any device.
#define TESSALY_VK_LOAD_DEVICE(name) name = reinterpret_cast<PFN_##name>(instanceCommand(instance, #name));
  // Loaded before loadedInstance is stored, so a thread that reads a non-null instance there also
  // sees these pointers filled.
  TESSALY_VK_DEVICE_COMMANDS(TESSALY_VK_LOAD_DEVICE)
#undef TESSALY_VK_LOAD_DEVICE
  loadedInstance.store(instance);
  return true;
}

bool initializeVolkDevice(VkDevice device) {
  if (loadedInstance.load() == VK_NULL_HANDLE) {
    SIM_LOG(Error, "volkGetLoadedInstance is NULL, call initializeVolk() first!");
    return false;
  }
  // The commands came with the instance; the first device only marks them in use.
  if (device != VK_NULL_HANDLE) {
    // A null device skips this and still returns true, so the call can also serve to check that an
    // instance is loaded.
    alreadyLoaded.exchange(true);
  }
  return true;
}

VkInstance volkGetLoadedInstance() { return loadedInstance.load(); }

bool volkIsDeviceLoaded() { return alreadyLoaded.load(); }

}  // namespace tessaly
