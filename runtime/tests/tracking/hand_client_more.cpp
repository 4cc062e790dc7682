// The hand-interaction, hand-mesh and virtual-keyboard modes of our hand client.
#include <openxr/tessaly_openxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::input_client {

namespace {

// Looks up an extension function and casts it to whatever pointer type the caller's variable has,
// so the name and the variable must belong to the same function. Callers either check the returned
// result or test the pointer afterwards.
template <class T>
XrResult lookUp(XrInstance instance, const char* name, T& function) {
  // Starts at null, so a lookup that writes nothing leaves the caller with a null pointer and not
  // a stale one.
  PFN_xrVoidFunction raw = nullptr;
  const XrResult result = xrGetInstanceProcAddr(instance, name, &raw);
  function = reinterpret_cast<T>(raw);
  return result;
}

constexpr const char* kHandInteraction = "/interaction_profiles/ext/hand_interaction_ext";

// Asks the runtime for the display name of one input source. A failed call comes back as text such
// as "error -1", so the caller's comparison fails and shows the code in place of the name.
std::string localizedName(VulkanSessionApp& app, const char* source) {
  XrInputSourceLocalizedNameGetInfo info{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
  info.sourcePath = app.path(source);
  // Only the component part is requested. Adding the user path or profile bit would put the hand
  // or the profile in the string, and the expected names in runInteraction would no longer match.
  info.whichComponents = XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT;
  // One call with a fixed buffer takes the place of the usual size query followed by a read. A
  // name that needs more than 256 bytes with its terminator is returned as error text.
  char buffer[256] = {};
  std::uint32_t count = 0;
  const XrResult result = xrGetInputSourceLocalizedName(app.session_, &info, sizeof(buffer), &count, buffer);
  return XR_FAILED(result) ? "error " + std::to_string(result) : std::string(buffer);
}

}  // namespace

// Checks one session from suggested bindings to action values. The order is fixed by OpenXR:
// actions are bound before the set is attached, the set is attached before it is synced, and a
// sync returns XR_SUCCESS only while the session is focused.
int runInteraction() {
  VulkanSessionApp app;
  if (!app.start({XR_EXT_HAND_INTERACTION_EXTENSION_NAME, XR_VEXA_HAND_TRACKING_MICROGESTURES_EXTENSION_NAME})) {
    // Adding one makes the return value nonzero even when no check has failed so far.
    return failures + 1;
  }
  XrActionSet set = app.createActionSet("hands");
  // This float action and the boolean one below share the same pinch value source, so the test
  // covers both the direct reading and the runtime's conversion to a boolean.
  XrAction amount = app.createAction(set, "pinch_amount", XR_ACTION_TYPE_FLOAT_INPUT, {"/user/hand/right"});
  XrAction pinched = app.createAction(set, "pinched", XR_ACTION_TYPE_BOOLEAN_INPUT, {"/user/hand/right"});
  XrAction ready = app.createAction(set, "ready", XR_ACTION_TYPE_BOOLEAN_INPUT, {"/user/hand/right"});
  XrAction aim = app.createAction(set, "aim", XR_ACTION_TYPE_POSE_INPUT, {"/user/hand/right"});
  XrAction swipe = app.createAction(set, "swipe", XR_ACTION_TYPE_BOOLEAN_INPUT, {"/user/hand/left"});
  check("suggest hand interaction",
        app.suggest(kHandInteraction, {{amount, "/user/hand/right/input/pinch_ext/value"},
                                       {pinched, "/user/hand/right/input/pinch_ext/value"},
                                       {ready, "/user/hand/right/input/pinch_ext/ready_ext"},
                                       {aim, "/user/hand/right/input/aim/pose"},
                                       {swipe, "/user/hand/left/input/swipe_left_vexa/click"}}),
        XR_SUCCESS);
  // Attaching freezes the set: no action can be added and no binding suggested for the session
  // afterwards, so all of that comes first.
  check("attach", app.attach({set}), XR_SUCCESS);
  expect("focused", app.runUntil(XR_SESSION_STATE_FOCUSED), app.stateHistory());
  check("sync", app.sync(set), XR_SUCCESS);
  app.frame();
  app.pollEvents();
  // Action state changes only at a sync, so the values read below are those of this second sync,
  // after one frame and one round of events.
  check("sync again", app.sync(set), XR_SUCCESS);
  expect("hand interaction is current for the right hand", app.currentProfile("/user/hand/right") == kHandInteraction,
         app.currentProfile("/user/hand/right"));

  const XrPath right = app.path("/user/hand/right");
  XrActionStateFloat value{XR_TYPE_ACTION_STATE_FLOAT};
  check("read the pinch value", app.getFloat(amount, right, value), XR_SUCCESS);
  // An action that is not active reads as 0, so isActive is tested as well. That tells an unbound
  // or untracked hand from a pinch with the wrong value.
  expect("the pinch value of \"pinch\" is 1", value.isActive == XR_TRUE && std::fabs(value.currentState - 1.0f) < 1e-6f,
         std::to_string(value.currentState) + " active " + std::to_string(value.isActive));
  XrActionStateBoolean pressed{XR_TYPE_ACTION_STATE_BOOLEAN};
  check("read the pinch as a boolean", app.getBoolean(pinched, right, pressed), XR_SUCCESS);
  // No separate isActive test is needed here, because an inactive boolean action reads false and
  // would fail this too.
  expect("a boolean on the pinch value is true", pressed.currentState == XR_TRUE);
  XrActionStateBoolean readyState{XR_TYPE_ACTION_STATE_BOOLEAN};
  check("read the pinch ready flag", app.getBoolean(ready, right, readyState), XR_SUCCESS);
  expect("pinch is ready", readyState.currentState == XR_TRUE);

  // Pairs a full source path with the exact name expected for it, including the leading space.
  struct NameCase {
    const char* source;
    const char* name;
  };
  // The component part alone, as the runtime joins the parts: " <part>".
  for (const NameCase& c : {NameCase{"/user/hand/right/input/pinch_ext/value", " Value"},
                            NameCase{"/user/hand/right/input/pinch_ext/ready_ext", " Ready"},
                            NameCase{"/user/hand/right/input/aim/pose", " Pose"},
                            NameCase{"/user/hand/left/input/swipe_left_vexa/click", " Click"}}) {
    const std::string found = localizedName(app, c.source);
    expect(std::string("localized name of ") + c.source, found == c.name, found);
  }
  app.stop();
  return failures;
}

// Tries the same swipe binding with and without the microgesture extension. Suggestions are made
// on the instance, so no session is started. Extensions are fixed when an instance is created,
// which is why each case creates its own.
int runMicrogestures() {
  struct Case {
    const char* name;
    std::vector<const char*> extensions;
    // The result for every action type of the case: with the extension all three suggestions
    // succeed, without it all three are refused because the path is not supported.
    XrResult expected;
  };
  for (const Case& c :
       {Case{"click without the microgesture extension", {XR_EXT_HAND_INTERACTION_EXTENSION_NAME}, XR_ERROR_PATH_UNSUPPORTED},
        Case{"click with the microgesture extension",
             {XR_EXT_HAND_INTERACTION_EXTENSION_NAME, XR_VEXA_HAND_TRACKING_MICROGESTURES_EXTENSION_NAME},
             XR_SUCCESS}}) {
    XrInstance instance = createInstance(c.extensions);
    if (instance == XR_NULL_HANDLE) {
      return failures + 1;
    }
    XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
    copyName(setInfo.actionSetName, sizeof(setInfo.actionSetName), "gestures");
    copyName(setInfo.localizedActionSetName, sizeof(setInfo.localizedActionSetName), "Gestures");
    XrActionSet set = XR_NULL_HANDLE;
    xrCreateActionSet(instance, &setInfo, &set);
    struct ActionCase {
      const char* name;
      XrActionType type;
      XrResult expected;
    };
    // A pose action on a click is accepted and left unbound, as for every profile.
    const XrResult poseExpected = c.expected;
    // Each action is suggested in a call of its own with a single binding, so a refusal can be
    // traced to that action type. The check's label joins both names, as in "click without the
    // microgesture extension, swipe_float".
    for (const ActionCase& a : {ActionCase{"swipe_float", XR_ACTION_TYPE_FLOAT_INPUT, c.expected},
                                ActionCase{"swipe_bool", XR_ACTION_TYPE_BOOLEAN_INPUT, c.expected},
                                ActionCase{"swipe_pose", XR_ACTION_TYPE_POSE_INPUT, poseExpected}}) {
      XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
      copyName(info.actionName, sizeof(info.actionName), a.name);
      copyName(info.localizedActionName, sizeof(info.localizedActionName), a.name);
      info.actionType = a.type;
      XrAction action = XR_NULL_HANDLE;
      xrCreateAction(set, &info, &action);
      XrActionSuggestedBinding binding{action, toPath(instance, "/user/hand/left/input/swipe_left_vexa/click")};
      XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
      suggested.interactionProfile = toPath(instance, kHandInteraction);
      suggested.countSuggestedBindings = 1;
      suggested.suggestedBindings = &binding;
      check(std::string(c.name) + ", " + a.name, xrSuggestInteractionProfileBindings(instance, &suggested), a.expected);
    }
    // Destroying the instance also destroys the action set and actions made from it, so they are
    // not released one by one.
    xrDestroyInstance(instance);
  }
  return failures;
}

// Checks the mesh call against the kind of mesh data the runtime was set up with. "full" expects
// both hands to be read, "none" expects the function to be unsupported, and "leftonly" expects
// only the left hand. The data of each hand that is read is printed as "value" lines.
int runMesh(const std::string& variant) {
  VulkanSessionApp app;
  if (!app.start({XR_EXT_HAND_TRACKING_EXTENSION_NAME, XR_QV_HAND_TRACKING_MESH_EXTENSION_NAME})) {
    return failures + 1;
  }
  PFN_xrCreateHandTrackerEXT createTracker = nullptr;
  PFN_xrGetHandMeshQV getMesh = nullptr;
  lookUp(app.instance_, "xrCreateHandTrackerEXT", createTracker);
  check("look up xrGetHandMeshQV", lookUp(app.instance_, "xrGetHandMeshQV", getMesh), XR_SUCCESS);
  // Both pointers are called without further tests below, so the run ends here if either is
  // missing.
  if (!createTracker || !getMesh) {
    return failures + 1;
  }
  // Index 0 is the left hand and index 1 the right; the loops below keep the same order.
  XrHandTrackerEXT trackers[2] = {};
  for (int side = 0; side < 2; ++side) {
    XrHandTrackerCreateInfoEXT info{XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
    info.hand = side == 0 ? XR_HAND_LEFT_EXT : XR_HAND_RIGHT_EXT;
    check(side == 0 ? "left tracker" : "right tracker", createTracker(app.session_, &info, &trackers[side]), XR_SUCCESS);
  }

  // Owns the storage for one mesh read and the structure that points into it. The pointers are
  // taken once in the constructor, so the vectors must not be resized afterwards, and a copy's
  // structure would still point into the original's vectors.
  struct Buffers {
    std::vector<XrPosef> poses;
    std::vector<float> radii;
    std::vector<XrHandJointEXT> parents;
    std::vector<XrVector3f> positions, normals;
    std::vector<XrVector2f> uvs;
    std::vector<XrVector4sQV> blendIndices;
    std::vector<XrVector4f> blendWeights;
    std::vector<std::int16_t> indices;
    XrHandTrackingMeshQV mesh{XR_TYPE_HAND_TRACKING_MESH_QV};
    // The vectors are sized in the initializer list, before the body takes their addresses. The
    // three counts are the capacities told to the runtime and may differ from what the mesh holds.
    Buffers(std::uint32_t joints, std::uint32_t vertices, std::uint32_t indexCount)
        : poses(joints), radii(joints), parents(joints), positions(vertices), normals(vertices), uvs(vertices),
          blendIndices(vertices), blendWeights(vertices), indices(indexCount) {
      mesh.jointCapacityInput = joints;
      mesh.jointBindPoses = poses.data();
      mesh.jointRadii = radii.data();
      mesh.jointParents = parents.data();
      // This one capacity covers all five vertex arrays, so they must have the same length.
      mesh.vertexCapacityInput = vertices;
      mesh.vertexPositions = positions.data();
      mesh.vertexNormals = normals.data();
      mesh.vertexUVs = uvs.data();
      mesh.vertexBlendIndices = blendIndices.data();
      mesh.vertexBlendWeights = blendWeights.data();
      mesh.indexCapacityInput = indexCount;
      mesh.indices = indices.data();
    }
  };

  // All capacities are zero and all pointers null, which asks only for the counts. This is
  // expected to succeed in every variant, even when the mesh data itself cannot be read.
  XrHandTrackingMeshQV query{XR_TYPE_HAND_TRACKING_MESH_QV};
  check("size query", getMesh(trackers[0], &query), XR_SUCCESS);
  expect("counts 26, 1360, 6942",
         query.jointCountOutput == 26 && query.vertexCountOutput == 1360 && query.indexCountOutput == 6942);
  check("mesh of a null tracker", getMesh(XR_NULL_HANDLE, &query), XR_ERROR_HANDLE_INVALID);
  check("mesh without a structure", getMesh(trackers[0], nullptr), XR_ERROR_VALIDATION_FAILURE);

  // One set of buffer capacities and the result expected for it, before the left hand of
  // "leftonly" is adjusted in the loop.
  struct SizeCase {
    const char* name;
    std::uint32_t joints, vertices, indices;
    XrResult full;
  };
  // Any variant other than "full" and "none" lands on the runtime failure. For "leftonly" that is
  // right for the right hand as it stands, and the loop below turns it into success for the left.
  const XrResult dataResult = variant == "full" ? XR_SUCCESS
                              : variant == "none" ? XR_ERROR_FUNCTION_UNSUPPORTED
                                                  : XR_ERROR_RUNTIME_FAILURE;
  // The last two rows are each short by a single entry, 6941 of 6942 indices and 25 of 26 joints.
  // They expect the size error in every variant, so the capacities have to be judged before
  // missing mesh data is reported.
  const SizeCase sizes[] = {
      {"exact buffers", 26, 1360, 6942, dataResult},
      {"larger buffers", 30, 1400, 7000, dataResult},
      {"too few indices", 26, 1360, 6941, XR_ERROR_SIZE_INSUFFICIENT},
      {"too few joints", 25, 1360, 6942, XR_ERROR_SIZE_INSUFFICIENT},
  };
  for (int side = 0; side < 2; ++side) {
    const char* hand = side == 0 ? "left" : "right";
    for (const SizeCase& c : sizes) {
      // Fresh buffers for each call, so nothing from an earlier read can pass for the result of
      // this one.
      Buffers buffers(c.joints, c.vertices, c.indices);
      XrResult expected = c.full;
      // A file with only a left hand has none to give the right one.
      if (variant == "leftonly" && side == 0 && expected == XR_ERROR_RUNTIME_FAILURE) {
        // With "leftonly", the left hand's "exact buffers" row goes from failure to success, while
        // its "too few joints" row keeps the size error because the condition looks only for the
        // runtime failure.
        expected = XR_SUCCESS;
      }
      const XrResult result = getMesh(trackers[side], &buffers.mesh);
      check(std::string(hand) + " " + c.name, result, expected);
      // Both buffer sizes that succeed give the same mesh, so one of them is enough to print.
      // Wrapping the name in std::string compares the text and not the pointers.
      if (result == XR_SUCCESS && std::string(c.name) == "exact buffers") {
        const auto& b = buffers;
        // Prints orientation as x, y, z, w, then position, radius and parent, for whoever compares
        // the output with the mesh data.
        std::printf("value %s-joint-3 %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %d\n", hand, b.poses[3].orientation.x,
                    b.poses[3].orientation.y, b.poses[3].orientation.z, b.poses[3].orientation.w,
                    b.poses[3].position.x, b.poses[3].position.y, b.poses[3].position.z, b.radii[3],
                    static_cast<int>(b.parents[3]));
        // Vertex 1359 is the last of 1360, so a read that stops early or is shifted shows up here.
        std::printf("value %s-vertex-1359 %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %d %d %d %d %.6f %.6f %.6f %.6f\n",
                    hand, b.positions[1359].x, b.positions[1359].y, b.positions[1359].z, b.normals[1359].x,
                    b.normals[1359].y, b.normals[1359].z, b.uvs[1359].x, b.uvs[1359].y, b.blendIndices[1359].x,
                    b.blendIndices[1359].y, b.blendIndices[1359].z, b.blendIndices[1359].w, b.blendWeights[1359].x,
                    b.blendWeights[1359].y, b.blendWeights[1359].z, b.blendWeights[1359].w);
        // The sum folds all 6942 indices into one number to compare. It does not depend on their
        // order.
        long long sum = 0;
        for (std::int16_t index : b.indices) {
          sum += index;
        }
        std::printf("value %s-index-sum %lld\n", hand, sum);
      }
    }
  }
  app.stop();
  return failures;
}

namespace {

// Holds the keyboard extension's functions for one instance. The lookup results are dropped, so
// complete() is how a caller finds out that one is missing.
struct KeyboardCommands {
  PFN_xrCreateVirtualKeyboardVEXA create = nullptr;
  PFN_xrDestroyVirtualKeyboardVEXA destroy = nullptr;
  PFN_xrCreateVirtualKeyboardSpaceVEXA createSpace = nullptr;
  PFN_xrGetVirtualKeyboardScaleVEXA scale = nullptr;
  PFN_xrSetVirtualKeyboardModelVisibilityVEXA visibility = nullptr;
  PFN_xrSuggestVirtualKeyboardLocationVEXA suggest = nullptr;
  explicit KeyboardCommands(XrInstance instance) {
    lookUp(instance, "xrCreateVirtualKeyboardVEXA", create);
    lookUp(instance, "xrDestroyVirtualKeyboardVEXA", destroy);
    lookUp(instance, "xrCreateVirtualKeyboardSpaceVEXA", createSpace);
    lookUp(instance, "xrGetVirtualKeyboardScaleVEXA", scale);
    lookUp(instance, "xrSetVirtualKeyboardModelVisibilityVEXA", visibility);
    lookUp(instance, "xrSuggestVirtualKeyboardLocationVEXA", suggest);
  }
  bool complete() const { return create && destroy && createSpace && scale && visibility && suggest; }
  // Fills in the visibility structure for the common case. The bare visibility pointer is still
  // used directly where a test passes no structure.
  XrResult show(XrVirtualKeyboardVEXA keyboard, bool visible) const {
    XrVirtualKeyboardModelVisibilitySetInfoVEXA info{XR_TYPE_VIRTUAL_KEYBOARD_MODEL_VISIBILITY_SET_INFO_VEXA};
    info.visible = visible ? XR_TRUE : XR_FALSE;
    return visibility(keyboard, &info);
  }
};

// Keyboard events by name, in order, from an event type list of pollEvents.
std::vector<std::string> keyboardEvents(VulkanSessionApp& app, std::vector<std::string>* texts = nullptr) {
  std::vector<std::string> names;
  XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
  // Drains the whole queue. The loop ends when the runtime reports no more events, and an error
  // ends it in the same way.
  while (xrPollEvent(app.instance_, &buffer) == XR_SUCCESS) {
    switch (static_cast<int>(buffer.type)) {
      case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_SHOWN_VEXA: names.push_back("SHOWN"); break;
      case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_HIDDEN_VEXA: names.push_back("HIDDEN"); break;
      case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_BACKSPACE_VEXA: names.push_back("BACKSPACE"); break;
      case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_ENTER_VEXA: names.push_back("ENTER"); break;
      case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_COMMIT_TEXT_VEXA: {
        const auto& commit = reinterpret_cast<const XrEventDataVirtualKeyboardCommitTextVEXA&>(buffer);
        // The committed text is part of the entry, so typing "a" is reported as "COMMIT a".
        names.push_back(std::string("COMMIT ") + commit.text);
        // Callers that pass a list also get the bare text, without the prefix.
        if (texts) {
          texts->push_back(commit.text);
        }
        break;
      }
      // Events taken here never reach the app's own polling, so session state changes have to be
      // recorded on its behalf. Otherwise its state would fall behind while a caller uses this
      // function in its frame loop.
      case XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED: {
        const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(buffer);
        app.state_ = changed.state;
        app.states_.push_back(changed.state);
        break;
      }
      default: break;
    }
    // The event just read has overwritten the type field, and xrPollEvent needs it set to the
    // buffer type again before each call.
    buffer = {XR_TYPE_EVENT_DATA_BUFFER};
  }
  return names;
}

// Puts ", " before every item once there is text, so {"SHOWN", "SHOWN"} becomes "SHOWN, SHOWN" and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text;
}

}  // namespace

// Takes a keyboard through its whole life: refused and accepted creation, scale, visibility and
// its events, the keyboard space, destruction, and finally the loss of its session. Later steps
// use handles left by earlier ones, so the order matters.
int runKeyboard() {
  VulkanSessionApp app;
  if (!app.start({XR_VEXA_VIRTUAL_KEYBOARD_EXTENSION_NAME})) {
    return failures + 1;
  }
  const KeyboardCommands commands(app.instance_);
  expect("keyboard commands", commands.complete());
  if (!commands.complete()) {
    return failures;
  }
  XrVirtualKeyboardCreateInfoVEXA createInfo{XR_TYPE_VIRTUAL_KEYBOARD_CREATE_INFO_VEXA};
  XrVirtualKeyboardVEXA keyboard = XR_NULL_HANDLE;
  // Serves as the output of the creations that must fail, and later holds the replacement keyboard
  // that is left to its session.
  XrVirtualKeyboardVEXA second = XR_NULL_HANDLE;
  struct CreateCase {
    const char* name;
    XrSession session;
    const XrVirtualKeyboardCreateInfoVEXA* info;
    XrVirtualKeyboardVEXA* out;
    XrResult expected;
  };
  // The order of the last two rows counts: the limit is reached only because the row before has
  // already created a keyboard. That row also fills in the handle used by the checks that follow.
  const CreateCase createCases[] = {
      {"keyboard on a null session", XR_NULL_HANDLE, &createInfo, &second, XR_ERROR_HANDLE_INVALID},
      {"keyboard on an unknown session", reinterpret_cast<XrSession>(0xdead), &createInfo, &second,
       XR_ERROR_HANDLE_INVALID},
      {"keyboard without create info", app.session_, nullptr, &second, XR_ERROR_VALIDATION_FAILURE},
      {"keyboard without output", app.session_, &createInfo, nullptr, XR_ERROR_VALIDATION_FAILURE},
      {"first keyboard", app.session_, &createInfo, &keyboard, XR_SUCCESS},
      {"second keyboard of the session", app.session_, &createInfo, &second, XR_ERROR_LIMIT_REACHED},
  };
  for (const CreateCase& c : createCases) {
    check(c.name, commands.create(c.session, c.info, c.out), c.expected);
  }
  // Starts at a value other than the expected 1.0, so a call that succeeds without writing is
  // caught.
  float scale = 0.0f;
  check("scale", commands.scale(keyboard, &scale), XR_SUCCESS);
  expect("scale is 1.0", scale == 1.0f, std::to_string(scale));
  check("scale without output", commands.scale(keyboard, nullptr), XR_ERROR_VALIDATION_FAILURE);
  check("visible", commands.show(keyboard, true), XR_SUCCESS);
  // Showing a keyboard that is already visible still succeeds and is expected to send its own
  // event, which is why two are counted below.
  check("visible again", commands.show(keyboard, true), XR_SUCCESS);
  check("visibility without info", commands.visibility(keyboard, nullptr), XR_ERROR_VALIDATION_FAILURE);
  const auto events = keyboardEvents(app);
  expect("two SHOWN events", joined(events) == "SHOWN, SHOWN", joined(events));

  // The keyboard space follows the head, whatever location type is asked for.
  XrVirtualKeyboardSpaceCreateInfoVEXA spaceInfo{XR_TYPE_VIRTUAL_KEYBOARD_SPACE_CREATE_INFO_VEXA};
  // The far type and the LOCAL base space are deliberately at odds with the result checked below,
  // where the pose counts as an offset from the head.
  spaceInfo.locationType = XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_FAR_VEXA;
  spaceInfo.space = app.local_;
  spaceInfo.poseInSpace = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, -0.3f, -0.5f}};
  XrSpace keyboardSpace = XR_NULL_HANDLE;
  check("keyboard space", commands.createSpace(app.session_, keyboard, &spaceInfo, &keyboardSpace), XR_SUCCESS);
  check("keyboard space without output", commands.createSpace(app.session_, keyboard, &spaceInfo, nullptr),
        XR_ERROR_VALIDATION_FAILURE);
  // A copy of the valid structure with only the type changed, so the refusal can have no other
  // cause.
  XrVirtualKeyboardSpaceCreateInfoVEXA mistyped = spaceInfo;
  mistyped.type = XR_TYPE_VIRTUAL_KEYBOARD_CREATE_INFO_VEXA;
  XrSpace unused = XR_NULL_HANDLE;
  check("keyboard space with a mistyped info", commands.createSpace(app.session_, keyboard, &mistyped, &unused),
        XR_ERROR_VALIDATION_FAILURE);
  check("keyboard space on a null session", commands.createSpace(XR_NULL_HANDLE, keyboard, &spaceInfo, &unused),
        XR_ERROR_HANDLE_INVALID);
  XrReferenceSpaceCreateInfo viewInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  viewInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
  // A zeroed quaternion is not a rotation and would be refused as a pose; w = 1 makes it the
  // identity.
  viewInfo.poseInReferenceSpace.orientation.w = 1.0f;
  XrSpace view = XR_NULL_HANDLE;
  xrCreateReferenceSpace(app.session_, &viewInfo, &view);
  expect("focused", app.runUntil(XR_SESSION_STATE_FOCUSED), app.stateHistory());
  XrSpaceLocation inView{XR_TYPE_SPACE_LOCATION};
  check("locate the keyboard space in VIEW", xrLocateSpace(keyboardSpace, view, 1000, &inView), XR_SUCCESS);
  // VIEW moves with the head, so a space that follows the head has the same pose in it wherever
  // the head is: 0.3 m down and 0.5 m ahead.
  expect("the keyboard space stands at its offset from the head", near(inView.pose, spaceInfo.poseInSpace),
         describe(inView.pose));
  XrSpaceLocation inLocal{XR_TYPE_SPACE_LOCATION};
  check("locate the keyboard space in LOCAL", xrLocateSpace(keyboardSpace, app.local_, 1000, &inLocal), XR_SUCCESS);
  // In LOCAL the pose depends on where the head is, so it is printed for comparison and not
  // checked against a fixed value.
  std::printf("value keyboard-in-local %s\n", describe(inLocal.pose).c_str());

  check("destroy the keyboard", commands.destroy(keyboard), XR_SUCCESS);
  check("destroy the keyboard again", commands.destroy(keyboard), XR_ERROR_HANDLE_INVALID);
  check("scale of a destroyed keyboard", commands.scale(keyboard, &scale), XR_ERROR_HANDLE_INVALID);
  // The limit counts living keyboards, so creation works again once the first is destroyed. This
  // one is deliberately not destroyed here, for the checks after the session ends.
  check("a new keyboard after the first is gone", commands.create(app.session_, &createInfo, &second), XR_SUCCESS);
  xrDestroySpace(view);
  xrDestroySpace(keyboardSpace);

  // The keyboard goes with its session.
  xrRequestExitSession(app.session_);
  // xrEndSession is valid only in the STOPPING state, so it is called only once that state has
  // been reached.
  if (app.runUntil(XR_SESSION_STATE_STOPPING)) {
    check("end session", xrEndSession(app.session_), XR_SUCCESS);
  }
  // The session was ended by hand above, so the app's own flag is brought into line before the
  // session is destroyed.
  app.running_ = false;
  check("destroy session", app.destroySession(), XR_SUCCESS);
  // The handle still has its old value, but its parent session is gone, so both calls must report
  // it as invalid.
  check("keyboard of a destroyed session", commands.show(second, true), XR_ERROR_HANDLE_INVALID);
  check("destroy the keyboard of a destroyed session", commands.destroy(second), XR_ERROR_HANDLE_INVALID);
  return failures;
}

