// The wrong-call table's runner, the application it works on, and main:
//
//   tessaly_wrong_calls_client table            every group in turn on one Vulkan session
//   tessaly_wrong_calls_client extensions       the extension commands, a group per extension
//   tessaly_wrong_calls_client debug-utils      XR_EXT_debug_utils against the runtime directly
//   tessaly_wrong_calls_client three-instances  three instances one after another

#include "wrong_calls_client.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extension_table.h"

#include <openxr/openxr_reflection.h>

namespace tessaly::input_client {

// Picks one of four modes from the first argument and returns that mode's result as the exit
// status. In table mode the instance rows run before a session exists, then one App is started and
// handed to the groups in turn; their order matters because the session moves from idle to focused
// on the way. The groups hand lists of Row to runGroup, which makes each call, compares the
// result, prints a line and adds to the shared failure count. A crash inside a row is told by a
// signal handler, from a line written before the call.
const char kApplicationName[] = "tessaly-wrong-calls-client";

}  // namespace tessaly::input_client

namespace tessaly::wrong_calls {

// The reflection header's list macro expands to one case per result it knows, so names follow the
// OpenXR headers in use. A value without a case comes back as its number.
std::string resultName(XrResult result) {
  switch (result) {
#define TESSALY_RESULT_NAME(name, value) \
  case name:                             \
    return #name;
    XR_LIST_ENUM_XrResult(TESSALY_RESULT_NAME)
#undef TESSALY_RESULT_NAME
    default:
      return std::to_string(static_cast<int>(result));
  }
}

namespace {

// The row running now, told on the way out by a runtime that crashes on it.
char crashLine[1024] = {};

// Uses write because printf may not be called from a signal handler. An empty crashLine means the
// crash came outside a row, and then nothing is printed.
void tellCrash(int signal) {
  if (crashLine[0] != '\0') {
    const ssize_t written = write(STDOUT_FILENO, crashLine, std::strlen(crashLine));
    static_cast<void>(written);
  }
  // With the default action back, the raised signal ends the process, so the caller still sees a
  // death by signal.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The rows to leave out, from TESSALY_WRONG_CALLS_SKIP: texts separated by
// ';', each skipping every row whose "<command> | <call>" holds it. A runtime
// that crashes on a row can be asked the rows after it; a row left out is not
// answered, so it counts as failed.
std::vector<std::string> skippedRows() {
  std::vector<std::string> texts;
  const char* value = std::getenv("TESSALY_WRONG_CALLS_SKIP");
  std::string rest = value != nullptr ? value : "";
  while (!rest.empty()) {
    const auto end = rest.find(';');
    // An empty text would be found in every row's name and skip the whole table. "a;;b" therefore
    // gives just "a" and "b".
    if (end != 0) {
      texts.push_back(rest.substr(0, end));
    }
    // Without the npos case, end + 1 would wrap to 0 and the loop would take the same text again
    // without end.
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
  }
  return texts;
}

}  // namespace

void runGroup(const char* group, const std::vector<Row>& rows) {
  // Read once, on the first call, and shared by the later groups.
  static const std::vector<std::string> skipped = skippedRows();
  static const bool handlersSet = [] {
    for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) {
      std::signal(signal, &tellCrash);
    }
    return true;
  }();
  static_cast<void>(handlersSet);
  for (const Row& row : rows) {
    const std::string named = std::string(row.command) + " | " + row.call;
    const bool skip = std::any_of(skipped.begin(), skipped.end(),
                                  [&](const std::string& text) { return named.find(text) != std::string::npos; });
    if (skip) {
      ++failures;
      std::printf("row %s | %s | %s: skipped (TESSALY_WRONG_CALLS_SKIP) FAILED\n", group, row.command,
                  row.call.c_str());
      continue;
    }
    // Formatted before the call, since the handler cannot do it safely. Text beyond 1023
    // characters is cut.
    std::snprintf(crashLine, sizeof(crashLine), "row %s | %s | %s: crashed\n", group, row.command, row.call.c_str());
    const XrResult result = row.run();
    // Cleared at once, so that a later crash is not blamed on this row.
    crashLine[0] = '\0';
    // Exact equality: another success code than the expected one fails as well.
    const bool ok = result == row.expected;
    failures += ok ? 0 : 1;
    std::printf("row %s | %s | %s: want %s, got %s %s", group, row.command, row.call.c_str(),
                resultName(row.expected).c_str(), resultName(result).c_str(), ok ? "ok" : "FAILED");
    if (row.choice != nullptr) {
      std::printf(" (runtime's choice: %s)", row.choice);
    }
    std::printf("\n");
    // Flushed here, so that a crash in a later row does not lose this line in the buffer.
    std::fflush(stdout);
  }
}

void notRun(const char* group, const std::vector<Row>& rows, const std::string& why) {
  for (const Row& row : rows) {
    ++failures;
    std::printf("row %s | %s | %s: not run, %s FAILED\n", group, row.command, row.call.c_str(), why.c_str());
  }
  std::fflush(stdout);
}

bool App::start(const std::vector<const char*>& extensions) {
  if (!VulkanSessionApp::start(extensions)) {
    return false;
  }
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  // The identity rotation. A zeroed quaternion is not of unit length and makes the pose invalid.
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
  xrCreateReferenceSpace(session_, &spaceInfo, &view);
  swapchain = createSwapchain(swapchainWidth, swapchainHeight);
  expect("VIEW space and swapchain", view != XR_NULL_HANDLE && swapchain != XR_NULL_HANDLE);
  return view != XR_NULL_HANDLE && swapchain != XR_NULL_HANDLE;
}

XrSwapchain App::createSwapchain(std::uint32_t width, std::uint32_t height) {
  std::uint32_t count = 0;
  xrEnumerateSwapchainFormats(session_, 0, &count, nullptr);
  std::vector<std::int64_t> formats(count);
  xrEnumerateSwapchainFormats(session_, count, &count, formats.data());
  if (formats.empty()) {
    return XR_NULL_HANDLE;
  }
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  // OpenXR lists formats in the runtime's order of preference, so the first is its favourite.
  info.format = formats.front();
  info.sampleCount = 1;
  info.width = width;
  info.height = height;
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  XrSwapchain made = XR_NULL_HANDLE;
  const XrResult result = xrCreateSwapchain(session_, &info, &made);
  expect("create swapchain", result == XR_SUCCESS, resultName(result));
  return made;
}

XrResult App::waitAndBegin() {
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  XrResult result = xrWaitFrame(session_, nullptr, &frameState);
  if (XR_SUCCEEDED(result)) {
    // Kept only when the wait succeeded; after a failed wait displayTime still holds its earlier
    // value and no frame is begun.
    displayTime = frameState.predictedDisplayTime;
    result = xrBeginFrame(session_, nullptr);
  }
  return result;
}

// Stops at the first step that fails and returns its result, so an image whose wait fails stays
// acquired.
XrResult App::cycleImage(XrSwapchain chain) {
  std::uint32_t index = 0;
  XrResult result = xrAcquireSwapchainImage(chain, nullptr, &index);
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  waitInfo.timeout = XR_INFINITE_DURATION;
  if (XR_SUCCEEDED(result)) {
    result = xrWaitSwapchainImage(chain, &waitInfo);
  }
  if (XR_SUCCEEDED(result)) {
    result = xrReleaseSwapchainImage(chain, nullptr);
  }
  return result;
}

void App::stop() {
  if (swapchain != XR_NULL_HANDLE) {
    xrDestroySwapchain(swapchain);
    // Nulled so that the destructor's second stop() passes over it.
    swapchain = XR_NULL_HANDLE;
  }
  if (view != XR_NULL_HANDLE) {
    xrDestroySpace(view);
    view = XR_NULL_HANDLE;
  }
  VulkanSessionApp::stop();
}

namespace {

int runTable() {
  instanceRows();
  App app;
  // Depth information is a structure of its own extension, which engines enable.
  if (!app.start({"XR_KHR_composition_layer_depth"})) {
    // One is added so that the status is not zero even if the failed start counted nothing.
    return failures + 1;
  }
  systemRows(app);
  viewRows(app);
  pathRows(app);
  creationRows(app);
  sessionRowsBeforeBegin(app);
  sessionRowsRunning(app);
  actionRows(app);
  expect("session reaches FOCUSED", app.runUntil(XR_SESSION_STATE_FOCUSED));
  frameRows(app);
  swapchainRows(app);
  viewLocateRows(app);
  spaceRows(app);
  actionStateRows(app);
  destroyRows(app);
  // Stopped before the validation errors are read, so that errors raised during teardown count
  // too.
  app.stop();
  const auto errors = test::VulkanXrDevice::validationErrors();
  expect("no Vulkan validation error", errors.empty(), errors.empty() ? "" : errors.front());
  return failures;
}

}  // namespace

}  // namespace tessaly::wrong_calls

int main(int argc, char** argv) {
  // Without an argument the mode is empty, matches nothing below and ends in the usage text.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "table") {
    return tessaly::wrong_calls::runTable();
  }
  if (mode == "extensions") {
    return tessaly::wrong_calls::runExtensionTable();
  }
  if (mode == "debug-utils") {
    return tessaly::wrong_calls::runDebugUtilsDirect();
  }
  if (mode == "three-instances") {
    return tessaly::wrong_calls::runThreeInstances();
  }
  std::fprintf(stderr, "usage: %s table|extensions|debug-utils|three-instances\n", argv[0]);
  return 2;
}
