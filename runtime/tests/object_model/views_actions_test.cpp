// xrLocateViews from the simulated headset, attaching action sets and the
// session side of xrSyncActions.

#include <cmath>

#include "om_actions.h"
#include "sim_space_data.h"

namespace tessaly::test {
namespace {

// Positions are in metres, so this allows an error of a hundredth of a millimetre.
constexpr float kEps = 1e-5f;

// A test sets the simulated pose with placeHead, makes a base space with makeSpace and passes both
// on to locate, whose views it then checks. A test that skips placeHead sees the pose the headset
// starts with.
class ViewsTest : public ObjectModelTest {
 protected:
  // EXPECT rather than ASSERT, because the ASSERT macros of gtest need a function that returns
  // void. A failure is recorded and the test goes on.
  XrSpace makeSpace(const std::shared_ptr<XrSessionData>& session, XrReferenceSpaceType type, XrPosef pose) {
    XrSpace space = XR_NULL_HANDLE;
    EXPECT_EQ((SpaceHandles::createHandle(space, session, type, pose)), XR_SUCCESS);
    return space;
  }
  // Edits a copy of the next state, so fields not set here keep their values. The head is
  // unrotated; ipd is in metres, and eyeAngle is in degrees and applies in full to each eye.
  void placeHead(XrVector3f position, float eyeAngle = 0.0f, float ipd = 0.06f) {
    Headset::State state = headset_->nextState();
    state.location.pose = {{0, 0, 0, 1}, position};
    state.eyeAngle = eyeAngle;
    state.ipd = ipd;
    headset_->updateState(state);
    headset_->update();
  }
  XrResult locate(const std::shared_ptr<XrSessionData>& session, XrSpace space, std::vector<XrSessionData::ViewDesc>& views,
                  XrViewConfigurationType type = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, XrTime time = 1000) {
    XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
    info.viewConfigurationType = type;
    info.displayTime = time;
    info.space = space;
    XrViewState state{XR_TYPE_VIEW_STATE};
    const XrResult result = session->locateViews(&info, &state, views);
    if (XR_SUCCEEDED(result)) {
      // 15 is 1 + 2 + 4 + 8: orientation valid, position valid, orientation tracked and position
      // tracked. The flags are checked on success alone, so tests can also use locate to expect a
      // refusal.
      EXPECT_EQ(state.viewStateFlags, 15u);
    }
    return result;
  }
  static void expectPosition(const XrPosef& pose, float x, float y, float z) {
    EXPECT_NEAR(pose.position.x, x, kEps);
    EXPECT_NEAR(pose.position.y, y, kEps);
    EXPECT_NEAR(pose.position.z, z, kEps);
  }
};

TEST_F(ViewsTest, RefusesUnsupportedConfigurationsTimesAndSpaces) {
  auto session = createSession(instance_);
  const XrSpace stage = makeSpace(session, XR_REFERENCE_SPACE_TYPE_STAGE, XrPosefImpl::identity());
  std::vector<XrSessionData::ViewDesc> views;
  // Mono is a genuine OpenXR value that is not supported here, while the 0 on the next line is no
  // enumerator at all, hence the two different errors.
  EXPECT_EQ(locate(session, stage, views, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO), XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED);
  EXPECT_EQ(locate(session, stage, views, static_cast<XrViewConfigurationType>(0)), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(locate(session, stage, views, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0), XR_ERROR_TIME_INVALID);
  // A refused call must not leave views behind for the caller to use.
  EXPECT_TRUE(views.empty());
  const XrSpace unknown = handleFromValue<XrSpace>(0xABC);
  EXPECT_EQ(locate(session, unknown, views), XR_ERROR_HANDLE_INVALID);
  EXPECT_TRUE(logs_.contains(formatString("%s %p not registered", "XrSpace", static_cast<void*>(unknown))));
}

TEST_F(ViewsTest, EyesSitHalfTheIpdBesideTheHead) {
  auto session = createSession(instance_);
  placeHead({0, 0, 0});
  std::vector<XrSessionData::ViewDesc> views;
  ASSERT_EQ(locate(session, makeSpace(session, XR_REFERENCE_SPACE_TYPE_STAGE, XrPosefImpl::identity()), views), XR_SUCCESS);
  ASSERT_EQ(views.size(), 2u);
  // With an IPD of 0.06 m the left eye, view 0, sits at 0 - 0.06 / 2 = -0.03 and the right eye at
  // +0.03.
  expectPosition(views[0].pose, -0.03f, 0, 0);
  expectPosition(views[1].pose, 0.03f, 0, 0);
  for (const auto& view : views) {
    EXPECT_NEAR(view.pose.orientation.w, 1.0f, kEps);
  }
  // Each eye has the device profile's field of view for the current IPD.
  const XrFovf left = instance_->deviceProfile()->eyeFov(EyeType::Left, 0.06f);
  EXPECT_FLOAT_EQ(views[0].fov.angleLeft, left.angleLeft);
  EXPECT_FLOAT_EQ(views[0].fov.angleUp, left.angleUp);
  // Angles to the left are negative and the right eye mirrors the left, so its outer angle is the
  // left eye's with the sign changed.
  EXPECT_FLOAT_EQ(views[1].fov.angleRight, -left.angleLeft);

  // A base space translated by (0, 0, -1) in stage sees the eyes one metre in front of it.
  ASSERT_EQ(locate(session, makeSpace(session, XR_REFERENCE_SPACE_TYPE_STAGE, {{0, 0, 0, 1}, {0, 0, -1}}), views), XR_SUCCESS);
  // z becomes 0 - (-1) = 1; x and y stay as they were because the base space is moved but not
  // turned.
  expectPosition(views[0].pose, -0.03f, 0, 1);
  expectPosition(views[1].pose, 0.03f, 0, 1);
}

TEST_F(ViewsTest, LocalAndStageDifferByTheDefaultViewOffset) {
  auto session = createSession(instance_);
  // The headset starts at the LOCAL origin, 1.7 m above the STAGE origin.
  std::vector<XrSessionData::ViewDesc> views;
  ASSERT_EQ(locate(session, makeSpace(session, XR_REFERENCE_SPACE_TYPE_LOCAL, XrPosefImpl::identity()), views), XR_SUCCESS);
  expectPosition(views[0].pose, -0.03f, 0, 0);
  // The vector is reused without clearing, so the call has to replace its contents: a view
  // appended instead would leave the LOCAL height of 0 in views[0].
  ASSERT_EQ(locate(session, makeSpace(session, XR_REFERENCE_SPACE_TYPE_STAGE, XrPosefImpl::identity()), views), XR_SUCCESS);
  expectPosition(views[0].pose, -0.03f, 1.7f, 0);
  ASSERT_EQ(locate(session, makeSpace(session, XR_REFERENCE_SPACE_TYPE_VIEW, XrPosefImpl::identity()), views), XR_SUCCESS);
  // VIEW space moves with the head, so neither the 1.7 m nor any other head position shows, only
  // the half IPD.
  expectPosition(views[1].pose, 0.03f, 0, 0);
}

TEST_F(ViewsTest, EyeAngleTurnsTheEyesOutward) {
  auto session = createSession(instance_);
  placeHead({0, 1.5f, 0}, 10.0f, 0.064f);
  std::vector<XrSessionData::ViewDesc> views;
  ASSERT_EQ(locate(session, makeSpace(session, XR_REFERENCE_SPACE_TYPE_STAGE, XrPosefImpl::identity()), views), XR_SUCCESS);
  // A quaternion stores the sine of half the turn, so 10 degrees about Y gives y = sin(5°), about
  // 0.087. Positive y turns the left eye to the left; the right eye gets the opposite sign.
  EXPECT_NEAR(views[0].pose.orientation.y, std::sin(5.0f * 3.14159265f / 180.0f), 1e-4f);
  EXPECT_NEAR(views[1].pose.orientation.y, -std::sin(5.0f * 3.14159265f / 180.0f), 1e-4f);
  // The turn leaves the eye's position alone: 0.064 / 2 = 0.032 to the left, at head height.
  expectPosition(views[0].pose, -0.032f, 1.5f, 0);
}

// Sessions here sync against a recording input source, installed before the test body creates any
// session. It notes which sets were synced and can be told to report a profile change or to fail.
class ActionSyncTest : public ObjectModelTest {
 protected:
  void SetUp() override {
    ObjectModelTest::SetUp();
    inputs_ = RecordingInputSources::install();
  }
  XrResult attach(const std::shared_ptr<XrSessionData>& session, std::vector<XrActionSet> sets) {
    XrSessionActionSetsAttachInfo info{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    info.countActionSets = static_cast<std::uint32_t>(sets.size());
    info.actionSets = sets.data();
    return session->attachActionSets(&info);
  }
  XrResult sync(const std::shared_ptr<XrSessionData>& session, std::vector<XrActiveActionSet> active) {
    XrActionsSyncInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
    info.countActiveActionSets = static_cast<std::uint32_t>(active.size());
    info.activeActionSets = active.data();
    return session->syncActions(&info, {});
  }
  std::shared_ptr<RecordingInputSources> inputs_;
};

TEST_F(ActionSyncTest, AttachingActionSets) {
  auto gameplay = makeActionSet(instance_, "gameplay");
  auto menu = makeActionSet(instance_, "menu");
  auto session = createSession(instance_);
  // An empty list is refused without using up the session's single attach; otherwise the next call
  // would report that sets are already attached.
  EXPECT_EQ(attach(session, {}), XR_ERROR_VALIDATION_FAILURE);

  const XrActionSet unknown = handleFromValue<XrActionSet>(0x5151);
  // Handles are taken in order: gameplay is attached, the unknown one fails, and menu is not
  // reached.
  EXPECT_EQ(attach(session, {gameplay->getHandle(), unknown, menu->getHandle()}), XR_ERROR_HANDLE_INVALID);
  EXPECT_TRUE(logs_.contains(formatString("%s %p not registered", "XrActionSet", static_cast<void*>(unknown))));
  EXPECT_TRUE(session->isActionSetAttached(gameplay)) << "sets before the failing one stay attached";
  EXPECT_FALSE(session->isActionSetAttached(menu));
  EXPECT_TRUE(gameplay->isImmutable());
  // The partly failed call still counts as the session's one attach, so even a valid set is now
  // refused.
  EXPECT_EQ(attach(session, {menu->getHandle()}), XR_ERROR_ACTIONSETS_ALREADY_ATTACHED);

  auto other = createSession(instance_);
  EXPECT_EQ(attach(other, {gameplay->getHandle()}), XR_ERROR_RUNTIME_FAILURE) << "attached to a session that exists";
  // The test's own pointer would keep the session record alive after its handle is destroyed, so
  // both have to go before gameplay can be changed and attached again.
  ASSERT_EQ(SessionHandles::destroyHandle(session->getHandle()), XR_SUCCESS);
  session.reset();
  EXPECT_FALSE(gameplay->isImmutable());
  // The same session was refused above, so that failure must not have counted as its attach.
  EXPECT_EQ(attach(other, {gameplay->getHandle()}), XR_SUCCESS);
}

TEST_F(ActionSyncTest, SyncChecksSetsThenNeedsFocus) {
  auto gameplay = makeActionSet(instance_, "gameplay");
  auto unattached = makeActionSet(instance_, "spare");
  auto pose = makeAction(gameplay, "hand_pose", XR_ACTION_TYPE_POSE_INPUT);
  auto session = runningSession(instance_);
  ASSERT_EQ(attach(session, {gameplay->getHandle()}), XR_SUCCESS);

  // These three run before the session has focus, which shows that bad sets are reported ahead of
  // missing focus. The spare set has a valid handle and fails only because it was not attached.
  EXPECT_EQ(sync(session, {{XR_NULL_HANDLE, XR_NULL_PATH}}), XR_ERROR_HANDLE_INVALID);
  EXPECT_EQ(sync(session, {{handleFromValue<XrActionSet>(0x999), XR_NULL_PATH}}), XR_ERROR_HANDLE_INVALID);
  EXPECT_EQ(sync(session, {{unattached->getHandle(), XR_NULL_PATH}}), XR_ERROR_ACTIONSET_NOT_ATTACHED);

  // XR_SESSION_NOT_FOCUSED is a success code in OpenXR, not an error, but no set may reach the
  // input sources.
  EXPECT_EQ(sync(session, {{gameplay->getHandle(), XR_NULL_PATH}}), XR_SESSION_NOT_FOCUSED);
  EXPECT_TRUE(inputs_->syncedSets.empty());

  focus(session);
  ASSERT_EQ(sync(session, {{gameplay->getHandle(), XR_NULL_PATH}}), XR_SUCCESS);
  XrActionPoseInputValue value;
  ASSERT_EQ(pose->getPoseInputValue(XR_NULL_PATH, value), XR_SUCCESS);
  EXPECT_TRUE(value.isActive);

  // Losing focus makes every action inactive.
  session->switchToSessionState(XR_SESSION_STATE_VISIBLE);
  EXPECT_EQ(sync(session, {{gameplay->getHandle(), XR_NULL_PATH}}), XR_SESSION_NOT_FOCUSED);
  // Reading the value still succeeds without focus; the loss shows only in isActive.
  ASSERT_EQ(pose->getPoseInputValue(XR_NULL_PATH, value), XR_SUCCESS);
  EXPECT_FALSE(value.isActive);
}

TEST_F(ActionSyncTest, HigherPrioritiesSyncFirstAndAProfileChangeIsReportedOnce) {
  auto low = makeActionSet(instance_, "low", 1);
  auto high = makeActionSet(instance_, "high", 10);
  auto session = runningSession(instance_);
  ASSERT_EQ(attach(session, {low->getHandle(), high->getHandle()}), XR_SUCCESS);
  focus(session);
  // Removes the state events queued so far. Left in place, they would raise the count of queued
  // events checked below and be popped ahead of the profile event.
  drainStates(instance_);

  inputs_->profileChange = true;
  ASSERT_EQ(sync(session, {{low->getHandle(), XR_NULL_PATH}, {high->getHandle(), XR_NULL_PATH}}), XR_SUCCESS);
  // The sets are passed as low (1), then high (10), so this order can come only from the
  // priorities.
  EXPECT_EQ(inputs_->syncedSets, (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(inputs_->queuedEventsAtSync.front(), 1u) << "the profile event is queued before values are written";
  auto event = instance_->popEvent();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type(), XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED);
  // On a 64-bit build: 4 bytes of type, 4 of padding, 8 for next and 8 for the session handle.
  EXPECT_EQ(event->size(), 24u);
  EXPECT_EQ(sessionOf(*event), session->getHandle());
  // Two sets were synced, yet only one event may be queued.
  EXPECT_FALSE(instance_->popEvent().has_value());

  // A failing set stops the sync.
  inputs_->syncedSets.clear();
  inputs_->syncResult = XR_ERROR_PATH_UNSUPPORTED;
  EXPECT_EQ(sync(session, {{low->getHandle(), XR_NULL_PATH}, {high->getHandle(), XR_NULL_PATH}}),
            XR_ERROR_PATH_UNSUPPORTED);
  // The higher priority goes first and fails, so low is not reached.
  EXPECT_EQ(inputs_->syncedSets, std::vector<std::string>{"high"});
}

TEST_F(ActionSyncTest, BoundSourcesNeedAnAttachedSetAndALiveInstance) {
  auto set = makeActionSet(instance_, "gameplay");
  auto action = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
  auto session = createSession(instance_);
  std::unordered_set<XrPath> sources;
  // The action's handle is valid here, so the refusal comes from its set not being attached.
  EXPECT_EQ(session->enumerateBoundSourcesForAction(action->getHandle(), sources), XR_ERROR_ACTIONSET_NOT_ATTACHED);
  ASSERT_EQ(attach(session, {set->getHandle()}), XR_SUCCESS);
  EXPECT_EQ(session->enumerateBoundSourcesForAction(action->getHandle(), sources), XR_SUCCESS);
  EXPECT_EQ(sources, std::unordered_set<XrPath>{4242});

  // A session record that outlives its instance answers instance lost.
  auto instance = createInstance();
  auto orphan = createSession(instance);
  ASSERT_EQ(InstanceHandles::destroyHandle(instance->getHandle()), XR_SUCCESS);
  instance.reset();
  // The test still holds the session while its instance is gone. The list is empty, so no set can
  // be the cause of the error.
  EXPECT_EQ(sync(orphan, {}), XR_ERROR_INSTANCE_LOST);
}

}  // namespace
}  // namespace tessaly::test