// Shows the keyboard and then reports its events line by line while something outside this
// function operates it. The run passes only if the keyboard is hidden before the time limit.
int runWindowedKeyboard() {
  VulkanSessionApp app;
  if (!app.start({XR_VEXA_VIRTUAL_KEYBOARD_EXTENSION_NAME})) {
    return failures + 1;
  }
  const KeyboardCommands commands(app.instance_);
  XrVirtualKeyboardCreateInfoVEXA createInfo{XR_TYPE_VIRTUAL_KEYBOARD_CREATE_INFO_VEXA};
  XrVirtualKeyboardVEXA keyboard = XR_NULL_HANDLE;
  check("keyboard", commands.create(app.session_, &createInfo, &keyboard), XR_SUCCESS);
  expect("focused", app.runUntil(XR_SESSION_STATE_FOCUSED), app.stateHistory());
  check("show the keyboard", commands.show(keyboard, true), XR_SUCCESS);
  std::printf("ready\n");
  // Output to a pipe or file is usually held back in a buffer. Without the flush, a reader waiting
  // for "ready" might not see it until much later.
  std::fflush(stdout);
  // Frames for a while; every keyboard event is reported as it arrives, until HIDDEN.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  bool hidden = false;
  while (!hidden && std::chrono::steady_clock::now() < deadline) {
    app.frame();
    // This takes the place of the app's own polling, which would otherwise take the keyboard
    // events first.
    for (const auto& event : keyboardEvents(app)) {
      std::printf("event %s\n", event.c_str());
      // Once set, the flag stays set, so events that follow HIDDEN in the same batch are still
      // printed before the loop ends.
      hidden = hidden || event == "HIDDEN";
    }
    std::fflush(stdout);
  }
  expect("hidden by the Close button", hidden);
  app.stop();
  return failures;
}

