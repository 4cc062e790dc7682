// Environment depth on the layer stack: support in the system properties,
// the depth swapchain's state from the passthrough resolution, and, with the
// environment server ambrel as a child on its fixed port, the provider's
// life: it makes a running passthrough, starts and stops on the same
// connection, answers depth images only inside a frame (and, as the Vulkan
// side has no depth images, with XR_ERROR_INITIALIZATION_FAILED once the
// views are written), cannot make a depth swapchain, and goes before the
// passthrough when the session ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "../compositor/vulkan_app.h"
#include "ambrel_child.h"
#include "port_check.h"
#include "passthrough/sim_environment_depth.h"
#include "passthrough/sim_passthrough_manager.h"
#include "sim_configuration_registry.h"

namespace tessaly::test {
namespace {

// Runs the environment depth calls on a Vulkan session, with and without the environment server as
// a child process. The fixture sets a small passthrough resolution and the JPEG format, and its
// helpers split a frame into begin and end so that a test can acquire a depth image in between.
// The display time from the wait is shared by the acquire and the frame end, so waitAndBegin() has
// to come first. The longest test follows the number of users of the server connection as the
// provider and the passthrough start, pause and stop.
template <class H>
H fakeHandle(std::uint64_t value) {
  return reinterpret_cast<H>(value);
}

class EnvironmentDepth : public VulkanAppTest {
 protected:
  // The port is checked before a test can start its server, because a foreign process on 33792
  // would otherwise answer in its place. The settings must be in place before startSession(),
  // which each test calls itself.
  void SetUp() override {
    VulkanAppTest::SetUp();
    TESSALY_ASSERT_PORT_FREE(33792);
    setSetting("kqz_texture_format", "jpeg");
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/width"_jp, 256);
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/height"_jp, 256);
  }
  // The session ends while the server is still up, so the runtime closes its stream against a live
  // peer; only then is the child stopped. Two tests never start the child and one has already
  // ended its session, so both calls must put up with having nothing to do.
  void TearDown() override {
    endSession();
    ambrel_.stop();
    setSetting("kqz_texture_format", "");
    // Setting the parent key to null clears width and height together, so the 256 does not carry
    // over into later tests.
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution"_jp, nlohmann::json());
    VulkanAppTest::TearDown();
  }

  template <class Pfn>
  Pfn ext(const char* name) {
    return command<Pfn>(name, xrInstance_);
  }

  // Looks the record up afresh on each call. The result is null when the session handle is not
  // registered or the service has no passthrough for it, so callers check it before use.
  std::shared_ptr<XrPassthroughQVData> passthroughRecord() {
    auto session = ObjectRegistry::getInstance()->getPtr(session_);
    return session ? PassthroughService::instance()->getPassthrough(session) : nullptr;
  }

  // Flags other than 0 are there to provoke a refusal.
  XrResult createProvider(XrEnvironmentDepthProviderVEXA* provider, XrFlags64 flags = 0) {
    XrEnvironmentDepthProviderCreateInfoVEXA info{XR_TYPE_ENVIRONMENT_DEPTH_PROVIDER_CREATE_INFO_VEXA};
    info.createFlags = flags;
    return ext<PFN_xrCreateEnvironmentDepthProviderVEXA>("xrCreateEnvironmentDepthProviderVEXA")(session_, &info,
                                                                                                 provider);
  }

  // Opens a frame and leaves it open for the caller, who closes it with endEmpty(). If the wait
  // fails, its result is returned and no frame is begun, so displayTime_ keeps its former value.
  XrResult waitAndBegin() {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    const XrResult waited = command<PFN_xrWaitFrame>("xrWaitFrame")(session_, nullptr, &state);
    if (XR_FAILED(waited)) return waited;
    displayTime_ = state.predictedDisplayTime;
    return command<PFN_xrBeginFrame>("xrBeginFrame")(session_, nullptr);
  }
  // Submits no layers; the zeroed info leaves the layer count at 0. The display time must be the
  // one predicted for the frame that is open.
  XrResult endEmpty() {
    XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
    info.displayTime = displayTime_;
    info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    return command<PFN_xrEndFrame>("xrEndFrame")(session_, &info);
  }

