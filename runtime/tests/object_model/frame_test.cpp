// Frame pacing and the order of xrWaitFrame, xrBeginFrame and xrEndFrame.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "om_test_support.h"
#include "time/sim_time.h"

namespace tessaly::test {
namespace {

class FrameTest : public ObjectModelTest {
 protected:
  // The default display time is 1 because OpenXR treats times of zero or below as invalid. The
  // layer count stays zero, so these frames submit no layers.
  XrFrameEndInfo opaqueEnd(XrTime displayTime = 1) {
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    end.displayTime = displayTime;
    end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    return end;
  }
};

// Times are in nanoseconds. The period is one second divided by the rate, cut to a whole number,
// and ahead is five of those cut periods: 72 Hz gives 13888888, and five times that is 69444440.
struct PacingCase {
  float hz;
  std::int64_t period;
  std::int64_t ahead;
};

TEST_F(FrameTest, PredictedTimesFollowTheHeadsetRefreshRate) {
  const PacingCase cases[] = {
      {72.0f, 13888888, 69444440},
      {90.0f, 11111111, 55555555},
      {120.0f, 8333333, 41666665},
  };
  auto session = runningSession(instance_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    setRefreshRate(c.hz);
    // Starts again for each rate, so this test compares predictions only within one rate.
    XrTime previous = 0;
    // A remainder is always smaller than the period, so the first frame replaces this starting
    // value.
    std::int64_t closestWake = c.period;
    for (int frame = 0; frame < 24; ++frame) {
      XrFrameState state{XR_TYPE_FRAME_STATE};
      ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);
      // Read directly after the wait returns, to serve as an upper bound for the computed wake
      // time.
      const XrTime returned = XrTimeImpl::nowXrTime();
      EXPECT_EQ(state.predictedDisplayPeriod, c.period);
      // The prediction lies exactly five periods after the end of the sleep,
      // which is at a period boundary (loose bound on the wall clock).
      const XrTime wake = state.predictedDisplayTime - c.ahead;
      EXPECT_LE(wake, returned);
      // The remainder is how far the wake-up lies past a period boundary. At 120 Hz a wake of
      // 25000999 is 1000 ns past the third boundary, 24999999.
      closestWake = std::min(closestWake, wake % c.period);
      // A late wake-up on a loaded machine shortens the gap to the next
      // prediction, so only the order is exact here.
      EXPECT_GT(state.predictedDisplayTime, previous) << "predictions move forward";
      previous = state.predictedDisplayTime;
      ASSERT_EQ(session->beginFrame(nullptr), XR_SUCCESS);
      XrFrameEndInfo end = opaqueEnd(state.predictedDisplayTime);
      XrSessionData::FrameDesc desc;
      ASSERT_EQ(session->endFrame(&end, desc), XR_SUCCESS);
      // The description handed out by the end call must carry the values that the wait predicted
      // for the same frame.
      EXPECT_EQ(desc.predictedDisplayPeriod, c.period);
      EXPECT_EQ(desc.predictedDisplayTime, state.predictedDisplayTime);
    }
    // Wake-ups follow period boundaries; a busy machine (tests run in
    // parallel) may delay many of them, so only one close wake-up is asked.
    EXPECT_LT(closestWake, c.period / 2) << "no wake-up near a period boundary";
  }
}

// A higher refresh rate predicts fewer (shorter) periods ahead; the frames
// after the change are still displayed after the ones predicted before it.
TEST_F(FrameTest, DisplayTimesMoveForwardAcrossRateChanges) {
  auto session = runningSession(instance_);
  XrTime previous = 0;
  // Going from 72 to 120 Hz shortens the lead from 69444440 to 41666665 ns, a drop of more than
  // three of the new periods. Adding five periods to the next wake-up alone could therefore land
  // before the previous prediction.
  for (float hz : {72.0f, 120.0f, 90.0f, 120.0f}) {
    setRefreshRate(hz);
    for (int frame = 0; frame < 3; ++frame) {
      XrFrameState state{XR_TYPE_FRAME_STATE};
      ASSERT_EQ(runFrame(session, &state), XR_SUCCESS);
      EXPECT_GT(state.predictedDisplayTime, previous) << hz << " Hz, frame " << frame;
      previous = state.predictedDisplayTime;
    }
  }
}

TEST_F(FrameTest, FrameDescriptionsCarryIndicesFlagsAndTimes) {
  auto session = runningSession(instance_);
  // A new session numbers its frames from 10000, and each waited frame takes the next index.
  for (std::uint32_t expectedIndex : {10000u, 10001u}) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);
    ASSERT_EQ(session->beginFrame(nullptr), XR_SUCCESS);
    XrFrameEndInfo end = opaqueEnd();
    XrSessionData::FrameDesc desc;
    ASSERT_EQ(session->endFrame(&end, desc), XR_SUCCESS);
    EXPECT_EQ(desc.frameIndex, expectedIndex);
    EXPECT_TRUE(desc.waitFrameCalled && desc.beginFrameCalled && desc.endFrameCalled);
    // Equal times are allowed, since two calls may read the same clock value.
    EXPECT_LE(desc.creationTime, desc.beginTime);
    EXPECT_LE(desc.beginTime, desc.endTime);
    EXPECT_EQ(desc.passthroughLayer, XR_NULL_HANDLE);
  }
}