// Prints the distance between the left thumb tip and index tip whenever it changes, for an
// observer who moves the hand from outside. It ends at the time limit or when the session leaves
// its running states, and neither counts as a failure.
int runWindowedHands() {
  VulkanSessionApp app;
  if (!app.start({XR_EXT_HAND_TRACKING_EXTENSION_NAME})) {
    return failures + 1;
  }
  PFN_xrCreateHandTrackerEXT createTracker = nullptr;
  PFN_xrLocateHandJointsEXT locate = nullptr;
  lookUp(app.instance_, "xrCreateHandTrackerEXT", createTracker);
  lookUp(app.instance_, "xrLocateHandJointsEXT", locate);
  XrHandTrackerCreateInfoEXT info{XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
  info.hand = XR_HAND_LEFT_EXT;
  XrHandTrackerEXT tracker = XR_NULL_HANDLE;
  check("left tracker", createTracker(app.session_, &info, &tracker), XR_SUCCESS);
  expect("focused", app.runUntil(XR_SESSION_STATE_FOCUSED), app.stateHistory());
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  // No distance is negative, so the first one measured is printed, even if it is 0.
  float last = -1.0f;
  while (std::chrono::steady_clock::now() < deadline) {
    app.frame();
    app.pollEvents();
    // Any other state, such as STOPPING, ends the loop.
    if (app.state_ != XR_SESSION_STATE_FOCUSED && app.state_ != XR_SESSION_STATE_VISIBLE &&
        app.state_ != XR_SESSION_STATE_SYNCHRONIZED) {
      break;
    }
    XrHandJointLocationEXT joints[XR_HAND_JOINT_COUNT_EXT]{};
    XrHandJointLocationsEXT locations{XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
    locations.jointCount = XR_HAND_JOINT_COUNT_EXT;
    locations.jointLocations = joints;
    XrHandJointsLocateInfoEXT locateInfo{XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT};
    // Both tips are located in the same space, so the choice of base space does not affect the
    // distance.
    locateInfo.baseSpace = app.stage_;
    locateInfo.time = 1000;
    // A round without a tracked hand prints nothing and keeps the last distance, so a hand that
    // returns with the same pinch is not reported again.
    if (XR_FAILED(locate(tracker, &locateInfo, &locations)) || !locations.isActive) {
      continue;
    }
    const XrVector3f a = joints[XR_HAND_JOINT_THUMB_TIP_EXT].pose.position;
    const XrVector3f b = joints[XR_HAND_JOINT_INDEX_TIP_EXT].pose.position;
    const float distance = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
    // The threshold is 0.1 mm, one step of the last printed digit. The comparison is with the last
    // printed distance, so slow movement adds up: two steps of 0.00006 give 0.00012, and the
    // second one prints.
    if (std::fabs(distance - last) > 1e-4f) {
      std::printf("distance %.4f\n", distance);
      std::fflush(stdout);
      last = distance;
    }
  }
  app.stop();
  return failures;
}

}  // namespace tessaly::input_client
