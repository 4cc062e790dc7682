// Wrong calls of the session, frame, swapchain-image, view and space commands.

#include <cmath>
#include <cstring>
#include <string>

#include "wrong_calls_client.h"

namespace tessaly::wrong_calls {

namespace {

// Takes one OpenXR session from before its begin to after its destruction and makes broken calls
// at each stage, each with the result the runtime must return. The session forces an order on the
// functions: the rows before the begin come first, then the begin itself, then the frame,
// swapchain, view and space rows on the live session, and destroyRows last, since it clears the
// handles the others use. They share App, which holds the session, spaces, swapchain and display
// time. Helpers fill in a valid call and mostly leave a row to show just its broken part.
constexpr XrPosef kIdentity{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
// Length 0: no rotation can be read from it, and normalizing it would divide by zero. The position
// is valid, which leaves the orientation as the only cause for XR_ERROR_POSE_INVALID.
constexpr XrPosef kZeroQuaternion{{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
// Its length is sqrt(2 * 2) = 2. Normalized it would equal kIdentity, so the rows that use it want
// a runtime that refuses a quaternion of the wrong length rather than one that quietly scales it.
constexpr XrPosef kLongQuaternion{{0.0f, 0.0f, 0.0f, 2.0f}, {0.0f, 0.0f, 0.0f}};
// Reference space types the session does not offer: one of an extension not
// enabled, and one newer than the loader's headers.
constexpr auto kUnbounded = XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT;
// The cast passes the bare number on to the runtime, just as an application built with newer
// headers would.
constexpr auto kLocalFloor = static_cast<XrReferenceSpaceType>(1000426000);

// Fills in a well-formed begin info, so a failure can only come from the handle, the state of the
// session or the type. With stereo on a READY session the call succeeds and really begins it;
// sessionRowsRunning uses it for that, so do not add such a row before it.
XrResult beginWith(XrSession session, XrViewConfigurationType type) {
  XrSessionBeginInfo info{XR_TYPE_SESSION_BEGIN_INFO};
  info.primaryViewConfigurationType = type;
  return xrBeginSession(session, &info);
}

// Ends a frame with no layers, as layerCount and layers stay zero from the braces. It neither
// waits for nor begins a frame: the caller first brings the frame loop into the state it wants to
// test, and can then pass a wrong time or blend mode.
XrResult endWithoutLayers(XrSession session, XrTime displayTime, XrEnvironmentBlendMode mode) {
  XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
  info.displayTime = displayTime;
  info.environmentBlendMode = mode;
  return xrEndFrame(session, &info);
}

// Creates a space and gives back only the result. It serves rows that break the session handle,
// the type or the pose, and the struct is otherwise valid.
XrResult createReferenceSpace(XrSession session, XrReferenceSpaceType type, const XrPosef& pose) {
  XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  info.referenceSpaceType = type;
  info.poseInReferenceSpace = pose;
  XrSpace space = XR_NULL_HANDLE;
  const XrResult result = xrCreateReferenceSpace(session, &info, &space);
  // Looks at the handle rather than the result, so that a space made where a refusal was wanted
  // does not stay behind in the session.
  if (space != XR_NULL_HANDLE) {
    xrDestroySpace(space);
  }
  return result;
}

// Makes a valid STAGE space and destroys it at once, so the value returned was a good handle of
// this very session. That separates "destroyed" from "never made", which kNeverMadeHandle covers.
XrSpace destroyedSpace(XrSession session) {
  XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
  info.poseInReferenceSpace = kIdentity;
  XrSpace space = XR_NULL_HANDLE;
  xrCreateReferenceSpace(session, &info, &space);
  xrDestroySpace(space);
  return space;
}

// One frame ended with `layers`; the frame is waited for and begun first.
struct FrameEnd {
  // A reference, so operator() can be const and still drive the app's frame loop. The App must
  // outlive this object.
  App& app;

  // The vector is the function's own copy and keeps the pointer array alive through xrEndFrame.
  // The layers behind the pointers are borrowed: they, and whatever they point to, must live until
  // the call returns.
  XrResult operator()(std::vector<const XrCompositionLayerBaseHeader*> layers) const {
    const XrResult begun = app.waitAndBegin();
    // XR_FAILED is true only for negative codes. waitAndBegin can return XR_FRAME_DISCARDED, a
    // success code, when an earlier row left a begun frame open; the new frame is good then and
    // must still be ended. A test against XR_SUCCESS would stop here and report the wrong result.
    if (XR_FAILED(begun)) {
      return begun;
    }
    XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
    info.displayTime = app.displayTime;
    info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    // Count and pointer come from the same vector, so they agree. Rows that need them to disagree
    // have to fill in XrFrameEndInfo themselves.
    info.layerCount = static_cast<std::uint32_t>(layers.size());
    info.layers = layers.data();
    return xrEndFrame(app.session_, &info);
  }
};

// Takes a void pointer because the layer structs are separate C types that only share their first
// members with the base header. The compiler cannot check the cast, so pass nothing but the
// address of a composition layer struct.
const XrCompositionLayerBaseHeader* header(const void* layer) {
  return static_cast<const XrCompositionLayerBaseHeader*>(layer);
}

}  // namespace

// Expects a session that has been created but not begun and is not READY yet. It runs rows in that
// state, polls events until READY, and runs more rows there; it leaves the session READY and not
// begun, which sessionRowsRunning needs.
void sessionRowsBeforeBegin(App& app) {
  const XrSession session = app.session_;
  const XrInstance instance = app.instance_;
  const XrSystemId system = app.system_;
  // Must come before the polling loop further down: its first row wants XR_ERROR_SESSION_NOT_READY
  // and would begin the session if it were READY. The rows with a space handle cast to a session
  // check that a live handle of another kind is not taken for a session.
  runGroup("sessions", {
      {"xrBeginSession", "before the session is READY", XR_ERROR_SESSION_NOT_READY,
       [=] { return beginWith(session, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO); }},
      {"xrEndSession", "a session never begun", XR_ERROR_SESSION_NOT_RUNNING, [=] { return xrEndSession(session); }},
      {"xrRequestExitSession", "a session never begun", XR_ERROR_SESSION_NOT_RUNNING,
       [=] { return xrRequestExitSession(session); }},
      {"xrCreateSession", "no graphics binding", XR_ERROR_GRAPHICS_DEVICE_INVALID,
       [=] {
         XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
         // The system is valid and next stays null, so the missing graphics binding is the only
         // thing to find.
         info.systemId = system;
         XrSession made = XR_NULL_HANDLE;
         const XrResult result = xrCreateSession(instance, &info, &made);
         // Covers a runtime that makes a session without a graphics binding: the extra session
         // must not live on beside the one in App.
         if (made != XR_NULL_HANDLE) xrDestroySession(made);
         return result;
       }},
      {"xrCreateSession", "null create info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Starts as null so that the output is a valid place to write to; only the create info is
         // missing.
         XrSession made = XR_NULL_HANDLE;
         return xrCreateSession(instance, nullptr, &made);
       }},
      {"xrDestroySession", "XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID, [] { return xrDestroySession(XR_NULL_HANDLE); }},
      {"xrBeginSession", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [] { return beginWith(reinterpret_cast<XrSession>(kNeverMadeHandle), XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO); }},
      {"xrBeginSession", "a space handle in place of the session", XR_ERROR_HANDLE_INVALID,
       [&] { return beginWith(reinterpret_cast<XrSession>(app.local_), XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO); }},
      {"xrEndSession", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [] { return xrEndSession(reinterpret_cast<XrSession>(kNeverMadeHandle)); }},
      {"xrRequestExitSession", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [] { return xrRequestExitSession(reinterpret_cast<XrSession>(kNeverMadeHandle)); }},
      {"xrDestroySession", "a space handle", XR_ERROR_HANDLE_INVALID,
       [&] { return xrDestroySession(reinterpret_cast<XrSession>(app.local_)); }},
  });
  // These calls are well formed, so the state of the session is the only thing against them. The
  // xrEndFrame row passes display time 1, which is positive, to keep XR_ERROR_TIME_INVALID out of
  // the picture.
  runGroup("frames", {
      {"xrWaitFrame", "a session never begun", XR_ERROR_SESSION_NOT_RUNNING,
       [=] {
         XrFrameState state{XR_TYPE_FRAME_STATE};
         return xrWaitFrame(session, nullptr, &state);
       }},
      {"xrBeginFrame", "a session never begun", XR_ERROR_SESSION_NOT_RUNNING,
       [=] { return xrBeginFrame(session, nullptr); }},
      {"xrEndFrame", "a session never begun", XR_ERROR_SESSION_NOT_RUNNING,
       [=] { return endWithoutLayers(session, 1, XR_ENVIRONMENT_BLEND_MODE_OPAQUE); }},
  });

  // Stops as soon as READY is seen, and after 100 polls at the latest, so a runtime that never
  // gets there leads to a failed expectation below and not to a hang.
  for (int polls = 0; polls < 100 && app.state_ != XR_SESSION_STATE_READY; ++polls) {
    app.pollEvents();
  }
  expect("session READY", app.state_ == XR_SESSION_STATE_READY);
  // Each row here has to fail: were one to succeed, the session would be running and the real
  // begin in sessionRowsRunning would be refused. A defined type the system lacks is unsupported,
  // while a number that names no type is a validation failure.
  runGroup("sessions", {
      {"xrBeginSession", "PRIMARY_MONO, which the system lacks", XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED,
       [=] { return beginWith(session, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO); }},
      {"xrBeginSession", "view configuration type 0, no type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return beginWith(session, static_cast<XrViewConfigurationType>(0)); },
       "a value that names no view configuration type is invalid"},
      {"xrBeginSession", "view configuration type 0x7FFFFFFF, no type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return beginWith(session, XR_VIEW_CONFIGURATION_TYPE_MAX_ENUM); },
       "a value that names no view configuration type is invalid"},
      {"xrBeginSession", "begin info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The view configuration type is set to a supported one, so nothing but the type tag of
         // the struct is wrong. beginWith always sets the right tag, hence the struct by hand.
         XrSessionBeginInfo info{XR_TYPE_SESSION_CREATE_INFO};
         info.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
         return xrBeginSession(session, &info);
       }},
      {"xrBeginSession", "null begin info", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrBeginSession(session, nullptr); }},
  });
}

// Carries out the real begin and leaves the session running for the frame rows. Call it only after
// sessionRowsBeforeBegin has brought the session to READY.
void sessionRowsRunning(App& app) {
  const XrSession session = app.session_;
  const XrResult begun = beginWith(session, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO);
  // An expectation rather than a row, because the functions after this one depend on it; the name
  // of the result is passed along to show why a begin failed.
  expect("begin session", begun == XR_SUCCESS, resultName(begun));
  // Kept in step with the session by hand, since xrBeginSession was called directly here;
  // destroyRows sets it back to false after xrEndSession.
  app.running_ = true;
  // Both calls must leave the session as it is. If xrEndSession were accepted here, no running
  // session would be left for the frame rows.
  runGroup("sessions", {
      {"xrBeginSession", "a running session", XR_ERROR_SESSION_RUNNING,
       [=] { return beginWith(session, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO); }},
      {"xrEndSession", "a running session that is not STOPPING", XR_ERROR_SESSION_NOT_STOPPING,
       [=] { return xrEndSession(session); }},
  });
}

// Needs a running session, a swapchain and the LOCAL space in App. It first prepares one good and
// several unusable objects, then builds lambdas for valid quads, projections and depth
// information, and lets each row spoil one detail. It finishes with a whole frame to show that the
// wrong calls did not upset the frame loop.
void frameRows(App& app) {
  const XrSession session = app.session_;
  const FrameEnd endWith{app};
  // A released image for the layers below, and a swapchain that never released one.
  expect("one image of the swapchain released", app.cycleImage(app.swapchain) == XR_SUCCESS);
  // A valid handle without a released image, so there is nothing to show yet. It separates
  // XR_ERROR_LAYER_INVALID from the XR_ERROR_HANDLE_INVALID wanted for a destroyed swapchain.
  const XrSwapchain neverReleased = app.createSwapchain(64, 64);
  const XrSwapchain destroyedSwapchain = app.createSwapchain(64, 64);
  // An image is released before the swapchain is destroyed, so the rows that use it cannot be
  // refused for lack of an image; its destruction is what they test.
  app.cycleImage(destroyedSwapchain);
  xrDestroySwapchain(destroyedSwapchain);
  // Lets the space rows below use a handle that once belonged to this same session.
  const XrSpace goneSpace = destroyedSpace(session);

  // Builds a valid quad: 1 m by 1 m, 1 m in front of the LOCAL origin, as -Z points forward, and
  // seen by both eyes. Only the swapchain and the rect are left to the caller.
  auto quad = [&app](XrSwapchain swapchain, XrRect2Di rect) {
    XrCompositionLayerQuad layer{XR_TYPE_COMPOSITION_LAYER_QUAD};
    layer.space = app.local_;
    layer.pose = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f}};
    layer.size = {1.0f, 1.0f};
    layer.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    layer.subImage.swapchain = swapchain;
    layer.subImage.imageRect = rect;
    return layer;
  };
  // The rect of the whole image. The casts are needed because the rect holds signed numbers and
  // braces do not allow a narrowing conversion from unsigned ones. Since the rect starts at 0 and
  // covers the full size, adding 1 to its width or height is enough to reach outside.
  const XrRect2Di whole{{0, 0}, {static_cast<std::int32_t>(app.swapchainWidth), static_cast<std::int32_t>(app.swapchainHeight)}};
  // One frame ended with a quad on `swapchain` showing `rect`, or with a quad
  // on the session's swapchain changed by `change`.
  auto endQuadOn = [&](XrSwapchain swapchain, XrRect2Di rect) {
    // Lives until xrEndFrame has returned, as endWith only borrows the pointer. The row with
    // offset 32 and extent 64 needs 32 + 64 = 96 columns, so it relies on a session swapchain
    // narrower than that.
    const XrCompositionLayerQuad layer = quad(swapchain, rect);
    return endWith({header(&layer)});
  };
  auto endQuad = [&](auto change) {
    // A fresh valid quad for each row. `change` runs after it has been filled in, so it can
    // overwrite any member, even the type tag.
    XrCompositionLayerQuad layer = quad(app.swapchain, whole);
    change(layer);
    return endWith({header(&layer)});
  };
  auto projectionView = [&app, whole] {
    XrCompositionLayerProjectionView view{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
    view.pose = kIdentity;
    // The angles are in radians in the order left, right, up, down, so left and down are negative.
    // 0.7 is about 40 degrees to each side.
    view.fov = {-0.7f, 0.7f, 0.7f, -0.7f};
    view.subImage.swapchain = app.swapchain;
    view.subImage.imageRect = whole;
    return view;
  };
  // A depth swapchain with a released image, and one that never released one.
  auto depthSwapchain = [&app](bool release) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    // Depth usage goes with the depth format on the next line; a colour usage would not fit it.
    info.usageFlags = XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    info.format = 126;  // VK_FORMAT_D32_SFLOAT
    // With arraySize 1 the only valid array index is 0, which makes index 1 the first one outside;
    // the depth row on array layer 1 builds on that.
    info.sampleCount = info.faceCount = info.arraySize = info.mipCount = 1;
    // The same size as the colour swapchain, so that `whole` is a valid rect for the depth images
    // too.
    info.width = app.swapchainWidth;
    info.height = app.swapchainHeight;
    XrSwapchain made = XR_NULL_HANDLE;
    xrCreateSwapchain(app.session_, &info, &made);
    // Without this step the swapchain stays valid but has no released image, which is the state
    // that depthNeverReleased is for.
    if (release) {
      app.cycleImage(made);
    }
    return made;
  };
  const XrSwapchain depth = depthSwapchain(true);
  const XrSwapchain depthNeverReleased = depthSwapchain(false);
  // A projection layer in LOCAL of `count` views; one layer at a time is in use.
  XrCompositionLayerProjection projectionLayer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  auto projection = [&](const XrCompositionLayerProjectionView* views,
                        std::uint32_t count) -> XrCompositionLayerProjection& {
    // Assigning a fresh struct clears what the last row left behind. One row sets layerFlags to
    // 0x100 through the returned reference, and without the reset that flag would still be there
    // for the next projection.
    projectionLayer = {XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    projectionLayer.space = app.local_;
    projectionLayer.viewCount = count;
    // Borrowed, not copied: the views must outlive the xrEndFrame call. The count is passed
    // separately so that a row can give a null array with a count of 2, or three views.
    projectionLayer.views = views;
    return projectionLayer;
  };
  // A projection whose two views carry depth information, changed by `change` in the first view.
  auto endWithDepth = [&](auto change) {
    // Declared in the same scope as the views that point to them, so both last until endWith
    // returns. Each element is assigned in the loop before it is used.
    XrCompositionLayerDepthInfoKHR depthInfo[2];
    XrCompositionLayerProjectionView views[2] = {projectionView(), projectionView()};
    // Both eyes get the same valid values: a full rect, a depth range of 0 to 1, and near and far
    // planes at 0.1 and 100.
    for (int eye = 0; eye < 2; ++eye) {
      depthInfo[eye] = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
      depthInfo[eye].subImage.swapchain = depth;
      depthInfo[eye].subImage.imageRect = whole;
      depthInfo[eye].minDepth = 0.0f;
      depthInfo[eye].maxDepth = 1.0f;
      depthInfo[eye].nearZ = 0.1f;
      depthInfo[eye].farZ = 100.0f;
      // Chains the depth struct to its view. The runtime finds it by walking next, so without this
      // line the depth rows would end an ordinary projection and succeed.
      views[eye].next = &depthInfo[eye];
    }
    // Only the first view is changed; the second stays valid, so one bad view has to be enough to
    // refuse the frame.
    change(depthInfo[0]);
    return endWith({header(&projection(views, 2))});
  };

  // The rows share one frame loop, so their order matters. The first two need a loop with no frame
  // waited for or begun. Some later rows leave a begun frame open after a refused end; the next
  // row that goes through waitAndBegin starts a new one.
  runGroup("frames", {
      {"xrBeginFrame", "without xrWaitFrame", XR_ERROR_CALL_ORDER_INVALID,
       [=] { return xrBeginFrame(session, nullptr); }},
      {"xrEndFrame", "without xrWaitFrame and xrBeginFrame", XR_ERROR_CALL_ORDER_INVALID,
       [&] { return endWithoutLayers(session, app.displayTime, XR_ENVIRONMENT_BLEND_MODE_OPAQUE); }},
      {"xrEndFrame", "after xrWaitFrame, without xrBeginFrame", XR_ERROR_CALL_ORDER_INVALID,
       [&] {
         XrFrameState state{XR_TYPE_FRAME_STATE};
         // Waits directly instead of through waitAndBegin, since the missing begin is what the row
         // is about. The time comes from this very wait, so it cannot be the cause of the refusal.
         xrWaitFrame(session, nullptr, &state);
         return endWithoutLayers(session, state.predictedDisplayTime, XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
       }},
      {"xrEndFrame", "twice after one xrBeginFrame", XR_ERROR_CALL_ORDER_INVALID,
       [&] {
         app.waitAndBegin();
         // This end is valid and uses up the begun frame; the same call on the next line has no
         // frame left to end.
         endWithoutLayers(session, app.displayTime, XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
         return endWithoutLayers(session, app.displayTime, XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
       }},
      {"xrBeginFrame", "twice after one xrWaitFrame", XR_ERROR_CALL_ORDER_INVALID,
       [&] {
         app.waitAndBegin();
         const XrResult result = xrBeginFrame(session, nullptr);
         // The frame begun by waitAndBegin is still open after the refused second begin. It is
         // ended here so that the next row does not start with it, and the saved result is what
         // the row returns.
         endWithoutLayers(session, app.displayTime, XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
         return result;
       }},
      {"xrBeginFrame", "a begun frame not ended, begun over after a new xrWaitFrame", XR_FRAME_DISCARDED,
       [&] {
         // This frame is begun and never ended. The second waitAndBegin begins another over it,
         // and the runtime has to report that it dropped the first.
         app.waitAndBegin();
         const XrResult result = app.waitAndBegin();
         // Ends the second frame, so the discarded one is the only trace of this row.
         // XR_FRAME_DISCARDED is a success code, so the new frame really is open at this point.
         endWithoutLayers(session, app.displayTime, XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
         return result;
       }},
      {"xrWaitFrame", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [] {
         XrFrameState state{XR_TYPE_FRAME_STATE};
         // The frame state is valid, which leaves the handle as the only fault. The wait info may
         // be null, since it is optional.
         return xrWaitFrame(reinterpret_cast<XrSession>(kNeverMadeHandle), nullptr, &state);
       }},
      {"xrWaitFrame", "null frame state", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrWaitFrame(session, nullptr, nullptr); }},
      {"xrWaitFrame", "frame state of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // A tag from the same family of output structs, so the check has to compare the exact
         // type.
         XrFrameState state{XR_TYPE_VIEW_STATE};
         return xrWaitFrame(session, nullptr, &state);
       }},
      {"xrWaitFrame", "wait info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Wait info is optional, but once it is given, its type tag must be right. The next row
         // swaps the two tags the other way round for xrBeginFrame.
         XrFrameWaitInfo info{XR_TYPE_FRAME_BEGIN_INFO};
         XrFrameState state{XR_TYPE_FRAME_STATE};
         return xrWaitFrame(session, &info, &state);
       }},
      {"xrBeginFrame", "begin info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrFrameBeginInfo info{XR_TYPE_FRAME_WAIT_INFO};
         return xrBeginFrame(session, &info);
       }},
      {"xrEndFrame", "null end info", XR_ERROR_VALIDATION_FAILURE, [=] { return xrEndFrame(session, nullptr); }},
      {"xrEndFrame", "display time 0", XR_ERROR_TIME_INVALID,
       [&] {
         // A frame has to be open, or the runtime would report the call order rather than the
         // time. The same holds for the other rows that end a frame with a wrong time or blend
         // mode.
         app.waitAndBegin();
         return endWithoutLayers(session, 0, XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
       }},
      {"xrEndFrame", "a negative display time", XR_ERROR_TIME_INVALID,
       [&] {
         app.waitAndBegin();
         return endWithoutLayers(session, -1, XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
       }},
      {"xrEndFrame", "blend mode ADDITIVE, not offered", XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED,
       [&] {
         app.waitAndBegin();
         // Both this mode and ALPHA_BLEND are defined by the headers, but the system only offers
         // OPAQUE among the three. The time is valid, so the mode alone is at fault.
         return endWithoutLayers(session, app.displayTime, XR_ENVIRONMENT_BLEND_MODE_ADDITIVE);
       }},
      {"xrEndFrame", "blend mode ALPHA_BLEND, not offered", XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED,
       [&] {
         app.waitAndBegin();
         return endWithoutLayers(session, app.displayTime, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND);
       }},
      {"xrEndFrame", "blend mode 0, no blend mode", XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED,
       [&] {
         app.waitAndBegin();
         // Differs from xrEnumerateEnvironmentBlendModes, where a value that names no type is a
         // validation failure: here a value that names no mode gets the same code as a mode that
         // is merely not offered.
         return endWithoutLayers(session, app.displayTime, static_cast<XrEnvironmentBlendMode>(0));
       },
       "every blend mode the system does not offer is unsupported, also a value that names none"},
      {"xrEndFrame", "33 layers, one over the system's maximum", XR_ERROR_LAYER_LIMIT_EXCEEDED,
       [&] {
         const XrCompositionLayerQuad layer = quad(app.swapchain, whole);
         // Round brackets make a vector of 33 copies of one pointer. The layer itself is valid, so
         // the count, 32 + 1, is the only thing to refuse, and pointing to the same layer many
         // times saves building 33 of them.
         return endWith(std::vector<const XrCompositionLayerBaseHeader*>(33, header(&layer)));
       }},
      {"xrEndFrame", "a null layer", XR_ERROR_LAYER_INVALID, [&] { return endWith({nullptr}); }},
      {"xrEndFrame", "a layer count with no layer array", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         // FrameEnd cannot be used for this, because it takes count and pointer from one vector
         // and so never lets them disagree.
         app.waitAndBegin();
         XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
         info.displayTime = app.displayTime;
         info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
         // layers stays null from the braces, so the runtime must compare count and pointer before
         // it reads the first element.
         info.layerCount = 1;
         return xrEndFrame(session, &info);
       }},
      {"xrEndFrame", "a layer of a type no layer has", XR_ERROR_LAYER_INVALID,
       [&] { return endQuad([&](XrCompositionLayerQuad& l) { l.type = XR_TYPE_SPACE_LOCATION; }); }},
      {"xrEndFrame", "a quad on a destroyed swapchain", XR_ERROR_HANDLE_INVALID,
       [&] { return endQuadOn(destroyedSwapchain, whole); }},
      {"xrEndFrame", "a quad in a destroyed space", XR_ERROR_HANDLE_INVALID,
       [&] { return endQuad([&](XrCompositionLayerQuad& l) { l.space = goneSpace; }); }},
      {"xrEndFrame", "a quad on a swapchain that never released an image", XR_ERROR_LAYER_INVALID,
       [&] { return endQuadOn(neverReleased, whole); }},
      {"xrEndFrame", "a quad whose image rect reaches outside the swapchain", XR_ERROR_SWAPCHAIN_RECT_INVALID,
       [&] { return endQuadOn(app.swapchain, {{32, 0}, {64, 64}}); }},
      {"xrEndFrame", "a quad whose image rect has a negative offset", XR_ERROR_SWAPCHAIN_RECT_INVALID,
       [&] { return endQuadOn(app.swapchain, {{-1, 0}, {16, 16}}); }},
      {"xrEndFrame", "a quad on array layer 1 of a one-layer swapchain", XR_ERROR_VALIDATION_FAILURE,
       [&] { return endQuad([&](XrCompositionLayerQuad& l) { l.subImage.imageArrayIndex = 1; }); }},
      {"xrEndFrame", "a quad with a layer flag no flag has", XR_ERROR_VALIDATION_FAILURE,
       [&] { return endQuad([&](XrCompositionLayerQuad& l) { l.layerFlags = 0x100; }); }},
      {"xrEndFrame", "a quad with eye visibility 7, no eye visibility", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         // The cast is needed because 7 is no enumerator; the headers define the values 0 to 2 for
         // both eyes, left and right.
         return endQuad([](XrCompositionLayerQuad& l) { l.eyeVisibility = static_cast<XrEyeVisibility>(7); });
       }},
      {"xrEndFrame", "a quad whose pose has a zero quaternion", XR_ERROR_POSE_INVALID,
       [&] { return endQuad([&](XrCompositionLayerQuad& l) { l.pose = kZeroQuaternion; }); }},
      {"xrEndFrame", "a projection with one view for two", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         const XrCompositionLayerProjectionView view = projectionView();
         XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
         layer.space = app.local_;
         // Stereo needs one view for each eye. The count matches the one view behind the pointer,
         // so a runtime that accepts it would not read past the end but would lack an eye.
         layer.viewCount = 1;
         layer.views = &view;
         return endWith({header(&layer)});
       }},
      {"xrEndFrame", "a projection view of another type", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         XrCompositionLayerProjectionView views[2] = {projectionView(), projectionView()};
         // The second view is spoiled and the first stays valid, so a runtime that looks at the
         // first view only would let this through.
         views[1].type = XR_TYPE_VIEW;
         XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
         layer.space = app.local_;
         layer.viewCount = 2;
         layer.views = views;
         return endWith({header(&layer)});
       }},
      {"xrEndFrame", "a projection view whose pose has a zero quaternion", XR_ERROR_POSE_INVALID,
       [&] {
         XrCompositionLayerProjectionView views[2] = {projectionView(), projectionView()};
         // Here it is the first view. The layer has no pose of its own, so the pose of each view
         // has to be checked.
         views[0].pose = kZeroQuaternion;
         XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
         layer.space = app.local_;
         layer.viewCount = 2;
         layer.views = views;
         return endWith({header(&layer)});
       }},
      {"xrEndFrame", "a projection in a destroyed space", XR_ERROR_HANDLE_INVALID,
       [&] {
         const XrCompositionLayerProjectionView views[2] = {projectionView(), projectionView()};
         XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
         // The views are valid; only the space of the layer is gone.
         layer.space = goneSpace;
         layer.viewCount = 2;
         layer.views = views;
         return endWith({header(&layer)});
       }},
      {"xrEndFrame", "a projection with three views for two", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         const XrCompositionLayerProjectionView views[3] = {projectionView(), projectionView(), projectionView()};
         // Three real views stand behind the count, so the refusal must come from the count and
         // not from a bad pointer.
         return endWith({header(&projection(views, 3))});
       }},
      {"xrEndFrame", "a projection view count with no view array", XR_ERROR_VALIDATION_FAILURE,
       [&] { return endWith({header(&projection(nullptr, 2))}); }},
      {"xrEndFrame", "a projection with a layer flag no flag has", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         const XrCompositionLayerProjectionView views[2] = {projectionView(), projectionView()};
         XrCompositionLayerProjection& layer = projection(views, 2);
         // The flag is set on the shared layer through the reference that projection returned. It
         // does not outlast the row, since the next call to projection resets the struct.
         layer.layerFlags = 0x100;
         return endWith({header(&layer)});
       }},
      {"xrEndFrame", "a projection view whose image rect reaches outside the swapchain",
       XR_ERROR_SWAPCHAIN_RECT_INVALID,
       [&] {
         XrCompositionLayerProjectionView views[2] = {projectionView(), projectionView()};
         // `whole` already covers the full height, so with one row more, for example 65 of 64,
         // this is the smallest possible overrun. It catches a check that is off by one.
         views[1].subImage.imageRect.extent.height += 1;
         return endWith({header(&projection(views, 2))});
       }},
      {"xrEndFrame", "a projection view on a destroyed swapchain", XR_ERROR_HANDLE_INVALID,
       [&] {
         XrCompositionLayerProjectionView views[2] = {projectionView(), projectionView()};
         // The other view still uses the live swapchain, so the destroyed one has to be found by
         // checking each view.
         views[0].subImage.swapchain = destroyedSwapchain;
         return endWith({header(&projection(views, 2))});
       }},
      {"xrEndFrame", "a projection view on array layer 1 of a one-layer swapchain", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         XrCompositionLayerProjectionView views[2] = {projectionView(), projectionView()};
         // Index 1 counts as outside only while App's swapchain has a single array layer, as the
         // row's text says.
         views[1].subImage.imageArrayIndex = 1;
         return endWith({header(&projection(views, 2))});
       }},
      {"xrEndFrame", "a quad on XR_NULL_HANDLE swapchain", XR_ERROR_HANDLE_INVALID,
       [&] { return endQuadOn(XR_NULL_HANDLE, whole); }},
      {"xrEndFrame", "a quad in XR_NULL_HANDLE space", XR_ERROR_HANDLE_INVALID,
       [&] { return endQuad([&](XrCompositionLayerQuad& l) { l.space = XR_NULL_HANDLE; }); }},
      {"xrEndFrame", "a quad on a space handle in place of a swapchain", XR_ERROR_HANDLE_INVALID,
       [&] { return endQuadOn(reinterpret_cast<XrSwapchain>(app.local_), whole); }},
      {"xrEndFrame", "a quad in a swapchain handle in place of a space", XR_ERROR_HANDLE_INVALID,
       [&] {
         // Both are live handles, but of different kinds. The runtime must check what a handle
         // stands for and not just whether it knows the value.
         return endQuad([&](XrCompositionLayerQuad& l) { l.space = reinterpret_cast<XrSpace>(app.swapchain); });
       }},
      {"xrEndFrame", "a quad whose image rect has no width", XR_ERROR_SWAPCHAIN_RECT_INVALID,
       [&] { return endQuadOn(app.swapchain, {{0, 0}, {0, 16}}); }},
      {"xrEndFrame", "a cylinder layer of an extension not enabled", XR_ERROR_LAYER_INVALID,
       [&] {
         // Filled in completely with valid values, so the layer type is the only reason left to
         // refuse it: a cylinder needs its extension enabled on the instance.
         XrCompositionLayerCylinderKHR layer{XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR};
         layer.space = app.local_;
         layer.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
         layer.subImage.swapchain = app.swapchain;
         layer.subImage.imageRect = whole;
         layer.pose = kIdentity;
         layer.radius = 1.0f;
         layer.centralAngle = 1.0f;
         layer.aspectRatio = 1.0f;
         return endWith({header(&layer)});
       }},
      {"xrEndFrame", "depth information on a destroyed swapchain", XR_ERROR_HANDLE_INVALID,
       [&] {
         // The colour part of the view stays valid, so a runtime that checks only the swapchain of
         // the view itself would miss this one.
         return endWithDepth([&](XrCompositionLayerDepthInfoKHR& d) { d.subImage.swapchain = destroyedSwapchain; });
       }},
      {"xrEndFrame", "depth information on a depth swapchain that never released an image", XR_ERROR_LAYER_INVALID,
       [&] {
         // The colour image has been released but the depth image has not; the same rule holds for
         // depth as for the quad on neverReleased.
         return endWithDepth([&](XrCompositionLayerDepthInfoKHR& d) { d.subImage.swapchain = depthNeverReleased; });
       }},
      {"xrEndFrame", "depth information whose image rect reaches outside its swapchain",
       XR_ERROR_SWAPCHAIN_RECT_INVALID,
       [&] { return endWithDepth([](XrCompositionLayerDepthInfoKHR& d) { d.subImage.imageRect.extent.width += 1; }); }},
      {"xrEndFrame", "depth information on array layer 1 of a one-layer swapchain", XR_ERROR_VALIDATION_FAILURE,
       [&] { return endWithDepth([](XrCompositionLayerDepthInfoKHR& d) { d.subImage.imageArrayIndex = 1; }); }},
      {"xrEndFrame", "depth information with minDepth above maxDepth", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         return endWithDepth([](XrCompositionLayerDepthInfoKHR& d) {
           // Each value lies between 0 and 1, so it is the order of the two that is wrong and not
           // their range.
           d.minDepth = 0.8f;
           d.maxDepth = 0.2f;
         });
       }},
      {"xrEndFrame", "depth information with minDepth equal to maxDepth", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         // Complements the row above: the minimum has to be strictly below the maximum, so equal
         // values fail as well.
         return endWithDepth([](XrCompositionLayerDepthInfoKHR& d) { d.minDepth = d.maxDepth = 0.5f; });
       },
       "a range of one value maps no depth"},
      {"xrEndFrame", "depth information with maxDepth above 1", XR_ERROR_VALIDATION_FAILURE,
       [&] { return endWithDepth([](XrCompositionLayerDepthInfoKHR& d) { d.maxDepth = 2.0f; }); }},
      {"xrEndFrame", "depth information with a negative minDepth", XR_ERROR_VALIDATION_FAILURE,
       [&] { return endWithDepth([](XrCompositionLayerDepthInfoKHR& d) { d.minDepth = -0.5f; }); }},
      {"xrEndFrame", "depth information whose nearZ equals its farZ", XR_ERROR_VALIDATION_FAILURE,
       [&] { return endWithDepth([](XrCompositionLayerDepthInfoKHR& d) { d.farZ = d.nearZ; }); }},
      {"xrEndFrame", "well-formed depth information", XR_SUCCESS,
       [&] { return endWithDepth([](XrCompositionLayerDepthInfoKHR&) {}); }},
      {"xrEndFrame", "blend mode 0x7FFFFFFF, no blend mode", XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED,
       [&] {
         // Like the row with mode 0, but at the top end of the enum; a frame is opened first so
         // that the call order is right.
         app.waitAndBegin();
         return endWithoutLayers(session, app.displayTime, XR_ENVIRONMENT_BLEND_MODE_MAX_ENUM);
       },
       "every blend mode the system does not offer is unsupported, also a value that names none"},
  });
  // The session goes on with whole frames.
  expect("frame after the wrong ends", app.frame() == XR_SUCCESS);
  // Only the swapchains made in this function and still alive are destroyed. destroyedSwapchain is
  // already gone, and app.swapchain stays for the functions that follow.
  xrDestroySwapchain(neverReleased);
  xrDestroySwapchain(depth);
  xrDestroySwapchain(depthNeverReleased);
}

