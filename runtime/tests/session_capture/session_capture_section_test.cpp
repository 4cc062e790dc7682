// The Record & Replay section drawn on a headless ImGui context for a session
// whose interactive capturer records: the "# of frames to capture" field keeps
// typed and stepped counts within 1..120, and "Take Snapshot(s)" hands the
// count to the frame recorder, which the capturer also clamps. With the
// runtime's file dialog running the stand-in zenity, held open: the section
// waits for its dialog while frames go on, opens no second one, and applies
// the answer once, in the frame after it came, and only while it exists.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tool_windows/tool_window_support.h"
#include "platform/sim_file_dialog_service.h"
#include "session_capture/sim_session_capture_recorder_gfx.h"
#include "session_capture/sim_session_capture_service.h"
#include "session_capture/sim_session_capture_window.h"
#include "session_capture/sim_session_capturer.h"
#include "standin_dialog.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = ISessionCapturer::State;

constexpr int kEnterKey = 13;

// A frame recorder that keeps the counts it is asked for and captures nothing.
class CountingFrameRecorder : public SessionCaptureRecorderGfx {
 public:
  using SessionCaptureRecorderGfx::SessionCaptureRecorderGfx;
  void captureNextFrames(uint32_t count) override {
    counts.push_back(count);
    SessionCaptureRecorderGfx::captureNextFrames(count);
  }
  bool initSourceTextureOnce(const std::shared_ptr<XrSessionData>&, const std::shared_ptr<XrSwapchainData>&) override {
    return false;
  }
  bool captureGfxFrame(const std::shared_ptr<XrSessionData>&, const std::shared_ptr<XrSwapchainData>&, uint32_t,
                       double, const XrSessionData::FrameDesc&) override {
    return false;
  }
  std::vector<uint32_t> counts;
};

class CaptureSectionTest : public ToolWindowTest {
 protected:
  void SetUp() override {
    ToolWindowTest::SetUp();
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnterKey;
    session_ = makeSession(false);
    ASSERT_TRUE(session_);
    capturer_ = SessionCaptureService::instance().createCapturer(
        session_, [this](GraphicsApi, const std::shared_ptr<ISessionCapturer>& capturer) {
          frames_ = std::make_shared<CountingFrameRecorder>(capturer);
          return frames_;
        });
    ASSERT_TRUE(capturer_);
    capturer_->beginSession(session_);
    ASSERT_TRUE(frames_);
    section_ = IWindowSection::create<SessionCaptureWindowSection>();
    dir_ = fs::temp_directory_path() / ("tessaly_capture_section_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (capturer_) {
      capturer_->endSession(session_);  // completes the recording
    }
    capturer_.reset();
    frames_.reset();
    section_.reset();
    session_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    ToolWindowTest::TearDown();
  }

  std::string render() {
    return drawn([&] { section_->render(session_, nullptr); });
  }
  std::string press(ImGuiID id) {
    return ToolWindowTest::press(id, [&] { section_->render(session_, nullptr); });
  }
  // The count field: the InputInt labelled " " (its text field has the label's id).
  static ImGuiID countField() { return captureId(" "); }
  // Clicks into the count field with the mouse (found by hovering), then
  // selects what is there with Ctrl+A so that typed digits replace it.
  void clickCountField() {
    ImGuiIO& io = ImGui::GetIO();
    for (float y = 0.0f; y < 500.0f && GImGui->HoveredId != countField(); y += 3.0f) {
      io.MousePos = ImVec2(40.0f, y);
      render();
    }
    ASSERT_EQ(GImGui->HoveredId, countField());
    io.MouseDown[0] = true;
    render();
    io.MouseDown[0] = false;
    render();
    ASSERT_EQ(GImGui->ActiveId, countField());
    io.KeyMap[ImGuiKey_A] = 'A';
    io.KeyCtrl = true;
    io.KeysDown['A'] = true;
    render();
    io.KeysDown['A'] = false;
    io.KeyCtrl = false;
    render();
    io.MousePos = ImVec2(1590.0f, 1190.0f);
  }
  void type(const std::string& text) {
    for (char c : text) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
      render();
    }
    ImGui::GetIO().KeysDown[kEnterKey] = true;
    render();
    ImGui::GetIO().KeysDown[kEnterKey] = false;
    render();
  }
  void startRecording() {
    capturer_->setRecordPath((dir_ / "section.ktq").string());
    ASSERT_TRUE(capturer_->setPendingState(State::RECORD));
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    capturer_->pollEvent(&event);
    ASSERT_EQ(capturer_->getState(), State::RECORD);
  }

  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<ISessionCapturer> capturer_;
  std::shared_ptr<CountingFrameRecorder> frames_;
  std::shared_ptr<SessionCaptureWindowSection> section_;
  fs::path dir_;
};

TEST_F(CaptureSectionTest, CapturerClampsTheFrameCountItHandsOver) {
  struct Case {
    int32_t asked;
    uint32_t handed;
  };
  for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{37, 37}, Case{120, 120}, Case{121, 120},
                        Case{500, 120}}) {
    capturer_->captureNextFrames(c.asked);
    ASSERT_FALSE(frames_->counts.empty());
    EXPECT_EQ(frames_->counts.back(), c.handed) << c.asked;
    EXPECT_EQ(capturer_->getNumFramesToCapture(), c.handed) << c.asked;
  }
}

