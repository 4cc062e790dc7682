// Null pointers, wrong structure types and unknown handles handed to the
// records: the OpenXR error and the exact logged message, never a crash.

#include <functional>

#include "om_actions.h"
#include "sim_space_data.h"
#include "sim_swapchain_data.h"
#include "sim_xr_checks.h"

namespace tessaly::test {
namespace {

// One row of the table: a call that must be refused, with the result and the log it must leave.
struct BadInput {
  const char* name;
  // Kept as a callable so that the call runs inside the loop, after the log has been cleared, and
  // not while the table is being built.
  std::function<XrResult()> call;
  XrResult expected;
  std::string message;  // empty: nothing logged
};

// Gives the cases a running session and a real swapchain, so that a refusal comes from the bad
// argument and not from a missing object.
class BadInputTest : public ObjectModelTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because the session below is made from its instance_.
    ObjectModelTest::SetUp();
    session_ = runningSession(instance_);
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.width = info.height = 16;
    // The smallest plausible swapchain: 16 by 16, with every count at one, since a zero count
    // would describe no image.
    info.arraySize = info.faceCount = info.mipCount = info.sampleCount = 1;
    XrSwapchain handle = XR_NULL_HANDLE;
    // A failure here ends SetUp, and GoogleTest then skips the test body, so no case runs with an
    // empty swapchain_.
    ASSERT_EQ(SwapchainHandles::createHandle(handle, session_, &info, false), XR_SUCCESS);
    swapchain_ = ObjectRegistry::getInstance()->getPtr(handle);
    // Takes the state changes caused by starting the session, so that the check at the end of the
    // test sees only later ones.
    drainStates(instance_);
  }
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<XrSwapchainData> swapchain_;
};

