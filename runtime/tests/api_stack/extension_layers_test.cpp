/*
 * Checks what several extension layers of an OpenXR runtime add: refresh rate control, presence
 * events, and structures that xrGetSystemProperties fills. A test makes an instance with or
 * without the extension, fetches commands by name and calls them as an application would. Headset
 * changes go in through nextState and updateState and become current when xrPollEvent runs, so
 * draining the events also moves the state on. The rendering side is replaced by a small layer
 * that counts frame waits, because the EXT presence event follows a wait and not a poll.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_test_support.h"

namespace tessaly::test {
namespace {

// The events xrPollEvent delivers, as raw buffers, until none is left.
std::vector<XrEventDataBuffer> drain(PFN_xrPollEvent poll, XrInstance instance) {
  std::vector<XrEventDataBuffer> events;
  // The limit keeps a queue that never runs dry from hanging the test. Anything but XR_SUCCESS
  // ends the loop, so an error looks the same as an empty queue here.
  for (int i = 0; i < 50; ++i) {
    // A new buffer for each poll, because a delivered event overwrites the type that marks the
    // buffer as empty.
    XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
    if (poll(instance, &buffer) != XR_SUCCESS) break;
    events.push_back(buffer);
  }
  return events;
}

std::vector<XrEventDataBuffer> ofType(const std::vector<XrEventDataBuffer>& events, XrStructureType type) {
  std::vector<XrEventDataBuffer> out;
  for (const auto& event : events) {
    if (event.type == type) out.push_back(event);
  }
  return out;
}

// Stands for the rendering layer: waits frames on the session record.
int framesWaited = 0;
// Counts before it asks the session record, so framesWaited tells how many calls came down to this
// layer, whatever their result. A call refused by a layer above leaves it alone.
XrResult XRAPI_CALL waitFrame(XrSession session, const XrFrameWaitInfo* info, XrFrameState* state) {
  ++framesWaited;
  return ObjectRegistry::getInstance()->getPtr(session)->waitFrame(info, state);
}
class FrameLayer : public XrApiLayerBase {
 public:
  explicit FrameLayer(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Rendering) {
    // Kind 2 marks a command that the layer implements itself, so this entry is the end of the
    // xrWaitFrame chain.
    registerXrApiFunction("xrWaitFrame", reinterpret_cast<PFN_xrVoidFunction>(&waitFrame), 2);
  }
};

using ExtensionLayers = ApiTest;

TEST_F(ExtensionLayers, DisplayRefreshRates) {
  const XrInstance handle = instance({"XR_QV_display_refresh_rate"});
  auto headset = addHeadset(handle);
  const XrSession session = createSession(handle);
  auto poll = command<PFN_xrPollEvent>("xrPollEvent");
  // Removes what creating the session has queued, so the later drains show only what the rate
  // requests cause.
  drain(poll, handle);
  auto enumerate = command<PFN_xrEnumerateDisplayRefreshRatesQV>("xrEnumerateDisplayRefreshRatesQV", handle);
  auto get = command<PFN_xrGetDisplayRefreshRateQV>("xrGetDisplayRefreshRateQV", handle);
  auto request = command<PFN_xrRequestDisplayRefreshRateQV>("xrRequestDisplayRefreshRateQV", handle);

  std::uint32_t count = 0;
  // With capacity 0 the call only reports how many rates there are, and the array may be null.
  ASSERT_EQ(enumerate(session, 0, &count, nullptr), XR_SUCCESS);
  std::vector<float> rates(count);
  // Capacity 2 is too small for six rates. The failed call must still leave the full number in
  // count, because the next call passes count as its capacity.
  EXPECT_EQ(enumerate(session, 2, &count, rates.data()), XR_ERROR_SIZE_INSUFFICIENT);
  ASSERT_EQ(enumerate(session, count, &count, rates.data()), XR_SUCCESS);
  EXPECT_EQ(rates, (std::vector<float>{30, 60, 72, 80, 90, 120}));
  EXPECT_EQ(enumerate(session, 0, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);
  // The expected text holds the whole signature of the implementing function, so renaming the
  // layer class or changing its parameters breaks this check.
  EXPECT_TRUE(logs_.contains("static XrResult tessaly::XrApiLayerQVDisplayRefreshRate::impl_xrEnumerateDisplayRefreshRatesQV"
                             "(XrSession, uint32_t, uint32_t *, float *)"));

  float rate = 0;
  // 75 is not among the enumerated rates, and the request is refused instead of being rounded to
  // 72 or 80.
  EXPECT_EQ(request(session, 75.0f), XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV);
  EXPECT_EQ(request(session, 0.0f), XR_SUCCESS) << "0 stands for the default rate";
  ASSERT_EQ(get(session, &rate), XR_SUCCESS);
  EXPECT_EQ(rate, 72.0f);
  EXPECT_TRUE(ofType(drain(poll, handle), XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV).empty())
      << "the rate in use queues nothing";

  ASSERT_EQ(request(session, 90.0f), XR_SUCCESS);
  ASSERT_EQ(get(session, &rate), XR_SUCCESS);
  EXPECT_EQ(rate, 90.0f) << "reported at once";
  ASSERT_EQ(request(session, 120.0f), XR_SUCCESS);
  const auto changes = ofType(drain(poll, handle), XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV);
  ASSERT_EQ(changes.size(), 1u) << "two requests between polls make one change";
  // The cast is sound because ofType has kept only events whose type names this structure.
  const auto& change = reinterpret_cast<const XrEventDataDisplayRefreshRateChangedQV&>(changes[0]);
  // The old rate is the one before the first request. 72 to 90 to 120 without a poll between is
  // reported as 72 to 120, and 90 never shows up in an event.
  EXPECT_EQ(change.fromDisplayRefreshRate, 72.0f);
  EXPECT_EQ(change.toDisplayRefreshRate, 120.0f);
  EXPECT_EQ(headset->currentState().displayRefreshRate, 120.0f);

  EXPECT_EQ(get(reinterpret_cast<XrSession>(std::uintptr_t{1}), &rate), XR_ERROR_HANDLE_INVALID);
}

TEST_F(ExtensionLayers, CommonEventsReportUserPresence) {
  const XrInstance handle = instance({"XR_QV_common_events"});
  auto headset = addHeadset(handle);
  auto poll = command<PFN_xrPollEvent>("xrPollEvent");
  drain(poll, handle);
  // The state is copied, changed and handed back whole, so the other fields keep their values. The
  // drain below then makes it current.
  Headset::State state = headset->nextState();
  state.userPresent = false;
  headset->updateState(state);
  const auto events = ofType(drain(poll, handle), static_cast<XrStructureType>(1000075000));
  ASSERT_EQ(events.size(), 1u);
  XrBool32 present = XR_TRUE;
  // On a 64-bit build the event header takes 16 bytes: a 4-byte type, 4 bytes of padding and an
  // 8-byte next pointer. The flag is the first field after it.
  std::memcpy(&present, reinterpret_cast<const std::uint8_t*>(&events[0]) + 16, sizeof(present));
  EXPECT_EQ(present, XR_FALSE);
}

TEST_F(ExtensionLayers, HeadsetIdFollowsTheInstancesModel) {
  stack()->getSupportedExtensions();  // the offered set is fixed with the first model
  const XrInstance handle = instance({"XR_VEXA_headset_id"});
  auto properties = command<PFN_xrGetSystemProperties>("xrGetSystemProperties");
  XrSystemHeadsetIdPropertiesVEXA second{XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_VEXA};
  // The chain runs from system to first to second, which puts two structures of the same type in
  // one call.
  XrSystemHeadsetIdPropertiesVEXA first{XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_VEXA, &second};
  XrSystemProperties system{XR_TYPE_SYSTEM_PROPERTIES, &first};
  ASSERT_EQ(properties(handle, XrInstanceData::kSystemId, &system), XR_SUCCESS);
  const std::uint8_t lumo3[16] = {0x64, 0x09, 0xe3, 0xb3, 0x50, 0x89, 0x4e, 0xd6,
                                  0x86, 0x8e, 0xaa, 0xed, 0x82, 0xda, 0x36, 0x76};
  EXPECT_EQ(std::memcmp(first.id.data, lumo3, 16), 0);
  const std::uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(second.id.data, zero, 16), 0) << "only the first structure is filled";

  // Cleared and taken out of the chain, so that zeros after the refused call below prove that
  // nothing was written.
  first = XrSystemHeadsetIdPropertiesVEXA{XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_VEXA};
  system.next = &first;
  EXPECT_EQ(properties(handle, 1, &system), XR_ERROR_SYSTEM_INVALID);
  EXPECT_EQ(std::memcmp(first.id.data, zero, 16), 0);
  // The system id is valid here, so only the wrong type of the outer structure can cause the
  // failure.
  XrSystemProperties wrong{XR_TYPE_INSTANCE_PROPERTIES, &first};
  EXPECT_EQ(properties(handle, XrInstanceData::kSystemId, &wrong), XR_ERROR_VALIDATION_FAILURE);

  // Not enabled: the structure is left as it was and the call succeeds.
  const XrInstance plain = nextInstance();
  // A pattern that is not zero tells an untouched structure from one that was filled with zeros.
  std::memset(first.id.data, 0xab, 16);
  ASSERT_EQ(properties(plain, XrInstanceData::kSystemId, &system), XR_SUCCESS);
  EXPECT_EQ(first.id.data[0], 0xab);

  // A model that names no headset has sixteen zero bytes.
  setSetting("device_profile", "No Such Headset");
  const XrInstance unknown = nextInstance({"XR_VEXA_headset_id"});
  ASSERT_EQ(properties(unknown, XrInstanceData::kSystemId, &system), XR_SUCCESS);
  // The bytes still held 0xab from the check above, so zeros here mean that the layer wrote them.
  EXPECT_EQ(std::memcmp(first.id.data, zero, 16), 0);
  EXPECT_STREQ(system.systemName, "UnknownVendor UnknownDevice");
}

TEST_F(ExtensionLayers, SpaceWarpRecommendsAQuarterOfTheEyeImage) {
  stack()->getSupportedExtensions();
  auto properties = command<PFN_xrGetSystemProperties>("xrGetSystemProperties");
  struct Case {
    const char* model;
    std::uint32_t width;
    std::uint32_t height;
  };
  // Read as a quarter of each side, 420 by 440 belongs to an eye image of 1680 by 1760. A model
  // name that matches nothing still gets a usable size, 412 by 412.
  for (const Case& c : {Case{"Vexa Lumo 3", 420, 440}, Case{"Vexa Lumo 2", 360, 396}, Case{"Vexa Lumo Pro", 360, 396},
                        Case{"Ombrix Tarnel S", 412, 444}, Case{"Something Else", 412, 412}}) {
    // Set before the instance is made, since the instance takes its model from this setting.
    setSetting("device_profile", c.model);
    // Filled whether or not the extension is enabled.
    const XrInstance handle = nextInstance();
    XrSystemSpaceWarpPropertiesQV second{XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_QV};
    XrSystemSpaceWarpPropertiesQV spaceWarp{XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_QV, &second};
    XrSystemProperties system{XR_TYPE_SYSTEM_PROPERTIES, &spaceWarp};
    ASSERT_EQ(properties(handle, XrInstanceData::kSystemId, &system), XR_SUCCESS);
    EXPECT_EQ(spaceWarp.recommendedMotionVectorImageRectWidth, c.width) << c.model;
    EXPECT_EQ(spaceWarp.recommendedMotionVectorImageRectHeight, c.height) << c.model;
    EXPECT_EQ(second.recommendedMotionVectorImageRectWidth, 0u);
    // Cleared so that the refused call below cannot pass on the value left by the successful one.
    spaceWarp.recommendedMotionVectorImageRectWidth = 0;
    EXPECT_EQ(properties(handle, 1, &system), XR_ERROR_SYSTEM_INVALID);
    EXPECT_EQ(spaceWarp.recommendedMotionVectorImageRectWidth, 0u);
  }
}

TEST_F(ExtensionLayers, UserPresence) {
  // Installed before the instance, because xrCreateInstance recomputes which layers are active.
  // The presence layer needs an xrWaitFrame below it to pass the call on to.
  stack()->setXrApiLayer(std::make_shared<FrameLayer>(stack()));
  const XrInstance handle = instance({"XR_EXT_user_presence"});
  auto headset = addHeadset(handle);
  auto properties = command<PFN_xrGetSystemProperties>("xrGetSystemProperties");
  XrSystemUserPresencePropertiesEXT presence{XR_TYPE_SYSTEM_USER_PRESENCE_PROPERTIES_EXT};
  XrSystemProperties system{XR_TYPE_SYSTEM_PROPERTIES, &presence};
  ASSERT_EQ(properties(handle, XrInstanceData::kSystemId, &system), XR_SUCCESS);
  EXPECT_EQ(presence.supportsUserPresence, XR_TRUE);

  auto poll = command<PFN_xrPollEvent>("xrPollEvent");
  auto waitOnly = command<PFN_xrWaitFrame>("xrWaitFrame");
  // A waited frame is begun and ended, so that the next wait does not block.
  auto wait = [&](XrSession session, const XrFrameWaitInfo* info, XrFrameState* state) {
    const XrResult result = waitOnly(session, info, state);
    if (XR_SUCCEEDED(result)) {
      // Begin and end go straight to the session record, past the layer stack, since FrameLayer
      // registers only xrWaitFrame.
      auto record = ObjectRegistry::getInstance()->getPtr(session);
      EXPECT_TRUE(XR_SUCCEEDED(record->beginFrame(nullptr)));
      XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
      endInfo.displayTime = state->predictedDisplayTime;
      endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      XrSessionData::FrameDesc frame;
      EXPECT_EQ(record->endFrame(&endInfo, frame), XR_SUCCESS);
    }
    return result;
  };
  auto end = command<PFN_xrEndSession>("xrEndSession");
  // Takes every event off the queue and keeps only the presence flags, in order. Calling it is not
  // a pure check: its polls also make a pending headset state current.
  auto presenceEvents = [&] {
    std::vector<bool> flags;
    for (const auto& event : ofType(drain(poll, handle), XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT)) {
      flags.push_back(reinterpret_cast<const XrEventDataUserPresenceChangedEXT&>(event).isUserPresent == XR_TRUE);
    }
    return flags;
  };
  const XrSession session = createSession(handle);
  beginSession(handle, session);
  EXPECT_EQ(presenceEvents(), std::vector<bool>{true}) << "one event when the session begins";

  // Changes only the next state. Until a poll has run, a wait still sees the old presence.
  auto setPresent = [&](bool present) {
    Headset::State state = headset->nextState();
    state.userPresent = present;
    headset->updateState(state);
  };
  XrFrameState frame{XR_TYPE_FRAME_STATE};
  setPresent(false);
  EXPECT_TRUE(presenceEvents().empty()) << "the poll makes the change current";
  // The wait compares the current presence with the last one reported. True was reported at the
  // start and false is current now, so one event follows.
  ASSERT_EQ(wait(session, nullptr, &frame), XR_SUCCESS);
  EXPECT_EQ(presenceEvents(), std::vector<bool>{false});
  ASSERT_EQ(wait(session, nullptr, &frame), XR_SUCCESS);
  EXPECT_TRUE(presenceEvents().empty()) << "no change, no event";

  // False was the last value reported. Presence becomes true with the first drain and false with
  // the second, so the wait finds false again and has nothing to report.
  setPresent(true);
  drain(poll, handle);
  setPresent(false);
  drain(poll, handle);
  ASSERT_EQ(wait(session, nullptr, &frame), XR_SUCCESS);
  EXPECT_TRUE(presenceEvents().empty()) << "on and off again between waits";

  const int before = framesWaited;
  // The structure carries the type of a frame state. The presence layer refuses it before calling
  // down, which is why the counter stays put.
  XrFrameWaitInfo wrongInfo{XR_TYPE_FRAME_STATE};
  EXPECT_EQ(wait(session, &wrongInfo, &frame), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(framesWaited, before) << "the frame is not waited";
  EXPECT_TRUE(logs_.contains("frameWaitInfo should have type 'XR_TYPE_FRAME_WAIT_INFO'"));

  // The session is running and not stopping, so the call fails, but the layer drops its entry for
  // the session all the same.
  EXPECT_EQ(end(session), XR_ERROR_SESSION_NOT_STOPPING);
  // True differs from the false last reported, so this wait would queue an event if the session
  // were still being followed.
  setPresent(true);
  drain(poll, handle);
  ASSERT_EQ(wait(session, nullptr, &frame), XR_SUCCESS);
  EXPECT_TRUE(presenceEvents().empty()) << "the entry left with xrEndSession";

  // Without the extension: no events, the property structure untouched.
  const XrInstance plain = nextInstance();
  // An earlier call set this to XR_TRUE. Putting it back to false makes a layer that still fills
  // the structure visible.
  presence.supportsUserPresence = XR_FALSE;
  ASSERT_EQ(properties(plain, XrInstanceData::kSystemId, &system), XR_SUCCESS);
  EXPECT_EQ(presence.supportsUserPresence, XR_FALSE);
}

}  // namespace
}  // namespace tessaly::test