TEST_F(CaptureSectionTest, TypedAndSteppedCountsStayWithinOneTo120) {
  startRecording();
  const std::string text = render();
  EXPECT_NE(text.find("Recording to " + (dir_ / "section.ktq").string()), std::string::npos) << text;
  EXPECT_NE(text.find("# of frames to capture"), std::string::npos) << text;
  EXPECT_EQ(section_->framesToCapture, 5);

  struct Case {
    const char* typed;
    int32_t kept;
  };
  for (const Case& c : {Case{"0", 1}, Case{"500", 120}, Case{"37", 37}, Case{"-7", 1}}) {
    clickCountField();
    type(c.typed);
    EXPECT_EQ(section_->framesToCapture, c.kept) << c.typed;
  }

  // The step buttons: "-" at 1 and "+" at 120 stay in range.
  press(idIn(countField(), "-"));
  EXPECT_EQ(section_->framesToCapture, 1);
  press(idIn(countField(), "+"));
  EXPECT_EQ(section_->framesToCapture, 2);
  clickCountField();
  type("120");
  press(idIn(countField(), "+"));
  EXPECT_EQ(section_->framesToCapture, 120);

  // The snapshot button hands the kept count to the frame recorder.
  frames_->counts.clear();
  press(captureId("Take Snapshot(s)"));
  EXPECT_EQ(frames_->counts, std::vector<uint32_t>{120});
  EXPECT_NE(render().find("Capture 0"), std::string::npos) << "frames due, none captured yet";
}

class CaptureSectionDialogTest : public CaptureSectionTest {
 protected:
  void SetUp() override {
    CaptureSectionTest::SetUp();
    standin_.install();
  }
  void TearDown() override {
    standin_.release();
    FileDialogService::instance()->closeDialogs();
    CaptureSectionTest::TearDown();
  }
  // One frame as the desktop window draws it: the dialog's answers first.
  std::string windowFrame() {
    FileDialogService::instance()->deliverAnswers();
    return section_ ? render() : std::string();
  }
  // Frames until no dialog waits; false at the deadline.
  bool answered() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      windowFrame();
      if (!FileDialogService::instance()->dialogOpen()) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  StandinDialog standin_;
};

TEST_F(CaptureSectionDialogTest, RecordWaitsForItsDialogAndStartsOneRecordingWithTheAnswer) {
  const std::string chosen = (dir_ / "chosen.ktq").string();
  standin_.hold();
  standin_.answer(chosen + "\n", 0);
  press(captureId("Record"));
  ASSERT_TRUE(standin_.waitStarted(1, 60s));
  ASSERT_EQ(standin_.runs().size(), 1u);
  EXPECT_EQ(standin_.runs()[0][2], "Save Recording");

  // Frames while it is open: the section says it waits, and its buttons open
  // no other dialog.
  for (const char* button : {"Record", "Replay", "..."}) {
    windowFrame();
    const std::string text = press(captureId(button));
    EXPECT_NE(text.find(SessionCaptureWindowSection::WAITING_FOR_FILE_DIALOG), std::string::npos)
        << button << ": " << text;
  }
  EXPECT_EQ(standin_.started().size(), 1u) << "a second dialog was opened";
  EXPECT_FALSE(section_->showError) << section_->errorMessage;
  EXPECT_FALSE(capturer_->hasPendingState());

  standin_.release();
  ASSERT_TRUE(answered());
  EXPECT_EQ(capturer_->getRecordPath(), chosen);
  ASSERT_TRUE(capturer_->hasPendingState());
  XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
  capturer_->pollEvent(&event);
  EXPECT_EQ(capturer_->getState(), State::RECORD);

  // The answer was applied once: later frames ask for nothing more.
  for (int frame = 0; frame < 3; ++frame) {
    windowFrame();
  }
  EXPECT_FALSE(capturer_->hasPendingState());
  const std::string text = render();
  EXPECT_NE(text.find("Recording to " + chosen), std::string::npos) << text;
  EXPECT_EQ(text.find(SessionCaptureWindowSection::WAITING_FOR_FILE_DIALOG), std::string::npos) << text;
  EXPECT_EQ(standin_.started().size(), 1u);
}

TEST_F(CaptureSectionDialogTest, AnAnswerAfterTheSectionIsGoneChangesNothing) {
  standin_.hold();
  standin_.answer((dir_ / "late.ktq").string() + "\n", 0);
  press(captureId("Record"));
  ASSERT_TRUE(standin_.waitStarted(1, 60s));
  std::weak_ptr<SessionCaptureWindowSection> watch = section_;
  section_.reset();
  EXPECT_TRUE(watch.expired()) << "the open dialog keeps the section alive";

  standin_.release();
  ASSERT_TRUE(answered());
  EXPECT_FALSE(capturer_->hasPendingState());
  EXPECT_EQ(capturer_->getRecordPath(), "");
}

}  // namespace
}  // namespace tessaly::test
