/*
 * Routes OpenXR calls through hooks by keeping, for a hooked command, the layer function that its
 * hook has to call. hookCommand picks a hook by name and stores the layer function in the map
 * behind hookedCommands(); the three hand-written hooks fetch it again on each call through
 * callStored. The store must come before the hook runs, since a lookup that finds nothing ends as
 * XR_ERROR_RUNTIME_FAILURE. A shared mutex guards that map.
 */
#include "sim_command_hooks.h"

#include <mutex>
#include <stdexcept>

#include "debug_utils/sim_debug_utils_service.h"
#include "exception_handler/sim_exception_handler_service.h"
#include "logs/sim_log.h"
#include "sim_process_end.h"
#include "telemetry/sim_telemetry_service.h"

namespace xr_utils {

void preCommandHook(const char* name) {
  tessaly::TelemetryService::instance()->startCommand(name);
  tessaly::DebugUtilsService::instance()->setCurrentCommand(name);
}

void postCommandHook(const char* name, XrResult result) {
  tessaly::TelemetryService::instance()->endCommand(name, result);
}

PFN_xrVoidFunction HookedCommandMap::at(std::string_view name) const {
  // The pointer is copied out and the lock ends with this function, so no lock is held while the
  // layer function runs, and a set() made during that call cannot deadlock on it.
  std::shared_lock lock(mutex_);
  auto it = functions_.find(name);
  if (it == functions_.end()) {
    throw std::out_of_range("no layer function stored for the command");
  }
  return it->second;
}

void HookedCommandMap::set(std::string_view name, PFN_xrVoidFunction function) {
  std::unique_lock lock(mutex_);
  // The transparent hash lets find() take the string_view directly; a std::string is built only
  // for a new name. Setting a name again replaces its function.
  auto it = functions_.find(name);
  if (it == functions_.end()) {
    functions_.emplace(std::string(name), function);
  } else {
    it->second = function;
  }
}

bool HookedCommandMap::contains(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return functions_.find(name) != functions_.end();
}

std::size_t HookedCommandMap::size() const {
  std::shared_lock lock(mutex_);
  return functions_.size();
}

HookedCommandMap& hookedCommands() {
  static HookedCommandMap map;
  return map;
}

}  // namespace xr_utils

namespace tessaly {

namespace {

// The hand-written hooks take no measurement and set no current command: the
// telemetry layer brackets these three commands itself. They stop exceptions
// like the guarded hooks do.
template <class Function, class... Args>
XrResult callStored(const char* name, Args... args) noexcept {
  try {
    const auto function = reinterpret_cast<Function>(xr_utils::hookedCommands().at(name));
    return function(args...);
  } catch (...) {
    // handleException() may throw as well, and an exception leaving this noexcept function would
    // terminate the process.
    try {
      ExceptionHandlerService::instance()->handleException();
    } catch (...) {
    }
    return XR_ERROR_RUNTIME_FAILURE;
  }
}

}  // namespace

XrResult XRAPI_CALL hook_xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance) {
  return callStored<PFN_xrCreateInstance>("xrCreateInstance", createInfo, instance);
}

XrResult XRAPI_CALL hook_xrDestroyInstance(XrInstance instance) {
  // Counted while it runs, as the generated hooks count the other destroy commands.
  const process_end::Teardown teardown;
  // teardown is destroyed only after callStored has returned, so it covers the whole call.
  return callStored<PFN_xrDestroyInstance>("xrDestroyInstance", instance);
}

XrResult XRAPI_CALL hook_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                         XrSession* session) {
  return callStored<PFN_xrCreateSession>("xrCreateSession", instance, createInfo, session);
}

// Each key must match the name its hook passes to callStored, because hookCommand stores the
// function under the queried name.
const xr_utils::CommandHookTable& manualCommandHooks() {
  static const xr_utils::CommandHookTable table{
      {"xrCreateInstance", reinterpret_cast<PFN_xrVoidFunction>(&hook_xrCreateInstance)},
      {"xrDestroyInstance", reinterpret_cast<PFN_xrVoidFunction>(&hook_xrDestroyInstance)},
      {"xrCreateSession", reinterpret_cast<PFN_xrVoidFunction>(&hook_xrCreateSession)},
  };
  return table;
}

PFN_xrVoidFunction hookCommand(const char* name, PFN_xrVoidFunction function) {
  PFN_xrVoidFunction hook = nullptr;
  const auto& manual = manualCommandHooks();
  // Searched first, so a hand-written hook wins over a generated row of the same name.
  if (auto it = manual.find(name); it != manual.end()) {
    hook = it->second;
  } else {
    const auto& generated = xr_utils::commandHooks();
    if (auto row = generated.find(name); row != generated.end()) {
      hook = row->second;
    }
  }
  // Nothing is stored in this case: the caller gets the layer function itself, so no lookup by
  // name will follow.
  if (hook == nullptr) {
    SIM_LOG(Warning, "Command %s is not instrumented", name);
    return function;
  }
  xr_utils::hookedCommands().set(name, function);
  return hook;
}

}  // namespace tessaly
