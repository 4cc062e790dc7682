// Frames across the session's end, as engines meet it: xrWaitFrame on a game
// thread, xrBeginFrame and xrEndFrame on a render thread, and the session
// ended or destroyed on a third thread at any point of a frame. Every wait
// returns XR_ERROR_SESSION_NOT_RUNNING, the frames in flight are discarded,
// and a session begun again starts with an empty frame queue.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <random>
#include <thread>

#include "om_test_support.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"

namespace tessaly::test {
namespace {

using namespace std::chrono_literals;

// Generous: a call that has not returned by then never will.
constexpr auto kHang = 30s;

// An xrWaitFrame on a thread of its own, with the frame state it filled in.
struct BackgroundWait {
  struct Outcome {
    XrResult result = XR_RESULT_MAX_ENUM;
    XrFrameState state{XR_TYPE_FRAME_STATE};
  };
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();

  BackgroundWait(const std::shared_ptr<XrSessionData>& session, XrSessionData::FrameThrottle throttle = {}) {
    // Detached: a wait that never returns fails the test without hanging it.
    std::thread([session, throttle, promise = promise] {
      Outcome outcome;
      outcome.result = session->waitFrame(nullptr, &outcome.state, throttle);
      promise->set_value(outcome);
    }).detach();
  }
  bool returned(std::chrono::milliseconds within) { return future.wait_for(within) == std::future_status::ready; }
};

// A throttle that holds an xrWaitFrame inside the compositor until the test
// lets it go, as a compositor still busy with the frames before would.
struct HeldThrottle {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool let = false;

  XrSessionData::FrameThrottle throttle() {
    return [this](std::uint32_t) {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait_for(lock, kHang, [&] { return let; });
    };
  }
  bool waitHeld() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kHang, [&] { return held; });
  }
  void letGo() {
    {
      std::lock_guard lock(mutex);
      let = true;
    }
    changed.notify_all();
  }
};

class FrameEndTest : public ObjectModelTest {
 public:
  XrFrameEndInfo opaqueEnd() {
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    end.displayTime = 1;
    end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    return end;
  }
  // What an engine's event thread does: an exit request, the states polled
  // down to STOPPING, xrEndSession.
  void endSession(const std::shared_ptr<XrSessionData>& session) {
    ASSERT_EQ(session->requestExitSession(), XR_SUCCESS);
    for (int i = 0; i < 8 && session->getSessionState() != XR_SESSION_STATE_STOPPING; ++i) {
      session->updateSessionState();
    }
    ASSERT_EQ(session->getSessionState(), XR_SESSION_STATE_STOPPING);
    ASSERT_EQ(session->endSession(), XR_SUCCESS);
  }
  // Made READY again (the state machine itself never does) and begun.
  void beginAgain(const std::shared_ptr<XrSessionData>& session) {
    session->switchToSessionState(XR_SESSION_STATE_READY);
    XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
    begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    ASSERT_EQ(session->beginSession(&begin), XR_SUCCESS);
  }
};

struct StopCase {
  const char* name;
  // Stops the session's frames from the test's thread.
  std::function<void(FrameEndTest&, const std::shared_ptr<XrSessionData>&)> stop;
  bool recordKept;  // the record is still registered afterwards
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class FrameEndStops : public FrameEndTest, public ::testing::WithParamInterface<StopCase> {};

// The render thread has the frame it began; the game thread's xrWaitFrame
// for the frame after waits for that frame to begin, which never comes.
TEST_P(FrameEndStops, AWaitForAnUnbegunFrameReturnsNotRunning) {
  auto session = runningSession(instance_);
  focus(session);
  ASSERT_FALSE(HasFatalFailure());
  XrFrameState state{XR_TYPE_FRAME_STATE};
  ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);
  ASSERT_EQ(session->beginFrame(nullptr), XR_SUCCESS);
  ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);  // the game thread's frame, handed over, not begun

  BackgroundWait wait(session);
  EXPECT_FALSE(wait.returned(100ms)) << "the wait must block while the frame before it is not begun";
  GetParam().stop(*this, session);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait.returned(kHang)) << "xrWaitFrame did not return after the session stopped";
  const BackgroundWait::Outcome outcome = wait.future.get();
  EXPECT_EQ(outcome.result, XR_ERROR_SESSION_NOT_RUNNING);
  EXPECT_EQ(outcome.state.predictedDisplayTime, 0) << "no frame is handed out";

  // The render thread ends the frame it is in, and begins the one it was handed.
  XrFrameEndInfo end = opaqueEnd();
  XrSessionData::FrameDesc desc;
  EXPECT_EQ(session->endFrame(&end, desc), XR_ERROR_SESSION_NOT_RUNNING);
  EXPECT_EQ(session->beginFrame(nullptr), XR_ERROR_SESSION_NOT_RUNNING);
  XrFrameState after{XR_TYPE_FRAME_STATE};
  EXPECT_EQ(session->waitFrame(nullptr, &after), XR_ERROR_SESSION_NOT_RUNNING);
  EXPECT_EQ(ObjectRegistry::getInstance()->isHandleRegistered(session->getHandle()), GetParam().recordKept);
}

