// The case reporting and small helpers every loader client program shares.

#include "input_client.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tessaly::input_client {

// Shared by check and expect, which only ever add to it.
int failures = 0;

// The result must match exactly: where XR_SUCCESS is expected, another success code such as
// XR_SESSION_NOT_FOCUSED fails too.
void check(const std::string& name, XrResult result, XrResult expected) {
  const bool ok = result == expected;
  failures += ok ? 0 : 1;
  // A failed case leaves the line open for the expected code printed below.
  std::printf("case %s: %d %s", name.c_str(), static_cast<int>(result), ok ? "ok\n" : "FAILED");
  if (!ok) {
    std::printf(" (expected %d)\n", static_cast<int>(expected));
  }
  // Flushed after each case, so its line is not lost if the next one crashes.
  std::fflush(stdout);
}

void expect(const std::string& name, bool ok, const std::string& detail) {
  failures += ok ? 0 : 1;
  std::printf("case %s: %s\n", name.c_str(), ok ? "ok" : ("FAILED (" + detail + ")").c_str());
  std::fflush(stdout);
}

XrInstance createInstance(const std::vector<const char*>& extensions) {
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  // The struct starts zeroed, so copying one byte less than the field holds keeps a terminating
  // zero.
  std::strncpy(info.applicationInfo.applicationName, kApplicationName, XR_MAX_APPLICATION_NAME_SIZE - 1);
  std::strncpy(info.applicationInfo.engineName, "none", XR_MAX_ENGINE_NAME_SIZE - 1);
  info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.enabledExtensionNames = extensions.data();
  XrInstance instance = XR_NULL_HANDLE;
  check("create instance", xrCreateInstance(&info, &instance), XR_SUCCESS);
  return instance;
}

XrPath toPath(XrInstance instance, const char* text) {
  XrPath path = XR_NULL_PATH;
  // The result is dropped, so callers see a failure only through the path value.
  xrStringToPath(instance, text, &path);
  return path;
}

void copyName(char* field, std::size_t size, const std::string& name) {
  // Zeroing first pads a short name to the whole field; a longer one is cut at `size` bytes.
  std::memset(field, 0, size);
  std::memcpy(field, name.data(), std::min(size, name.size()));
}

}  // namespace tessaly::input_client
