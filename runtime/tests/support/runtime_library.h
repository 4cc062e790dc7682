#pragma once

// The runtime's own xrGetInstanceProcAddr, as a loader gets it: the library a
// runtime manifest names (relative to the manifest's folder unless absolute)
// loaded and negotiated with. Clients that must reach the runtime past the
// OpenXR loader (commands Debian's loader answers itself, several instances
// at once) fetch their commands through it.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <string>

namespace tessaly::test {

// The library path the manifest names, or "" when it names none.
std::string runtimeLibraryPath(const std::string& manifest);

// Loads the library the manifest names and negotiates with it; null when
// either fails. The library stays loaded.
PFN_xrGetInstanceProcAddr runtimeGetInstanceProcAddr(const std::string& manifest);

}  // namespace tessaly::test
