// The guarded hooks (include first: it sets up the platform parts of the OpenXR headers).
#include "vexa/sim_xrapi_cmd_hooks.gen"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "debug_utils/sim_debug_utils_service.h"
#include "sim_command_hooks.h"

namespace tessaly::test {
namespace {

// What the probe functions received.
struct Received {
  XrPosef pose{};
  XrVector2f vector{};
  float value = 0.0f;
  XrPath path = XR_NULL_PATH;
  XrSession session = XR_NULL_HANDLE;
  // Shared by all probes, so the total also reveals a hook that calls its function twice.
  int calls = 0;
  std::string currentCommand;
};
// The probes are plain function pointers and cannot capture, so they report through this global.
// It has no lock: use it from one thread only and reset it at the start of a test.
Received received;

XrResult XRAPI_CALL probeLocation(XrSession session, XrPath topLevelPath, XrPath inputSourcePath, XrSpace,
                                  XrPosef pose) {
  received.session = session;
  // Folds both paths into one field: for 5000 and 5003 the stored value is 3.
  received.path = inputSourcePath ^ topLevelPath;
  received.pose = pose;
  ++received.calls;
  return XR_SUCCESS;
}
XrResult XRAPI_CALL probeVector(XrSession, XrPath, XrPath, XrVector2f state) {
  received.vector = state;
  ++received.calls;
  return XR_SUCCESS;
}
XrResult XRAPI_CALL probeFloat(XrSession, float rate) {
  received.value = rate;
  // Read while the call is still running, so the name matches only if the hook set it before
  // calling down.
  received.currentCommand = DebugUtilsService::instance()->currentCommand();
  ++received.calls;
  // A failure code, so that the test can tell the passed-through result from a success made up by
  // the hook.
  return XR_ERROR_HANDLE_INVALID;
}

// One exception derived from std::exception, one unrelated class and one plain integer. A handler
// for std::exception catches only the first; the other two need a catch-all.
enum class Throw { Standard, Custom, Integer };
Throw throwKind = Throw::Standard;
struct CustomFailure {};
XrResult XRAPI_CALL throwingProperties(XrInstance, XrSystemId, XrSystemProperties*) {
  switch (throwKind) {
    case Throw::Standard: throw std::runtime_error("layer failure");
    case Throw::Custom: throw CustomFailure{};
    case Throw::Integer: throw 7;
  }
  // Each enumerator throws above; this return only closes the remaining path.
  return XR_SUCCESS;
}
XrResult XRAPI_CALL throwingCreateSession(XrInstance, const XrSessionCreateInfo*, XrSession*) {
  throw std::logic_error("create session failure");
}

// A layer above every other whose xrGetSystemProperties and xrCreateSession throw.
class ThrowingLayer : public XrApiLayerBase {
 public:
  explicit ThrowingLayer(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Plugins) {
    // The cast erases the signature, so the compiler no longer checks it. The function must match
    // the command's exact prototype, because the caller casts the pointer back to that type.
    registerXrApiFunction("xrGetSystemProperties", reinterpret_cast<PFN_xrVoidFunction>(&throwingProperties), 0);
    registerXrApiFunction("xrCreateSession", reinterpret_cast<PFN_xrVoidFunction>(&throwingCreateSession), 0);
  }
};

TEST(CommandHookTable, OneGeneratedHookPerListedCommand) {
  const auto& hooks = xr_utils::commandHooks();
  EXPECT_EQ(hooks.size(), 276u);
  EXPECT_EQ(hooks.at("xrLocateViews"), reinterpret_cast<PFN_xrVoidFunction>(&xr_utils::guarded_hook_xrLocateViews));
  EXPECT_EQ(hooks.at("xrCreateSession"), reinterpret_cast<PFN_xrVoidFunction>(&xr_utils::guarded_hook_xrCreateSession));
  EXPECT_EQ(hooks.at("xrEnableUserCalibrationEventsML"),
            reinterpret_cast<PFN_xrVoidFunction>(&xr_utils::guarded_hook_xrEnableUserCalibrationEventsML));
  // Names are matched with their letter case, as xrGetInstanceProcAddr does.
  EXPECT_EQ(hooks.count("xrlocateviews"), 0u);
  EXPECT_EQ(hooks.count("xrAcquireOutputSwapchainImage"), 0u);
  // Hooks receive no command name, so two commands sharing one hook could not be told apart. The
  // set catches a duplicate pointer by coming out smaller than the table.
  std::set<PFN_xrVoidFunction> distinct;
  for (const auto& [name, hook] : hooks) distinct.insert(hook);
  EXPECT_EQ(distinct.size(), hooks.size());
  EXPECT_EQ(tessaly::manualCommandHooks().size(), 3u);
}

using CommandHooks = ApiTest;

TEST_F(CommandHooks, ByValueArgumentsReachTheLayerUnchanged) {
  received = {};
  // hookCommand stores the probe as the function to call and returns the hook, so this test needs
  // neither an instance nor a layer serving these commands.
  ASSERT_EQ(hookCommand("xrSetInputDeviceLocationEXT", reinterpret_cast<PFN_xrVoidFunction>(&probeLocation)),
            reinterpret_cast<PFN_xrVoidFunction>(&xr_utils::guarded_hook_xrSetInputDeviceLocationEXT));
  hookCommand("xrSetInputDeviceStateVector2fEXT", reinterpret_cast<PFN_xrVoidFunction>(&probeVector));
  hookCommand("xrRequestDisplayRefreshRateQV", reinterpret_cast<PFN_xrVoidFunction>(&probeFloat));

  // All seven floats differ, so a swapped or dropped one shows in the comparison.
  const XrPosef pose{{0.1f, -0.2f, 0.3f, 0.9f}, {1.5f, -2.5f, 3.25f}};
  const auto session = reinterpret_cast<XrSession>(std::uintptr_t{0x1234});
  EXPECT_EQ(xr_utils::guarded_hook_xrSetInputDeviceLocationEXT(session, 5000, 5003, XR_NULL_HANDLE, pose), XR_SUCCESS);
  EXPECT_EQ(received.session, session);
  EXPECT_EQ(received.path, 5000u ^ 5003u);
  // XrPosef is seven floats without padding, so comparing bytes compares exactly the values.
  EXPECT_EQ(std::memcmp(&received.pose, &pose, sizeof(pose)), 0);
  EXPECT_EQ(xr_utils::guarded_hook_xrSetInputDeviceStateVector2fEXT(session, 1, 2, XrVector2f{0.25f, -0.75f}),
            XR_SUCCESS);
  EXPECT_EQ(received.vector.x, 0.25f);
  EXPECT_EQ(received.vector.y, -0.75f);
  // A failure code passes through unchanged; the hook names the current command first.
  EXPECT_EQ(xr_utils::guarded_hook_xrRequestDisplayRefreshRateQV(session, 90.5f), XR_ERROR_HANDLE_INVALID);
  EXPECT_EQ(received.value, 90.5f);
  EXPECT_EQ(received.currentCommand, "xrRequestDisplayRefreshRateQV");
  EXPECT_EQ(received.calls, 3);
}

TEST_F(CommandHooks, RepeatedQueriesKeepTheHookAndStoreTheLatestFunction) {
  const XrInstance handle = instance();
  PFN_xrVoidFunction first = nullptr;
  PFN_xrVoidFunction second = nullptr;
  ASSERT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(handle, "xrGetSystemProperties", &first), XR_SUCCESS);
  ASSERT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(handle, "xrGetSystemProperties", &second), XR_SUCCESS);
  // The caller gets the hook both times; the layer's own function is kept behind it in
  // hookedCommands().
  EXPECT_EQ(first, second);
  EXPECT_EQ(xr_utils::hookedCommands().at("xrGetSystemProperties"),
            stack()->getXrApiFunctionEntry("xrGetSystemProperties").function);

