#pragma once

// The shape of every generated command hook: a function with the command's
// own prototype that calls the layer function stored for the command's name.

#ifndef XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_VULKAN
#endif
#ifndef XR_USE_TIMESPEC
#define XR_USE_TIMESPEC
#endif
#include <time.h>
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>
#include <openxr/tessaly_openxr.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "exception_handler/sim_exception_handler_service.h"
#include "sim_command_hooks.h"
#include "sim_process_end.h"

namespace xr_utils {

// A command name usable as a template argument.
template <std::size_t N>
struct CommandName {
  constexpr CommandName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N];
};

template <CommandName Name, class Pfn>
struct GuardedHook;

template <CommandName Name, class... Args>
struct GuardedHook<Name, XrResult(XRAPI_PTR*)(Args...)> {
  using Function = XrResult(XRAPI_PTR*)(Args...);

  // The destroy commands are counted while they run: a process that exits
  // meanwhile lets them finish before it ends (see sim_process_end.h).
  static constexpr bool kDestroys = std::string_view(Name.text).starts_with("xrDestroy");

  static XrResult XRAPI_CALL call(Args... args) noexcept {
    if constexpr (kDestroys) {
      const tessaly::process_end::Teardown teardown;
      return guarded(args...);
    } else {
      return guarded(args...);
    }
  }

  static XrResult guarded(Args... args) noexcept {
    try {
      preCommandHook(Name.text);
      const auto function = reinterpret_cast<Function>(hookedCommands().at(Name.text));
      const XrResult result = function(args...);
      postCommandHook(Name.text, result);
      return result;
    } catch (...) {
      try {
        tessaly::ExceptionHandlerService::instance()->handleException();
      } catch (...) {
        // Nothing may reach the application; the result below says what happened.
      }
      return XR_ERROR_RUNTIME_FAILURE;
    }
  }
};

}  // namespace xr_utils
