/*
 * Fills a device's function table by asking the loader for each entry point by name.
 * loadCoreEntryPoints has to run first: it stores the instance, the device and vkGetDeviceProcAddr
 * in the table, and lookUpEntryPoint reads all three to find optional functions.
 */
#include "pentol/src/rhi/vulkan/vk_dispatch.h"

#include <cstdio>

// The loader's exported entry point; everything else is looked up through it.
extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance,
                                                                          const char* pName);

namespace vexa::pentol::rhi::vulkan {

PFN_vkGetInstanceProcAddr loaderGetInstanceProcAddr() { return &::vkGetInstanceProcAddr; }

bool loadCoreEntryPoints(DeviceDispatch& table, VkInstance instance, VkDevice device) {
  table.instance = instance;
  table.device = device;
  PFN_vkGetInstanceProcAddr getInstanceProc = loaderGetInstanceProcAddr();
  bool complete = true;
  auto report = [&](const char* name, PFN_vkVoidFunction address) {
    // Once `complete` is false nothing more is printed, so just the first missing name of a load
    // is reported; later lookups still run and store their result, null included.
    if (address == nullptr && complete) {
      std::printf("ERROR: failed to load address for '%s'\n", name);
      complete = false;
    }
    return address;
  };
#define PENTOL_VK_LOAD_INSTANCE(name) \
  table.name = reinterpret_cast<PFN_##name>(report(#name, getInstanceProc(instance, #name)));
  PENTOL_VK_INSTANCE_FUNCTIONS(PENTOL_VK_LOAD_INSTANCE)
#undef PENTOL_VK_LOAD_INSTANCE
  if (!complete) {
    // The device lookups below call through table.vkGetDeviceProcAddr, which may be the very
    // pointer that is missing here.
    return false;
  }
#define PENTOL_VK_LOAD_DEVICE(name) \
  table.name = reinterpret_cast<PFN_##name>(report(#name, table.vkGetDeviceProcAddr(device, #name)));
  PENTOL_VK_DEVICE_FUNCTIONS(PENTOL_VK_LOAD_DEVICE)
#undef PENTOL_VK_LOAD_DEVICE
  return complete;
}

PFN_vkVoidFunction lookUpEntryPoint(const DeviceDispatch& table, const char* name,
                                    const char* coreAlias) {
  PFN_vkVoidFunction address = table.vkGetDeviceProcAddr(table.device, name);
  if (address == nullptr && coreAlias != nullptr) {
    address = table.vkGetDeviceProcAddr(table.device, coreAlias);
  }
  if (address == nullptr) {
    // This last try uses `name` again, not the alias.
    address = loaderGetInstanceProcAddr()(table.instance, name);
  }
  return address;
}

}  // namespace vexa::pentol::rhi::vulkan