  // Rebuilds the image on each call, so values seen afterwards were written by that call and not
  // by an earlier one. It also means that a refused second acquire wipes the views of the first.
  XrResult acquire(XrEnvironmentDepthProviderVEXA provider, XrSpace space, XrEnvironmentDepthImageVEXA& image) {
    XrEnvironmentDepthImageAcquireInfoVEXA info{XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_ACQUIRE_INFO_VEXA};
    info.space = space;
    info.displayTime = displayTime_;
    image = XrEnvironmentDepthImageVEXA{XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VEXA};
    // A marker that shows whether the runtime wrote the index.
    image.swapchainIndex = 77;
    // The runtime checks the type of each view, so they have to be set before the call.
    for (auto& view : image.views) view.type = XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA;
    return ext<PFN_xrAcquireEnvironmentDepthImageVEXA>("xrAcquireEnvironmentDepthImageVEXA")(provider, &info, &image);
  }

  AmbrelChild ambrel_;
  // Predicted time of the latest frame opened by waitAndBegin(); 0 until then.
  XrTime displayTime_ = 0;
};

TEST_F(EnvironmentDepth, SystemPropertiesWithoutTheExtensions) {
  startSession();  // neither extension enabled
  XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrSystemId system = XR_NULL_SYSTEM_ID;
  ASSERT_EQ(command<PFN_xrGetSystem>("xrGetSystem", xrInstance_)(xrInstance_, &getInfo, &system), XR_SUCCESS);
  XrSystemEnvironmentDepthPropertiesVEXA depth{XR_TYPE_SYSTEM_ENVIRONMENT_DEPTH_PROPERTIES_VEXA};
  depth.supportsHandRemoval = 7;  // left as the application set it
  XrSystemPassthroughPropertiesQV passthrough{XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_QV};
  // The chain runs from the properties through the passthrough structure to the depth one, so the
  // runtime has to walk past the first to fill the second.
  passthrough.next = &depth;
  XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
  properties.next = &passthrough;
  ASSERT_EQ(command<PFN_xrGetSystemProperties>("xrGetSystemProperties", xrInstance_)(xrInstance_, system, &properties),
            XR_SUCCESS);
  EXPECT_EQ(passthrough.supportsPassthrough, XR_TRUE);
  EXPECT_EQ(depth.supportsEnvironmentDepth, XR_TRUE);
  // 7 is neither XR_TRUE nor XR_FALSE, so a write of either would show.
  EXPECT_EQ(depth.supportsHandRemoval, 7u);
}

TEST_F(EnvironmentDepth, SwapchainStateAndNoServer) {
  startSession({"XR_VEXA_environment_depth"});
  // The depth swapchain's size is the passthrough resolution, 1024 where
  // unset. A Vulkan session has no depth swapchain to make one from: the
  // record is registered as it stands.
  auto state = ext<PFN_xrGetEnvironmentDepthSwapchainStateVEXA>("xrGetEnvironmentDepthSwapchainStateVEXA");
  auto depthRecord = std::make_shared<XrEnvironmentDepthSwapchainVEXAData>(XR_NULL_HANDLE);
  ASSERT_TRUE(ObjectRegistry::getInstance()->registerHandle(depthRecord));
  // Read after registration, since the record was built without a handle of its own.
  const XrEnvironmentDepthSwapchainVEXA anySwapchain = depthRecord->getHandle();
  // A null width or height means that the setting is left unset for that case.
  struct Case {
    nlohmann::json width, height;
    std::uint32_t wantWidth, wantHeight;
  };
  // The second case sets only the width and expects 640 by 1024: each side falls back to 1024 on
  // its own.
  for (const Case& c : {Case{nullptr, nullptr, 1024, 1024}, Case{640, nullptr, 640, 1024}, Case{256, 128, 256, 128}}) {
    // Clears both sides first; otherwise a value from the previous case would stand in for an
    // unset one.
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution"_jp, nlohmann::json());
    if (!c.width.is_null()) ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/width"_jp, c.width);
    if (!c.height.is_null())
      ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/height"_jp, c.height);
    XrEnvironmentDepthSwapchainStateVEXA size{XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_STATE_VEXA};
    ASSERT_EQ(state(anySwapchain, &size), XR_SUCCESS);
    EXPECT_EQ(size.width, c.wantWidth);
    EXPECT_EQ(size.height, c.wantHeight);
  }
  XrEnvironmentDepthSwapchainStateVEXA size{XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_STATE_VEXA};
  EXPECT_EQ(state(XR_NULL_HANDLE, &size), XR_ERROR_HANDLE_INVALID);
  EXPECT_EQ(state(anySwapchain, nullptr), XR_ERROR_VALIDATION_FAILURE);
  // A valid handle with a wrong structure type, so the type alone causes the refusal; the log line
  // tells it apart from the null pointer case, which has the same result.
  size.type = XR_TYPE_VIEW;
  EXPECT_EQ(state(anySwapchain, &size), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("GetEnvironmentDepthSwapchainState: state has invalid type."));
  // The type is put right again so that the next two refusals can only come from the handle.
  size.type = XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_STATE_VEXA;
  EXPECT_EQ(state(fakeHandle<XrEnvironmentDepthSwapchainVEXA>(0x4242), &size), XR_ERROR_HANDLE_INVALID)
      << "a handle that is no depth swapchain";
  // Unlike the made-up value before it, this handle is registered, so the lookup has to compare
  // the kind of object as well.
  EXPECT_EQ(state(reinterpret_cast<XrEnvironmentDepthSwapchainVEXA>(session_), &size), XR_ERROR_HANDLE_INVALID)
      << "a session is no depth swapchain";
  // The test registered this record by hand, so it takes it out by hand too.
  ObjectRegistry::getInstance()->deregisterHandle(depthRecord);

  // Without a server no provider is made; the passthrough it needed stays, off.
  XrEnvironmentDepthProviderVEXA provider = XR_NULL_HANDLE;
  // This test never starts the child, so the connection attempt has nobody to answer it.
  EXPECT_EQ(createProvider(&provider), XR_ERROR_RUNTIME_FAILURE);
  EXPECT_EQ(provider, XR_NULL_HANDLE);
  ASSERT_NE(passthroughRecord(), nullptr);
  EXPECT_FALSE(passthroughRecord()->isEnabled());
  // The failed attempt must not leave a user counted on the connection.
  EXPECT_EQ(passthroughRecord()->connectionCount(), 0);
  // With no server the previous call gave XR_ERROR_RUNTIME_FAILURE. A different result here shows
  // that the flags are judged before a connection is tried.
  EXPECT_EQ(createProvider(&provider, 1), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("xrCreateEnvironmentDepthProviderVEXA: Invalid createFlags."));
  // Frames go on as usual.
  EXPECT_EQ(frame({}), XR_SUCCESS);
}

TEST_F(EnvironmentDepth, ProviderLifeWithServer) {
  std::string error;
  ASSERT_TRUE(ambrel_.start(error)) << error;
  startSession({"XR_VEXA_environment_depth", "XR_QV_passthrough"});
  XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);

