#pragma once

// Our OpenXR application that makes the wrong calls an application can make by
// mistake, command by command, through the OpenXR loader against whatever
// runtime XR_RUNTIME_JSON names, and checks each against the result the
// OpenXR specification names for it. Each row prints
//
//   row <group> | <command> | <call>: want <result>, got <result> ok
//
// or "FAILED" in place of "ok". A row whose answer OpenXR leaves open names
// the runtime's choice after the result ("runtime's choice: ..."). A row left
// out through TESSALY_WRONG_CALLS_SKIP prints "skipped" and counts as failed.
// The exit status is the number of failed rows and checks.

#include <openxr/openxr.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::wrong_calls {

// The failure count, the checks outside the table ("case ..." lines) and the
// helpers come from our input client's common part.
using input_client::copyName;
using input_client::expect;
using input_client::failures;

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
// Tells the rows as not run, for `why`: each counts as failed.
void notRun(const char* group, const std::vector<Row>& rows, const std::string& why);
std::string resultName(XrResult result);

// A path value the runtime never issued.
constexpr XrPath kNeverMadePath = 0x7777777;
// A handle value the runtime never issued.
constexpr std::uintptr_t kNeverMadeHandle = 0x5151;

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
  XrAction aim = XR_NULL_HANDLE;            // pose, no subaction path, in the unattached set
  XrAction destroyed = XR_NULL_HANDLE;      // a boolean action's handle after xrDestroyAction
  XrActionSet destroyedSet = XR_NULL_HANDLE;  // an action set's handle after xrDestroyActionSet
};

// The application the groups work on: our input client's Vulkan session
// (instance with XR_KHR_vulkan_enable2, Vulkan device with the validation
// layer, session, STAGE and LOCAL spaces, frame loop), plus a VIEW space and
// one colour swapchain.
class App : public input_client::VulkanSessionApp {
 public:
  ~App() { stop(); }

  bool start(const std::vector<const char*>& extensions);
  // Wait and begin a frame; its predicted display time is kept in `displayTime`.
  XrResult waitAndBegin();
  // Acquires, waits for and releases one image of the swapchain.
  XrResult cycleImage(XrSwapchain swapchain);
  XrSwapchain createSwapchain(std::uint32_t width, std::uint32_t height);
  // Destroys the swapchain and the VIEW space, then what the input client's app holds.
  void stop();

  XrSpace view = XR_NULL_HANDLE;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  std::uint32_t swapchainWidth = 64;
  std::uint32_t swapchainHeight = 64;
  XrTime displayTime = 1;
  Actions actions;
};

// The groups, in the order the client runs them.
void instanceRows();                  // before any instance of the run exists
void systemRows(App& app);
void viewRows(App& app);
void pathRows(App& app);
void creationRows(App& app);          // the Vulkan commands, sessions and swapchains made wrong; the session IDLE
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