  // A layer that now serves the command takes effect from the next query on.
  stack()->setXrApiLayer(std::make_shared<ThrowingLayer>(stack()));
  ASSERT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(handle, "xrGetSystemProperties", &second), XR_SUCCESS);
  // The address is the same although the function behind it changed, so callers may keep a hook
  // pointer across layer changes.
  EXPECT_EQ(first, second);
  EXPECT_EQ(xr_utils::hookedCommands().at("xrGetSystemProperties"),
            reinterpret_cast<PFN_xrVoidFunction>(&throwingProperties));

  PFN_xrVoidFunction createSession = nullptr;
  ASSERT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(handle, "xrCreateSession", &createSession), XR_SUCCESS);
  // The generated table has a hook for this command as well, but the hand-written one takes
  // precedence.
  EXPECT_EQ(createSession, reinterpret_cast<PFN_xrVoidFunction>(&hook_xrCreateSession));
}

TEST_F(CommandHooks, AnExceptionBecomesRuntimeFailureAndAnExitRequest) {
  const XrInstance handle = instance();
  addHeadset(handle);
  const XrSession session = createSession(handle);
  beginSession(handle, session);
  // Drains the events of the start-up, so the list checked below holds only what the exceptions
  // caused.
  pollAll(handle);
  auto getProperties = command<PFN_xrGetSystemProperties>("xrGetSystemProperties");
  stack()->setXrApiLayer(std::make_shared<ThrowingLayer>(stack()));
  // Adding the layer alone does not redirect the hook; this second query is what stores the
  // throwing function behind it.
  getProperties = command<PFN_xrGetSystemProperties>("xrGetSystemProperties");

  // Three exceptions in a row lead to one way down: the event list below holds a single
  // SYNCHRONIZED and a single STOPPING, so repeated exit requests add nothing.
  for (Throw kind : {Throw::Standard, Throw::Custom, Throw::Integer}) {
    throwKind = kind;
    XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
    EXPECT_EQ(getProperties(handle, XrInstanceData::kSystemId, &properties), XR_ERROR_RUNTIME_FAILURE);
  }
  // The running session was asked to exit: it reports the way down to stopping.
  EXPECT_EQ(pollAll(handle), (std::vector<std::string>{"XR_SESSION_STATE_SYNCHRONIZED", "XR_SESSION_STATE_STOPPING"}));

  // The hand-written hooks stop exceptions too.
  XrSessionCreateInfo createInfo{XR_TYPE_SESSION_CREATE_INFO};
  createInfo.systemId = XrInstanceData::kSystemId;
  XrSession created = XR_NULL_HANDLE;
  EXPECT_EQ(command<PFN_xrCreateSession>("xrCreateSession", handle)(handle, &createInfo, &created),
            XR_ERROR_RUNTIME_FAILURE);
  EXPECT_EQ(created, XR_NULL_HANDLE);
}