  // Made in mid-frame: the frame that was begun before it still ends well.
  ASSERT_EQ(waitAndBegin(), XR_SUCCESS);
  XrEnvironmentDepthProviderVEXA provider = XR_NULL_HANDLE;
  ASSERT_EQ(createProvider(&provider), XR_SUCCESS);
  ASSERT_NE(provider, XR_NULL_HANDLE);
  EXPECT_EQ(endEmpty(), XR_SUCCESS);

  // Held as a shared pointer for the rest of the test, so the counts below are read from the same
  // record throughout.
  auto passthrough = passthroughRecord();
  ASSERT_NE(passthrough, nullptr);
  EXPECT_TRUE(passthrough->isEnabled()) << "the provider made a running passthrough";
  // The running passthrough is the one user so far. The count then goes to 2 when the provider
  // starts, to 1 when the passthrough pauses and to 0 when the provider stops.
  EXPECT_EQ(passthrough->connectionCount(), 1);
  XrEnvironmentDepthProviderVEXA again = XR_NULL_HANDLE;
  EXPECT_EQ(createProvider(&again), XR_SUCCESS);
  EXPECT_EQ(again, provider) << "one provider per session";

  XrEnvironmentDepthImageVEXA image{};
  EXPECT_EQ(acquire(provider, local, image), XR_ERROR_CALL_ORDER_INVALID) << "before start";
  auto start = ext<PFN_xrStartEnvironmentDepthProviderVEXA>("xrStartEnvironmentDepthProviderVEXA");
  auto stop = ext<PFN_xrStopEnvironmentDepthProviderVEXA>("xrStopEnvironmentDepthProviderVEXA");
  ASSERT_EQ(start(provider), XR_SUCCESS);
  EXPECT_EQ(start(provider), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV);
  // Read after the refused second start, so it also shows that the refusal added no user: 1 for
  // the passthrough and 1 for the provider.
  EXPECT_EQ(passthrough->connectionCount(), 2);
  // The provider now runs, but endEmpty() has closed the only frame, so the missing frame is what
  // refuses the call.
  EXPECT_EQ(acquire(provider, local, image), XR_ERROR_CALL_ORDER_INVALID) << "outside a frame";