// Needs a swapchain in App with no image acquired at the start. Most rows work on that one
// swapchain and leave it in a state the next rows count on, so they form a sequence; it ends with
// no image acquired, and a whole frame then shows that the swapchain still works.
void swapchainRows(App& app) {
  const XrSwapchain swapchain = app.swapchain;
  std::uint32_t imageCount = 0;
  // Capacity 0 with no array asks for the count alone.
  xrEnumerateSwapchainImages(swapchain, 0, &imageCount, nullptr);
  // The row with capacity 1 needs this: with a single image, capacity 1 would be enough and the
  // call would rightly succeed.
  expect("the swapchain has at least two images", imageCount >= 2, std::to_string(imageCount));
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  // With no time limit the wait cannot end in XR_TIMEOUT_EXPIRED, which is a success code and
  // would blur the results of the rows.
  waitInfo.timeout = XR_INFINITE_DURATION;
  // The index is dropped, as the rows only count how many images are out and never draw into one.
  auto acquire = [=] {
    std::uint32_t index = 0;
    return xrAcquireSwapchainImage(swapchain, nullptr, &index);
  };
  // The lambda holds its own copy of waitInfo, so it stays valid wherever it is copied. A
  // successful call waits for the image that was acquired first.
  auto wait = [=] { return xrWaitSwapchainImage(swapchain, &waitInfo); };
  auto release = [=] { return xrReleaseSwapchainImage(swapchain, nullptr); };
  // A swapchain made just to be destroyed, so the rows on a dead handle leave App's swapchain
  // alone.
  const XrSwapchain destroyed = app.createSwapchain(16, 16);
  xrDestroySwapchain(destroyed);

  // Keep the order of the rows. The first ones need no image to be out; a later one acquires an
  // image, the next ones fail without using it up, then it is waited for and finally released. A
  // row put in between must not acquire, wait or release with success.
  runGroup("swapchains", {
      {"xrWaitSwapchainImage", "before any xrAcquireSwapchainImage", XR_ERROR_CALL_ORDER_INVALID, wait},
      {"xrReleaseSwapchainImage", "before any xrAcquireSwapchainImage", XR_ERROR_CALL_ORDER_INVALID, release},
      {"xrAcquireSwapchainImage", "acquire info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Must be refused before an image is acquired: an image handed out here would make later
         // rows start with one too many.
         XrSwapchainImageAcquireInfo info{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
         std::uint32_t index = 0;
         return xrAcquireSwapchainImage(swapchain, &info, &index);
       }},
      {"xrAcquireSwapchainImage", "null index output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrAcquireSwapchainImage(swapchain, nullptr, nullptr); }},
      {"xrAcquireSwapchainImage", "a swapchain handle never made", XR_ERROR_HANDLE_INVALID,
       [] {
         std::uint32_t index = 0;
         return xrAcquireSwapchainImage(reinterpret_cast<XrSwapchain>(kNeverMadeHandle), nullptr, &index);
       }},
      {"xrAcquireSwapchainImage", "a destroyed swapchain", XR_ERROR_HANDLE_INVALID,
       [=] {
         std::uint32_t index = 0;
         return xrAcquireSwapchainImage(destroyed, nullptr, &index);
       }},
      {"xrReleaseSwapchainImage", "acquired but not waited for", XR_ERROR_CALL_ORDER_INVALID,
       [=] {
         // The acquire succeeds and its image is kept on purpose. The release is refused because
         // of the missing wait, and the rows that follow go on with this same image.
         acquire();
         return release();
       }},
      {"xrWaitSwapchainImage", "null wait info", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrWaitSwapchainImage(swapchain, nullptr); }},
      {"xrWaitSwapchainImage", "wait info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrSwapchainImageWaitInfo info{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
         // The timeout is valid, so only the type tag is wrong. The image must still be waiting to
         // be waited for after this row.
         info.timeout = XR_INFINITE_DURATION;
         return xrWaitSwapchainImage(swapchain, &info);
       }},
      {"xrWaitSwapchainImage", "waited for twice before its release", XR_ERROR_CALL_ORDER_INVALID,
       [=] {
         // This wait succeeds on the image acquired further up. The second one finds no acquired
         // image left that has not been waited for.
         wait();
         return wait();
       }},
      {"xrReleaseSwapchainImage", "release info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The image has been waited for and could be released, so the wrong tag is the only
         // obstacle. The refusal must keep the image, because the next row releases it.
         XrSwapchainImageReleaseInfo info{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
         return xrReleaseSwapchainImage(swapchain, &info);
       }},
      {"xrReleaseSwapchainImage", "released twice", XR_ERROR_CALL_ORDER_INVALID,
       [=] {
         // Gives back the image that has been out since the row "acquired but not waited for". The
         // second release then has nothing to release, and the swapchain is back where it began.
         release();
         return release();
       }},
      {"xrAcquireSwapchainImage", "every image already acquired", XR_ERROR_CALL_ORDER_INVALID,
       [=] {
         // Takes each image once. With three images, three acquires succeed and the fourth, whose
         // result is kept below, has none left to hand out.
         for (std::uint32_t i = 0; i < imageCount; ++i) {
           acquire();
         }
         const XrResult result = acquire();
         // Gives the images back one by one, since a release needs a wait before it. Without this
         // the whole frame after the rows would find no free image.
         for (std::uint32_t i = 0; i < imageCount; ++i) {
           wait();
           release();
         }
         return result;
       }},
      {"xrEnumerateSwapchainImages", "capacity 1 for every image", XR_ERROR_SIZE_INSUFFICIENT,
       [=] {
         // The array has room for all images although the call states a capacity of 1, so a
         // runtime that ignores the capacity is found by its result and not by a memory error.
         std::vector<XrSwapchainImageVulkan2KHR> images(imageCount, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
         std::uint32_t count = 0;
         return xrEnumerateSwapchainImages(swapchain, 1, &count,
                                           reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data()));
       }},
      {"xrEnumerateSwapchainImages", "images of another graphics API", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The structs are Vulkan ones in size and layout; only the tag names OpenGL. The capacity
         // is right, so the check of the tag decides the row.
         std::vector<XrSwapchainImageVulkan2KHR> images(imageCount, {XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR});
         std::uint32_t count = 0;
         return xrEnumerateSwapchainImages(swapchain, imageCount, &count,
                                           reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data()));
       }},
      {"xrEnumerateSwapchainImages", "a capacity with no image array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         std::uint32_t count = 0;
         // The capacity is the true image count, which rules out a size error and leaves the null
         // array.
         return xrEnumerateSwapchainImages(swapchain, imageCount, &count, nullptr);
       }},
      {"xrEnumerateSwapchainImages", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrEnumerateSwapchainImages(swapchain, 0, nullptr, nullptr); }},
      {"xrEnumerateSwapchainImages", "a destroyed swapchain", XR_ERROR_HANDLE_INVALID,
       [=] {
         std::uint32_t count = 0;
         // A plain count query, which asks as little as possible of the call, so that the dead
         // handle is what gets reported.
         return xrEnumerateSwapchainImages(destroyed, 0, &count, nullptr);
       }},
      {"xrDestroySwapchain", "a destroyed swapchain", XR_ERROR_HANDLE_INVALID,
       [=] { return xrDestroySwapchain(destroyed); }},
      {"xrDestroySwapchain", "XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID,
       [] { return xrDestroySwapchain(XR_NULL_HANDLE); }},
      {"xrAcquireSwapchainImage", "a space handle in place of the swapchain", XR_ERROR_HANDLE_INVALID,
       [&] {
         std::uint32_t index = 0;
         // A live handle of another kind; it must fail just like one that was never made.
         return xrAcquireSwapchainImage(reinterpret_cast<XrSwapchain>(app.local_), nullptr, &index);
       }},
      {"xrWaitSwapchainImage", "a destroyed swapchain", XR_ERROR_HANDLE_INVALID,
       [=] { return xrWaitSwapchainImage(destroyed, &waitInfo); }},
      {"xrReleaseSwapchainImage", "a destroyed swapchain", XR_ERROR_HANDLE_INVALID,
       [=] { return xrReleaseSwapchainImage(destroyed, nullptr); }},
      {"xrEnumerateSwapchainImages", "a swapchain handle never made", XR_ERROR_HANDLE_INVALID,
       [] {
         std::uint32_t count = 0;
         return xrEnumerateSwapchainImages(reinterpret_cast<XrSwapchain>(kNeverMadeHandle), 0, &count, nullptr);
       }},
      {"xrAcquireSwapchainImage", "a static image acquired a second time", XR_ERROR_CALL_ORDER_INVALID,
       [&] {
         XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
         // A static swapchain holds one image that may be acquired a single time in its whole
         // life, which is the rule this row tests.
         info.createFlags = XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT;
         info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
         info.format = 43;  // VK_FORMAT_R8G8B8A8_SRGB
         info.sampleCount = info.faceCount = info.arraySize = info.mipCount = 1;
         info.width = info.height = 16;
         XrSwapchain still = XR_NULL_HANDLE;
         if (XR_FAILED(xrCreateSwapchain(app.session_, &info, &still))) {
           // The swapchain could not be made, so there is nothing to test; this code is not the
           // wanted one, so the row fails visibly.
           return XR_ERROR_RUNTIME_FAILURE;
         }
         // Uses up the one acquire in a proper cycle of acquire, wait and release. The image is
         // therefore not out any more, and the refusal below has to come from the static flag.
         app.cycleImage(still);
         std::uint32_t index = 0;
         const XrResult result = xrAcquireSwapchainImage(still, nullptr, &index);
         // Destroyed before returning, with the result already saved, so the extra swapchain does
         // not outlive its row.
         xrDestroySwapchain(still);
         return result;
       }},
      {"xrDestroySwapchain", "a session handle", XR_ERROR_HANDLE_INVALID,
       [&] { return xrDestroySwapchain(reinterpret_cast<XrSwapchain>(app.session_)); }},
  });
  // A whole frame has to go through as before; an image lost in the sequence above, or a state
  // left half done, would show up here.
  expect("frame after the swapchain rows", app.frame() == XR_SUCCESS);
}