TEST_F(CommandHooks, WithoutARunningSessionAnExceptionChangesNoSession) {
  const XrInstance handle = instance();
  const XrSession session = createSession(handle);
  // The session is READY but was never begun. Its events are drained here so that any later one
  // would have to come from the exception.
  pollAll(handle);
  stack()->setXrApiLayer(std::make_shared<ThrowingLayer>(stack()));
  XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
  EXPECT_EQ(command<PFN_xrGetSystemProperties>("xrGetSystemProperties")(handle, XrInstanceData::kSystemId, &properties),
            XR_ERROR_RUNTIME_FAILURE);
  EXPECT_TRUE(pollAll(handle).empty());
  EXPECT_EQ(ObjectRegistry::getInstance()->getPtr(session)->getSessionState(), XR_SESSION_STATE_READY);
}

TEST_F(CommandHooks, QueriesAndCallsFromManyThreads) {
  const XrInstance handle = instance();
  // The threads only count failures; the single assertion runs on the main thread after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        PFN_xrVoidFunction function = nullptr;
        // Each query stores the function again while other threads call through the same hook, so
        // 4 threads with 300 rounds put 1200 stores and as many calls in competition.
        if (XrApiStack::sim_xrGetInstanceProcAddr(handle, "xrGetSystemProperties", &function) != XR_SUCCESS) {
          ++failures;
          continue;
        }
        XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
        if (reinterpret_cast<PFN_xrGetSystemProperties>(function)(handle, XrInstanceData::kSystemId, &properties) !=
            XR_SUCCESS) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(CommandHooks, AHookWithoutAStoredFunctionFailsCleanly) {
  // Only reachable by calling a generated hook that was never handed out.
  EXPECT_FALSE(xr_utils::hookedCommands().contains("xrSetTrackingOptimizationSettingsHintQCOM"));
  // The null session is not what gets reported: with no function stored behind it, the hook
  // answers a runtime failure, not an invalid handle.
  EXPECT_EQ(xr_utils::guarded_hook_xrSetTrackingOptimizationSettingsHintQCOM(XR_NULL_HANDLE, 1, 2),
            XR_ERROR_RUNTIME_FAILURE);
}

}  // namespace
}  // namespace tessaly::test
