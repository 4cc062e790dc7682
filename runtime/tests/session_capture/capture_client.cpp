// Our OpenXR client for session capture through the loader: a Vulkan session
// with one boolean, one float, one 2D-vector and one pose action on the left
// Palmo controller, whose inputs it drives through XR_EXT_conformance_automation.
//
//   record <file>  the runtime records the session ("exec_state": "record");
//                  two sets of values are applied about 0.8 s apart; the
//                  application must see them unchanged. What it saw (values,
//                  change times, located poses) and when recording began are
//                  written to <file>.
//   replay <file>  the runtime replays that recording ("exec_state": "replay")
//                  while other live values are applied: before a stream's
//                  first sample the live value, then the recorded ones, each
//                  with lastChangeTime = replay start + its time in the
//                  recording, and the last one after the last sample.
//
//   move <file>    the runtime records the session with the README's record
//                  configuration (no end of its own): the aim pose of the left
//                  controller moves through kMoves positions 0.5 s apart
//                  (about 10 s), then the application ends its session. The
//                  positions and when they were located go to <file>.
//   watch <file>   the runtime replays that recording and asks the session to
//                  exit when it is complete: the aim pose is located at every
//                  frame until the session stops; it must move through the
//                  recorded positions in their order, each at most once and
//                  not before its time, and reach the last before the session
//                  is asked to exit.
//   slow <ms> <s>  a slow application: it sleeps <ms> milliseconds in each
//                  frame of its loop while the runtime replays a recording,
//                  until the runtime asks the session to exit or <s> seconds
//                  have passed, when it ends its session itself. It prints
//                  the frames it ended and which of the two ended the session.
//
// Each case prints "case <name>: ... ok" or "... FAILED (...)"; the exit status
// is the number of failed cases.

// The platform header declares the Vulkan binding and the time-conversion
// command only with these set before its first inclusion.
#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_TIMESPEC
#include <time.h>
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "input_client_checks.h"

namespace tessaly::input_client {

const char kApplicationName[] = "tessaly-capture-client";

namespace {

// One set of input values.
struct Values {
  bool press;
  float squeeze;
  XrVector2f stick;
  XrPosef aim;
};

// What the application saw after applying one set while recording.
struct Seen {
  XrTime press = 0, squeeze = 0, stick = 0;  // lastChangeTime of each state
  XrTime located = 0;                        // the time the aim space was located at
  XrPosef aim{};
};

const Values kFirst{true, 0.7f, {0.3f, -0.4f}, {{0.0f, 0.0f, 0.0f, 1.0f}, {0.1f, 0.05f, -0.3f}}};
const Values kSecond{false, 0.25f, {-0.6f, 0.2f}, {{0.0f, 0.3826834f, 0.0f, 0.9238795f}, {-0.2f, 0.1f, -0.4f}}};
// Live values while replaying; never recorded.
const Values kLiveBefore{true, 0.2f, {-0.5f, 0.5f}, {{0.0f, 0.0f, 0.0f, 1.0f}, {0.3f, -0.1f, -0.6f}}};
const Values kLiveLater{true, 0.9f, {0.1f, 0.1f}, {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.2f, -0.2f}}};

constexpr XrTime kMs = 1000000;

class CaptureSession {
 public:
  bool start() {
    if (!app_.start({"XR_EXT_conformance_automation", "XR_KHR_convert_timespec_time"})) {
      return false;
    }
    automation_ = std::make_unique<Automation>(app_.instance_);
    convert_ = proc<PFN_xrConvertTimespecTimeToTimeKHR>(app_.instance_, "xrConvertTimespecTimeToTimeKHR");
    expect("conformance automation and time conversion commands", automation_->complete() && convert_ != nullptr);
    if (!automation_->complete() || convert_ == nullptr) {
      return false;
    }
    left_ = app_.path(kLeft);
    set_ = app_.createActionSet("capture");
    press_ = app_.createAction(set_, "press", XR_ACTION_TYPE_BOOLEAN_INPUT);
    squeeze_ = app_.createAction(set_, "squeeze", XR_ACTION_TYPE_FLOAT_INPUT);
    stick_ = app_.createAction(set_, "stick", XR_ACTION_TYPE_VECTOR2F_INPUT);
    aim_ = app_.createAction(set_, "aim", XR_ACTION_TYPE_POSE_INPUT);
    check("suggest the Palmo controller",
          app_.suggest(kPalmo, {{press_, "/user/hand/left/input/x/click"},
                                {squeeze_, "/user/hand/left/input/trigger/value"},
                                {stick_, "/user/hand/left/input/thumbstick"},
                                {aim_, "/user/hand/left/input/aim/pose"}}),
          XR_SUCCESS);
    check("attach", app_.attach({set_}), XR_SUCCESS);
    // The action space exists before capture starts, so it is one of the spaces captured.
    XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    info.action = aim_;
    info.poseInActionSpace.orientation.w = 1.0f;
    check("create the aim space", xrCreateActionSpace(app_.session_, &info, &aimSpace_), XR_SUCCESS);
    if (!app_.runUntil(XR_SESSION_STATE_FOCUSED)) {
      expect("session reaches FOCUSED", false, stateName(app_.state_));
      return false;
    }
    // The first focused sync makes the Palmo profile current; the capture
    // layer reads the bindings when the application polls that event.
    check("first sync", app_.sync(set_), XR_SUCCESS);
    expect("profile-changed event",
           count(app_.pollEvents(), XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED) == 1);
    return true;
  }

