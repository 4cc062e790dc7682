/*
 * Turns a runtime manifest into the xrGetInstanceProcAddr of the library it names. The path found
 * in the manifest's text goes to dlopen, and the loaded library must then accept a negotiation
 * before its function pointer is handed out. A failed step shows as an empty path or a null
 * pointer.
 */
#include "runtime_library.h"

#include <dlfcn.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace tessaly::test {

std::string runtimeLibraryPath(const std::string& manifest) {
  std::ifstream in(manifest);
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  const std::string json = text.str();
  // A manifest that cannot be opened leaves the text empty, so it ends here too.
  if (!std::regex_search(json, match, std::regex(R"re("library_path"\s*:\s*"([^"]+)")re"))) {
    return "";
  }
  std::string path = match[1];
  if (!path.empty() && path[0] != '/') {
    const auto slash = manifest.rfind('/');
    // "/a/rt.json" naming "lib/x.so" gives "/a/lib/x.so", and a bare "rt.json" gives "./lib/x.so".
    path = (slash == std::string::npos ? std::string(".") : manifest.substr(0, slash)) + "/" + path;
  }
  return path;
}

PFN_xrGetInstanceProcAddr runtimeGetInstanceProcAddr(const std::string& manifest) {
  const std::string path = runtimeLibraryPath(manifest);
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
  void* library = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return nullptr;
  }
  const auto negotiate =
      reinterpret_cast<PFN_xrNegotiateLoaderRuntimeInterface>(dlsym(library, "xrNegotiateLoaderRuntimeInterface"));
  if (negotiate == nullptr) {
    return nullptr;
  }
  XrNegotiateLoaderInfo loaderInfo{};
  loaderInfo.structType = XR_LOADER_INTERFACE_STRUCT_LOADER_INFO;
  loaderInfo.structVersion = XR_LOADER_INFO_STRUCT_VERSION;
  loaderInfo.structSize = sizeof(loaderInfo);
  loaderInfo.minInterfaceVersion = 1;
  loaderInfo.maxInterfaceVersion = XR_CURRENT_LOADER_RUNTIME_VERSION;
  loaderInfo.minApiVersion = XR_MAKE_VERSION(1, 0, 0);
  loaderInfo.maxApiVersion = XR_MAKE_VERSION(1, 0x3ff, 0xfff);
  XrNegotiateRuntimeRequest request{};
  request.structType = XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST;
  request.structVersion = XR_RUNTIME_INFO_STRUCT_VERSION;
  request.structSize = sizeof(request);
  if (XR_FAILED(negotiate(&loaderInfo, &request))) {
    return nullptr;
  }
  return request.getInstanceProcAddr;
}

}  // namespace tessaly::test