// Asks for the views of a frame with one argument spoiled at a time. It reads the display time
// from App, which must be a valid time by now, so frames have to have run first.
void viewLocateRows(App& app) {
  const XrSession session = app.session_;
  const XrSpace goneSpace = destroyedSpace(session);
  auto locate = [&app](XrViewConfigurationType type, XrTime time, XrSpace space, std::uint32_t capacity,
                       XrStructureType viewType = XR_TYPE_VIEW) {
    XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
    info.viewConfigurationType = type;
    info.displayTime = time;
    info.space = space;
    XrViewState state{XR_TYPE_VIEW_STATE};
    // Two elements for the two views of stereo, whatever capacity is passed. Rows can give them a
    // wrong type tag through viewType.
    std::vector<XrView> views(2, {viewType});
    std::uint32_t count = 0;
    return xrLocateViews(app.session_, &info, &state, capacity, &count, views.data());
  };
  const auto stereo = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  // A well-formed locate info: stereo views in LOCAL at the frame's display time.
  XrViewLocateInfo stereoNow{XR_TYPE_VIEW_LOCATE_INFO};
  // The rows copy this struct and spoil either the copy or another argument, which keeps the
  // shared one intact. They capture it by reference, so it has to live until runGroup is done.
  stereoNow.viewConfigurationType = stereo;
  stereoNow.displayTime = app.displayTime;
  stereoNow.space = app.local_;
  // Among the types, PRIMARY_MONO is a defined one the system lacks and counts as unsupported,
  // whereas 0 and 0x7FFFFFFF name none and are validation failures, the same split as in
  // xrBeginSession.
  runGroup("views", {
      {"xrLocateViews", "PRIMARY_MONO, which the system lacks", XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED,
       [&] { return locate(XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, app.displayTime, app.local_, 2); }},
      {"xrLocateViews", "view configuration type 0, no type", XR_ERROR_VALIDATION_FAILURE,
       [&] { return locate(static_cast<XrViewConfigurationType>(0), app.displayTime, app.local_, 2); },
       "a value that names no view configuration type is invalid"},
      {"xrLocateViews", "display time 0", XR_ERROR_TIME_INVALID, [&] { return locate(stereo, 0, app.local_, 2); }},
      {"xrLocateViews", "a destroyed space", XR_ERROR_HANDLE_INVALID,
       [&] { return locate(stereo, app.displayTime, goneSpace, 2); }},
      {"xrLocateViews", "capacity 1 for two views", XR_ERROR_SIZE_INSUFFICIENT,
       [&] { return locate(stereo, app.displayTime, app.local_, 1); }},
      {"xrLocateViews", "views of another type", XR_ERROR_VALIDATION_FAILURE,
       [&] { return locate(stereo, app.displayTime, app.local_, 2, XR_TYPE_VIEW_CONFIGURATION_VIEW); }},
      {"xrLocateViews", "locate info of another type", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         // A copy, so that the wrong tag set on the next line does not spoil the rows that come
         // after.
         XrViewLocateInfo info = stereoNow;
         info.type = XR_TYPE_VIEW_STATE;
         XrViewState state{XR_TYPE_VIEW_STATE};
         std::uint32_t count = 0;
         // Capacity 0 and no array form a valid count query, so the wrong tag is the only fault in
         // the call. The next row uses the same query to single out the missing view state.
         return xrLocateViews(session, &info, &state, 0, &count, nullptr);
       }},
      {"xrLocateViews", "null view state", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         XrViewLocateInfo info = stereoNow;
         std::uint32_t count = 0;
         return xrLocateViews(session, &info, nullptr, 0, &count, nullptr);
       }},
      {"xrLocateViews", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         XrViewLocateInfo info = stereoNow;
         XrViewState state{XR_TYPE_VIEW_STATE};
         // With the count missing, the runtime has no place to report the number of views, even
         // though capacity 0 asks for nothing else.
         return xrLocateViews(session, &info, &state, 0, nullptr, nullptr);
       }},
      {"xrLocateViews", "a negative display time", XR_ERROR_TIME_INVALID,
       [&] { return locate(stereo, -1, app.local_, 2); }},
      {"xrLocateViews", "a space handle never made", XR_ERROR_HANDLE_INVALID,
       [&] { return locate(stereo, app.displayTime, reinterpret_cast<XrSpace>(kNeverMadeHandle), 2); }},
      {"xrLocateViews", "XR_NULL_HANDLE space", XR_ERROR_HANDLE_INVALID,
       [&] { return locate(stereo, app.displayTime, XR_NULL_HANDLE, 2); }},
      {"xrLocateViews", "type 0x7FFFFFFF, no type", XR_ERROR_VALIDATION_FAILURE,
       [&] { return locate(XR_VIEW_CONFIGURATION_TYPE_MAX_ENUM, app.displayTime, app.local_, 2); },
       "a value that names no view configuration type is invalid"},
      {"xrLocateViews", "null locate info", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         XrViewState state{XR_TYPE_VIEW_STATE};
         std::uint32_t count = 0;
         return xrLocateViews(session, nullptr, &state, 0, &count, nullptr);
       }},
      {"xrLocateViews", "a capacity with no view array", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         XrViewLocateInfo info = stereoNow;
         XrViewState state{XR_TYPE_VIEW_STATE};
         std::uint32_t count = 0;
         // Capacity 2 is enough for stereo, so the size check passes and the null array must be
         // caught before the views are written.
         return xrLocateViews(session, &info, &state, 2, &count, nullptr);
       }},
  });
}

