// The XR_EXT_debug_utils rows against the runtime itself: its library, named
// by the manifest XR_RUNTIME_JSON names, is loaded and negotiated with as a
// loader would, and every command is fetched through the runtime's own
// xrGetInstanceProcAddr. Debian's OpenXR loader answers these commands
// itself, so only this way do they reach the runtime's checks.

#include <cstdlib>

#include "extension_table.h"
#include "runtime_library.h"

namespace tessaly::wrong_calls {

namespace {

// Looks the command up on the instance passed in, not on f.instance, so it also serves commands
// fetched with XR_NULL_HANDLE before an instance exists. Pfn must be the type of the command
// named, as the cast checks nothing.
template <class Pfn>
Pfn core(const Fixture& f, XrInstance instance, const char* name) {
  PFN_xrVoidFunction function = nullptr;
  f.getProcAddr(instance, name, &function);
  return reinterpret_cast<Pfn>(function);
}

XrInstance makeInstance(const Fixture& f, const std::vector<const char*>& extensions) {
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  copyName(info.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE - 1, "tessaly-debug-utils-direct");
  info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.enabledExtensionNames = extensions.data();
  XrInstance instance = XR_NULL_HANDLE;
  // A failed creation is recorded by expect and leaves the handle null; the caller carries on with
  // it.
  expect("create instance", core<PFN_xrCreateInstance>(f, XR_NULL_HANDLE, "xrCreateInstance")(&info, &instance) ==
                                XR_SUCCESS);
  return instance;
}

// Needs f.instance and f.system set, and a Vulkan device made for them. The result code is
// dropped: on failure the handle stays null, which the check for a session and a space in
// runDebugUtilsDirect reports.
XrSession makeSession(const Fixture& f, const test::VulkanXrDevice& vulkan) {
  const XrGraphicsBindingVulkan2KHR binding = vulkan.binding();
  XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
  info.next = &binding;
  info.systemId = f.system;
  XrSession session = XR_NULL_HANDLE;
  core<PFN_xrCreateSession>(f, f.instance, "xrCreateSession")(f.instance, &info, &session);
  return session;
}

XrSpace makeSpace(const Fixture& f) {
  XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  // An all-zero orientation is no unit quaternion and makes the pose invalid; w = 1 gives the
  // identity.
  info.poseInReferenceSpace.orientation.w = 1.0f;
  info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  XrSpace space = XR_NULL_HANDLE;
  core<PFN_xrCreateReferenceSpace>(f, f.instance, "xrCreateReferenceSpace")(f.session, &info, &space);
  return space;
}

}  // namespace

int runDebugUtilsDirect() {
  const char* manifest = std::getenv("XR_RUNTIME_JSON");
  const std::string path = manifest != nullptr ? test::runtimeLibraryPath(manifest) : "";
  Fixture f;
  f.getProcAddr = manifest != nullptr ? test::runtimeGetInstanceProcAddr(manifest) : nullptr;
  expect("the runtime's own xrGetInstanceProcAddr", f.getProcAddr != nullptr, path);
  if (f.getProcAddr == nullptr) {
    return failures;
  }
  const auto enumerate = core<PFN_xrEnumerateInstanceExtensionProperties>(f, XR_NULL_HANDLE,
                                                                          "xrEnumerateInstanceExtensionProperties");
  std::uint32_t count = 0;
  // Capacity 0 asks for the count alone. The array is then made with the type set in its elements,
  // as the second call requires.
  enumerate(nullptr, 0, &count, nullptr);
  std::vector<XrExtensionProperties> properties(count, {XR_TYPE_EXTENSION_PROPERTIES});
  enumerate(nullptr, count, &count, properties.data());
  for (const auto& p : properties) {
    f.offered.insert(p.extensionName);
  }

  // The runtime keeps one instance at a time: the lookups on an instance
  // without extensions come first.
  const XrInstance gone = makeInstance(f, {});
  // The handle's value is kept after the destroy: it becomes the destroyed XrInstance of
  // f.destroyed.
  core<PFN_xrDestroyInstance>(f, gone, "xrDestroyInstance")(gone);
  f.bare = makeInstance(f, {});
  lookupRows(f, {"XR_EXT_debug_utils"});
  // Has to go before f.instance is made, since the runtime holds one instance at a time.
  core<PFN_xrDestroyInstance>(f, f.bare, "xrDestroyInstance")(f.bare);
  f.instance = makeInstance(f, {"XR_EXT_debug_utils", "XR_KHR_vulkan_enable2"});
  XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  // Fills f.system, which the Vulkan device and both sessions below are made with.
  core<PFN_xrGetSystem>(f, f.instance, "xrGetSystem")(f.instance, &systemInfo, &f.system);
  test::VulkanXrDevice vulkan;
  const std::string failed = vulkan.create(f.getProcAddr, f.instance, f.system);
  expect("Vulkan device through the runtime", failed.empty(), failed);
  const auto destroySession = core<PFN_xrDestroySession>(f, f.instance, "xrDestroySession");
  // Made and destroyed at once, before the session that is kept, to have a session handle that was
  // valid once.
  const XrSession first = makeSession(f, vulkan);
  destroySession(first);
  f.session = makeSession(f, vulkan);
  f.local = makeSpace(f);
  const XrSpace goneSpace = makeSpace(f);
  const auto destroySpace = core<PFN_xrDestroySpace>(f, f.instance, "xrDestroySpace");
  destroySpace(goneSpace);
  expect("a session and a space", first != XR_NULL_HANDLE && f.session != XR_NULL_HANDLE && f.local != XR_NULL_HANDLE);

  // The keys are handle type names, the same strings a parameter's base holds, so that a handle
  // argument can be looked up by its type.
  f.live = {{"XrInstance", reinterpret_cast<std::uint64_t>(f.instance)},
            {"XrSession", reinterpret_cast<std::uint64_t>(f.session)},
            {"XrSpace", reinterpret_cast<std::uint64_t>(f.local)}};
  f.destroyed = {{"XrInstance", reinterpret_cast<std::uint64_t>(gone)},
                 {"XrSession", reinterpret_cast<std::uint64_t>(first)},
                 {"XrSpace", reinterpret_cast<std::uint64_t>(goneSpace)}};
  makeObjects(f);

  generalRows(f, {"XR_EXT_debug_utils"});
  debugUtilsRows(f);

  // Teardown runs from child to parent: the messenger and the space, the session, the Vulkan
  // device the session was bound to, then the instance.
  destroyHandle(f, "XrDebugUtilsMessengerEXT", f.live["XrDebugUtilsMessengerEXT"]);
  destroySpace(f.local);
  destroySession(f.session);
  vulkan.destroy();
  core<PFN_xrDestroyInstance>(f, f.instance, "xrDestroyInstance")(f.instance);
  // Read after the teardown, so that errors raised while destroying the session and the device
  // count too.
  const auto errors = test::VulkanXrDevice::validationErrors();
  expect("no Vulkan validation error", errors.empty(), errors.empty() ? "" : errors.front());
  // The library stays loaded: its services end with the process, as under a loader.
  return failures;
}

}  // namespace tessaly::wrong_calls
