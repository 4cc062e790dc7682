#pragma once

// Our OpenXR application that makes the wrong calls an application can make by
// mistake, command by command, through the OpenXR loader against whatever
// runtime XR_RUNTIME_JSON names, and checks each against the result the
// OpenXR specification names for it. Each row prints
//
//   row <group> | <command> | <call>: want <result>, got <result> ok
//
// or "FAILED" in place of "ok". A row whose answer OpenXR leaves open names
// the runtime's choice after the result ("runtime's choice: ..."). The exit
// status is the number of failed rows and checks.

#include <openxr/openxr.h>

#include <functional>
#include <string>
#include <vector>

#include "vulkan_xr_device.h"

namespace tessaly::wrong_calls {

extern int failures;

// One wrong call and the result it must give.
struct Row {
  const char* command;
  std::string call;
  XrResult expected;
  std::function<XrResult()> run;
  // Set where OpenXR leaves the answer open: what the runtime chose and why.
  const char* choice = nullptr;
};

// Runs the rows of one command group in order.
void runGroup(const char* group, const std::vector<Row>& rows);
// A check of the set-up or of a value, outside the table.
void expect(const std::string& what, bool ok, const std::string& detail = "");
std::string resultName(XrResult result);

XrInstance createInstance(const std::vector<const char*>& extensions);
XrPath toPath(XrInstance instance, const char* text);
void copyName(char* field, std::size_t size, const std::string& name);

// A path value the runtime never issued.
constexpr XrPath kNeverMadePath = 0x7777777;

// The action sets and actions the action groups share.
struct Actions {
  XrActionSet gameplay = XR_NULL_HANDLE;    // attached
  XrActionSet unattached = XR_NULL_HANDLE;  // never attached
  XrAction select = XR_NULL_HANDLE;         // boolean, left and right hand
  XrAction squeeze = XR_NULL_HANDLE;        // float, left hand
  XrAction stick = XR_NULL_HANDLE;          // vector2f, no subaction path
  XrAction grip = XR_NULL_HANDLE;           // pose, left and right hand
  XrAction vibrate = XR_NULL_HANDLE;        // vibration output, left and right hand
  XrAction lonely = XR_NULL_HANDLE;         // boolean, in the unattached set
  XrAction rumble = XR_NULL_HANDLE;         // vibration output, in the unattached set
  XrAction destroyed = XR_NULL_HANDLE;      // a boolean action's handle after xrDestroyAction
  XrActionSet destroyedSet = XR_NULL_HANDLE;  // an action set's handle after xrDestroyActionSet
};

// The application the groups work on: an instance with XR_KHR_vulkan_enable2,
// its system, a Vulkan device made through it (validation layer on), a
// session on that device with its spaces and one colour swapchain, and the
// frame loop that carries the session through its states.
class App {
 public:
  ~App() { stop(); }

  bool start(const std::vector<const char*>& extensions);
  // Polls every queued event; session-state changes are kept in `state`.
  void pollEvents();
  // Begins the session once READY and runs frames until the session reaches
  // `wanted`; false when it does not within a few seconds.
  bool runUntil(XrSessionState wanted);
  // Wait, begin, end with no layers; returns the first failure.
  XrResult frame();
  // Wait and begin a frame; its predicted display time is kept in `displayTime`.
  XrResult waitAndBegin();
  // Acquires, waits for and releases one image of the swapchain.
  XrResult cycleImage(XrSwapchain swapchain);
  // Ends and destroys the session, the Vulkan device and the instance.
  void stop();

  XrPath path(const char* text) const { return toPath(instance, text); }

  XrActionSet createActionSet(const char* name);
  XrAction createAction(XrActionSet set, const char* name, XrActionType type,
                        const std::vector<XrPath>& subactionPaths = {});
  XrSwapchain createSwapchain(std::uint32_t width, std::uint32_t height);

  XrInstance instance = XR_NULL_HANDLE;
  XrSystemId system = XR_NULL_SYSTEM_ID;
  XrSession session = XR_NULL_HANDLE;
  XrSpace local = XR_NULL_HANDLE;
  XrSpace view = XR_NULL_HANDLE;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  std::uint32_t swapchainWidth = 64;
  std::uint32_t swapchainHeight = 64;
  XrSessionState state = XR_SESSION_STATE_UNKNOWN;
  bool running = false;
  XrTime displayTime = 1;
  Actions actions;
  test::VulkanXrDevice vulkan;

 private:
  // Made by createActionSet and createAction, destroyed by stop.
  std::vector<XrActionSet> actionSets_;
  std::vector<XrAction> actions_;
};

// The groups, in the order the client runs them.
void instanceRows();                  // before any instance of the run exists
void systemRows(App& app);
void viewRows(App& app);
void pathRows(App& app);
void sessionRowsBeforeBegin(App& app);  // the session IDLE, then READY
void sessionRowsRunning(App& app);
void actionRows(App& app);            // creation, bindings, attach; before the session is focused
void frameRows(App& app);             // the session focused
void swapchainRows(App& app);
void viewLocateRows(App& app);
void spaceRows(App& app);
void actionStateRows(App& app);       // sync, state getters, haptics, sources; focused
void destroyRows(App& app);

// The second mode: three instances one after another, each with a session,
// frames and input.
int runThreeInstances();

}  // namespace tessaly::wrong_calls
