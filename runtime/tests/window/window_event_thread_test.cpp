// Events polled on a thread of their own while another thread ends frames,
// as engines do, on two processors, with the pointer moving over the window
// (its events reach the window's pump): xrEndFrame never waits for the event
// pump, even one held inside the window system for as long as the test
// likes; neither xrPollEvent nor xrEndFrame waits for the session's end, even
// one that waits for the application's GPU work or that the application's
// messenger holds at the window's closing line, nor for its beginning, even
// one that the messenger holds right after the window's device was made.

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "window_layer_fixture.h"

// Last: its macros (None, Bool, Status...) would clash with the headers above.
#include <X11/Xlib.h>

namespace tessaly::test {
namespace {

using Nanoseconds = std::chrono::nanoseconds;

// The calling thread, and the threads it starts from now on, on two of the
// processors it may use, for the life of the object.
class TwoProcessors {
 public:
  TwoProcessors() {
    saved_ = ::sched_getaffinity(0, sizeof(before_), &before_) == 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    pinned_ = saved_ && taken == 2 && ::sched_setaffinity(0, sizeof(two), &two) == 0;
  }
  ~TwoProcessors() {
    if (pinned_) {
      ::sched_setaffinity(0, sizeof(before_), &before_);
    }
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_{};
  bool saved_ = false;
  bool pinned_ = false;
};

// The longest of the durations recorded, and how many.
struct Longest {
  std::atomic<std::int64_t> nanoseconds{0};
  std::atomic<int> count{0};
  void add(Nanoseconds duration) {
    std::int64_t seen = nanoseconds.load();
    while (duration.count() > seen && !nanoseconds.compare_exchange_weak(seen, duration.count())) {
    }
    count.fetch_add(1);
  }
  double milliseconds() const { return static_cast<double>(nanoseconds.load()) / 1e6; }
};

// Durations recorded on one thread and read on another once it is done.
struct Durations {
  std::mutex mutex;
  std::vector<double> milliseconds;
  void add(Nanoseconds duration) {
    std::lock_guard lock(mutex);
    milliseconds.push_back(static_cast<double>(duration.count()) / 1e6);
  }
  int count() {
    std::lock_guard lock(mutex);
    return static_cast<int>(milliseconds.size());
  }
  double longest() {
    std::lock_guard lock(mutex);
    return milliseconds.empty() ? 0.0 : *std::max_element(milliseconds.begin(), milliseconds.end());
  }
  double median() {
    std::lock_guard lock(mutex);
    if (milliseconds.empty()) {
      return 0.0;
    }
    std::vector<double> sorted = milliseconds;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// The phases of the test, as the polling thread files its calls.
enum Phase : int { Free, SessionEnding, SessionBeginning, kPhases };

// Holds the window's event pump inside the window system: an SDL event
// watcher, which SDL calls on the pumping thread while it takes in the X
// server's events, waits there, once armed, until `count` has grown by
// `needed` (or for 30 s).
struct PumpHold {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> armed{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> held{false};
  std::atomic<bool> releasedInTime{false};
  std::thread::id pumper;
  std::function<int()> count;
  int needed = 0;

  static int watch(void* self, SDL_Event* event) {
    auto& hold = *static_cast<PumpHold*>(self);
    if (event->type != SDL_MOUSEMOTION || std::this_thread::get_id() != hold.pumper || !hold.armed.exchange(false)) {
      return 1;
    }
    std::unique_lock lock(hold.mutex);
    const int since = hold.count();
    hold.holding.store(true);
    hold.held.store(true);
    hold.releasedInTime.store(hold.changed.wait_for(lock, 30s, [&] { return hold.count() >= since + hold.needed; }));
    hold.holding.store(false);
    return 1;
  }
  void tell() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }
};

// Waits (polling) until `done` holds, for at most `limit`; whether it held.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// The application's messenger holds the thread that logs a line starting
// with `text`, once armed, until `counts` has grown by 20 each (or for 30 s).
struct LineHold {
  explicit LineHold(std::string line) : text(std::move(line)) {}
  const std::string text;
  std::vector<std::function<int()>> counts;
  std::atomic<bool> armed{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> held{false};
  std::atomic<bool> releasedInTime{false};

  void hold() {
    held.store(true);
    holding.store(true);
    std::vector<int> since;
    for (const auto& count : counts) {
      since.push_back(count());
    }
    releasedInTime.store(within(30s, [&] {
      for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i]() < since[i] + 20) {
          return false;
        }
      }
      return true;
    }));
    holding.store(false);
  }
};

struct LineHolds {
  LineHold ending{"Desktop window: "};
  LineHold beginning{"Successfully created Vulkan surface"};

