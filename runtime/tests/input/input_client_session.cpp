// The session-dependent input cases of our client: a Vulkan session through
// the OpenXR loader, driven to FOCUSED by a frame loop that submits no layers.
//
//   palmo   both Palmo controllers current: suggest, attach, sync focused and
//           unfocused, the profile-changed event, states with their merge rules
//           and priorities, default poses, conformance automation, bound
//           sources, localized names, haptics, render models, bad input
//   simple  the Khronos simple controller current: default poses, values set
//           by conformance automation, localized names, haptics
#include <cstdio>
#include <cstring>
#include <set>

#include "input_client_checks.h"

namespace tessaly::input_client {

namespace {

// Ends the run: the session and the instances go, and the validation layer must have seen no error.
int finish(VulkanSessionApp& app) {
  // Everything is torn down before the error list is read, so a validation message raised during
  // the teardown still counts against the run.
  app.stop();
  const auto errors = test::VulkanXrDevice::validationErrors();
  expect("no Vulkan validation error", errors.empty(), errors.empty() ? "" : errors.front());
  // Read last, after the expect above, so a validation error found here is part of the returned
  // count.
  return failures;
}

}  // namespace

// Runs one long sequence in which later steps read what earlier ones left behind. The right
// trigger set to 0.5 once serves the boolean check and both priority checks, and the left
// trigger's -0.8 is expected again after the controller has been off. Moving or dropping a step
// therefore changes the values expected further down. Returns the number of failures.
int runPalmoSession() {
  VulkanSessionApp app;
  if (!app.start({"XR_EXT_conformance_automation", "XR_QV_render_model"})) {
    // The added one makes the result non-zero even when the failed start recorded no failure of
    // its own.
    return failures + 1;
  }
  const Automation automation(app.instance_);
  expect("conformance automation commands", automation.complete());
  // The steps below drive the controllers through these commands, so the run ends here without
  // them. The expect above has already reported the failure, hence no added one as for a failed
  // start.
  if (!automation.complete()) {
    return failures;
  }
  // Done before an action set exists and before the session begins, so the render models are
  // checked without bindings and without focus.
  checkRenderModels(app);

  const XrPath left = app.path(kLeft);
  const XrPath right = app.path(kRight);
  XrActionSet gameplay = app.createActionSet("gameplay");
  // Declares no subaction paths, so its state can be read only with XR_NULL_PATH. The bad-input
  // cases ask for the left hand on this action and expect XR_ERROR_PATH_UNSUPPORTED.
  XrAction select = app.createAction(gameplay, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
  XrAction amount = app.createAction(gameplay, "amount", XR_ACTION_TYPE_FLOAT_INPUT);
  XrAction stick = app.createAction(gameplay, "stick", XR_ACTION_TYPE_VECTOR2F_INPUT);
  // With both hands declared, the state can be read for one hand or, with XR_NULL_PATH, merged
  // over the two.
  XrAction squeeze = app.createAction(gameplay, "squeeze", XR_ACTION_TYPE_FLOAT_INPUT, {kLeft, kRight});
  // A boolean action that is later bound to the analog trigger, which makes the runtime turn a
  // float into pressed or released.
  XrAction pressed = app.createAction(gameplay, "pressed", XR_ACTION_TYPE_BOOLEAN_INPUT);
  XrAction grip = app.createAction(gameplay, "grip", XR_ACTION_TYPE_POSE_INPUT, {kLeft, kRight});
  XrAction aim = app.createAction(gameplay, "aim", XR_ACTION_TYPE_POSE_INPUT, {kLeft, kRight});
  XrAction vibrate = app.createAction(gameplay, "vibrate", XR_ACTION_TYPE_VIBRATION_OUTPUT, {kLeft, kRight});
  // Three sets on one input: priority 2 claims it from priority 1; equal priorities share it.
  XrActionSet high = app.createActionSet("high", 2);
  XrAction highTrigger = app.createAction(high, "high_trigger", XR_ACTION_TYPE_FLOAT_INPUT);
  XrActionSet low = app.createActionSet("low", 1);
  XrAction lowTrigger = app.createAction(low, "low_trigger", XR_ACTION_TYPE_FLOAT_INPUT);
  XrActionSet peer = app.createActionSet("peer", 1);
  XrAction peerTrigger = app.createAction(peer, "peer_trigger", XR_ACTION_TYPE_FLOAT_INPUT);
  // This set is never attached: the only attach that names it comes too late and is refused. Its
  // action "lonely" then serves the cases that expect XR_ERROR_ACTIONSET_NOT_ATTACHED.
  XrActionSet unattached = app.createActionSet("unattached");
  XrAction lonely = app.createAction(unattached, "lonely", XR_ACTION_TYPE_BOOLEAN_INPUT);
  // Destroyed right below while the variable keeps the old handle, which the bad-input cases pass
  // in again to get XR_ERROR_HANDLE_INVALID.
  XrAction stale = app.createAction(unattached, "stale", XR_ACTION_TYPE_BOOLEAN_INPUT);
  check("destroy an action", xrDestroyAction(stale), XR_SUCCESS);

  // Both profiles bind both hands; the Palmo controller ranks first on every headset.
  check("suggest the Khronos simple controller",
        app.suggest(kSimple, {{select, "/user/hand/left/input/select"},
                              {grip, "/user/hand/left/input/grip/pose"},
                              {grip, "/user/hand/right/input/grip/pose"},
                              {vibrate, "/user/hand/left/output/haptic"},
                              {vibrate, "/user/hand/right/output/haptic"}}),
        XR_SUCCESS);
  // Some bindings name the full component, as squeeze/value, and others stop at the input, as
  // squeeze or grip; both forms must be accepted. Four actions share the right trigger: "pressed"
  // in the gameplay set and one in each of the three priority sets. "amount" and "select" have two
  // sources on the left hand and "stick" has one per hand, which gives the merge rules something
  // to merge.
  check("suggest the Palmo controller",
        app.suggest(kPalmo, {{select, "/user/hand/left/input/x/click"},
                             {select, "/user/hand/left/input/menu/click"},
                             {amount, "/user/hand/left/input/trigger/value"},
                             {amount, "/user/hand/left/input/squeeze"},
                             {stick, "/user/hand/left/input/thumbstick"},
                             {stick, "/user/hand/right/input/thumbstick"},
                             {squeeze, "/user/hand/left/input/squeeze/value"},
                             {squeeze, "/user/hand/right/input/squeeze"},
                             {pressed, "/user/hand/right/input/trigger/value"},
                             {grip, "/user/hand/left/input/grip/pose"},
                             {grip, "/user/hand/right/input/grip"},
                             {aim, "/user/hand/left/input/aim/pose"},
                             {aim, "/user/hand/right/input/aim/pose"},
                             {vibrate, "/user/hand/left/output/haptic"},
                             {vibrate, "/user/hand/right/output/haptic"},
                             {highTrigger, "/user/hand/right/input/trigger/value"},
                             {lowTrigger, "/user/hand/right/input/trigger/value"},
                             {peerTrigger, "/user/hand/right/input/trigger/value"},
                             {lonely, "/user/hand/left/input/y/click"}}),
        XR_SUCCESS);

  // Attached, not yet focused.
  XrInteractionProfileState profileState{XR_TYPE_INTERACTION_PROFILE_STATE};
  // Asking for the profile is an error until sets are attached. After attaching, the same question
  // succeeds with a null path until a focused sync has chosen a profile.
  check("current profile before attaching", xrGetCurrentInteractionProfile(app.session_, left, &profileState),
        XR_ERROR_ACTIONSET_NOT_ATTACHED);
  // Output for each localizedName call of this run; the bad-input cases further down write to it
  // too.
  std::string name;
  check("localized name before attaching",
        localizedName(app, "/user/hand/left/input/x/click", kAllNameParts, name), XR_ERROR_ACTIONSET_NOT_ATTACHED);
  // An empty attach must be refused without using up the session's single attach, because the next
  // line still has to succeed.
  check("attach no set", app.attach({}), XR_ERROR_VALIDATION_FAILURE);
  // A session accepts one successful attach, so each set that is to be synced later has to be in
  // this list.
  check("attach", app.attach({gameplay, high, low, peer}), XR_SUCCESS);
  check("attach again", app.attach({unattached}), XR_ERROR_ACTIONSETS_ALREADY_ATTACHED);
  // Attaching freezes the bindings: a suggestion that would have been accepted a moment earlier
  // now fails.
  check("suggest after attaching", app.suggest(kPalmo, {{select, "/user/hand/left/input/x/click"}}),
        XR_ERROR_ACTIONSETS_ALREADY_ATTACHED);
  // Attaching alone selects no profile. Both suggestions are known by now, yet the left hand has
  // none until a sync with focus.
  expect("no current profile before a focused sync", app.currentProfile(kLeft).empty(), app.currentProfile(kLeft));

  app.pollEvents();
  expect("session READY before it begins", app.state_ == XR_SESSION_STATE_READY, stateName(app.state_));
  // XR_SESSION_NOT_FOCUSED is a success code in OpenXR, not an error, so a test for "not failed"
  // would miss the difference; the exact code has to be compared.
  check("sync while not focused", app.sync(gameplay), XR_SESSION_NOT_FOCUSED);
  expect("no profile change while not focused",
         count(app.pollEvents(), XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED) == 0 &&
             app.currentProfile(kLeft).empty());
  // Without focus the getters still succeed, but they report zero and inactive. The closing false
  // of a row is the expected active flag.
  checkStates("not focused", {floatRow(app, "amount", amount, XR_NULL_PATH, 0.0f, false),
                              poseRow(app, "left grip", grip, left, false)});
  // The action type is checked before the focus: a boolean getter on a float action gets the
  // mismatch error instead of a quiet inactive state.
  XrActionStateBoolean wrongGetter{};
  check("wrong getter while not focused reaches the action", app.getBoolean(amount, XR_NULL_PATH, wrongGetter),
        XR_ERROR_ACTION_TYPE_MISMATCH);
  // The same vibration is sent unfocused, focused and while stopping, so the differing results
  // come from the session state and not from the request.
  const XrHapticVibration vibration = shortVibration(0.8f);
  check("haptics while not focused", applyHaptic(app.session_, vibrate, right, &vibration), XR_SESSION_NOT_FOCUSED);
  // Automation accepts only inputs of the hand's current profile. No profile is current yet, so
  // even a path that works later is refused here.
  checkWrites(app, automation, {{"automation before a current profile", kLeft, "/user/hand/left/input/x/click", true,
                                 XR_ERROR_PATH_INVALID}});

  // Focused: the first sync makes the better-ranked profile current for both hands, with one event.
  expect("session reaches FOCUSED through the frame loop", app.runUntil(XR_SESSION_STATE_FOCUSED),
         stateName(app.state_));
  // The full history is compared, not just the last state, so a skipped, repeated or swapped
  // transition shows up.
  expect("session states", app.stateHistory() == "IDLE READY SYNCHRONIZED VISIBLE FOCUSED", app.stateHistory());
  check("first focused sync", app.sync(gameplay), XR_SUCCESS);
  // Both hands go from no profile to a current one in the same sync, and that must add up to a
  // single event rather than one per hand.
  const int changes = count(app.pollEvents(), XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED);
  expect("one profile-changed event for both hands", changes == 1, std::to_string(changes));
  // The profile was settled by the first sync; repeating it must stay silent, or an application
  // would handle the same change again.
  check("second sync", app.sync(gameplay), XR_SUCCESS);
  expect("no event without a change", count(app.pollEvents(), XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED) == 0);
  // Three outcomes are told apart: a hand with a profile, a valid user path with no device (an
  // empty name) and a path that is not a top-level user path, for which currentProfile returns the
  // text "error" and the code.
  for (const auto& [path, profile] : std::vector<std::pair<const char*, std::string>>{
           {kLeft, kPalmo}, {kRight, kPalmo}, {"/user/head", ""}, {"/user/treadmill", ""},
           {"/user/hand/left/input", "error " + std::to_string(XR_ERROR_PATH_UNSUPPORTED)}}) {
    const std::string current = app.currentProfile(path);
    expect(std::string("current profile of ") + path, current == profile, "'" + current + "'");
  }
  // A path value that stands for no string gives XR_ERROR_PATH_INVALID, whereas a real path in the
  // wrong role gave XR_ERROR_PATH_UNSUPPORTED in the loop above.
  check("current profile of an unknown path", xrGetCurrentInteractionProfile(app.session_, kUnknownPath, &profileState),
        XR_ERROR_PATH_INVALID);

  // The values are zero as they were before focus; what has changed is the active flag, which
  // these rows expect to be true.
  checkStates("nothing pressed", {boolRow(app, "select", select, XR_NULL_PATH, false),
                                  floatRow(app, "amount", amount, XR_NULL_PATH, 0.0f),
                                  vectorRow(app, "stick", stick, XR_NULL_PATH, {0.0f, 0.0f}),
                                  floatRow(app, "left squeeze", squeeze, left, 0.0f),
                                  poseRow(app, "both grips", grip, XR_NULL_PATH, true)});
  // Has to run before automation moves the left controller, since from then on its poses are no
  // longer the default ones.
  checkDefaultPoses(app, "Palmo", grip, aim);

  // Values set through conformance automation, read by the next sync; the merge rules.
  checkWrites(app, automation,
              {{"set left trigger", kLeft, "/user/hand/left/input/trigger/value", -0.8f, XR_SUCCESS},
               {"set left squeeze", kLeft, "/user/hand/left/input/squeeze/value", 0.25f, XR_SUCCESS},
               {"set right squeeze", kRight, "/user/hand/right/input/squeeze/value", -0.75f, XR_SUCCESS},
               {"set left thumbstick", kLeft, "/user/hand/left/input/thumbstick", XrVector2f{0.6f, 0.0f}, XR_SUCCESS},
               {"set right thumbstick", kRight, "/user/hand/right/input/thumbstick", XrVector2f{0.0f, -0.7f},
                XR_SUCCESS},
               {"set left X", kLeft, "/user/hand/left/input/x/click", true, XR_SUCCESS},
               {"set right trigger to one half", kRight, "/user/hand/right/input/trigger/value", 0.5f, XR_SUCCESS},
               {"set a thumbstick as a float", kLeft, "/user/hand/left/input/thumbstick", 1.0f, XR_ERROR_PATH_INVALID},
               {"set an input of another controller", kLeft, "/user/hand/left/input/select/click", true,
                XR_ERROR_PATH_INVALID},
               {"set the head, which has no current profile", "/user/head", "/user/head/input/pose", true,
                XR_ERROR_PATH_INVALID}});
  // Carries the change time from the first checkChange to the second, where an unchanged value
  // must still report that time.
  XrTime lastChange = 0;
  check("sync after automation", app.sync(gameplay), XR_SUCCESS);
  // Floats merge by magnitude and keep their sign: 0.8 beats 0.25, so "amount" reads -0.8, and
  // over both hands -0.75 beats 0.25. Vectors merge by length: 0.7 beats 0.6, so the right stick
  // wins whole and no axes are mixed. Booleans are true if one source is pressed. A trigger at
  // exactly 0.5 still counts as released.
  checkStates("after automation",
              {floatRow(app, "trigger -0.8 against squeeze 0.25", amount, XR_NULL_PATH, -0.8f),
               floatRow(app, "left squeeze", squeeze, left, 0.25f),
               floatRow(app, "right squeeze", squeeze, right, -0.75f),
               floatRow(app, "squeeze over both hands", squeeze, XR_NULL_PATH, -0.75f),
               vectorRow(app, "stick (0.6, 0) against (0, -0.7)", stick, XR_NULL_PATH, {0.0f, -0.7f}),
               boolRow(app, "X pressed or menu released", select, XR_NULL_PATH, true),
               boolRow(app, "trigger 0.5 as a boolean", pressed, XR_NULL_PATH, false)});
  // The previous sync read 0 and this one -0.8, so the state must be marked as changed.
  checkChange(app, "amount changed in this sync", amount, true, lastChange);
  // Nothing is written in between, so this sync reads the same -0.8. The changed flag has to drop
  // while the change time stays where it was.
  check("sync without changes", app.sync(gameplay), XR_SUCCESS);
  checkChange(app, "amount unchanged, change time kept", amount, false, lastChange);

  // The weaker set is listed first, so a pass shows that priority decides and not the position in
  // the list. The right trigger is still at 0.5: the set of priority 2 reads it and the other
  // becomes inactive. "amount" is inactive too, because its set is left out of this sync.
  check("sync priority 2 with priority 1", app.sync({{low, XR_NULL_PATH}, {high, XR_NULL_PATH}}), XR_SUCCESS);
  checkStates("priorities 2 and 1", {floatRow(app, "priority 2 reads the trigger", highTrigger, XR_NULL_PATH, 0.5f),
                                     floatRow(app, "priority 1 does not", lowTrigger, XR_NULL_PATH, 0.0f, false),
                                     floatRow(app, "a set not synced", amount, XR_NULL_PATH, 0.0f, false)});
  // The set of priority 2 is not synced now, so its claim on the trigger is gone. The two sets of
  // equal priority both read 0.5.
  check("sync two sets of priority 1", app.sync({{low, XR_NULL_PATH}, {peer, XR_NULL_PATH}}), XR_SUCCESS);
  checkStates("equal priorities", {floatRow(app, "one set", lowTrigger, XR_NULL_PATH, 0.5f),
                                   floatRow(app, "the other", peerTrigger, XR_NULL_PATH, 0.5f),
                                   floatRow(app, "priority 2, not synced", highTrigger, XR_NULL_PATH, 0.0f, false)});

  // With 0.5 read as released above, 0.51 pins the boolean threshold from the other side: the
  // value has to be greater than one half.
  checkWrites(app, automation, {{"set right trigger just above one half", kRight,
                                 "/user/hand/right/input/trigger/value", 0.51f, XR_SUCCESS}});
  // Given in LOCAL at height 0. LOCAL lies 1.7 m above STAGE, so the same point has y = 0 + 1.7 =
  // 1.7 when located in STAGE; x and z do not change.
  const XrPosef aimTarget{{0.0f, 0.0f, 0.0f, 1.0f}, {0.1f, 0.0f, -0.3f}};
  check("set the left aim pose in LOCAL",
        automation.setLocation(app.session_, left, app.path("/user/hand/left/input/aim/pose"), app.local_, aimTarget),
        XR_SUCCESS);
  // The path belongs to the current profile, but it names a button, and only pose inputs can be
  // given a location.
  check("set a location on a button",
        automation.setLocation(app.session_, left, app.path("/user/hand/left/input/x/click"), app.local_, aimTarget),
        XR_ERROR_PATH_INVALID);
  // One sync picks up both the trigger value and the new pose, so the checks below all look at the
  // same moment.
  check("sync after the moves", app.sync(gameplay), XR_SUCCESS);
  checkStates("moved", {boolRow(app, "trigger 0.51 as a boolean", pressed, XR_NULL_PATH, true)});
  const XrSpaceLocation aimAt = app.locate(aim, left, app.stage_);
  const XrPosef aimExpected{{0.0f, 0.0f, 0.0f, 1.0f}, {0.1f, 1.7f, -0.3f}};
  expect("aim set in LOCAL lands 1.7 m up in STAGE", near(aimAt.pose, aimExpected), describe(aimAt.pose));
  const XrSpaceLocation gripAt = app.locate(grip, left, app.stage_);
  // Only the aim pose was set, yet the grip has to move with it because both belong to one
  // controller. The grip sits 0.03 m lower (1.7 - 0.03 = 1.67) and 0.095 m further along +z (-0.3
  // + 0.095 = -0.205), turned 60 degrees about x: sin 30° = 0.5 and cos 30° = 0.8660254.
  const XrPosef gripExpected{{0.5f, 0.0f, 0.0f, 0.8660254f}, {0.1f, 1.67f, -0.205f}};
  expect("grip follows the moved controller", near(gripAt.pose, gripExpected), describe(gripAt.pose));

  // Switching the left controller off and on through automation.
  check("left controller off", automation.active(app.session_, app.path(kPalmo), left, XR_FALSE), XR_SUCCESS);
  // Switching off a user path without a device has no effect, but it is reported as success and
  // not as a path error.
  check("a path without a device", automation.active(app.session_, app.path(kPalmo), app.path("/user/gamepad"), 0),
        XR_SUCCESS);
  check("sync without the left controller", app.sync(gameplay), XR_SUCCESS);
  // "amount" has left-hand sources only and turns inactive with value 0. "stick" also has a
  // right-hand source, so it stays active and reads that one alone.
  checkStates("left controller off", {floatRow(app, "amount, left only", amount, XR_NULL_PATH, 0.0f, false),
                                      floatRow(app, "left squeeze", squeeze, left, 0.0f, false),
                                      floatRow(app, "right squeeze", squeeze, right, -0.75f),
                                      vectorRow(app, "stick from the right alone", stick, XR_NULL_PATH, {0.0f, -0.7f})});
  // Only the active flag is switched; the trigger is not written again. The -0.8 expected after
  // the next sync shows that the value outlived the time the controller was off.
  check("left controller on", automation.active(app.session_, app.path(kPalmo), left, XR_TRUE), XR_SUCCESS);
  check("sync with the left controller", app.sync(gameplay), XR_SUCCESS);
  checkStates("left controller on", {floatRow(app, "amount", amount, XR_NULL_PATH, -0.8f)});

  // Bound sources with the two-call idiom.
  XrBoundSourcesForActionEnumerateInfo enumerate{XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
  // Stays set to "amount" for the rest of the run; a later bad-input case passes the same
  // structure with a null count.
  enumerate.action = amount;
  std::uint32_t sourceCount = 0;
  // Capacity 0 with a null buffer only asks for the number of sources.
  check("bound source count", xrEnumerateBoundSourcesForAction(app.session_, &enumerate, 0, &sourceCount, nullptr),
        XR_SUCCESS);
  std::vector<XrPath> sources(sourceCount);
  // The guard keeps sourceCount - 1 from wrapping around to a huge unsigned capacity when no
  // source is reported.
  if (sourceCount > 0) {
    // sourceCount is also the output here, and the next call uses it as its capacity. The refused
    // call must therefore still report the full count.
    check("bound sources one short",
          xrEnumerateBoundSourcesForAction(app.session_, &enumerate, sourceCount - 1, &sourceCount, sources.data()),
          XR_ERROR_SIZE_INSUFFICIENT);
  }
  check("bound sources",
        xrEnumerateBoundSourcesForAction(app.session_, &enumerate, sourceCount, &sourceCount, sources.data()),
        XR_SUCCESS);
  // A set makes the comparison independent of the order in which the runtime lists the sources.
  std::set<std::string> sourceNames;
  for (XrPath source : sources) {
    sourceNames.insert(app.pathText(source));
  }
  // The squeeze was suggested without a component, but it must be reported in full as
  // squeeze/value.
  expect("amount is bound to the left trigger and squeeze",
         sourceNames == std::set<std::string>{"/user/hand/left/input/trigger/value",
                                              "/user/hand/left/input/squeeze/value"},
         std::to_string(sourceNames.size()) + " sources");

  // Localized names.
  checkNames(app, {{"/user/hand/right/input/squeeze/value", kAllNameParts, "Ombrix Palmo Controller Right Hand Grip"},
                   {"/user/hand/left/input/x/click", XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT, " Left Hand"},
                   {"/user/hand/left/input/thumbstick", XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT, " Thumbstick"},
                   {"/user/hand/right/input/system/click", XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT,
                    "Ombrix Palmo Controller"}});
  {
    XrInputSourceLocalizedNameGetInfo info{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
    info.sourcePath = app.path("/user/hand/right/input/squeeze/value");
    info.whichComponents = kAllNameParts;
    std::uint32_t length = 0;
    // The result is not looked at here. length starts at 0, so a failed call shows up in the
    // comparison below.
    xrGetInputSourceLocalizedName(app.session_, &info, 0, &length, nullptr);
    // The name has 39 characters, so the expected count is 40.
    expect("localized name count holds the terminating zero",
           length == std::strlen("Ombrix Palmo Controller Right Hand Grip") + 1, std::to_string(length));
    // The buffer is larger than the capacity passed next, so the refusal comes from the stated
    // capacity and not from the memory behind it.
    std::vector<char> buffer(length + 1);
    // With 39 the text itself would fit but its terminating zero would not, and that must already
    // be refused.
    check("localized name one short",
          xrGetInputSourceLocalizedName(app.session_, &info, length - 1, &length, buffer.data()),
          XR_ERROR_SIZE_INSUFFICIENT);
  }

  // Haptics while focused.
  checkCalls({
      {"haptics on the right hand", [&] { return applyHaptic(app.session_, vibrate, right, &vibration); }, XR_SUCCESS},
      {"haptics on both hands", [&] { return applyHaptic(app.session_, vibrate, XR_NULL_PATH, &vibration); },
       XR_SUCCESS},
      {"stop haptics on the right hand", [&] { return stopHaptic(app.session_, vibrate, right); }, XR_SUCCESS},
      {"stop haptics on both hands", [&] { return stopHaptic(app.session_, vibrate, XR_NULL_PATH); }, XR_SUCCESS},
  });

  // Bad input: codes here, messages in the runtime's log.
  XrActionCreateInfo lateInfo{XR_TYPE_ACTION_CREATE_INFO};
  // The structure is filled in properly, so when creation fails later the attached set is the only
  // thing left to object to.
  copyName(lateInfo.actionName, sizeof(lateInfo.actionName), "late");
  copyName(lateInfo.localizedActionName, sizeof(lateInfo.localizedActionName), "late");
  lateInfo.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
  XrAction late = XR_NULL_HANDLE;
  // The runtime's messages go to its log; printing the handle here lets a reader match the line
  // about the stale action to this run.
  std::printf("stale action %p\n", static_cast<void*>(stale));
  // Takes the session as a parameter, so the cases can pass a null one. The state carries the
  // right type tag, which leaves the handle or the path as the only fault.
  auto boolState = [&](XrSession session, XrAction action, XrPath subaction) {
    XrActionStateBoolean state{};
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.action = action;
    info.subactionPath = subaction;
    state.type = XR_TYPE_ACTION_STATE_BOOLEAN;
    return xrGetActionStateBoolean(session, &info, &state);
  };
  // Each case is a lambda that runs when checkCalls reaches it, with the session still focused.
  // Related faults are kept apart by their codes: a path value that means nothing is invalid, a
  // real path the action did not declare is unsupported. The flag value 8 is unknown because the
  // three defined name parts use bits 1, 2 and 4.
  checkCalls({
      {"wrong getter", [&] { return boolState(app.session_, amount, XR_NULL_PATH); }, XR_ERROR_ACTION_TYPE_MISMATCH},
      {"action of an unattached set", [&] { return boolState(app.session_, lonely, XR_NULL_PATH); },
       XR_ERROR_ACTIONSET_NOT_ATTACHED},
      {"unknown subaction path", [&] { return boolState(app.session_, select, kUnknownPath); }, XR_ERROR_PATH_INVALID},
      {"subaction path the action lacks", [&] { return boolState(app.session_, select, left); },
       XR_ERROR_PATH_UNSUPPORTED},
      {"stale action", [&] { return boolState(app.session_, stale, XR_NULL_PATH); }, XR_ERROR_HANDLE_INVALID},
      {"null action", [&] { return boolState(app.session_, XR_NULL_HANDLE, XR_NULL_PATH); }, XR_ERROR_HANDLE_INVALID},
      {"null session", [&] { return boolState(XR_NULL_HANDLE, select, XR_NULL_PATH); }, XR_ERROR_HANDLE_INVALID},
      {"null state",
       [&] {
         // The request itself is valid, so the null output pointer alone has to cause the error.
         XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = select;
         return xrGetActionStateBoolean(app.session_, &info, nullptr);
       },
       XR_ERROR_VALIDATION_FAILURE},
      {"state of another type",
       [&] {
         XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = select;
         // The memory is a boolean state but its tag says float; the runtime must go by the tag
         // and refuse to write.
         XrActionStateBoolean state{XR_TYPE_ACTION_STATE_FLOAT};
         return xrGetActionStateBoolean(app.session_, &info, &state);
       },
       XR_ERROR_VALIDATION_FAILURE},
      {"action on an attached set", [&] { return xrCreateAction(gameplay, &lateInfo, &late); },
       XR_ERROR_ACTIONSETS_ALREADY_ATTACHED},
      {"sync of an unattached set", [&] { return app.sync(unattached); }, XR_ERROR_ACTIONSET_NOT_ATTACHED},
      {"sync without info", [&] { return xrSyncActions(app.session_, nullptr); }, XR_ERROR_VALIDATION_FAILURE},
      {"sync for a path no action declares", [&] { return app.sync(gameplay, app.path("/user/gamepad")); },
       XR_ERROR_PATH_UNSUPPORTED},
      {"current profile without output",
       [&] { return xrGetCurrentInteractionProfile(app.session_, left, nullptr); }, XR_ERROR_VALIDATION_FAILURE},
      {"localized name without parts",
       [&] { return localizedName(app, "/user/hand/left/input/x/click", 0, name); }, XR_ERROR_VALIDATION_FAILURE},
      {"localized name with an unknown part",
       [&] { return localizedName(app, "/user/hand/left/input/x/click", 8, name); }, XR_ERROR_VALIDATION_FAILURE},
      {"localized name of a path no profile offers",
       [&] { return localizedName(app, "/user/hand/left/input/trigger", kAllNameParts, name); },
       XR_ERROR_PATH_UNSUPPORTED},
      {"localized name of an unknown path",
       [&] { return localizedName(app, nullptr, kAllNameParts, name, kUnknownPath); }, XR_ERROR_PATH_INVALID},
      {"bound sources without a count",
       [&] { return xrEnumerateBoundSourcesForAction(app.session_, &enumerate, 0, nullptr, nullptr); },
       XR_ERROR_VALIDATION_FAILURE},
      {"bound sources of an unattached action",
       [&] {
         // A structure of its own, so the shared one keeps pointing at "amount".
         XrBoundSourcesForActionEnumerateInfo info{XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
         // This action did get a binding suggestion, so the refusal comes from its set not being
         // attached and not from a lack of sources.
         info.action = lonely;
         std::uint32_t n = 0;
         return xrEnumerateBoundSourcesForAction(app.session_, &info, 0, &n, nullptr);
       },
       XR_ERROR_ACTIONSET_NOT_ATTACHED},
      {"haptics with a structure of another type",
       [&] {
         // The type tag in the header tells the runtime which structure follows it. This tag is
         // not a vibration, so nothing beyond the header may be read as one.
         const XrHapticBaseHeader header{XR_TYPE_ACTION_STATE_FLOAT, nullptr};
         return applyHaptic(app.session_, vibrate, right, &header);
       },
       XR_ERROR_VALIDATION_FAILURE},
      {"haptics on a boolean action", [&] { return stopHaptic(app.session_, select, XR_NULL_PATH); },
       XR_ERROR_ACTION_TYPE_MISMATCH},
      {"haptics for a path the action lacks",
       [&] { return applyHaptic(app.session_, vibrate, app.path("/user/head"), &vibration); },
       XR_ERROR_PATH_UNSUPPORTED},
      {"haptics for an unknown path", [&] { return applyHaptic(app.session_, vibrate, kUnknownPath, &vibration); },
       XR_ERROR_PATH_INVALID},
      {"automation on an unknown session",
       [&] {
         // An invented handle value. The paths are real ones, so the session lookup is what has to
         // fail.
         return automation.setFloat(reinterpret_cast<XrSession>(0x5151), left,
                                    app.path("/user/hand/left/input/x/click"), 1.0f);
       },
       XR_ERROR_HANDLE_INVALID},
      {"destroyed action set",
       [&] {
         // Creating a set still works after attaching, because sets belong to the instance. The
         // second destroy receives the handle that the first one ended.
         const XrActionSet gone = app.createActionSet("gone");
         std::printf("destroyed action set %p\n", static_cast<void*>(gone));
         xrDestroyActionSet(gone);
         return xrDestroyActionSet(gone);
       },
       XR_ERROR_HANDLE_INVALID},
  });

  // Leaving focus: syncs are refused and every action reads inactive.
  check("request exit", xrRequestExitSession(app.session_), XR_SUCCESS);
  // The exit request alone does not stop the session; frames have to go on until the runtime has
  // walked it down to STOPPING.
  expect("session reaches STOPPING", app.runUntil(XR_SESSION_STATE_STOPPING), stateName(app.state_));
  check("sync while stopping", app.sync(gameplay), XR_SESSION_NOT_FOCUSED);
  // The automated values are still set at this point, so zero and inactive show that the lost
  // focus hides them.
  checkStates("stopping", {floatRow(app, "amount", amount, XR_NULL_PATH, 0.0f, false),
                           vectorRow(app, "stick", stick, XR_NULL_PATH, {0.0f, 0.0f}, false),
                           poseRow(app, "grips", grip, XR_NULL_PATH, false)});
  check("haptics while stopping", applyHaptic(app.session_, vibrate, right, &vibration), XR_SESSION_NOT_FOCUSED);
  // OpenXR allows ending a session only in the STOPPING state, which is why the wait above comes
  // first.
  check("end session", xrEndSession(app.session_), XR_SUCCESS);
  // The session was ended directly and not through the app, so the app's flag is cleared by hand.
  // Frame calls are not valid on a session that has ended.
  app.running_ = false;
  expect("session reaches EXITING", app.runUntil(XR_SESSION_STATE_EXITING), stateName(app.state_));
  // Going down passes VISIBLE and SYNCHRONIZED again, and IDLE appears a second time between
  // STOPPING and EXITING.
  expect("session states down to EXITING",
         app.stateHistory() == "IDLE READY SYNCHRONIZED VISIBLE FOCUSED VISIBLE SYNCHRONIZED STOPPING IDLE EXITING",
         app.stateHistory());
  // Copied before the app destroys its session, so the old handle is still at hand for the stale
  // call below.
  const XrSession ended = app.session_;
  check("destroy session", app.destroySession(), XR_SUCCESS);
  std::printf("stale session %p\n", static_cast<void*>(ended));
  // The sync structure is built by hand because the call has to go to the old handle rather than
  // to the app's current session.
  const XrActiveActionSet active{gameplay, XR_NULL_PATH};
  XrActionsSyncInfo syncInfo{XR_TYPE_ACTIONS_SYNC_INFO};
  syncInfo.countActiveActionSets = 1;
  syncInfo.activeActionSets = &active;
  check("sync on a destroyed session", xrSyncActions(ended, &syncInfo), XR_ERROR_HANDLE_INVALID);
  // Here the session is already gone when finish stops the app; in the simple controller run it is
  // still focused at that point.
  return finish(app);
}

// Suggests the simple profile alone, so the first focused sync has no better-ranked one to choose.
// Checks that the same action calls work with it, above all the conversion from button to float
// and haptics before the first sync. Returns the number of failures.
int runSimpleControllerSession() {
  VulkanSessionApp app;
  // The render-model extension is not requested, since this run does not check the models.
  if (!app.start({"XR_EXT_conformance_automation"})) {
    // As in the other run, the added one keeps a failed start from returning zero.
    return failures + 1;
  }
  const Automation automation(app.instance_);
  expect("conformance automation commands", automation.complete());
  if (!automation.complete()) {
    return failures;
  }
  const XrPath left = app.path(kLeft);
  const XrPath right = app.path(kRight);
  XrActionSet set = app.createActionSet("simple");
  XrAction select = app.createAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT, {kLeft, kRight});
  // A float action on a button that is only pressed or released: the runtime has to turn it into
  // 1.0 or 0.0.
  XrAction menu = app.createAction(set, "menu", XR_ACTION_TYPE_FLOAT_INPUT, {kLeft, kRight});
  XrAction grip = app.createAction(set, "grip", XR_ACTION_TYPE_POSE_INPUT, {kLeft, kRight});
  XrAction aim = app.createAction(set, "aim", XR_ACTION_TYPE_POSE_INPUT, {kLeft, kRight});
  XrAction vibrate = app.createAction(set, "vibrate", XR_ACTION_TYPE_VIBRATION_OUTPUT, {kLeft, kRight});
  // For select, menu and grip, one hand uses the short path and the other the full one, so the two
  // forms are checked side by side on each of these actions.
  check("suggest the Khronos simple controller",
        app.suggest(kSimple, {{select, "/user/hand/left/input/select"},
                              {select, "/user/hand/right/input/select/click"},
                              {menu, "/user/hand/left/input/menu/click"},
                              {menu, "/user/hand/right/input/menu"},
                              {grip, "/user/hand/left/input/grip/pose"},
                              {grip, "/user/hand/right/input/grip"},
                              {aim, "/user/hand/left/input/aim/pose"},
                              {aim, "/user/hand/right/input/aim/pose"},
                              {vibrate, "/user/hand/left/output/haptic"},
                              {vibrate, "/user/hand/right/output/haptic"}}),
        XR_SUCCESS);
  check("attach", app.attach({set}), XR_SUCCESS);
  // Focus has to be reached before the sync below, because a sync without it does not select a
  // profile.
  expect("session reaches FOCUSED through the frame loop", app.runUntil(XR_SESSION_STATE_FOCUSED),
         stateName(app.state_));
  const XrHapticVibration vibration = shortVibration(0.5f);
  // The session has focus but no sync has run, so the hand has no current profile yet. Haptics
  // must answer with success all the same, not with an error.
  check("haptics before the hand has a current profile", applyHaptic(app.session_, vibrate, left, &vibration),
        XR_SUCCESS);
  check("first focused sync", app.sync(set), XR_SUCCESS);
  // Counted right after the first sync; both hands changing together must again give one event.
  const int changes = count(app.pollEvents(), XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED);
  expect("one profile-changed event for both hands", changes == 1, std::to_string(changes));
  for (const char* hand : {kLeft, kRight}) {
    const std::string current = app.currentProfile(hand);
    expect(std::string("current profile of ") + hand, current == kSimple, "'" + current + "'");
  }
  // Before the first automated write, as in the other run.
  checkDefaultPoses(app, "simple controller", grip, aim);

  checkWrites(app, automation,
              {{"press the right select button", kRight, "/user/hand/right/input/select/click", true, XR_SUCCESS},
               {"press the left menu button", kLeft, "/user/hand/left/input/menu/click", true, XR_SUCCESS}});
  check("sync after the presses", app.sync(set), XR_SUCCESS);
  // Only the right select is pressed, so the left reads false and the merged state true. The
  // pressed left menu reads 1.0 as a float and the untouched right one 0.0.
  checkStates("pressed", {boolRow(app, "left select", select, left, false),
                          boolRow(app, "right select", select, right, true),
                          boolRow(app, "select on either hand", select, XR_NULL_PATH, true),
                          floatRow(app, "left menu as a float", menu, left, 1.0f),
                          floatRow(app, "right menu as a float", menu, right, 0.0f)});
  // The component names do not follow the path: select on the left is expected as X and menu on
  // the right as B. A component asked for on its own keeps its leading space.
  checkNames(app, {{"/user/hand/left/input/select/click", kAllNameParts, "Khronos Simple Controller Left Hand X"},
                   {"/user/hand/right/input/menu/click", kAllNameParts, "Khronos Simple Controller Right Hand B"},
                   {"/user/hand/right/input/aim/pose", XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT, " Pose"}});
  check("haptics on the left hand", applyHaptic(app.session_, vibrate, left, &vibration), XR_SUCCESS);
  // XR_NULL_PATH addresses both hands at once, although only the left was started.
  check("stop haptics", stopHaptic(app.session_, vibrate, XR_NULL_PATH), XR_SUCCESS);
  return finish(app);
}

}  // namespace tessaly::input_client
