/*
 * Drives sessions, reference spaces and action spaces through the commands an application would
 * call. A new session starts in IDLE and moves on only while xrPollEvent is called, so the tests
 * poll between steps to reach the state that the next call needs. The exception handler shares one
 * piece of state with the session commands, the session begun last, and asks that one to exit. For
 * spaces, the tests check positions relative to a base, and that a refused call leaves its output
 * untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "exception_handler/sim_exception_handler_service.h"
#include "sim_path_service.h"

namespace tessaly::test {
namespace {

using SessionsAndSpaces = ApiTest;

TEST_F(SessionsAndSpaces, PollEventAdvancesEachSessionOneStateAtATime) {
  const XrInstance handle = instance();
  auto poll = command<PFN_xrPollEvent>("xrPollEvent");
  XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
  // A marker byte, to show that a poll without an event does not clear the buffer.
  buffer.varying[0] = 0x5a;
  EXPECT_EQ(poll(handle, &buffer), XR_EVENT_UNAVAILABLE);
  EXPECT_EQ(buffer.type, XR_TYPE_EVENT_DATA_BUFFER) << "the buffer is left as it was";
  EXPECT_EQ(buffer.varying[0], 0x5a);

  const XrSession first = createSession(handle);
  const XrSession second = createSession(handle);
  // Both sessions queued IDLE when made; each poll applies at most one pending
  // state per session and hands out the oldest event.
  std::vector<std::pair<XrSession, XrSessionState>> events;
  // Six passes leave room for two more than the four expected events, so an extra state change
  // fails the comparison and cannot loop forever.
  for (int i = 0; i < 6; ++i) {
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    if (poll(handle, &event) != XR_SUCCESS) break;
    // The type is checked before the cast, because the buffer may be read as a state change only
    // if it holds one.
    ASSERT_EQ(event.type, XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED);
    const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(event);
    events.emplace_back(changed.session, changed.state);
  }
  // The sessions take turns: both IDLE events come out before the first READY, in the order in
  // which the sessions were made.
  const std::vector<std::pair<XrSession, XrSessionState>> expected{
      {first, XR_SESSION_STATE_IDLE}, {second, XR_SESSION_STATE_IDLE},
      {first, XR_SESSION_STATE_READY}, {second, XR_SESSION_STATE_READY}};
  EXPECT_EQ(events, expected);
}

TEST_F(SessionsAndSpaces, SessionLifetimeAndTheRememberedSession) {
  const XrInstance handle = instance();
  auto begin = command<PFN_xrBeginSession>("xrBeginSession");
  auto end = command<PFN_xrEndSession>("xrEndSession");
  auto requestExit = command<PFN_xrRequestExitSession>("xrRequestExitSession");
  XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;

  const XrSession first = createSession(handle);
  // No poll has run since the session was made, so it has not reached READY.
  EXPECT_EQ(begin(first, &beginInfo), XR_ERROR_SESSION_NOT_READY) << "still IDLE";
  EXPECT_EQ(requestExit(first), XR_ERROR_SESSION_NOT_RUNNING);
  // Polling until the queue is empty takes the session to READY, the state xrBeginSession asks
  // for.
  pollAll(handle);
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO;
  // Mono is a valid type that this runtime does not offer, which gives a different error from the
  // value 0 below, which names no type.
  EXPECT_EQ(begin(first, &beginInfo), XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED);
  beginInfo.primaryViewConfigurationType = static_cast<XrViewConfigurationType>(0);
  EXPECT_EQ(begin(first, &beginInfo), XR_ERROR_VALIDATION_FAILURE) << "a value that names no type";
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  // Succeeds after two refused attempts, so a refused begin must leave the session in READY.
  EXPECT_EQ(begin(first, &beginInfo), XR_SUCCESS);
  EXPECT_EQ(begin(first, &beginInfo), XR_ERROR_SESSION_RUNNING);

  // Two sessions begun one after the other: only the second is asked to exit.
  const XrSession second = createSession(handle);
  pollAll(handle);
  EXPECT_EQ(begin(second, &beginInfo), XR_SUCCESS);
  // The handler asks the remembered session to exit. Beginning the second session replaced the
  // first one there, although the first is still running.
  ExceptionHandlerService::instance()->handleException();
  // Empties the queue into pairs of session and state name, so that a failed comparison shows
  // readable states. As it polls, it also drives the pending transitions forward.
  auto states = [&] {
    std::vector<std::pair<XrSession, std::string>> out;
    auto poll = command<PFN_xrPollEvent>("xrPollEvent");
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    while (poll(handle, &event) == XR_SUCCESS) {
      const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(event);
      out.emplace_back(changed.session, sessionStateName(changed.state));
      // The delivered event has replaced the type, so the buffer is reset before it is offered to
      // the next poll.
      event = XrEventDataBuffer{XR_TYPE_EVENT_DATA_BUFFER};
    }
    return out;
  };
  EXPECT_EQ(states(), (std::vector<std::pair<XrSession, std::string>>{{second, "XR_SESSION_STATE_SYNCHRONIZED"},
                                                                     {second, "XR_SESSION_STATE_STOPPING"}}));
  // Ending a session forgets the remembered one, whichever it named.
  EXPECT_EQ(end(first), XR_ERROR_SESSION_NOT_STOPPING);
  // The refused xrEndSession on the first session has cleared the memory of the second, so the
  // handler finds no session to ask and no state changes.
  ExceptionHandlerService::instance()->handleException();
  EXPECT_TRUE(states().empty());

  // An explicit request names its session, so it works although nothing is remembered any more.
  // The first session is still running, as its end was refused.
  EXPECT_EQ(requestExit(first), XR_SUCCESS);
  EXPECT_EQ(states(), (std::vector<std::pair<XrSession, std::string>>{{first, "XR_SESSION_STATE_SYNCHRONIZED"},
                                                                     {first, "XR_SESSION_STATE_STOPPING"}}));
  // Accepted now because the events just read have brought the session to STOPPING. Before the
  // exit request the same call was refused.
  EXPECT_EQ(end(first), XR_SUCCESS);
  EXPECT_EQ(end(first), XR_ERROR_SESSION_NOT_RUNNING);
  // The application asked to exit, so IDLE is followed by EXITING.
  EXPECT_EQ(states(), (std::vector<std::pair<XrSession, std::string>>{{first, "XR_SESSION_STATE_IDLE"},
                                                                     {first, "XR_SESSION_STATE_EXITING"}}));

  auto destroy = command<PFN_xrDestroySession>("xrDestroySession");
  EXPECT_EQ(destroy(first), XR_SUCCESS);
  // The first destroy ends the life of the handle, so using it again is reported as an invalid
  // handle and not as a wrong session state.
  EXPECT_EQ(destroy(first), XR_ERROR_HANDLE_INVALID);
}

TEST_F(SessionsAndSpaces, CreateSessionWithoutAGraphicsBinding) {
  const XrInstance handle = instance();
  auto create = command<PFN_xrCreateSession>("xrCreateSession", handle);
  XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
  info.systemId = XrInstanceData::kSystemId;
  XrSession session = XR_NULL_HANDLE;
  // The next chain holds no graphics binding, and with a valid system id that is the only thing
  // wrong.
  EXPECT_EQ(create(handle, &info, &session), XR_ERROR_GRAPHICS_DEVICE_INVALID);
  // The binding is still absent, so this error shows that the system id is checked first.
  info.systemId = 7;
  EXPECT_EQ(create(handle, &info, &session), XR_ERROR_SYSTEM_INVALID);
  EXPECT_EQ(session, XR_NULL_HANDLE);
}

// Gives the position of space as seen from base. The time 1 is simply a valid one, since 0 is
// refused. EXPECT is used because the fatal ASSERT forms need a function that returns void.
XrVector3f locate(PFN_xrLocateSpace locateSpace, XrSpace space, XrSpace base, XrSpaceLocationFlags* flags = nullptr) {
  XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
  EXPECT_EQ(locateSpace(space, base, 1, &location), XR_SUCCESS);
  if (flags != nullptr) *flags = location.locationFlags;
  return location.pose.position;
}

TEST_F(SessionsAndSpaces, ReferenceSpacesLocalAndStage) {
  const XrInstance handle = instance();
  addHeadset(handle);
  const XrSession session = createSession(handle);
  auto enumerate = command<PFN_xrEnumerateReferenceSpaces>("xrEnumerateReferenceSpaces");
  std::uint32_t count = 0;
  ASSERT_EQ(enumerate(session, 0, &count, nullptr), XR_SUCCESS);
  ASSERT_EQ(count, 3u);
  std::vector<XrReferenceSpaceType> types(count);
  // Room for two of three types gives an error, and count must still hold three for the call after
  // it.
  EXPECT_EQ(enumerate(session, 2, &count, types.data()), XR_ERROR_SIZE_INSUFFICIENT);
  ASSERT_EQ(enumerate(session, count, &count, types.data()), XR_SUCCESS);
  EXPECT_EQ(types, (std::vector<XrReferenceSpaceType>{XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                                      XR_REFERENCE_SPACE_TYPE_STAGE}));

  auto createSpace = command<PFN_xrCreateReferenceSpace>("xrCreateReferenceSpace");
  // The default pose is the identity: a unit quaternion with w 1 and no offset.
  auto make = [&](XrReferenceSpaceType type, XrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}}) {
    XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    info.referenceSpaceType = type;
    info.poseInReferenceSpace = pose;
    XrSpace space = XR_NULL_HANDLE;
    EXPECT_EQ(createSpace(session, &info, &space), XR_SUCCESS);
    return space;
  };
  const XrSpace local = make(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSpace stage = make(XR_REFERENCE_SPACE_TYPE_STAGE);
  // Despite its name this space is also shifted sideways, by 0.5 in x, so that an offset on a
  // second axis is checked too.
  const XrSpace raisedStage = make(XR_REFERENCE_SPACE_TYPE_STAGE, {{0, 0, 0, 1}, {0.5f, 0.25f, 0}});

  auto locateSpace = command<PFN_xrLocateSpace>("xrLocateSpace");
  XrSpaceLocationFlags flags = 0;
  // The first space is the one located and the second is the base. Swapping them, as done below,
  // flips the sign.
  XrVector3f p = locate(locateSpace, local, stage, &flags);
  EXPECT_FLOAT_EQ(p.y, 1.7f) << "LOCAL sits 1.7 m above the STAGE origin";
  EXPECT_FLOAT_EQ(p.x, 0.0f);
  EXPECT_EQ(flags, XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                       XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT);
  p = locate(locateSpace, stage, local);
  EXPECT_FLOAT_EQ(p.y, -1.7f);
  p = locate(locateSpace, raisedStage, local);
  EXPECT_FLOAT_EQ(p.x, 0.5f);
  // The space lies 0.25 above the stage origin and LOCAL lies 1.7 above it, so seen from LOCAL its
  // height is 0.25 - 1.7 = -1.45.
  EXPECT_FLOAT_EQ(p.y, 0.25f - 1.7f);
  p = locate(locateSpace, local, local);
  EXPECT_FLOAT_EQ(p.y, 0.0f) << "a space against itself is the identity";

  // The first velocity structure of the chain is written, a second one is left alone.
  XrSpaceVelocity second{XR_TYPE_SPACE_VELOCITY};
  // Two different marker values, so that a structure that was written can be told from one that
  // was skipped.
  second.velocityFlags = 0x77;
  XrSpaceVelocity velocity{XR_TYPE_SPACE_VELOCITY, &second};
  velocity.velocityFlags = 0x55;
  XrSpaceLocation location{XR_TYPE_SPACE_LOCATION, &velocity};
  ASSERT_EQ(locateSpace(local, stage, 1, &location), XR_SUCCESS);
  // The marker 0x55 is replaced by 0, which says that neither the linear nor the angular velocity
  // is valid.
  EXPECT_EQ(velocity.velocityFlags, 0u);
  EXPECT_EQ(second.velocityFlags, 0x77u);
  // Times must be positive in OpenXR, so 0 is refused even though both spaces are valid.
  EXPECT_EQ(locateSpace(local, stage, 0, &location), XR_ERROR_TIME_INVALID);

  XrReferenceSpaceCreateInfo bad{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  bad.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  // The quaternion has length 2, and a rotation has to be of unit length.
  bad.poseInReferenceSpace = {{0, 0, 0, 2}, {0, 0, 0}};
  XrSpace space = XR_NULL_HANDLE;
  EXPECT_EQ(createSpace(session, &bad, &space), XR_ERROR_POSE_INVALID);
  // The pose is put right first, so that the unsupported space type is the only reason left for
  // the refusal.
  bad.poseInReferenceSpace.orientation.w = 1;
  bad.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT;
  EXPECT_EQ(createSpace(session, &bad, &space), XR_ERROR_REFERENCE_SPACE_UNSUPPORTED);
  EXPECT_EQ(space, XR_NULL_HANDLE);

  auto bounds = command<PFN_xrGetReferenceSpaceBoundsRect>("xrGetReferenceSpaceBoundsRect");
  XrExtent2Df extent{};
  EXPECT_EQ(bounds(session, XR_REFERENCE_SPACE_TYPE_VIEW, &extent), XR_SUCCESS);
  EXPECT_EQ(extent.width, 2.0f);
  EXPECT_EQ(extent.height, 2.0f);
  // Cleared so that a width of 0 after the refused call proves that the earlier 2 by 2 was not
  // written again.
  extent = {};
  EXPECT_EQ(bounds(session, XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT, &extent), XR_ERROR_REFERENCE_SPACE_UNSUPPORTED);
  EXPECT_EQ(extent.width, 0.0f);

  auto destroySpace = command<PFN_xrDestroySpace>("xrDestroySpace");
  EXPECT_EQ(destroySpace(raisedStage), XR_SUCCESS);
  // Only the destroyed space is at fault here, since local is still alive and the time is valid.
  EXPECT_EQ(locateSpace(raisedStage, local, 1, &location), XR_ERROR_HANDLE_INVALID);
}

TEST_F(SessionsAndSpaces, ActionSpacesCheckTheirActionPathAndPose) {
  const XrInstance handle = instance();
  const XrSession session = createSession(handle);
  const XrPath left = PathService::instance()->getTopLevelPath(TopLevelPathID::HandLeft);
  const XrPath right = PathService::instance()->getTopLevelPath(TopLevelPathID::HandRight);
  XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
  // The names are fixed arrays inside the structure. snprintf cuts a longer text to fit and always
  // ends it with a zero.
  std::snprintf(setInfo.actionSetName, sizeof(setInfo.actionSetName), "hands");
  std::snprintf(setInfo.localizedActionSetName, sizeof(setInfo.localizedActionSetName), "Hands");
  XrActionSet set = XR_NULL_HANDLE;
  ASSERT_EQ(command<PFN_xrCreateActionSet>("xrCreateActionSet")(handle, &setInfo, &set), XR_SUCCESS);
  // Each action is made for the left hand only, which is what lets the path checks below tell left
  // from right.
  auto createAction = [&](const char* name, XrActionType type) {
    XrActionCreateInfo actionInfo{XR_TYPE_ACTION_CREATE_INFO};
    // The name goes in as an argument and not as the format, so a percent sign in it would do no
    // harm.
    std::snprintf(actionInfo.actionName, sizeof(actionInfo.actionName), "%s", name);
    std::snprintf(actionInfo.localizedActionName, sizeof(actionInfo.localizedActionName), "%s", name);
    actionInfo.actionType = type;
    actionInfo.countSubactionPaths = 1;
    actionInfo.subactionPaths = &left;
    XrAction action = XR_NULL_HANDLE;
    EXPECT_EQ(command<PFN_xrCreateAction>("xrCreateAction")(set, &actionInfo, &action), XR_SUCCESS);
    return action;
  };
  const XrAction grip = createAction("grip", XR_ACTION_TYPE_POSE_INPUT);
  const XrAction press = createAction("press", XR_ACTION_TYPE_BOOLEAN_INPUT);

  auto createSpace = command<PFN_xrCreateActionSpace>("xrCreateActionSpace");
  auto make = [&](XrAction action, XrPath subactionPath, XrQuaternionf orientation) {
    XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    info.action = action;
    info.subactionPath = subactionPath;
    info.poseInActionSpace = {orientation, {0, 0, 0}};
    XrSpace space = XR_NULL_HANDLE;
    const XrResult result = createSpace(session, &info, &space);
    // Checked on each call, refused or not: the handle is set exactly when the result is
    // XR_SUCCESS.
    EXPECT_EQ(space != XR_NULL_HANDLE, result == XR_SUCCESS) << "a handle only on success";
    return result;
  };
  const XrQuaternionf unit{0, 0, 0, 1};
  // A null path means that no subaction is singled out, which is allowed even for an action that
  // lists its paths.
  EXPECT_EQ(make(grip, XR_NULL_PATH, unit), XR_SUCCESS);
  EXPECT_EQ(make(grip, left, unit), XR_SUCCESS);
  EXPECT_EQ(make(XR_NULL_HANDLE, left, unit), XR_ERROR_HANDLE_INVALID);
  EXPECT_TRUE(logs_.contains("createInfo->action should not be XR_NULL_HANDLE"));
  // The path and pose are fine, but a boolean action has no pose to place a space at.
  EXPECT_EQ(make(press, left, unit), XR_ERROR_ACTION_TYPE_MISMATCH);
  EXPECT_EQ(make(grip, 5, unit), XR_ERROR_PATH_INVALID) << "below the first atom";
  // The right hand is a valid path, so the error differs from the one for 5, which is no path at
  // all.
  EXPECT_EQ(make(grip, right, unit), XR_ERROR_PATH_UNSUPPORTED) << "not one of the action's paths";
  // A quaternion of zeros has length 0 and describes no rotation. The next one has length 2, so
  // both sides of unit length are covered.
  EXPECT_EQ(make(grip, left, {0, 0, 0, 0}), XR_ERROR_POSE_INVALID);
  EXPECT_EQ(make(grip, left, {0, 0, 0, 2}), XR_ERROR_POSE_INVALID);
  ASSERT_EQ(command<PFN_xrDestroyAction>("xrDestroyAction")(grip), XR_SUCCESS);
  // The same arguments succeeded before the action was destroyed, so the dead handle alone causes
  // the error.
  EXPECT_EQ(make(grip, left, unit), XR_ERROR_HANDLE_INVALID) << "a destroyed action";
}

}  // namespace
}  // namespace tessaly::test