TEST_F(FrameTest, ShouldRenderOnlyWhenVisibleOrFocused) {
  auto session = runningSession(instance_);
  XrFrameState state{XR_TYPE_FRAME_STATE};
  ASSERT_EQ(runFrame(session, &state), XR_SUCCESS);
  EXPECT_FALSE(state.shouldRender) << "READY";
  // Each wait enters one pending state first: SYNCHRONIZED is current, VISIBLE then FOCUSED follow.
  const XrSessionState expectedStates[] = {XR_SESSION_STATE_VISIBLE, XR_SESSION_STATE_FOCUSED, XR_SESSION_STATE_FOCUSED};
  // FOCUSED is expected twice, because the state stays there once no pending state is left.
  for (XrSessionState expected : expectedStates) {
    ASSERT_EQ(runFrame(session, &state), XR_SUCCESS);
    EXPECT_EQ(session->getSessionState(), expected);
    EXPECT_TRUE(state.shouldRender);
  }
  // Set directly, to reach a state that is running but not visible without going through the
  // session's end.
  session->switchToSessionState(XR_SESSION_STATE_SYNCHRONIZED);
  ASSERT_EQ(runFrame(session, &state), XR_SUCCESS);
  EXPECT_FALSE(state.shouldRender) << "SYNCHRONIZED";
}

TEST_F(FrameTest, CallsOutOfOrderAreRefusedWithTheirMessages) {
  auto session = runningSession(instance_);
  EXPECT_EQ(session->beginFrame(nullptr), XR_ERROR_CALL_ORDER_INVALID);
  EXPECT_TRUE(logs_.contains("XrSessionImpl::beginFrame(): xrWaitFrame() is not called. nextFrameIndex_ 10000"));
  XrFrameEndInfo end = opaqueEnd();
  XrSessionData::FrameDesc desc;
  EXPECT_EQ(session->endFrame(&end, desc), XR_ERROR_CALL_ORDER_INVALID);
  EXPECT_TRUE(logs_.contains("xrWaitFrame() is not called. nextFrameIndex_ 10000"));

  // A waited frame that was never begun is dropped by the end call.
  XrFrameState state{XR_TYPE_FRAME_STATE};
  // Gives the queue a frame that is waited but not begun, so the end call fails for a different
  // reason than the one above.
  ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);
  logs_.clear();
  EXPECT_EQ(session->endFrame(&end, desc), XR_ERROR_CALL_ORDER_INVALID);
  EXPECT_EQ(logs_.messages(), (std::vector<std::string>{"Failed Expectation: frameDesc.beginFrameCalled",
                                                        "xrBeginFrame() is not called for frameIndex 10000"}));
  // Exactly one frame was waited and the failed end call used it up, so there is nothing left to
  // begin.
  EXPECT_EQ(session->beginFrame(nullptr), XR_ERROR_CALL_ORDER_INVALID) << "the waited frame was counted and is gone";
  EXPECT_EQ(runFrame(session), XR_SUCCESS) << "the loop recovers";
}

TEST_F(FrameTest, ABegunFrameThatWasNeverEndedIsDiscarded) {
  auto session = runningSession(instance_);
  XrFrameState state{XR_TYPE_FRAME_STATE};
  ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);
  ASSERT_EQ(session->beginFrame(nullptr), XR_SUCCESS);
  // This wait does not block, because the frame before it has already begun.
  ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);
  logs_.clear();
  // XR_FRAME_DISCARDED is a success code: the older frame is dropped and the new one has begun, so
  // it can be ended below.
  EXPECT_EQ(session->beginFrame(nullptr), XR_FRAME_DISCARDED);
  EXPECT_TRUE(logs_.contains("XrSessionImpl::beginFrame() discarded for frameIndex 10000"));
  XrFrameEndInfo end = opaqueEnd();
  XrSessionData::FrameDesc desc;
  ASSERT_EQ(session->endFrame(&end, desc), XR_SUCCESS);
  EXPECT_EQ(desc.frameIndex, 10001u);
}