  static XrBool32 XRAPI_CALL messenger(XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                                       const XrDebugUtilsMessengerCallbackDataEXT* data, void* self) {
    if (data == nullptr || data->message == nullptr) {
      return XR_FALSE;
    }
    auto& holds = *static_cast<LineHolds*>(self);
    for (LineHold* hold : {&holds.ending, &holds.beginning}) {
      if (std::string(data->message).rfind(hold->text, 0) == 0 && hold->armed.exchange(false)) {
        hold->hold();
      }
    }
    return XR_FALSE;
  }
};

class WindowEventThread : public WindowLayerVulkan {
 protected:
  // The session with XR_EXT_debug_utils and a messenger of every severity.
  void startWithMessenger() {
    startSession({XR_EXT_DEBUG_UTILS_EXTENSION_NAME});
    if (HasFatalFailure()) {
      return;
    }
    makeProjection();
    XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    info.messageSeverities =
        XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
        XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    info.userCallback = &LineHolds::messenger;
    info.userData = &holds_;
    ASSERT_EQ(command<PFN_xrCreateDebugUtilsMessengerEXT>("xrCreateDebugUtilsMessengerEXT", xrInstance_)(
                  xrInstance_, &info, &messenger_),
              XR_SUCCESS);
  }

  LineHolds holds_;
  XrDebugUtilsMessengerEXT messenger_ = XR_NULL_HANDLE;
};

TEST_F(WindowEventThread, FramesNeverWaitForThePumpNorPollsForTheSessionsEndOrBeginning) {
  const TwoProcessors pinned;
  if (!pinned.pinned()) {
    std::printf("fewer than two processors to pin the test to: it runs on all it has\n");
  }
  ASSERT_NO_FATAL_FAILURE(startWithMessenger());
  auto layer = windowLayer();
  ASSERT_TRUE(layer);
  ASSERT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed); })) << "the window does not show the view";
  const auto window = findWindow(x_.display(), "Tessaly");
  ASSERT_TRUE(window);
  auto session = ObjectRegistry::getInstance()->getPtr(session_);
  ASSERT_TRUE(session);

  // The events, on a thread of their own, paced as an engine's loop.
  std::atomic<bool> stopPolling{false};
  std::atomic<int> phase{Free};
  std::array<Longest, kPhases> polls;
  PumpHold hold;
  std::promise<std::thread::id> pollerId;
  std::thread poller([&] {
    pollerId.set_value(std::this_thread::get_id());
    auto poll = command<PFN_xrPollEvent>("xrPollEvent");
    while (!stopPolling.load()) {
      const int filed = phase.load();
      XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
      const auto start = Clock::now();
      poll(xrInstance_, &event);
      polls[filed].add(Clock::now() - start);
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Stop() {
      flag.store(true);
      if (thread.joinable()) {
        thread.join();
      }
    }
  } stopPoller{stopPolling, poller};
  hold.pumper = pollerId.get_future().get();

  // The pointer moves over the "Composition" window, from a connection of
  // the test's own, so that the window's pump takes in events all the time.
  std::atomic<bool> stopMoving{false};
  std::thread mover([&] {
    Display* display = XOpenDisplay(x_.display().c_str());
    if (display == nullptr) {
      return;
    }
    for (int i = 0; !stopMoving.load(); ++i) {
      XWarpPointer(display, None, static_cast<::Window>(window->id), 0, 0, 0, 0, kEyeX - 100 + (i % 50) * 4,
                   kEyeY + (i % 30) * 4);
      XFlush(display);
      std::this_thread::sleep_for(2ms);
    }
    XCloseDisplay(display);
  });
  struct Stop stopMover {
    stopMoving, mover
  };

  // Frames on this test's render thread, events on the polling thread: the
  // frames' xrEndFrame calls, while the pump runs freely, and those that
  // began while it was held.
  Durations freeRunning;
  Durations whileHeld;
  std::atomic<int> ended{0};
  std::atomic<bool> stopFrames{false};
  std::atomic<XrDuration> period{0};
  std::thread renderer([&] {
    while (!stopFrames.load()) {
      XrDuration predicted = 0;
      const bool heldAtStart = hold.holding.load();
      const FrameTimes times = renderedFrame(kRed, {}, {}, false, &predicted);
      period.store(predicted);
      if (heldAtStart) {
        whileHeld.add(times.endEnd - times.endStart);
      } else if (!hold.held.load()) {
        freeRunning.add(times.endEnd - times.endStart);
      }
      ended.fetch_add(1);
      hold.tell();
    }
  });
  struct Stop stopRenderer {
    stopFrames, renderer
  };

  ASSERT_TRUE(within(120s, [&] { return freeRunning.count() >= 120; })) << "the frames do not go on";
  // The pump, held on the polling thread, until 21 more frames have ended
  // (20 begun while it is held, and the one under way when it was taken).
  hold.count = [&] { return ended.load(); };
  hold.needed = 21;
  SDL_AddEventWatch(&PumpHold::watch, &hold);
  hold.armed.store(true);
  const bool heldSoon = within(60s, [&] { return hold.held.load(); });
  EXPECT_TRUE(heldSoon) << "the pump never took in a pointer motion";
  within(60s, [&] { return hold.held.load() && !hold.holding.load(); });
  SDL_DelEventWatch(&PumpHold::watch, &hold);
  stopFrames.store(true);
  renderer.join();
  stopMoving.store(true);
  mover.join();

  const double framePeriod = static_cast<double>(period.load()) / 1e6;
  std::printf(
      "xrEndFrame with events polled on another thread: longest %.2f ms, median %.2f ms over %d frames; "
      "while its pump was held: longest %.2f ms, median %.2f ms over %d frames (frame period %.2f ms)\n",
      freeRunning.longest(), freeRunning.median(), freeRunning.count(), whileHeld.longest(), whileHeld.median(),
      whileHeld.count(), framePeriod);
  if (heldSoon) {
    // A call that waited for the pump would have kept the frames from
    // ending until the hold's deadline.
    EXPECT_TRUE(hold.releasedInTime.load()) << "no frame ended while the event pump was held";
    EXPECT_GE(whileHeld.count(), 20);
    // The calls take what they take without the pump: under a frame period,
    // or, on processors busy with other work, as the frames before did.
    EXPECT_LT(whileHeld.median(), std::max(framePeriod, 2.0 * freeRunning.median()))
        << "xrEndFrame took longer while the pump was held";
  }

  // While the session's end or beginning is held, the window layer's part of
  // xrEndFrame runs on a thread of its own, over and over (a frame of the
  // session that ends or begins, as the window layer sees it: nothing to
  // draw), as an application's render thread would call it meanwhile.
  std::atomic<int> framesEnded{0};
  std::atomic<bool> stopLooping{false};
  std::thread looper([&] {
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    while (!stopLooping.load()) {
      if (holds_.ending.holding.load() || holds_.beginning.holding.load()) {
        EXPECT_EQ(layer->endFrame(session, &endInfo), XR_SUCCESS);
        framesEnded.fetch_add(1);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Stop stopLooper {
    stopLooping, looper
  };

  // The session ends while the application's last frame waits on its queue
  // for a host signal that the test gives only once the polling thread has
  // polled 20 times since the end began; then the application's messenger
  // holds the end at the window's closing line until 20 more polls and 20
  // more frames have ended.
  session->pushSessionState(XR_SESSION_STATE_STOPPING);
  ASSERT_TRUE(within(30s, [&] { return session->getSessionState() == XR_SESSION_STATE_STOPPING; }));
  std::unique_ptr<QueueGate> gate;
  renderedFrame(
      kGreen, {}, [&] { gate = std::make_unique<QueueGate>(vulkan_.device, vulkan_.queue, vulkan_.queueFamily); },
      false);
  ASSERT_TRUE(gate && gate->holding());
  const int pollsBeforeEnd = polls[SessionEnding].count.load();
  std::atomic<bool> gateReleasedByPolls{false};
  holds_.ending.counts = {[&] { return polls[SessionEnding].count.load(); }, [&] { return framesEnded.load(); }};
  holds_.ending.armed.store(true);
  phase.store(SessionEnding);
  std::thread releaser([&] {
    gateReleasedByPolls.store(within(30s, [&] { return polls[SessionEnding].count.load() >= pollsBeforeEnd + 20; }));
    gate->release();
  });
  const auto endStart = Clock::now();
  EXPECT_EQ(command<PFN_xrEndSession>("xrEndSession")(session_), XR_SUCCESS);
  const auto endTook = Clock::now() - endStart;
  releaser.join();
  phase.store(Free);
  holds_.ending.armed.store(false);
  ASSERT_EQ(::vkQueueWaitIdle(vulkan_.queue), VK_SUCCESS);
  gate.reset();

  // It begins again, and the application's messenger holds the thread that
  // begins it where the window's device has been made, until 20 more polls
  // and 20 more frames have ended.
  session->pushSessionState(XR_SESSION_STATE_READY);
  ASSERT_TRUE(within(30s, [&] { return session->getSessionState() == XR_SESSION_STATE_READY; }));
  holds_.beginning.counts = {[&] { return polls[SessionBeginning].count.load(); }, [&] { return framesEnded.load(); }};
  holds_.beginning.armed.store(true);
  const int pollsBeforeBegin = polls[SessionBeginning].count.load();
  phase.store(SessionBeginning);
  XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  const auto beginStart = Clock::now();
  EXPECT_EQ(command<PFN_xrBeginSession>("xrBeginSession")(session_, &beginInfo), XR_SUCCESS);
  const auto beginTook = Clock::now() - beginStart;
  phase.store(Free);
  holds_.beginning.armed.store(false);
  stopLooping.store(true);
  looper.join();

  auto ms = [](Nanoseconds d) { return static_cast<double>(d.count()) / 1e6; };
  std::printf(
      "xrPollEvent's longest call: %.2f ms over %d calls while the session ended (%.2f ms), %.2f ms over %d "
      "calls while it began (%.2f ms)\n",
      polls[SessionEnding].milliseconds(), polls[SessionEnding].count.load() - pollsBeforeEnd, ms(endTook),
      polls[SessionBeginning].milliseconds(), polls[SessionBeginning].count.load() - pollsBeforeBegin, ms(beginTook));
  EXPECT_TRUE(gateReleasedByPolls.load()) << "xrPollEvent waited for the session's end's GPU wait";
  EXPECT_TRUE(holds_.ending.held.load()) << "the session ended without the window's closing line";
  EXPECT_TRUE(holds_.ending.releasedInTime.load()) << "xrPollEvent or xrEndFrame waited for the session's end";
  EXPECT_TRUE(holds_.beginning.held.load()) << "the session began without its device's line";
  EXPECT_TRUE(holds_.beginning.releasedInTime.load()) << "xrPollEvent or xrEndFrame waited for the session's beginning";
  EXPECT_LT(polls[SessionEnding].milliseconds(), 5000.0);
  EXPECT_LT(polls[SessionBeginning].milliseconds(), 5000.0);

  // The window shows the view of the session begun again.
  EXPECT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed, {}, {}, false); }))
      << "the window does not show the view once the session began again";
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaly::test
