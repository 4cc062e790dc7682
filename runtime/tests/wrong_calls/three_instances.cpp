// Three instances one after another in one process, as an application that
// starts over after losing its instance: each gets a Vulkan session brought
// to FOCUSED by frames, reads a button it pressed through conformance
// automation, and hears the headset's refresh-rate change it asked for.

#include <openxr/tessaly_openxr.h>

#include <cstdio>
#include <string>

#include "wrong_calls_client.h"

namespace tessaly::wrong_calls {

namespace {

// The pressed state of the left select button as the action reads it after a sync.
bool readSelect(App& app, XrActionSet set, XrAction select, bool& pressed) {
  const XrActiveActionSet active{set, XR_NULL_PATH};
  XrActionsSyncInfo syncInfo{XR_TYPE_ACTIONS_SYNC_INFO};
  syncInfo.countActiveActionSets = 1;
  syncInfo.activeActionSets = &active;
  XrActionStateGetInfo getInfo{XR_TYPE_ACTION_STATE_GET_INFO};
  getInfo.action = select;
  XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
  if (xrSyncActions(app.session_, &syncInfo) != XR_SUCCESS ||
      xrGetActionStateBoolean(app.session_, &getInfo, &state) != XR_SUCCESS || !state.isActive) {
    return false;
  }
  pressed = state.currentState == XR_TRUE;
  return true;
}

void runInstance(int number) {
  const std::string name = "instance " + std::to_string(number);
  App app;
  if (!app.start({"XR_EXT_conformance_automation", XR_QV_DISPLAY_REFRESH_RATE_EXTENSION_NAME})) {
    expect(name + " started", false);
    return;
  }
  const auto setBool = input_client::proc<PFN_xrSetInputDeviceStateBoolEXT>(app.instance_, "xrSetInputDeviceStateBoolEXT");
  const auto getRate = input_client::proc<PFN_xrGetDisplayRefreshRateQV>(app.instance_, "xrGetDisplayRefreshRateQV");
  const auto enumerateRates =
      input_client::proc<PFN_xrEnumerateDisplayRefreshRatesQV>(app.instance_, "xrEnumerateDisplayRefreshRatesQV");
  const auto requestRate = input_client::proc<PFN_xrRequestDisplayRefreshRateQV>(app.instance_, "xrRequestDisplayRefreshRateQV");
  expect(name + ": extension commands", setBool && getRate && enumerateRates && requestRate);
  if (!(setBool && getRate && enumerateRates && requestRate)) {
    return;
  }

  const XrPath left = app.path("/user/hand/left");
  const XrPath leftSelect = app.path("/user/hand/left/input/select/click");
  const XrActionSet set = app.createActionSet("input");
  const XrAction select = app.createAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT, {"/user/hand/left"});
  const XrActionSuggestedBinding binding{select, leftSelect};
  XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  suggested.interactionProfile = app.path("/interaction_profiles/khr/simple_controller");
  suggested.countSuggestedBindings = 1;
  suggested.suggestedBindings = &binding;
  expect(name + ": suggest", xrSuggestInteractionProfileBindings(app.instance_, &suggested) == XR_SUCCESS);
  XrSessionActionSetsAttachInfo attachInfo{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  attachInfo.countActionSets = 1;
  attachInfo.actionSets = &set;
  expect(name + ": attach", xrAttachSessionActionSets(app.session_, &attachInfo) == XR_SUCCESS);
  expect(name + ": session FOCUSED", app.runUntil(XR_SESSION_STATE_FOCUSED));

  // The first focused sync makes the simple controller current; then the
  // button is released and pressed through the automation, and the action follows.
  bool pressed = true;
  readSelect(app, set, select, pressed);
  bool input = true;
  for (const bool wanted : {false, true}) {
    const XrResult written = setBool(app.session_, left, leftSelect, wanted ? XR_TRUE : XR_FALSE);
    input = input && written == XR_SUCCESS && readSelect(app, set, select, pressed) && pressed == wanted;
  }
  expect(name + ": input reached the action", input);
  std::printf("%s: input %s\n", name.c_str(), input ? "reached" : "lost");

  // The headset tells this instance of the refresh rate it changed to.
  float current = 0.0f;
  getRate(app.session_, &current);
  std::uint32_t count = 0;
  enumerateRates(app.session_, 0, &count, nullptr);
  std::vector<float> rates(count);
  enumerateRates(app.session_, count, &count, rates.data());
  float other = current;
  for (const float rate : rates) {
    if (rate != current) {
      other = rate;
    }
  }
  expect(name + ": a second refresh rate offered", other != current);
  expect(name + ": request a refresh rate", requestRate(app.session_, other) == XR_SUCCESS);
  int changes = 0;
  XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
  for (int polls = 0; polls < 10; ++polls) {
    while (xrPollEvent(app.instance_, &buffer) == XR_SUCCESS) {
      if (buffer.type == XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV) {
        const auto& changed = reinterpret_cast<const XrEventDataDisplayRefreshRateChangedQV&>(buffer);
        changes += changed.fromDisplayRefreshRate == current && changed.toDisplayRefreshRate == other ? 1 : 100;
      }
      buffer = {XR_TYPE_EVENT_DATA_BUFFER};
    }
  }
  expect(name + ": one refresh-rate event", changes == 1, std::to_string(changes));
  xrDestroyAction(select);
  xrDestroyActionSet(set);
  app.stop();
}

}  // namespace

int runThreeInstances() {
  for (int number = 1; number <= 3; ++number) {
    runInstance(number);
  }
  const auto errors = test::VulkanXrDevice::validationErrors();
  expect("no Vulkan validation error", errors.empty(), errors.empty() ? "" : errors.front());
  return failures;
}

}  // namespace tessaly::wrong_calls