// Runs every row against the same session and swapchain, comparing the result and the complete log
// each time. Each row spoils one argument and keeps the ones checked before it valid, so the
// expected message also fixes the order of the checks. The closing checks show that the refusals
// left no trace in the shared objects.
TEST_F(BadInputTest, EachRefusalHasItsResultAndMessage) {
  // Valid except for its null space. Rows that must fail earlier can use it as it is, and one row
  // uses it to reach the space check.
  const XrViewLocateInfo goodLocate{XR_TYPE_VIEW_LOCATE_INFO, nullptr, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 1,
                                    XR_NULL_HANDLE};
  // Yields a handle that once was registered. The value is copied out before the session is
  // destroyed, and the local reference to the record ends with the lambda, so only the number
  // remains.
  const XrSession destroyed = [&] {
    auto doomed = createSession(instance_);
    const XrSession handle = doomed->getHandle();
    SessionHandles::destroyHandle(handle);
    return handle;
  }();

  // The lambdas capture by reference, which is sound because they run in this same test body while
  // the table and the locals above are alive.
  const BadInput cases[] = {
      {"instance without create info",
       [&] {
         XrInstance handle = XR_NULL_HANDLE;
         // The cast passes a null of the exact structure pointer type, where a bare nullptr would
         // have a type of its own.
         return InstanceHandles::createHandle(handle, static_cast<const XrInstanceCreateInfo*>(nullptr),
                                              DeviceProfile::create(DeviceProfileType::VexaLumo3));
       },
       XR_ERROR_VALIDATION_FAILURE, "createInfo should not be nullptr"},
      {"instance create info of another type",
       [&] {
         // The memory is a real XrInstanceCreateInfo and only its type field is wrong, so the
         // refusal must come from reading that field.
         XrInstanceCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
         XrInstance handle = XR_NULL_HANDLE;
         return InstanceHandles::createHandle(handle, &info, DeviceProfile::create(DeviceProfileType::VexaLumo3));
       },
       XR_ERROR_VALIDATION_FAILURE, "createInfo should have type 'XR_TYPE_INSTANCE_CREATE_INFO'"},
      {"extension count without names",
       [&] {
         XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
         info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
         // Two names are promised while the names pointer stays null from the initialization. The
         // type and the API version are filled in so that neither of them is the reason for the
         // refusal.
         info.enabledExtensionCount = 2;
         XrInstance handle = XR_NULL_HANDLE;
         return InstanceHandles::createHandle(handle, &info, DeviceProfile::create(DeviceProfileType::VexaLumo3));
       },
       XR_ERROR_VALIDATION_FAILURE, "createInfo->enabledExtensionNames should not be nullptr"},
      {"system get info missing",
       [&] {
         XrSystemId id = 0;
         return instance_->selectXrSystem(nullptr, id);
       },
       XR_ERROR_VALIDATION_FAILURE, "getInfo should not be nullptr"},
      {"session create info of another type",
       [&] {
         XrSessionCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
         XrSession handle = XR_NULL_HANDLE;
         return SessionHandles::createHandle(handle, instance_, &info, GraphicsApi::Vulkan);
       },
       XR_ERROR_VALIDATION_FAILURE, "createInfo should have type 'XR_TYPE_SESSION_CREATE_INFO'"},
      {"session for an unknown system",
       [&] {
         XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
         // The structure itself is well formed, so the refusal falls on the system id. This is the
         // one row with an empty message: the error is returned and nothing is logged.
         info.systemId = 1;
         XrSession handle = XR_NULL_HANDLE;
         return SessionHandles::createHandle(handle, instance_, &info, GraphicsApi::Vulkan);
       },
       XR_ERROR_SYSTEM_INVALID, ""},
      {"session without instance",
       [&] {
         // The system id stays zero here, yet the missing instance is what must be reported, so
         // the instance has to be checked before the id is looked up.
         XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
         XrSession handle = XR_NULL_HANDLE;
         return SessionHandles::createHandle(handle, std::shared_ptr<XrInstanceData>(), &info, GraphicsApi::Vulkan);
       },
       XR_ERROR_VALIDATION_FAILURE, "instance should not be nullptr"},
      {"begin without info", [&] { return session_->beginSession(nullptr); }, XR_ERROR_VALIDATION_FAILURE,
       "beginInfo should not be nullptr"},
      {"wait without frame state", [&] { return session_->waitFrame(nullptr, nullptr); }, XR_ERROR_VALIDATION_FAILURE,
       "frameState should not be nullptr"},
      {"wait info of another type",
       [&] {
         XrFrameWaitInfo wait{XR_TYPE_FRAME_STATE};
         // The frame state is valid, which leaves the wait info as the only thing to refuse.
         XrFrameState state{XR_TYPE_FRAME_STATE};
         return session_->waitFrame(&wait, &state);
       },
       XR_ERROR_VALIDATION_FAILURE, "frameWaitInfo should have type 'XR_TYPE_FRAME_WAIT_INFO'"},
      {"frame state of another type",
       [&] {
         XrFrameState state{XR_TYPE_VIEW_STATE};
         // The wait info is optional in OpenXR, so a null one must pass without complaint and the
         // check must go on to the frame state.
         return session_->waitFrame(nullptr, &state);
       },
       XR_ERROR_VALIDATION_FAILURE, "frameState should have type 'XR_TYPE_FRAME_STATE'"},
      {"begin info of another type",
       [&] {
         XrFrameBeginInfo begin{XR_TYPE_FRAME_END_INFO};
         return session_->beginFrame(&begin);
       },
       XR_ERROR_VALIDATION_FAILURE, "frameBeginInfo should have type 'XR_TYPE_FRAME_BEGIN_INFO'"},
      {"end without info",
       [&] {
         XrSessionData::FrameDesc desc;
         return session_->endFrame(nullptr, desc);
       },
       XR_ERROR_VALIDATION_FAILURE, "frameEndInfo should not be nullptr"},
      {"locate without info",
       [&] {
         XrViewState state{XR_TYPE_VIEW_STATE};
         std::vector<XrSessionData::ViewDesc> views;
         return session_->locateViews(nullptr, &state, views);
       },
       XR_ERROR_VALIDATION_FAILURE, "viewLocateInfo should not be nullptr"},
      {"view state of another type",
       [&] {
         // The space in goodLocate is null as well, but the message must name the view state:
         // structure types are checked before the space handle.
         XrViewState state{XR_TYPE_VIEW};
         std::vector<XrSessionData::ViewDesc> views;
         return session_->locateViews(&goodLocate, &state, views);
       },
       XR_ERROR_VALIDATION_FAILURE, "viewState should have type 'XR_TYPE_VIEW_STATE'"},
      {"locate in a null space",
       [&] {
         // With a correct view state the call gets as far as the null space, and the result
         // changes from a validation failure to an invalid handle.
         XrViewState state{XR_TYPE_VIEW_STATE};
         std::vector<XrSessionData::ViewDesc> views;
         return session_->locateViews(&goodLocate, &state, views);
       },
       XR_ERROR_HANDLE_INVALID, "viewLocateInfo->space should not be XR_NULL_HANDLE"},
      {"attach info of another type",
       [&] {
         XrSessionActionSetsAttachInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
         return session_->attachActionSets(&info);
       },
       XR_ERROR_VALIDATION_FAILURE, "attachInfo should have type 'XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO'"},
      {"attach count without sets",
       [&] {
         XrSessionActionSetsAttachInfo info{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
         // A count of one with a null array must be refused before the array is read.
         info.countActionSets = 1;
         return session_->attachActionSets(&info);
       },
       XR_ERROR_VALIDATION_FAILURE, "attachInfo->actionSets should not be nullptr"},
      {"sync without info", [&] { return session_->syncActions(nullptr, {}); }, XR_ERROR_VALIDATION_FAILURE,
       "syncInfo should not be nullptr"},
      {"sync count without sets",
       [&] {
         XrActionsSyncInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
         // The count of three inside the structure has no array behind it. The empty second
         // argument does not excuse that.
         info.countActiveActionSets = 3;
         return session_->syncActions(&info, {});
       },
       XR_ERROR_VALIDATION_FAILURE, "syncInfo->activeActionSets should not be nullptr"},
      {"acquire without index", [&] { return swapchain_->acquireImage(nullptr, nullptr, true); },
       XR_ERROR_VALIDATION_FAILURE, "index should not be nullptr"},
      {"swapchain without create info",
       [&] {
         XrSwapchain handle = XR_NULL_HANDLE;
         return SwapchainHandles::createHandle(handle, session_, static_cast<const XrSwapchainCreateInfo*>(nullptr), false);
       },
       XR_ERROR_VALIDATION_FAILURE, "createInfo should not be nullptr"},
      {"space without session",
       [&] {
         XrSpace handle = XR_NULL_HANDLE;
         // The reference space type and the identity pose are ordinary values, so the empty
         // session pointer alone decides the result.
         return SpaceHandles::createHandle(handle, std::shared_ptr<XrSessionData>(), XR_REFERENCE_SPACE_TYPE_LOCAL,
                                           XrPosefImpl::identity());
       },
       XR_ERROR_VALIDATION_FAILURE, "session should not be nullptr"},
      {"action set create info of another type",
       [&] {
         XrActionSetCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
         XrActionSet handle = XR_NULL_HANDLE;
         return ActionSetHandles::createHandle(handle, instance_, &info);
       },
       XR_ERROR_VALIDATION_FAILURE, "createInfo should have type 'XR_TYPE_ACTION_SET_CREATE_INFO'"},
      {"null session handle", [&] { return checks::handle(XrSession(XR_NULL_HANDLE), "session"); },
       XR_ERROR_HANDLE_INVALID, "session should not be XR_NULL_HANDLE"},
      {"destroyed session handle", [&] { return checks::handle(destroyed, "session"); }, XR_ERROR_HANDLE_INVALID,
       formatString("%s %p not registered", "XrSession", static_cast<void*>(destroyed))},
      {"destroying a null handle", [&] { return SpaceHandles::destroyHandle(XR_NULL_HANDLE); }, XR_ERROR_HANDLE_INVALID,
       "Met Expectation: data == nullptr"},
  };
  // Counted after the doomed session was destroyed, so the number covers just the sessions that
  // must survive the table.
  const std::size_t sessionsBefore = ObjectRegistry::getInstance()->getXrSessions().size();
  for (const auto& c : cases) {
    // Without this, a message from an earlier row would appear in the comparison for the next one.
    logs_.clear();
    // EXPECT lets the loop go on after a mismatch, and the row's name tells which case failed.
    EXPECT_EQ(c.call(), c.expected) << c.name;
    // The whole list is compared, so an extra line fails as surely as a missing one. Lifecycle
    // messages are filtered out because they are not part of the refusal.
    EXPECT_EQ(logs_.withoutLifecycle(), c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message})
        << c.name;
  }
  EXPECT_EQ(ObjectRegistry::getInstance()->getXrSessions().size(), sessionsBefore) << "refused creations register nothing";
  EXPECT_TRUE(session_->isRunning()) << "refused calls change nothing";
  // The queue was emptied in SetUp, so a state change found here would have been raised during the
  // test.
  EXPECT_TRUE(drainStates(instance_).empty());
}

}  // namespace
}  // namespace tessaly::test
