/*
 * Turns tables of expected results into reported cases for a running OpenXR session. The row
 * builders bind an action to one of the app's getters and keep the expected value as text, so
 * checkStates compares booleans, floats, vectors and poses in the same way. Rows read the runtime
 * only when checkStates runs them, so they show the state of the latest sync, and the app they
 * refer to must outlive them. Results go through check and expect, which count a failure and carry
 * on, so later rows still run.
 */
#include "input_client_checks.h"

#include <cstdio>

namespace tessaly::input_client {

namespace {

// %g keeps six significant digits, so 0.1f prints as 0.1 and not 0.100000001. Expected and found
// values both pass through here, so floats that differ only beyond the sixth digit give the same
// text.
std::string text(float value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%g", value);
  return buffer;
}

std::string text(XrVector2f value) { return "(" + text(value.x) + ", " + text(value.y) + ")"; }

// A row that reads the action's state with the app's getter `get` and shows
// its current value with `show`.
template <class State, class Show>
StateRow readRow(VulkanSessionApp& app, std::string what, XrAction action, XrPath subaction,
                 XrResult (VulkanSessionApp::*get)(XrAction, XrPath, State&), Show show, std::string value,
                 bool active) {
  // The lambda holds the app by reference and everything else by value, so a row can be stored in
  // a table but not used after the app is gone.
  return {std::move(what),
          [&app, action, subaction, get, show](std::string& out, bool& isActive) {
            State state{};
            const XrResult result = (app.*get)(action, subaction, state);
            // The text is made even when the getter failed, so the report can show it next to the
            // result code.
            out = show(state);
            isActive = state.isActive;
            return result;
          },
          std::move(value), active};
}

}  // namespace

// Repeated events are counted one by one, so a caller can tell one event of a type from two.
int count(const std::vector<XrStructureType>& events, XrStructureType type) {
  int n = 0;
  for (XrStructureType event : events) {
    n += event == type ? 1 : 0;
  }
  return n;
}

// The pointers are looked up for this instance and belong to it. checkWrites calls them untested,
// so ask complete() first.
Automation::Automation(XrInstance instance)
    : active(proc<PFN_xrSetInputDeviceActiveEXT>(instance, "xrSetInputDeviceActiveEXT")),
      setBool(proc<PFN_xrSetInputDeviceStateBoolEXT>(instance, "xrSetInputDeviceStateBoolEXT")),
      setFloat(proc<PFN_xrSetInputDeviceStateFloatEXT>(instance, "xrSetInputDeviceStateFloatEXT")),
      setVector(proc<PFN_xrSetInputDeviceStateVector2fEXT>(instance, "xrSetInputDeviceStateVector2fEXT")),
      setLocation(proc<PFN_xrSetInputDeviceLocationEXT>(instance, "xrSetInputDeviceLocationEXT")) {}

StateRow boolRow(VulkanSessionApp& app, std::string what, XrAction action, XrPath subaction, bool value,
                 bool active) {
  return readRow(
      app, std::move(what), action, subaction, &VulkanSessionApp::getBoolean,
      [](const XrActionStateBoolean& state) { return std::string(state.currentState ? "true" : "false"); },
      value ? "true" : "false", active);
}

StateRow floatRow(VulkanSessionApp& app, std::string what, XrAction action, XrPath subaction, float value,
                  bool active) {
  // The expected float takes the same text() as the one read, so both are rounded alike before
  // they are compared.
  return readRow(
      app, std::move(what), action, subaction, &VulkanSessionApp::getFloat,
      [](const XrActionStateFloat& state) { return text(state.currentState); }, text(value), active);
}

StateRow vectorRow(VulkanSessionApp& app, std::string what, XrAction action, XrPath subaction, XrVector2f value,
                   bool active) {
  return readRow(
      app, std::move(what), action, subaction, &VulkanSessionApp::getVector,
      [](const XrActionStateVector2f& state) { return text(state.currentState); }, text(value), active);
}

StateRow poseRow(VulkanSessionApp& app, std::string what, XrAction action, XrPath subaction, bool active) {
  // A pose state carries no value, so both sides use a fixed word and only the result and the
  // active flag decide the case.
  return readRow(
      app, std::move(what), action, subaction, &VulkanSessionApp::getPose,
      [](const XrActionStatePose&) { return std::string("pose"); }, "pose", active);
}

void checkStates(const std::string& when, const std::vector<StateRow>& rows) {
  for (const StateRow& row : rows) {
    std::string value;
    bool active = false;
    const XrResult result = row.read(value, active);
    const std::string found = value + (active ? " active" : " inactive");
    const std::string wanted = row.value + (row.active ? " active" : " inactive");
    // An inactive row needs only a successful call and an inactive action: with "0 inactive"
    // expected, "0.7 inactive" passes and "0 active" fails. XR_SUCCEEDED also accepts success
    // codes other than XR_SUCCESS.
    expect(when + ": " + row.what, XR_SUCCEEDED(result) && (found == wanted || (!row.active && !active)),
           "result " + std::to_string(result) + ", found " + found + ", expected " + wanted);
  }
}

void checkChange(VulkanSessionApp& app, const std::string& what, XrAction action, bool changed, XrTime& lastChange) {
  XrActionStateFloat state{};
  app.getFloat(action, XR_NULL_PATH, state);
  // A change must carry a strictly later time than the one before, while no change must leave the
  // time exactly as it was.
  const bool timeOk = changed ? state.lastChangeTime > lastChange : state.lastChangeTime == lastChange;
  expect(what, state.changedSinceLastSync == (changed ? XR_TRUE : XR_FALSE) && timeOk,
         "changed " + std::to_string(state.changedSinceLastSync) + ", last change " +
             std::to_string(state.lastChangeTime) + " (before " + std::to_string(lastChange) + ")");
  // Stored even when the case failed, so the next call compares with the time last read.
  lastChange = state.lastChangeTime;
}

// Where the grip and aim poses of both controllers are while nothing moved
// them: each controller at its default pose (identity orientation, 1.4 m up,
// 0.3 m to its side, 0.5 m ahead), the grip turned 60 degrees about +X and
// moved (0, -0.03, 0.04), the aim moved 0.055 m ahead. LOCAL sits 1.7 m above STAGE.
void checkDefaultPoses(VulkanSessionApp& app, const std::string& profile, XrAction grip, XrAction aim) {
  // A turn of 60 degrees about X has the half angle 30: x is sin 30 = 0.5 and w is cos 30 =
  // 0.8660254.
  const XrQuaternionf gripTurn{0.5f, 0.0f, 0.0f, 0.8660254f};
  const XrQuaternionf identity{0.0f, 0.0f, 0.0f, 1.0f};
  struct Row {
    const char* what;
    XrAction action;
    const char* hand;
    XrPosef stage;
  };
  // The offsets simply add up because the default orientation is identity. The grip is at 1.4 -
  // 0.03 = 1.37 and -0.5 + 0.04 = -0.46, the aim at -0.5 - 0.055 = -0.555.
  const Row rows[] = {
      {"left grip", grip, kLeft, {gripTurn, {-0.3f, 1.37f, -0.46f}}},
      {"right grip", grip, kRight, {gripTurn, {0.3f, 1.37f, -0.46f}}},
      {"left aim", aim, kLeft, {identity, {-0.3f, 1.4f, -0.555f}}},
      {"right aim", aim, kRight, {identity, {0.3f, 1.4f, -0.555f}}},
      {"grip without a subaction path (the first, left)", grip, nullptr, {gripTurn, {-0.3f, 1.37f, -0.46f}}},
  };
  for (const Row& row : rows) {
    const XrPath hand = row.hand != nullptr ? app.path(row.hand) : XR_NULL_PATH;
    XrActionStatePose state{};
    check(profile + " " + row.what + " pose state", app.getPose(row.action, hand, state), XR_SUCCESS);
    expect(profile + " " + row.what + " pose is active", state.isActive == XR_TRUE);
    const XrSpaceLocation stage = app.locate(row.action, hand, app.stage_);
    // The low four bits are orientation valid, position valid, orientation tracked and position
    // tracked; all must be set.
    const bool tracked = (stage.locationFlags & 0xF) == 0xF;
    expect(profile + " " + row.what + " in STAGE", tracked && near(stage.pose, row.stage),
           describe(stage.pose) + " flags " + std::to_string(stage.locationFlags) + ", expected " +
               describe(row.stage));
    // Only the height differs between the spaces, so a grip at 1.37 in STAGE is expected at 1.37 -
    // 1.7 = -0.33 in LOCAL.
    XrPosef inLocal = row.stage;
    inLocal.position.y -= 1.7f;
    const XrSpaceLocation local = app.locate(row.action, hand, app.local_);
    expect(profile + " " + row.what + " in LOCAL", near(local.pose, inLocal),
           describe(local.pose) + ", expected " + describe(inLocal));
  }
}

XrResult localizedName(VulkanSessionApp& app, const char* source, XrInputSourceLocalizedNameFlags flags,
                       std::string& name, XrPath sourcePath) {
  XrInputSourceLocalizedNameGetInfo info{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
  // `source` wins when both are given; `sourcePath` lets a caller pass a path value that has no
  // text, such as kUnknownPath.
  info.sourcePath = source != nullptr ? app.path(source) : sourcePath;
  info.whichComponents = flags;
  std::uint32_t count = 0;
  // Capacity 0 asks only for the size, terminating zero included. When this call fails, `name` is
  // left as the caller had it.
  XrResult result = xrGetInputSourceLocalizedName(app.session_, &info, 0, &count, nullptr);
  if (XR_FAILED(result)) {
    return result;
  }
  std::vector<char> buffer(count);
  result = xrGetInputSourceLocalizedName(app.session_, &info, count, &count, buffer.data());
  // An empty vector may return a null data(), which a std::string must not be assigned from.
  name = buffer.empty() ? "" : buffer.data();
  return result;
}

void checkNames(VulkanSessionApp& app, const std::vector<NameRow>& rows) {
  for (const NameRow& row : rows) {
    std::string name;
    const XrResult result = localizedName(app, row.source, row.flags, name);
    // The source text goes into the case name, so rows need a non-null `source` here, although
    // localizedName itself accepts null.
    expect(std::string("localized name of ") + row.source + " with parts " + std::to_string(row.flags),
           result == XR_SUCCESS && name == row.name, "result " + std::to_string(result) + ", '" + name + "'");
  }
}

XrHapticVibration shortVibration(float amplitude) {
  XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
  // These two constants leave the choice to the runtime: the shortest pulse it supports, at a
  // frequency it picks.
  vibration.duration = XR_MIN_HAPTIC_DURATION;
  vibration.frequency = XR_FREQUENCY_UNSPECIFIED;
  vibration.amplitude = amplitude;
  return vibration;
}

// The untyped pointer lets a table pass any haptic struct, or null, without a cast. A non-null one
// must start with the type and next fields of XrHapticBaseHeader.
XrResult applyHaptic(XrSession session, XrAction action, XrPath subactionPath, const void* feedback) {
  XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
  info.action = action;
  info.subactionPath = subactionPath;
  return xrApplyHapticFeedback(session, &info, static_cast<const XrHapticBaseHeader*>(feedback));
}

XrResult stopHaptic(XrSession session, XrAction action, XrPath subactionPath) {
  XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
  info.action = action;
  info.subactionPath = subactionPath;
  return xrStopHapticFeedback(session, &info);
}


void checkWrites(VulkanSessionApp& app, const Automation& automation, const std::vector<Write>& rows) {
  for (const Write& row : rows) {
    const XrPath topLevel = app.path(row.topLevelPath);
    const XrPath input = app.path(row.input);
    XrResult result = XR_ERROR_RUNTIME_FAILURE;
    // The type held in the variant picks the command, not the input path, so a row can send a
    // float to a boolean input and expect an error. The test is on the pointer, so a value of
    // false is still sent.
    if (const bool* flag = std::get_if<bool>(&row.value)) {
      result = automation.setBool(app.session_, topLevel, input, *flag ? XR_TRUE : XR_FALSE);
    } else if (const float* value = std::get_if<float>(&row.value)) {
      result = automation.setFloat(app.session_, topLevel, input, *value);
    } else {
      result = automation.setVector(app.session_, topLevel, input, std::get<XrVector2f>(row.value));
    }
    check(row.what, result, row.expected);
  }
}

void checkCalls(const std::vector<Call>& rows) {
  for (const Call& row : rows) {
    // Each call runs only when its row is reached, so a row can rely on the effects of the rows
    // above it.
    check(row.what, row.call(), row.expected);
  }
}

}  // namespace tessaly::input_client