  // The next frame starts the configured capture: [before, after] brackets the moment.
  void startCapture(XrTime& before, XrTime& after) {
    before = now();
    app_.frame();
    after = now();
  }

  XrTime now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    XrTime time = 0;
    convert_(app_.instance_, &ts, &time);
    return time;
  }

  // Frames (and events) until the runtime's clock reaches `time`.
  void runFramesUntil(XrTime time) {
    while (now() < time && app_.state_ == XR_SESSION_STATE_FOCUSED) {
      app_.pollEvents();
      app_.frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void apply(const Values& values, const std::string& what) {
    checkWrites(app_, *automation_,
                {{("set press " + what).c_str(), kLeft, "/user/hand/left/input/x/click", values.press, XR_SUCCESS},
                 {("set squeeze " + what).c_str(), kLeft, "/user/hand/left/input/trigger/value", values.squeeze,
                  XR_SUCCESS},
                 {("set stick " + what).c_str(), kLeft, "/user/hand/left/input/thumbstick", values.stick,
                  XR_SUCCESS}});
    check("set aim " + what,
          automation_->setLocation(app_.session_, left_, app_.path("/user/hand/left/input/aim/pose"), app_.local_,
                                   values.aim),
          XR_SUCCESS);
  }

  // Syncs, reads the three states and locates the aim space now.
  void read(Values& values, Seen& seen) {
    check("sync", app_.sync(set_), XR_SUCCESS);
    XrActionStateBoolean press{XR_TYPE_ACTION_STATE_BOOLEAN};
    XrActionStateFloat squeeze{XR_TYPE_ACTION_STATE_FLOAT};
    XrActionStateVector2f stick{XR_TYPE_ACTION_STATE_VECTOR2F};
    app_.getBoolean(press_, XR_NULL_PATH, press);
    app_.getFloat(squeeze_, XR_NULL_PATH, squeeze);
    app_.getVector(stick_, XR_NULL_PATH, stick);
    values.press = press.currentState != XR_FALSE;
    values.squeeze = squeeze.currentState;
    values.stick = stick.currentState;
    seen.press = press.lastChangeTime;
    seen.squeeze = squeeze.lastChangeTime;
    seen.stick = stick.lastChangeTime;
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    seen.located = now();
    check("locate the aim space", xrLocateSpace(aimSpace_, app_.local_, seen.located, &location), XR_SUCCESS);
    values.aim = location.pose;
    seen.aim = location.pose;
  }

  void finish() {
    if (aimSpace_ != XR_NULL_HANDLE) {
      xrDestroySpace(aimSpace_);
      aimSpace_ = XR_NULL_HANDLE;
    }
    app_.stop();
  }

  VulkanSessionApp app_;

 private:
  std::unique_ptr<Automation> automation_;
  PFN_xrConvertTimespecTimeToTimeKHR convert_ = nullptr;
  XrPath left_ = XR_NULL_PATH;
  XrActionSet set_ = XR_NULL_HANDLE;
  XrAction press_ = XR_NULL_HANDLE, squeeze_ = XR_NULL_HANDLE, stick_ = XR_NULL_HANDLE, aim_ = XR_NULL_HANDLE;
  XrSpace aimSpace_ = XR_NULL_HANDLE;
};

std::string text(const Values& v) {
  char buffer[256];
  std::snprintf(buffer, sizeof(buffer), "press %d squeeze %g stick (%g, %g) aim %s", v.press ? 1 : 0, v.squeeze,
                v.stick.x, v.stick.y, describe(v.aim).c_str());
  return buffer;
}

bool same(const Values& a, const Values& b) {
  return a.press == b.press && near(a.squeeze, b.squeeze) && near(a.stick.x, b.stick.x) &&
         near(a.stick.y, b.stick.y) && near(a.aim, b.aim);
}

void expectValues(const std::string& what, const Values& seen, const Values& expected) {
  expect(what, same(seen, expected), "saw " + text(seen) + ", expected " + text(expected));
}

int runRecord(const std::string& stateFile) {
  CaptureSession session;
  if (!session.start()) {
    session.finish();
    return failures + 1;
  }
  XrTime startBefore = 0, startAfter = 0;
  session.startCapture(startBefore, startAfter);
  Seen seen[2];
  const Values* sets[2] = {&kFirst, &kSecond};
  for (int i = 0; i < 2; ++i) {
    session.runFramesUntil(startAfter + (i + 1) * 800 * kMs);
    const std::string what = i == 0 ? "first" : "second";
    session.apply(*sets[i], what);
    Values values{};
    session.read(values, seen[i]);
    // Recording never changes what the application gets.
    expectValues("recording shows the " + what + " values unchanged", values, *sets[i]);
    expect("the " + what + " change is timed at the sync",
           seen[i].press > startAfter && seen[i].press == seen[i].squeeze && seen[i].press == seen[i].stick);
  }
  session.runFramesUntil(session.now() + 100 * kMs);
  session.finish();  // ends the session: the recording is completed
  std::ofstream out(stateFile);
  out << startBefore << ' ' << startAfter << '\n';
  for (const Seen& s : seen) {
    out << s.press << ' ' << s.squeeze << ' ' << s.stick << ' ' << s.located << ' ' << s.aim.orientation.x << ' '
        << s.aim.orientation.y << ' ' << s.aim.orientation.z << ' ' << s.aim.orientation.w << ' ' << s.aim.position.x
        << ' ' << s.aim.position.y << ' ' << s.aim.position.z << '\n';
  }
  expect("state file written", static_cast<bool>(out));
  return failures;
}

int runReplay(const std::string& stateFile) {
  XrTime recordBefore = 0, recordAfter = 0;
  Seen recorded[2];
  {
    std::ifstream in(stateFile);
    in >> recordBefore >> recordAfter;
    for (Seen& s : recorded) {
      in >> s.press >> s.squeeze >> s.stick >> s.located >> s.aim.orientation.x >> s.aim.orientation.y >>
          s.aim.orientation.z >> s.aim.orientation.w >> s.aim.position.x >> s.aim.position.y >> s.aim.position.z;
    }
    expect("state file read", static_cast<bool>(in));
    if (!in) {
      return failures;
    }
  }
  CaptureSession session;
  if (!session.start()) {
    session.finish();
    return failures + 1;
  }
  session.apply(kLiveBefore, "live");
  XrTime startBefore = 0, startAfter = 0;
  session.startCapture(startBefore, startAfter);

  // Before the first sample of every stream: the live values, live change times.
  Values values{};
  Seen seen;
  session.read(values, seen);
  expectValues("live values before the first samples", values, kLiveBefore);
  // A replayed change time would lie after the first sample's replay time, ahead of now.
  expect("live change time before the first samples", seen.press <= seen.located && seen.press == seen.squeeze);

  // A recorded change at time L (recording started within [recordBefore,
  // recordAfter]) is answered with lastChangeTime = replay start + (L - record
  // start): within [startBefore + L - recordAfter, startAfter + L - recordBefore].
  auto inWindow = [&](XrTime replayed, XrTime recordedTime) {
    return replayed >= startBefore + recordedTime - recordAfter - kMs &&
           replayed <= startAfter + recordedTime - recordBefore + kMs;
  };
  auto window = [&](XrTime replayed, XrTime recordedTime) {
    return "replayed at " + std::to_string(replayed) + ", window [" +
           std::to_string(startBefore + recordedTime - recordAfter) + ", " +
           std::to_string(startAfter + recordedTime - recordBefore) + "]";
  };
  const Values expectedSets[2] = {kFirst, kSecond};
  for (int i = 0; i < 2; ++i) {
    const std::string what = i == 0 ? "first" : "second";
    // Well after the sample's replay time (its latest possible one).
    const XrTime latest = startAfter + std::max(recorded[i].press, recorded[i].located) - recordBefore;
    session.runFramesUntil(latest + 150 * kMs);
    if (i == 1) {
      session.apply(kLiveLater, "live again");
    }
    session.read(values, seen);
    Values expected = expectedSets[i];
    expected.aim = recorded[i].aim;
    expectValues("replay shows the " + what + " recorded values", values, expected);
    expect("press change time of the " + what + " sample", inWindow(seen.press, recorded[i].press),
           window(seen.press, recorded[i].press));
    expect("squeeze change time of the " + what + " sample", inWindow(seen.squeeze, recorded[i].squeeze),
           window(seen.squeeze, recorded[i].squeeze));
    expect("stick change time of the " + what + " sample", inWindow(seen.stick, recorded[i].stick),
           window(seen.stick, recorded[i].stick));
  }
  // After the last sample the last recorded values stay.
  const XrTime lastPress = seen.press;
  session.runFramesUntil(session.now() + 500 * kMs);
  session.read(values, seen);
  Values expected = kSecond;
  expected.aim = recorded[1].aim;
  expectValues("the last recorded values stay after the last sample", values, expected);
  expect("the last change time stays", seen.press == lastPress);
  session.finish();
  return failures;
}

constexpr int kMoves = 20;

// The aim pose of move `i`: 5 cm further right each time, turning a little.
XrPosef movedAim(int i) {
  const float angle = 0.02f * static_cast<float>(i);
  return {{0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)}, {0.05f * static_cast<float>(i), 0.1f, -0.3f}};
}

int runMove(const std::string& stateFile) {
  CaptureSession session;
  if (!session.start()) {
    session.finish();
    return failures + 1;
  }
  XrTime startBefore = 0, startAfter = 0;
  session.startCapture(startBefore, startAfter);
  std::ofstream out(stateFile);
  out << startBefore << ' ' << startAfter << '\n';
  Values values = kFirst;
  for (int i = 0; i < kMoves; ++i) {
    session.runFramesUntil(startAfter + (i + 1) * 500 * kMs);
    values.aim = movedAim(i);
    session.apply(values, "move " + std::to_string(i));
    Values seenValues{};
    Seen seen;
    session.read(seenValues, seen);
    expect("recording shows move " + std::to_string(i) + " unchanged", near(seen.aim, values.aim),
           describe(seen.aim) + " instead of " + describe(values.aim));
    out << seen.located << '\n';
  }
  session.runFramesUntil(session.now() + 200 * kMs);
  expect("the session is not ended by the runtime while recording", session.app_.state_ == XR_SESSION_STATE_FOCUSED,
         stateName(session.app_.state_));
  session.finish();  // the application ends its session: the recording is completed
  expect("state file written", static_cast<bool>(out));
  return failures;
}

int runWatch(const std::string& stateFile) {
  XrTime recordBefore = 0, recordAfter = 0;
  std::vector<XrTime> located(kMoves);
  {
    std::ifstream in(stateFile);
    in >> recordBefore >> recordAfter;
    for (XrTime& t : located) {
      in >> t;
    }
    expect("state file read", static_cast<bool>(in));
    if (!in) {
      return failures;
    }
  }
  CaptureSession session;
  if (!session.start()) {
    session.finish();
    return failures + 1;
  }
  XrTime startBefore = 0, startAfter = 0;
  session.startCapture(startBefore, startAfter);
  // Every change of the located aim pose, until the runtime asks the session
  // to exit (or long after it should have).
  std::vector<std::pair<int, XrTime>> moves;  // move index, when it was first seen
  int unknown = 0;
  int trailing = 0;
  const XrTime deadline = startAfter + (located.back() - recordBefore) + 60000 * kMs;
  while (session.app_.state_ == XR_SESSION_STATE_FOCUSED && session.now() < deadline) {
    session.app_.pollEvents();
    if (session.app_.state_ != XR_SESSION_STATE_FOCUSED) {
      break;
    }
    session.app_.frame();
    Values values{};
    Seen seen;
    session.read(values, seen);
    int index = -1;
    for (int i = 0; i < kMoves && index < 0; ++i) {
      index = near(seen.aim, movedAim(i)) ? i : -1;
    }
    // Before the first sample the live pose shows, and again in the frames
    // after the replay is complete, before the session stops; in between
    // only recorded poses.
    if (index < 0) {
      trailing += moves.empty() ? 0 : 1;
    } else {
      unknown += trailing;
      trailing = 0;
      if (moves.empty() || moves.back().first != index) {
        moves.emplace_back(index, seen.located);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const XrTime stopped = session.now();
  std::string order;
  for (const auto& [index, time] : moves) {
    order += (order.empty() ? "" : " ") + std::to_string(index);
  }
  std::printf("replayed moves: %s; session asked to exit %.3f s after the replay began\n", order.c_str(),
              static_cast<double>(stopped - startAfter) * 1e-9);
  expect("the runtime asks the session to exit", session.app_.state_ == XR_SESSION_STATE_STOPPING,
         stateName(session.app_.state_));
  // Frames come about every 15 ms and the moves 0.5 s apart: a move is missed
  // only when a frame is very late (a loaded machine), so three in four must
  // show, and none may come back or come out of order.
  bool inOrder = !moves.empty() && moves.back().first == kMoves - 1 && 4 * moves.size() >= 3 * kMoves;
  for (size_t i = 1; i < moves.size(); ++i) {
    inOrder = inOrder && moves[i].first > moves[i - 1].first;
  }
  expect("the recorded moves are replayed once each, in order, to the last", inOrder, order);
  expect("only recorded aim poses from the first sample to the last", unknown == 0, std::to_string(unknown) + " others");
  // Each move is seen no sooner than its offset in the recording after the replay began.
  for (const auto& [index, time] : moves) {
    expect("move " + std::to_string(index) + " is not replayed early",
           time >= startBefore + located[index] - recordAfter - kMs);
  }
  // The whole recording plays before the session is asked to exit.
  expect("the replay lasts the recording's length", stopped >= startBefore + located.back() - recordAfter);
  session.finish();
  return failures;
}

int runSlow(int sleepMs, int seconds) {
  CaptureSession session;
  if (!session.start()) {
    session.finish();
    return failures + 1;
  }
  const XrTime deadline = session.now() + static_cast<XrTime>(seconds) * 1000 * kMs;
  int frames = 0;
  while (session.app_.state_ == XR_SESSION_STATE_FOCUSED && session.now() < deadline) {
    session.app_.pollEvents();
    if (session.app_.state_ != XR_SESSION_STATE_FOCUSED) {
      break;
    }
    if (XR_SUCCEEDED(session.app_.frame())) {
      ++frames;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  }
  const bool askedToExit = session.app_.state_ == XR_SESSION_STATE_STOPPING;
  std::printf("slow frames ended: %d\n", frames);
  std::printf("session ended by: %s\n", askedToExit ? "the runtime" : "the application");
  session.finish();
  return failures;
}

}  // namespace
}  // namespace tessaly::input_client

int main(int argc, char** argv) {
  using namespace tessaly::input_client;
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "record") {
    return runRecord(argv[2]);
  }
  if (mode == "replay") {
    return runReplay(argv[2]);
  }
  if (mode == "move") {
    return runMove(argv[2]);
  }
  if (mode == "watch") {
    return runWatch(argv[2]);
  }
  if (mode == "slow" && argc > 3) {
    return runSlow(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  std::fprintf(stderr, "usage: %s record|replay|move|watch <state file> | slow <ms> <s>\n", argv[0]);
  return 100;
}