// Spoils calls that enumerate, create, locate and destroy spaces. Besides the session and its
// spaces it needs the actions that App keeps in `actions`, among them one that is already
// destroyed. Spaces made by the two creating helpers are destroyed at once, so successful rows
// leave nothing behind either.
void spaceRows(App& app) {
  const XrSession session = app.session_;
  // A reference, but the [=] lambdas below that use it each copy the whole struct, so they see the
  // handles as they are now.
  const Actions& actions = app.actions;
  const XrSpace goneSpace = destroyedSpace(session);
  const XrPath left = app.path("/user/hand/left");
  // A valid path that the instance knows but that the grip action was not created with. It gives
  // XR_ERROR_PATH_UNSUPPORTED, in contrast to kNeverMadePath, which is no path at all and gives
  // XR_ERROR_PATH_INVALID.
  const XrPath head = app.path("/user/head");
  // Fills in a valid struct around the three values that rows want to vary. XR_NULL_PATH as the
  // subaction path means that the space is not tied to one.
  auto actionSpace = [=](XrAction action, XrPath subactionPath, const XrPosef& pose) {
    XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    info.action = action;
    info.subactionPath = subactionPath;
    info.poseInActionSpace = pose;
    XrSpace space = XR_NULL_HANDLE;
    const XrResult result = xrCreateActionSpace(session, &info, &space);
    // Needed for rows that want success as well as for refusals that did not come: the space is
    // only made to see the result.
    if (space != XR_NULL_HANDLE) {
      xrDestroySpace(space);
    }
    return result;
  };
  // A helper for wrong handles and times; the location struct is always valid, so the rows that
  // spoil it call xrLocateSpace themselves.
  auto locate = [=](XrSpace space, XrSpace base, XrTime time) {
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    return xrLocateSpace(space, base, time, &location);
  };
  // For reference spaces, a type that is not offered and a number that names no type both give
  // XR_ERROR_REFERENCE_SPACE_UNSUPPORTED, unlike the view configuration types in viewLocateRows.
  // The row on the set that is not attached is the one that wants success.
  runGroup("spaces", {
      {"xrEnumerateReferenceSpaces", "capacity 1 for three types", XR_ERROR_SIZE_INSUFFICIENT,
       [=] {
         // Room for all three types, while the call states a capacity of 1, so the array cannot be
         // overrun if the capacity is ignored.
         XrReferenceSpaceType types[3];
         std::uint32_t count = 0;
         return xrEnumerateReferenceSpaces(session, 1, &count, types);
       }},
      {"xrEnumerateReferenceSpaces", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrEnumerateReferenceSpaces(session, 0, nullptr, nullptr); }},
      {"xrCreateReferenceSpace", "UNBOUNDED_MSFT, of an extension not enabled", XR_ERROR_REFERENCE_SPACE_UNSUPPORTED,
       [=] { return createReferenceSpace(session, kUnbounded, kIdentity); }},
      {"xrCreateReferenceSpace", "LOCAL_FLOOR, not offered", XR_ERROR_REFERENCE_SPACE_UNSUPPORTED,
       [=] { return createReferenceSpace(session, kLocalFloor, kIdentity); }},
      {"xrCreateReferenceSpace", "type 0, no reference space type", XR_ERROR_REFERENCE_SPACE_UNSUPPORTED,
       [=] { return createReferenceSpace(session, static_cast<XrReferenceSpaceType>(0), kIdentity); },
       "every type the session does not offer is unsupported, also a value that names none"},
      {"xrCreateReferenceSpace", "a zero quaternion", XR_ERROR_POSE_INVALID,
       [=] { return createReferenceSpace(session, XR_REFERENCE_SPACE_TYPE_LOCAL, kZeroQuaternion); }},
      {"xrCreateReferenceSpace", "a quaternion of length 2", XR_ERROR_POSE_INVALID,
       [=] { return createReferenceSpace(session, XR_REFERENCE_SPACE_TYPE_STAGE, kLongQuaternion); }},
      {"xrCreateReferenceSpace", "a quaternion of NaNs", XR_ERROR_POSE_INVALID,
       [=] {
         // A NaN makes every ordered comparison false. A check of the form "too far from length 1"
         // would therefore let it pass, so the runtime has to test for it in a way that NaN fails.
         const float nan = std::nanf("");
         return createReferenceSpace(session, XR_REFERENCE_SPACE_TYPE_LOCAL, {{nan, nan, nan, nan}, {0, 0, 0}});
       }},
      {"xrCreateReferenceSpace", "create info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The tag belongs to the struct for action spaces, the closest relative of this one; type
         // and pose are valid.
         XrReferenceSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
         info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
         info.poseInReferenceSpace = kIdentity;
         XrSpace space = XR_NULL_HANDLE;
         return xrCreateReferenceSpace(session, &info, &space);
       }},
      {"xrCreateReferenceSpace", "null space output", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
         info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
         info.poseInReferenceSpace = kIdentity;
         // The struct is complete and valid, so only the missing output is wrong, and the refusal
         // must come before a space is made that nobody could destroy.
         return xrCreateReferenceSpace(session, &info, nullptr);
       }},
      {"xrGetReferenceSpaceBoundsRect", "UNBOUNDED_MSFT, of an extension not enabled",
       XR_ERROR_REFERENCE_SPACE_UNSUPPORTED,
       [=] {
         XrExtent2Df bounds{};
         // The question about bounds must give the same answer as the attempt to create such a
         // space, and not XR_SPACE_BOUNDS_UNAVAILABLE, a success code for spaces that are offered
         // but have no bounds.
         return xrGetReferenceSpaceBoundsRect(session, kUnbounded, &bounds);
       }},
      {"xrGetReferenceSpaceBoundsRect", "LOCAL_FLOOR, not offered", XR_ERROR_REFERENCE_SPACE_UNSUPPORTED,
       [=] {
         XrExtent2Df bounds{};
         return xrGetReferenceSpaceBoundsRect(session, kLocalFloor, &bounds);
       }},
      {"xrGetReferenceSpaceBoundsRect", "type 0, no reference space type", XR_ERROR_REFERENCE_SPACE_UNSUPPORTED,
       [=] {
         XrExtent2Df bounds{};
         // Type 0 names no reference space, yet the row wants the same code as for a defined type
         // that is not offered.
         return xrGetReferenceSpaceBoundsRect(session, static_cast<XrReferenceSpaceType>(0), &bounds);
       },
       "as xrCreateReferenceSpace: every type the session does not offer is unsupported"},
      {"xrGetReferenceSpaceBoundsRect", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [=] {
         XrExtent2Df bounds{};
         // STAGE is a type the session offers, so the handle is the only thing wrong.
         return xrGetReferenceSpaceBoundsRect(reinterpret_cast<XrSession>(kNeverMadeHandle),
                                              XR_REFERENCE_SPACE_TYPE_STAGE, &bounds);
       }},
      {"xrGetReferenceSpaceBoundsRect", "null bounds", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrGetReferenceSpaceBoundsRect(session, XR_REFERENCE_SPACE_TYPE_STAGE, nullptr); }},
      {"xrCreateActionSpace", "an action handle never made", XR_ERROR_HANDLE_INVALID,
       [=] { return actionSpace(reinterpret_cast<XrAction>(kNeverMadeHandle), left, kIdentity); }},
      {"xrCreateActionSpace", "a destroyed action", XR_ERROR_HANDLE_INVALID,
       [=] { return actionSpace(actions.destroyed, XR_NULL_PATH, kIdentity); }},
      {"xrCreateActionSpace", "XR_NULL_HANDLE action", XR_ERROR_HANDLE_INVALID,
       [=] { return actionSpace(XR_NULL_HANDLE, XR_NULL_PATH, kIdentity); }},
      {"xrCreateActionSpace", "a boolean action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return actionSpace(actions.select, left, kIdentity); }},
      {"xrCreateActionSpace", "a vibration output action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return actionSpace(actions.vibrate, left, kIdentity); }},
      {"xrCreateActionSpace", "a zero quaternion", XR_ERROR_POSE_INVALID,
       [=] { return actionSpace(actions.grip, left, kZeroQuaternion); }},
      {"xrCreateActionSpace", "a quaternion of length 2", XR_ERROR_POSE_INVALID,
       [=] { return actionSpace(actions.grip, left, kLongQuaternion); }},
      {"xrCreateActionSpace", "a subaction path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return actionSpace(actions.grip, kNeverMadePath, kIdentity); }},
      {"xrCreateActionSpace", "a subaction path the action was not made with", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return actionSpace(actions.grip, head, kIdentity); }},
      {"xrCreateActionSpace", "create info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The reverse of the tag swapped in for xrCreateReferenceSpace. The subaction path is
         // left at zero, which is XR_NULL_PATH and therefore valid.
         XrActionSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
         info.action = actions.grip;
         info.poseInActionSpace = kIdentity;
         XrSpace space = XR_NULL_HANDLE;
         return xrCreateActionSpace(session, &info, &space);
       }},
      {"xrLocateSpace", "time 0", XR_ERROR_TIME_INVALID, [&] { return locate(app.view, app.local_, 0); }},
      {"xrLocateSpace", "a negative time", XR_ERROR_TIME_INVALID, [&] { return locate(app.view, app.local_, -5); }},
      {"xrLocateSpace", "a space handle never made", XR_ERROR_HANDLE_INVALID,
       [&] { return locate(reinterpret_cast<XrSpace>(kNeverMadeHandle), app.local_, app.displayTime); }},
      {"xrLocateSpace", "a destroyed space", XR_ERROR_HANDLE_INVALID,
       [&] { return locate(goneSpace, app.local_, app.displayTime); }},
      {"xrLocateSpace", "a destroyed base space", XR_ERROR_HANDLE_INVALID,
       [&] { return locate(app.view, goneSpace, app.displayTime); }},
      {"xrLocateSpace", "XR_NULL_HANDLE base space", XR_ERROR_HANDLE_INVALID,
       [&] { return locate(app.view, XR_NULL_HANDLE, app.displayTime); }},
      {"xrLocateSpace", "location of another type", XR_ERROR_VALIDATION_FAILURE,
       [&] {
         // Built by hand because the locate helper always sets the right tag. Both spaces and the
         // time are valid.
         XrSpaceLocation location{XR_TYPE_SPACE_VELOCITY};
         return xrLocateSpace(app.view, app.local_, app.displayTime, &location);
       }},
      {"xrLocateSpace", "null location", XR_ERROR_VALIDATION_FAILURE,
       [&] { return xrLocateSpace(app.view, app.local_, app.displayTime, nullptr); }},
      {"xrDestroySpace", "a destroyed space", XR_ERROR_HANDLE_INVALID, [=] { return xrDestroySpace(goneSpace); }},
      {"xrDestroySpace", "XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID, [] { return xrDestroySpace(XR_NULL_HANDLE); }},
      {"xrEnumerateReferenceSpaces", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [] {
         std::uint32_t count = 0;
         return xrEnumerateReferenceSpaces(reinterpret_cast<XrSession>(kNeverMadeHandle), 0, &count, nullptr);
       }},
      {"xrEnumerateReferenceSpaces", "a capacity with no array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         std::uint32_t count = 0;
         // Capacity 3 is enough for the three types, so the size check passes and the null array
         // is what remains.
         return xrEnumerateReferenceSpaces(session, 3, &count, nullptr);
       }},
      {"xrCreateReferenceSpace", "type 0x7FFFFFFF, no reference space type", XR_ERROR_REFERENCE_SPACE_UNSUPPORTED,
       [=] { return createReferenceSpace(session, XR_REFERENCE_SPACE_TYPE_MAX_ENUM, kIdentity); },
       "every type the session does not offer is unsupported, also a value that names none"},
      {"xrCreateReferenceSpace", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [] {
         // Type and pose are valid here and in the next row, where a live space handle takes the
         // place of the session.
         return createReferenceSpace(reinterpret_cast<XrSession>(kNeverMadeHandle), XR_REFERENCE_SPACE_TYPE_LOCAL,
                                     kIdentity);
       }},
      {"xrCreateReferenceSpace", "a space handle in place of the session", XR_ERROR_HANDLE_INVALID,
       [&] {
         return createReferenceSpace(reinterpret_cast<XrSession>(app.local_), XR_REFERENCE_SPACE_TYPE_LOCAL, kIdentity);
       }},
      {"xrCreateReferenceSpace", "null create info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrSpace space = XR_NULL_HANDLE;
         // The output is a valid place to write to, which leaves the missing struct as the cause.
         return xrCreateReferenceSpace(session, nullptr, &space);
       }},
      {"xrCreateActionSpace", "a subaction path for a pose action made without any", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return actionSpace(actions.aim, left, kIdentity); }},
      {"xrCreateActionSpace", "a pose action of a set not attached", XR_SUCCESS,
       [=] { return actionSpace(actions.aim, XR_NULL_PATH, kIdentity); }},
      {"xrCreateActionSpace", "a float action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return actionSpace(actions.squeeze, left, kIdentity); }},
      {"xrCreateActionSpace", "an action set handle in place of the action", XR_ERROR_HANDLE_INVALID,
       [=] { return actionSpace(reinterpret_cast<XrAction>(actions.gameplay), left, kIdentity); }},
      {"xrCreateActionSpace", "a quaternion of NaNs", XR_ERROR_POSE_INVALID,
       [=] {
         const float nan = std::nanf("");
         // The action and path are the ones a valid call would use, so the NaNs alone decide. It
         // repeats the reference space row because this command has a pose check of its own to
         // pass.
         return actionSpace(actions.grip, left, {{nan, nan, nan, nan}, {0, 0, 0}});
       }},
      {"xrCreateActionSpace", "null create info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrSpace space = XR_NULL_HANDLE;
         // Called directly, as the actionSpace helper always passes a filled struct.
         return xrCreateActionSpace(session, nullptr, &space);
       }},
      {"xrCreateActionSpace", "null space output", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
         info.action = actions.grip;
         info.poseInActionSpace = kIdentity;
         // The action is a pose action and the pose is valid, so the call would succeed if it had
         // an output.
         return xrCreateActionSpace(session, &info, nullptr);
       }},
      {"xrLocateSpace", "a swapchain handle in place of the space", XR_ERROR_HANDLE_INVALID,
       [&] { return locate(reinterpret_cast<XrSpace>(app.swapchain), app.local_, app.displayTime); }},
      {"xrLocateSpace", "a session handle in place of the base space", XR_ERROR_HANDLE_INVALID,
       [&] { return locate(app.view, reinterpret_cast<XrSpace>(app.session_), app.displayTime); }},
      {"xrDestroySpace", "a swapchain handle", XR_ERROR_HANDLE_INVALID,
       [&] { return xrDestroySpace(reinterpret_cast<XrSpace>(app.swapchain)); }},
  });
}

