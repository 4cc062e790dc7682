// The "Connect Physical Lumo Controllers" section on a headless ImGui context
// with scripted input, the stand-in adb as the device's bridge and a loopback
// server of ours as the headset application on the forwarded port.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../tool_windows/tool_window_support.h"
#include "data_forwarding/sim_adb_service.h"
#include "data_forwarding/sim_data_forwarding_service.h"
#include "data_forwarding/sim_data_forwarding_window_section.h"
#include "forwarding_test_server.h"
#include "input_simulation/sim_input_simulation_manager.h"
#include "sim_service_manager.h"
#include "standin_adb.h"
#include "time/sim_time_service.h"

namespace tessaly::test {
namespace {

using namespace std::chrono_literals;
using adb_process_handler::Args;
using adb_process_handler::test::StandinAdb;

const std::string kPackage = kDataForwardingServerPackage;
// Commands are compared as whole argument lists, so any change to an argument or to their order in
// the section has to be repeated here.
const Args kBroadcast = {"-s", "SER1", "shell", "am", "broadcast", "-a", kKeepAwakeAction, "--ei", "duration", "5000"};
const Args kStart = {"-s", "SER1", "shell", "am", "start", "-n", kPackage + "/.MainActivity"};
const Args kForward = {"-s", "SER1", "forward", "tcp:33796", "tcp:33796"};

// A clock that stands still until a test adds to ns, which makes the countdown exact however long
// the frames take. It starts at 1000 s, and is atomic so that it can be read from other threads.
struct FakeTime : TimeService {
  XrTimeImpl now() const override { return XrTimeImpl(ns.load()); }
  std::atomic<std::int64_t> ns{1'000'000'000'000};
};

// Counts the calls and not the changes of value, which is how a test can tell that the checkbox
// writes in each frame.
struct CountingInputSimulation : InputSimulationService {
  void setPhysicalLumoControllerActive(bool active) override {
    ++activeWrites;
    InputSimulationService::setPhysicalLumoControllerActive(active);
  }
  std::atomic<int> activeWrites{0};
};

class ForwardingSectionTest : public ToolWindowTest {
 protected:
  void SetUp() override {
    ToolWindowTest::SetUp();
    // The time and input services are replaced before the forwarding service and the section are
    // made, so both start out with the test's versions in place.
    auto time = std::make_shared<FakeTime>();
    ServiceManager::getInstance().setService<TimeService>(time);
    time_ = time.get();
    auto input = std::make_shared<CountingInputSimulation>();
    ServiceManager::getInstance().setService<InputSimulationService>(input);
    input_ = input.get();
    freshService<DataForwardingService>();
    session_ = makeSession();
    server_.setDescription("/interaction_profiles/ombrix/palmo_controller", {"/user/hand/right/input/a/click"});
    section_ = std::make_shared<DataForwardingWindowSection>();
  }
  void TearDown() override {
    DataForwardingService::instance()->destroyConnection(session_);
    ToolWindowTest::TearDown();
  }
  // A device SER1 answering as given; a new ADB service lists it.
  void device(const std::string& packages, const std::string& pidof, int forwardExit = 0) {
    // Old answers are cleared so that one test can describe several devices in turn. The catch-all
    // with empty output covers the start and broadcast commands, which have no answer of their
    // own.
    adb_.clearAnswers();
    adb_.answer({"devices"}, "List of devices attached\nSER1\tdevice");
    adb_.answer({"-s", "SER1", "shell", "pm", "list", "packages", kPackage}, packages);
    adb_.answer({"-s", "SER1", "shell", "pidof", kPackage}, pidof);
    adb_.answer(kForward, "", forwardExit, 0, forwardExit ? "error: cannot bind listener" : "");
    adb_.answer({"-s", "SER1", "install", section_->apkPath().string()}, "Failure", 1, 400);
    adb_.answerAll("");
    freshService<ADBService>();
    // The new service's first refresh runs while the stand-in is on PATH.
    const std::size_t before = adb_.calls().size();
    // Waits for three more calls, for at most 500 rounds of 10 ms, or 5 s. Running out of time is
    // no failure here; the renderUntil that follows in the tests is what notices it.
    for (int i = 0; i < 500 && adb_.calls().size() < before + 3; ++i) std::this_thread::sleep_for(10ms);
  }
  std::string render() {
    return drawn([&] { section_->render(session_, nullptr); });
  }
  // Renders frames until the drawn text holds `text`.
  bool renderUntil(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    // Uses the steady clock, because the time service stands still in these tests. Drawing in each
    // round is needed: the text of a frame is the only thing looked at here.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (render().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The label is first looked up in what the section draws, so the button has to be visible at
  // this moment. Tests wait with renderUntil before they press.
  std::string pressInSection(const char* label) {
    return press(captureId(label), [&] { section_->render(session_, nullptr); });
  }
  void update() {
    frame([&] { section_->update(session_, nullptr); });
  }
  // The start and forward commands in order (they run on the UI thread), then
  // the keep-awake broadcast if one was sent (it runs on its own thread).
  std::vector<Args> deviceCommandsSince(std::size_t from) const {
    std::vector<Args> calls = adb_.argVectors();
    std::vector<Args> out;
    bool broadcast = false;
    for (std::size_t i = from; i < calls.size(); ++i) {
      const Args& a = calls[i];
      // Other calls, such as the queries of a device refresh, are left out, as they may fall
      // anywhere between the commands.
      if (a == kStart || a == kForward) out.push_back(a);
      // Broadcasts repeat and come from another thread, so their place and number vary. Any number
      // becomes one entry at the end: broadcast, forward, broadcast gives {kForward, kBroadcast}.
      broadcast = broadcast || a == kBroadcast;
    }
    if (broadcast) out.push_back(kBroadcast);
    return out;
  }
  bool connected() const { return DataForwardingService::instance()->hasConnection(session_); }

  StandinAdb adb_;
  // The port is fixed because the section connects to that number, so two of these tests cannot
  // run at the same time on one machine.
  data_forwarding::test::ForwardingTestServer server_{"127.0.0.1:33796"};
  FakeTime* time_ = nullptr;
  CountingInputSimulation* input_ = nullptr;
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<DataForwardingWindowSection> section_;
};

TEST_F(ForwardingSectionTest, StatusBranches) {
  // A port already in use would otherwise show up later as a puzzling connection failure.
  ASSERT_TRUE(server_.running());
  // The labels in absent are buttons that must not be drawn for this device state.
  struct Case {
    const char* name;
    std::string packages;
    std::string pidof;
    const char* shown;
    std::vector<const char*> absent;
  };
  const std::vector<Case> cases = {
      {"installed and running", "package:" + kPackage, "4242", "Headset Server Running",
       {"Install Data Forwarding Server"}},
      {"installed, not running", "package:" + kPackage, "", "Headset Server Not Running",
       {"Install Data Forwarding Server"}},
      {"not installed", "", "", "Data Forwarding Server Not Installed", {"Connect Physical Controllers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device(c.packages, c.pidof);
    ASSERT_TRUE(renderUntil(c.shown));
    const std::string text = render();
    EXPECT_NE(text.find("Not Connected to Headset Server"), std::string::npos);
    EXPECT_NE(text.find("Refresh Device List"), std::string::npos);
    EXPECT_NE(text.find("SER1 | "), std::string::npos);
    for (const char* absent : c.absent) {
      // Buttons are drawn in brackets in the captured text. Searching with the brackets keeps a
      // status line with similar words from counting as the button.
      EXPECT_EQ(text.find(std::string("[ ") + absent + " ]"), std::string::npos) << absent << "\n" << text;
    }
  }
  // Installing, then the failed install offers the button again.
  pressInSection("Install Data Forwarding Server");
  // The install button is there because the last case above was a device without the package. This
  // text has to be seen while the install is still running, so it is checked in the very next
  // frame.
  EXPECT_NE(render().find("Server Installing..."), std::string::npos);
  ASSERT_TRUE(renderUntil("Server Installation Failed"));
  EXPECT_NE(render().find("[ Install Data Forwarding Server ]"), std::string::npos);
  // No device: only the status and the refresh button.
  adb_.clearAnswers();
  adb_.answer({"devices"}, "List of devices attached");
  freshService<ADBService>();
  // Without a device there is no new text to wait for, so a fixed pause gives the refresh time to
  // finish before the checks for missing text.
  std::this_thread::sleep_for(300ms);
  const std::string none = render();
  EXPECT_NE(none.find("Not Connected to Headset Server"), std::string::npos);
  EXPECT_EQ(none.find("Headset Server Running"), std::string::npos);
  EXPECT_EQ(none.find("Headset Server Not Running"), std::string::npos);
  EXPECT_EQ(none.find("[ Connect Physical Controllers ]"), std::string::npos);
  EXPECT_NE(none.find("Refresh Device List"), std::string::npos);
}

TEST_F(ForwardingSectionTest, ConnectWhileTheApplicationRuns) {
  device("package:" + kPackage, "4242");
  ASSERT_TRUE(renderUntil("Headset Server Running"));
  // Taken once the status is shown, so that the commands compared below start with the press.
  const std::size_t before = adb_.calls().size();
  server_.repeat({}, 10ms);
  pressInSection("Connect Physical Controllers");
  // Checked right after the press without waiting: the forward and the connect are done on the UI
  // thread within those frames.
  EXPECT_TRUE(connected());
  std::this_thread::sleep_for(200ms);  // the keep-awake thread's first broadcast
  EXPECT_EQ(deviceCommandsSince(before), (std::vector<Args>{kForward, kBroadcast}));
  EXPECT_EQ(server_.connectCalls(), 1);
  EXPECT_NE(render().find("Connected to Headset Server"), std::string::npos);
}

TEST_F(ForwardingSectionTest, TheLaunchWarningAsksFirst) {
  device("package:" + kPackage, "");
  ASSERT_TRUE(renderUntil("Headset Server Not Running"));
  // The order matters. "No" must leave the section as it was, so that the second round gets the
  // same warning; "Yes" ends with a connection.
  for (const char* answer : {"No", "Yes"}) {
    SCOPED_TRACE(answer);
    const std::size_t before = adb_.calls().size();
    pressInSection("Connect Physical Controllers");
    EXPECT_FALSE(connected());
    bool open = false;
    // The popup is opened by update and not by render, and has to be queried inside the frame.
    // ImGui takes the id from the part after "###", so the visible title can change freely.
    frame([&] {
      section_->update(session_, nullptr);  // opens the popup
      open = ImGui::IsPopupOpen("###ServerLaunchWarning");
    });
    ASSERT_TRUE(open);
    press(idIn("###ServerLaunchWarning", answer), [&] { section_->update(session_, nullptr); }, false);
    render();
    if (std::string(answer) == "No") {
      EXPECT_FALSE(connected());
      EXPECT_TRUE(deviceCommandsSince(before).empty());
    } else {
      EXPECT_TRUE(connected());
      std::this_thread::sleep_for(200ms);
      // The application has to be started before the port is forwarded, and here the start command
      // is expected, unlike when it is already running.
      EXPECT_EQ(deviceCommandsSince(before), (std::vector<Args>{kStart, kForward, kBroadcast}));
    }
  }
}

TEST_F(ForwardingSectionTest, AFailedForwardConnectsNothing) {
  device("package:" + kPackage, "4242", 1);
  ASSERT_TRUE(renderUntil("Headset Server Running"));
  pressInSection("Connect Physical Controllers");
  EXPECT_FALSE(connected());
  // The server is up and would accept a client, so zero calls show that the failed forward itself
  // stopped the attempt.
  EXPECT_EQ(server_.connectCalls(), 0);
  EXPECT_TRUE(logs_.countPrefix("Data Forwarding: Failed to forward port") > 0);
}

TEST_F(ForwardingSectionTest, ConnectedControls) {
  device("package:" + kPackage, "4242");
  ASSERT_TRUE(renderUntil("Headset Server Running"));
  pressInSection("Connect Physical Controllers");
  ASSERT_TRUE(connected());
  // Empty states every 10 ms keep the connection from counting as paused, which would hide the
  // controls used below.
  server_.repeat({}, 10ms);
  // The checkbox is written in every frame it is drawn.
  const int writes = input_->activeWrites;
  for (int i = 0; i < 3; ++i) render();
  EXPECT_EQ(input_->activeWrites, writes + 3);
  pressInSection("Move By Thumbsticks");
  EXPECT_TRUE(DataForwardingService::instance()->getMoveByThumbsticks());
  EXPECT_NE(render().find("Thumbstick movement is enabled."), std::string::npos);
  // The countdown: 3, 2, 1, then the calibration is requested.
  pressInSection("Calibrate controllers");
  // The clock moves after each check: 0 s shows 3, 1 s shows 2, 2 s shows 1. No request may be
  // made before the third second is over.
  for (int shown : {3, 2, 1}) {
    EXPECT_NE(render().find("Calibration Countdown (sec): " + std::to_string(shown)), std::string::npos) << shown;
    EXPECT_FALSE(DataForwardingService::instance()->calibrationRequested);
    time_->ns += 1'000'000'000;
  }
  // At 3 s the countdown ends (showing 0) and the button returns.
  EXPECT_NE(render().find("Calibration Countdown (sec): 0"), std::string::npos);
  // Needs a second frame, since the one before still drew the ended countdown in place of the
  // button.
  EXPECT_NE(render().find("Calibrate controllers"), std::string::npos);
  server_.stopRepeating();
  // Silent headset: the paused notice alone.
  ASSERT_TRUE(renderUntil("Connection Paused - Check Headset"));
  EXPECT_EQ(render().find("[ Disconnect Physical Controllers ]"), std::string::npos);
  server_.repeat({}, 10ms);
  // States coming in again bring the controls back on the same connection, without another press
  // of the connect button.
  ASSERT_TRUE(renderUntil("Disconnect Physical Controllers"));
  pressInSection("Disconnect Physical Controllers");
  EXPECT_FALSE(connected());
  EXPECT_NE(render().find("Not Connected to Headset Server"), std::string::npos);
}

}  // namespace
}  // namespace tessaly::test
