#pragma once

// Our OpenXR client application for the input cases, run through the OpenXR
// loader against whatever runtime XR_RUNTIME_JSON names. Each case prints
// "case <name>: ... ok" or "case <name>: ... FAILED (...)"; the exit status is
// the number of failed cases.

#include <openxr/openxr.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tessaly::input_client {

extern int failures;

// The application name each client program gives its instance.
extern const char kApplicationName[];

// A case on a command's result.
void check(const std::string& name, XrResult result, XrResult expected);
// A case on a value: `detail` says what was found when it is not as expected.
void expect(const std::string& name, bool ok, const std::string& detail = "");

XrInstance createInstance(const std::vector<const char*>& extensions);
XrPath toPath(XrInstance instance, const char* text);
// Copies a name into a fixed field; a name as long as the field keeps no terminator.
void copyName(char* field, std::size_t size, const std::string& name);

// A command fetched through the loader's xrGetInstanceProcAddr (null when refused).
template <class Pfn>
Pfn proc(XrInstance instance, const char* name) {
  PFN_xrVoidFunction function = nullptr;
  if (XR_FAILED(xrGetInstanceProcAddr(instance, name, &function))) {
    return nullptr;
  }
  return reinterpret_cast<Pfn>(function);
}

// The modes that run a Vulkan session, brought to FOCUSED by a frame loop.
int runPalmoSession();
int runSimpleControllerSession();

}  // namespace tessaly::input_client
