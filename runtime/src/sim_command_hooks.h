#pragma once

// The pointers that xrGetInstanceProcAddr hands out: for every instrumented
// command a hook that brackets the call with the telemetry measurement and the
// debug-utils current command, finds the layer function by name, and turns any
// exception into XR_ERROR_RUNTIME_FAILURE plus an exit request to the
// application's active session.

#include <openxr/openxr.h>

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace xr_utils {

// Runs before a command: starts the calling thread's telemetry measurement and
// names the command as the debug-utils current command.
void preCommandHook(const char* name);
// Runs after a command: ends the measurement and counts the result.
void postCommandHook(const char* name, XrResult result);

// Command name -> the layer function that the command's hook calls; written
// by hookCommand on the thread that queries a command, read by every hooked
// call on any thread.
class HookedCommandMap {
 public:
  // The stored function; throws std::out_of_range when the name has none.
  PFN_xrVoidFunction at(std::string_view name) const;
  void set(std::string_view name, PFN_xrVoidFunction function);
  bool contains(std::string_view name) const;
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, PFN_xrVoidFunction, Hash, std::equal_to<>> functions_;
};

HookedCommandMap& hookedCommands();

using CommandHookTable = std::unordered_map<std::string, PFN_xrVoidFunction>;
// Command name -> generated guarded hook (one row per command of the command list).
const CommandHookTable& commandHooks();

}  // namespace xr_utils

namespace tessaly {

// Command name -> hand-written hook ("xrCreateInstance", "xrDestroyInstance", "xrCreateSession").
const xr_utils::CommandHookTable& manualCommandHooks();

// The pointer to hand out for a command served by `function`: its hand-written
// hook, else its generated hook (both then call `function`), else `function`
// itself with the warning "Command %s is not instrumented".
PFN_xrVoidFunction hookCommand(const char* name, PFN_xrVoidFunction function);

XrResult XRAPI_CALL hook_xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance);
XrResult XRAPI_CALL hook_xrDestroyInstance(XrInstance instance);
XrResult XRAPI_CALL hook_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                         XrSession* session);

}  // namespace tessaly