  // Inside a frame: the views are written, then no depth image exists.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(waitAndBegin(), XR_SUCCESS);
    // Failure is the expected end here, yet the depth range and the views are filled in before it
    // and can be checked.
    EXPECT_EQ(acquire(provider, local, image), XR_ERROR_INITIALIZATION_FAILED);
    EXPECT_FLOAT_EQ(image.nearZ, 0.1f);
    EXPECT_EQ(image.farZ, std::numeric_limits<float>::infinity());
    EXPECT_EQ(image.swapchainIndex, 77u) << "not written on failure";
    XrViewLocateInfo locate{XR_TYPE_VIEW_LOCATE_INFO};
    locate.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    // The same time and space as in the acquire; with others the poses could differ for good
    // reason and the comparison would mean nothing.
    locate.displayTime = displayTime_;
    locate.space = local;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    std::uint32_t count = 0;
    ASSERT_EQ(command<PFN_xrLocateViews>("xrLocateViews")(session_, &locate, &viewState, 2, &count, views), XR_SUCCESS);
    for (int eye = 0; eye < 2; ++eye) {
      EXPECT_FLOAT_EQ(image.views[eye].pose.position.x, views[eye].pose.position.x) << eye;
      EXPECT_FLOAT_EQ(image.views[eye].pose.position.y, views[eye].pose.position.y) << eye;
      EXPECT_FLOAT_EQ(image.views[eye].pose.orientation.w, views[eye].pose.orientation.w) << eye;
      EXPECT_FLOAT_EQ(image.views[eye].fov.angleLeft, views[eye].fov.angleLeft) << eye;
      EXPECT_EQ(image.views[eye].type, XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA);
    }
    // Guards against one eye's pose being written to both views, which could go unnoticed if the
    // eyes were never compared.
    EXPECT_NE(image.views[0].pose.position.x, image.views[1].pose.position.x) << "two eyes";
    // The first acquire failed, yet it still used up the frame's one attempt. The second round
    // shows that a new frame allows another.
    EXPECT_EQ(acquire(provider, local, image), XR_ERROR_LIMIT_REACHED) << "one per frame";
    EXPECT_EQ(endEmpty(), XR_SUCCESS);
  }
  // Argument checks before the record is asked.
  XrEnvironmentDepthImageAcquireInfoVEXA info{XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_ACQUIRE_INFO_VEXA};
  image.views[1].type = XR_TYPE_VIEW;
  info.space = local;
  auto acquireRaw = ext<PFN_xrAcquireEnvironmentDepthImageVEXA>("xrAcquireEnvironmentDepthImageVEXA");
  // No frame is open at this point, so a call that got as far as the record would return
  // XR_ERROR_CALL_ORDER_INVALID, as it did above.
  EXPECT_EQ(acquireRaw(provider, &info, &image), XR_ERROR_VALIDATION_FAILURE);
  // Each fault is undone before the next is set, so that one check at a time is met.
  image.views[1].type = XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA;
  info.space = XR_NULL_HANDLE;
  EXPECT_EQ(acquireRaw(provider, &info, &image), XR_ERROR_VALIDATION_FAILURE);
  // The view points at itself, so a walk of the chain without a bound or a loop check would never
  // end.
  image.views[0].next = &image.views[0];
  info.space = local;
  EXPECT_EQ(acquireRaw(provider, &info, &image), XR_ERROR_VALIDATION_FAILURE) << "a chain that loops";
  // The looping chain is still in place, so this result shows that the null handle is judged
  // before the image.
  EXPECT_EQ(acquireRaw(XR_NULL_HANDLE, &info, &image), XR_ERROR_HANDLE_INVALID);