// Ends and destroys the session and must therefore run last: afterwards App holds no session,
// space or swapchain. The first group of rows runs on a session that has ended but still exists,
// the second on one that is gone.
void destroyRows(App& app) {
  const XrSession session = app.session_;
  // Copied now, because app.local_ is set to null further down and the last row needs the old
  // value.
  const XrSpace local = app.local_;
  // The session ends as an application ends it, then is destroyed.
  xrRequestExitSession(session);
  // xrEndSession is only allowed in the STOPPING state, so the frame loop has to go on until the
  // runtime gets there after the exit request.
  expect("session reaches STOPPING", app.runUntil(XR_SESSION_STATE_STOPPING));
  expect("end session", xrEndSession(session) == XR_SUCCESS);
  // Counterpart of the line in sessionRowsRunning; from here on App must not treat the session as
  // one that takes frames.
  app.running_ = false;
  // The handle is still valid, so each row has to be refused for the state of the session.
  // xrBeginSession wants XR_ERROR_SESSION_NOT_READY and not XR_ERROR_SESSION_RUNNING, as the
  // session has stopped.
  runGroup("sessions", {
      {"xrEndSession", "a session already ended", XR_ERROR_SESSION_NOT_RUNNING, [=] { return xrEndSession(session); }},
      {"xrRequestExitSession", "a session already ended", XR_ERROR_SESSION_NOT_RUNNING,
       [=] { return xrRequestExitSession(session); }},
      {"xrWaitFrame", "a session already ended", XR_ERROR_SESSION_NOT_RUNNING,
       [=] {
         XrFrameState state{XR_TYPE_FRAME_STATE};
         return xrWaitFrame(session, nullptr, &state);
       }},
      {"xrBeginSession", "a session already ended, not READY again", XR_ERROR_SESSION_NOT_READY,
       [=] { return beginWith(session, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO); }},
  });
  expect("destroy session", xrDestroySession(session) == XR_SUCCESS);
  // Gone with the session.
  app.session_ = XR_NULL_HANDLE;
  // Destroying a session also destroys the spaces and swapchains made from it. These handles are
  // dead without a destroy call of their own, and clearing them keeps later code from using or
  // destroying them again.
  app.local_ = app.stage_ = app.view = XR_NULL_HANDLE;
  app.swapchain = XR_NULL_HANDLE;
  // These rows use the local copies of the handles, since App no longer has them. The same calls
  // gave state errors in the group above; now the handle itself must be refused.
  runGroup("sessions", {
      {"xrDestroySession", "a destroyed session", XR_ERROR_HANDLE_INVALID, [=] { return xrDestroySession(session); }},
      {"xrBeginSession", "a destroyed session", XR_ERROR_HANDLE_INVALID,
       [=] { return beginWith(session, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO); }},
      {"xrCreateReferenceSpace", "a destroyed session", XR_ERROR_HANDLE_INVALID,
       [=] { return createReferenceSpace(session, XR_REFERENCE_SPACE_TYPE_LOCAL, kIdentity); }},
      {"xrWaitFrame", "a destroyed session", XR_ERROR_HANDLE_INVALID,
       [=] {
         XrFrameState state{XR_TYPE_FRAME_STATE};
         return xrWaitFrame(session, nullptr, &state);
       }},
      {"xrLocateSpace", "a space of a destroyed session", XR_ERROR_HANDLE_INVALID,
       [=] {
         XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
         // The space was never destroyed by itself, so this shows that it went with its session.
         // Time 1 is positive, which keeps XR_ERROR_TIME_INVALID from hiding the answer.
         return xrLocateSpace(local, local, 1, &location);
       }},
  });
}

}  // namespace tessaly::wrong_calls