const StopCase kStops[] = {
    {"xrEndSession",
     [](FrameEndTest& test, const std::shared_ptr<XrSessionData>& session) { test.endSession(session); }, true},
    {"xrDestroySession",
     [](FrameEndTest&, const std::shared_ptr<XrSessionData>& session) {
       XrHandleImpl<XrSession_T*, XrSessionData>::destroyHandle(session->getHandle());
     },
     false},
    {"xrDestroyInstance",
     [](FrameEndTest&, const std::shared_ptr<XrSessionData>& session) {
       auto instance = session->instanceData();
       XrHandleImpl<XrInstance_T*, XrInstanceData>::destroyHandle(instance->getHandle());
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Ends, FrameEndStops, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name).substr(2); });

// The session ends (and, in the second row, is begun again) while the
// compositor holds a wait for the device: the wait returns no frame.
struct HeldCase {
  const char* name;
  bool beginAgain;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class FrameEndHeld : public FrameEndTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(FrameEndHeld, AWaitHeldByTheCompositorReturnsNotRunning) {
  auto session = runningSession(instance_);
  focus(session);
  ASSERT_FALSE(HasFatalFailure());
  HeldThrottle hold;
  BackgroundWait wait(session, hold.throttle());
  ASSERT_TRUE(hold.waitHeld());
  endSession(session);
  if (GetParam().beginAgain) {
    beginAgain(session);
  }
  hold.letGo();
  ASSERT_TRUE(wait.returned(kHang));
  EXPECT_EQ(wait.future.get().result, XR_ERROR_SESSION_NOT_RUNNING);
  if (GetParam().beginAgain) {
    // The new run knows nothing of the held frame: its first frame is waited
    // for, begun and ended as the first.
    XrFrameState state{XR_TYPE_FRAME_STATE};
    ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);
    EXPECT_EQ(session->beginFrame(nullptr), XR_SUCCESS);
    XrFrameEndInfo end = opaqueEnd();
    XrSessionData::FrameDesc desc;
    EXPECT_EQ(session->endFrame(&end, desc), XR_SUCCESS);
    EXPECT_EQ(session->beginFrame(nullptr), XR_ERROR_CALL_ORDER_INVALID) << "no frame of the ended run is left";
  } else {
    EXPECT_EQ(session->beginFrame(nullptr), XR_ERROR_SESSION_NOT_RUNNING);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, FrameEndHeld,
                         ::testing::Values(HeldCase{"ended", false}, HeldCase{"endedAndBegunAgain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session ended with a frame begun and not ended, and one waited and not
// begun, starts its next run with neither.
TEST_F(FrameEndTest, ASessionBegunAgainStartsWithAnEmptyFrameQueue) {
  auto session = runningSession(instance_);
  focus(session);
  ASSERT_FALSE(HasFatalFailure());
  XrFrameState state{XR_TYPE_FRAME_STATE};
  ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);
  ASSERT_EQ(session->beginFrame(nullptr), XR_SUCCESS);
  ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);
  XrFrameEndInfo end = opaqueEnd();
  XrSessionData::FrameDesc desc;
  ASSERT_EQ(session->endFrame(&end, desc), XR_SUCCESS);
  const std::uint32_t lastEnded = desc.frameIndex;
  ASSERT_EQ(session->beginFrame(nullptr), XR_SUCCESS);         // begun, never ended
  ASSERT_EQ(session->waitFrame(nullptr, &state), XR_SUCCESS);  // waited, never begun
  endSession(session);
  ASSERT_FALSE(HasFatalFailure());
  beginAgain(session);
  ASSERT_FALSE(HasFatalFailure());

  // The first wait of the new run queues its frame at once (the compositor
  // holds it here); that frame cannot be begun before the wait returns.
  HeldThrottle hold;
  BackgroundWait wait(session, hold.throttle());
  ASSERT_TRUE(hold.waitHeld()) << "the first wait of the new run waits for a frame of the old one";
  EXPECT_EQ(session->beginFrame(nullptr), XR_ERROR_CALL_ORDER_INVALID) << "the old run's waited frames still count";
  hold.letGo();
  ASSERT_TRUE(wait.returned(kHang));
  ASSERT_EQ(wait.future.get().result, XR_SUCCESS);
  logs_.clear();
  EXPECT_EQ(session->beginFrame(nullptr), XR_SUCCESS) << "nothing of the old run is left to discard";
  EXPECT_EQ(logs_.countPrefix("XrSessionImpl::beginFrame() discarded"), 0);
  ASSERT_EQ(session->endFrame(&end, desc), XR_SUCCESS);
  EXPECT_GT(desc.frameIndex, lastEnded + 2) << "a new frame, not one of the discarded ones";
  EXPECT_TRUE(desc.waitFrameCalled && desc.beginFrameCalled);
  EXPECT_EQ(session->endFrame(&end, desc), XR_ERROR_CALL_ORDER_INVALID) << "the queue held that frame alone";
}

// The render thread's frames race the end on another thread, run after run,
// the end falling at a different point of an xrEndFrame each time: each call
// answers as the session was when it looked at the frames, never that the
// frames were called out of order.
TEST_F(FrameEndTest, FrameCallsRacingTheEndAnswerNotRunning) {
  auto session = runningSession(instance_);
  // Periods of a microsecond: the frames are not paced, the calls run back to back.
  setRefreshRate(1e6f);
  std::mt19937 random(7);
  constexpr int kRuns = 1000;
  std::atomic<int> wrong{0};
  std::atomic<XrResult> firstWrong{XR_SUCCESS};
  for (int run = 0; run < kRuns; ++run) {
    std::atomic<bool> enteringEnd{false};
    std::thread render([&] {
      auto check = [&](XrResult result) {
        if (result != XR_SUCCESS && result != XR_ERROR_SESSION_NOT_RUNNING && wrong.fetch_add(1) == 0) {
          firstWrong = result;
        }
        return result == XR_SUCCESS;
      };
      for (;;) {
        XrFrameState state{XR_TYPE_FRAME_STATE};
        if (!check(session->waitFrame(nullptr, &state)) || !check(session->beginFrame(nullptr))) {
          return;
        }
        XrFrameEndInfo end = opaqueEnd();
        XrSessionData::FrameDesc desc;
        enteringEnd = true;
        if (!check(session->endFrame(&end, desc))) {
          return;
        }
      }
    });
    // Once the run's states have settled (FOCUSED after its first frames),
    // STOPPING is set directly: the state machine is not the question here.
    while (session->getSessionState() != XR_SESSION_STATE_FOCUSED || !session->getPendingStates().empty()) {
      std::this_thread::yield();
    }
    session->switchToSessionState(XR_SESSION_STATE_STOPPING);
    // The end, a moment after the render thread enters an xrEndFrame.
    enteringEnd = false;
    while (!enteringEnd.load()) {
    }
    volatile int spin = std::uniform_int_distribution<int>(0, 400)(random);
    while (spin > 0) {
      spin = spin - 1;
    }
    ASSERT_EQ(session->endSession(), XR_SUCCESS);
    render.join();
    drainStates(instance_);
    beginAgain(session);
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_EQ(wrong.load(), 0) << "first wrong answer: " << firstWrong.load();
}

}  // namespace
}  // namespace tessaly::test