  // No depth swapchain on the Vulkan side: refused, no handle, the
  // connection taken for it given back.
  XrEnvironmentDepthSwapchainCreateInfoVEXA swapchainInfo{XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_CREATE_INFO_VEXA};
  // A value other than null, so that the null expected after the refusal must have been written by
  // the call.
  XrEnvironmentDepthSwapchainVEXA swapchain = fakeHandle<XrEnvironmentDepthSwapchainVEXA>(5);
  auto createSwapchain = ext<PFN_xrCreateEnvironmentDepthSwapchainVEXA>("xrCreateEnvironmentDepthSwapchainVEXA");
  EXPECT_EQ(createSwapchain(provider, &swapchainInfo, &swapchain), XR_ERROR_RUNTIME_FAILURE);
  EXPECT_EQ(swapchain, XR_NULL_HANDLE);
  // Still the passthrough and the started provider, as before the attempt.
  EXPECT_EQ(passthrough->connectionCount(), 2);
  swapchainInfo.createFlags = 1;
  // The same call without flags gave XR_ERROR_RUNTIME_FAILURE, so the flags are checked before the
  // swapchain is tried.
  EXPECT_EQ(createSwapchain(provider, &swapchainInfo, &swapchain), XR_ERROR_VALIDATION_FAILURE);

  // Hand removal: accepted, warned about once.
  auto handRemoval = ext<PFN_xrSetEnvironmentDepthHandRemovalVEXA>("xrSetEnvironmentDepthHandRemovalVEXA");
  XrEnvironmentDepthHandRemovalSetInfoVEXA removal{XR_TYPE_ENVIRONMENT_DEPTH_HAND_REMOVAL_SET_INFO_VEXA};
  removal.enabled = XR_TRUE;
  EXPECT_EQ(handRemoval(provider, &removal), XR_SUCCESS);
  // Repeated to show that the second call succeeds as well but adds no second warning to the count
  // below.
  EXPECT_EQ(handRemoval(provider, &removal), XR_SUCCESS);
  EXPECT_EQ(logs_.count("xrSetEnvironmentDepthHandRemovalVEXA() returns success, although the functionality is not "
                        "simulated"),
            1);

  // The stream's first images come once the server has rendered its first
  // frame, which a slow machine (or a sanitizer build) may take seconds to do:
  // frames go on until they are there, within a bound.
  const auto firstImages = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (passthrough->getColorSwapchain(0) == nullptr && std::chrono::steady_clock::now() < firstImages) {
    ASSERT_EQ(frame({}), XR_SUCCESS);
  }
  // The loop also ends at its deadline, so this check tells arrival from running out of time.
  ASSERT_NE(passthrough->getColorSwapchain(0), nullptr) << "the stream delivers images";

  // Pausing the passthrough while depth holds the connection keeps the stream.
  ASSERT_EQ(command<PFN_xrPassthroughPauseQV>("xrPassthroughPauseQV", xrInstance_)(passthrough->getHandle()),
            XR_SUCCESS);
  EXPECT_EQ(passthrough->connectionCount(), 1);
  // Gives the runtime several frames in which a wrongly dropped stream would show.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(frame({}), XR_SUCCESS);
  EXPECT_FALSE(passthrough->streamLost());
  EXPECT_NE(passthrough->getColorSwapchain(0), nullptr) << "the stream's images are still there";
  // Stopping the provider lets the stream go.
  EXPECT_EQ(stop(provider), XR_SUCCESS);
  EXPECT_EQ(stop(provider), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV);
  // The refused second stop must not take the count below zero.
  EXPECT_EQ(passthrough->connectionCount(), 0);
  // The passthrough is still paused, so the provider connects on its own. It is left running on
  // purpose: the session's end then has a started provider to clean up.
  ASSERT_EQ(start(provider), XR_SUCCESS);

  // The session's end: the provider goes before the passthrough.
  logs_.clear();
  endSession();
  const auto messages = logs_.messages();
  // Gives the position of the first message that begins with the prefix, or the number of messages
  // if none does. rfind with position 0 can match only at the start of the string.
  auto at = [&](const char* prefix) {
    return std::find_if(messages.begin(), messages.end(),
                        [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }) -
           messages.begin();
  };
  const auto depthLine = at("Cleaning up XrEnvironmentDepthProviderVEXA: ");
  const auto passthroughLine = at("Cleaning up XrPassthroughQV: ");
  // Both lines must exist before their order is compared: a missing passthrough line would get the
  // highest position and make the comparison pass by itself.
  ASSERT_LT(depthLine, static_cast<std::ptrdiff_t>(messages.size()));
  ASSERT_LT(passthroughLine, static_cast<std::ptrdiff_t>(messages.size()));
  EXPECT_LT(depthLine, passthroughLine);
  // The test never destroys the provider itself, so it is the session's end that took the handle
  // out of the registry.
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(provider));
}

}  // namespace
}  // namespace tessaly::test