TEST_F(FrameTest, NotRunningSessionsRefuseFrames) {
  // The session is created but never begun, so all three frame calls must refuse it.
  auto session = createSession(instance_);
  XrFrameState state{XR_TYPE_FRAME_STATE};
  EXPECT_EQ(session->waitFrame(nullptr, &state), XR_ERROR_SESSION_NOT_RUNNING);
  EXPECT_TRUE(logs_.contains(
      formatString("XrSessionImpl::waitFrame(): Session %p is not running", static_cast<void*>(session.get()))));
  EXPECT_EQ(session->beginFrame(nullptr), XR_ERROR_SESSION_NOT_RUNNING);
  EXPECT_TRUE(logs_.contains(
      formatString("XrSessionImpl::beginFrame(): Session %p is not running", static_cast<void*>(session.get()))));
  XrFrameEndInfo end = opaqueEnd();
  XrSessionData::FrameDesc desc;
  EXPECT_EQ(session->endFrame(&end, desc), XR_ERROR_SESSION_NOT_RUNNING);
}

TEST_F(FrameTest, ASecondWaitBlocksUntilAnotherThreadBeginsTheFrame) {
  auto session = runningSession(instance_);
  XrFrameState state{XR_TYPE_FRAME_STATE};
  ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);

  // Raised just before the frame is begun. A second wait that returned too early would read it as
  // false.
  std::atomic<bool> begun{false};
  auto secondWait = std::async(std::launch::async, [&] {
    XrFrameState next{XR_TYPE_FRAME_STATE};
    const XrResult result = session->waitFrame(nullptr, &next);
    return std::make_pair(result, begun.load());
  });
  // A timeout is the expected result here: the wait has to be still blocked after 100 ms.
  EXPECT_EQ(secondWait.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the second wait must block while the first frame is not begun";
  // Must come before the begin call. Set afterwards, the woken thread could read the flag while it
  // is still false.
  begun = true;
  ASSERT_EQ(session->beginFrame(nullptr), XR_SUCCESS);
  const auto [result, sawBegin] = secondWait.get();
  EXPECT_EQ(result, XR_SUCCESS);
  EXPECT_TRUE(sawBegin);

  // Render thread ends frame 10000, begins and ends frame 10001.
  XrFrameEndInfo end = opaqueEnd();
  XrSessionData::FrameDesc desc;
  // Frame 10000 is ended although 10001 has been waited in the meantime: the end call takes the
  // frame that was begun, not the newest one.
  ASSERT_EQ(session->endFrame(&end, desc), XR_SUCCESS);
  EXPECT_EQ(desc.frameIndex, 10000u);
  ASSERT_EQ(session->beginFrame(nullptr), XR_SUCCESS);
  ASSERT_EQ(session->endFrame(&end, desc), XR_SUCCESS);
  EXPECT_EQ(desc.frameIndex, 10001u);
}

TEST_F(FrameTest, WaitAndRenderThreadsKeepTheLoopGoing) {
  auto session = runningSession(instance_);
  setRefreshRate(120.0f);
  constexpr int kFrames = 20;
  std::atomic<int> failures{0};
  // The wait thread hands each waited frame to the render thread, which begins and ends it.
  std::atomic<int> waited{0};
  std::thread waiter([&] {
    for (int i = 0; i < kFrames; ++i) {
      XrFrameState state{XR_TYPE_FRAME_STATE};
      if (session->waitFrame(nullptr, &state) != XR_SUCCESS) ++failures;
      // Counted only after the wait has returned, so the render loop cannot begin a frame too
      // soon. A failed wait counts too, otherwise the render loop would spin forever.
      ++waited;
      // Keep polling events on this thread, as engines do.
      instance_->updateAllSessionStates();
      instance_->popEvent();
    }
  });
  int ended = 0;
  while (ended < kFrames) {
    // With three frames waited and three ended there is nothing to begin, so the loop yields until
    // the fourth arrives.
    if (waited.load() <= ended) {
      std::this_thread::yield();
      continue;
    }
    const XrResult begun = session->beginFrame(nullptr);
    // XR_FRAME_DISCARDED counts as a failure here as well, since each begun frame is ended before
    // the next begins.
    if (begun != XR_SUCCESS) ++failures;
    XrFrameEndInfo end = opaqueEnd();
    XrSessionData::FrameDesc desc;
    if (session->endFrame(&end, desc) != XR_SUCCESS) ++failures;
    ++ended;
  }
  // Joined before the checks, so the failure count and the session state are final.
  waiter.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(session->getSessionState(), XR_SESSION_STATE_FOCUSED);
}

}  // namespace
}  // namespace tessaly::test
