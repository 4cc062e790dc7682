// The Logs window over the runtime's in-memory log list: defaults, the level
// choice, the maximum (applied when the edit ends), the case-sensitive text
// filter with running numbers and the copy buttons.

#include <gtest/gtest.h>

#include <cstdio>

#include "logs/sim_log.h"
#include "logs/sim_logs_manager.h"
#include "tool_window_support.h"
#include "ui_subsystem/sim_log_window.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly::test {
namespace {

// Slot in ImGui's KeysDown array. SetUp maps ImGuiKey_Enter onto it and enter() sets the same
// slot, so the two must agree or no edit would end.
constexpr int kEnterKey = 13;

class LogWindowTest : public ToolWindowTest {
 protected:
  void SetUp() override {
    ToolWindowTest::SetUp();
    // The tests count entries exactly and expect the default level and maximum, so no log state
    // may carry over from another test. logs_ is fetched after this call, not before it.
    freshService<LogsService>();
    logs_ = LogsService::instance();
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnterKey;
  }
  // Each entry has the same source position, which is why the path test looks for
  // "sim_test.cpp:42". The severity is a mask bit, so callers pass severityMask(level) and not the
  // level itself.
  void add(std::uint64_t severity, const std::string& message) {
    logs_->addLogEntry(severity, kMessageTypeGeneral, message.c_str(), "sim_test.cpp", 42);
  }
  std::string render() {
    return drawn([&] { window_.render(nullptr, nullptr); });
  }
  std::string press(ImGuiID id) {
    return ToolWindowTest::press(id, [&] { window_.render(nullptr, nullptr); });
  }
  // The id of a widget inside the scrolling region.
  static ImGuiID inRegion(const char* label) {
    // ImGui names a child window after its parent, its label and the label's id as eight hex
    // digits. The name is rebuilt here because widgets in the region hash their ids from it, not
    // from "capture".
    char name[128];
    std::snprintf(name, sizeof(name), "capture/LogRegion_%08X", captureId("LogRegion"));
    return idIn(name, label);
  }
  // Clicks into the "Max Logs" field with the mouse (found by hovering).
  void clickMaxLogs() {
    ImGuiIO& io = ImGui::GetIO();
    const ImGuiID field = captureId("Max Logs");
    // Moves the pointer down in steps of 3 pixels and draws each time, since ImGui sets HoveredId
    // only while widgets are being drawn. If the pointer already rests on the field, the loop ends
    // at once.
    for (float y = 0.0f; y < 400.0f && GImGui->HoveredId != field; y += 3.0f) {
      io.MousePos = ImVec2(60.0f, y);
      render();
    }
    ASSERT_EQ(GImGui->HoveredId, field);
    // ImGui finds clicks by comparing the button with the previous frame, so the press and the
    // release each need a frame of their own.
    io.MouseDown[0] = true;
    render();
    io.MouseDown[0] = false;
    render();
    ASSERT_EQ(GImGui->ActiveId, field);
    // Ctrl+A selects what is there, so the typed digits replace it.
    io.KeyMap[ImGuiKey_A] = 'A';
    // Ctrl must be released again before type() runs, because ImGui's text input ignores typed
    // characters while it is held.
    io.KeyCtrl = true;
    io.KeysDown['A'] = true;
    render();
    io.KeysDown['A'] = false;
    io.KeyCtrl = false;
    render();
  }
  // Types text into the focused field, one character per frame.
  void type(const std::string& text) {
    // A frame per character lets the window see every intermediate number, which is what the
    // maximum test relies on.
    for (char c : text) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
      render();
    }
  }
  void enter() {
    // The second frame, with the key up, is what lets a later enter() count as a new key press.
    ImGui::GetIO().KeysDown[kEnterKey] = true;
    render();
    ImGui::GetIO().KeysDown[kEnterKey] = false;
    render();
  }
  std::vector<std::string> messages() {
    std::vector<std::string> result;
    // Copies the texts under the list's mutex, so callers compare a snapshot and need no lock
    // themselves.
    std::lock_guard lock(logs_->logsMutex_);
    for (const LogEntry& entry : logs_->logs_) {
      result.push_back(entry.message);
    }
    return result;
  }

  LogsManager* logs_ = nullptr;
  LogWindow window_;
};

TEST_F(LogWindowTest, FreshWindowAndListDefaults) {
  EXPECT_TRUE(window_.autoScroll_);
  EXPECT_FALSE(window_.wrap_);
  EXPECT_FALSE(window_.showPath_);
  EXPECT_TRUE(window_.showTime_);
  EXPECT_TRUE(window_.showButtons_);
  EXPECT_EQ(logs_->getLogLevelFilter(), 0x10u);
  EXPECT_EQ(logs_->getMaxLogs(), 10000);
  add(severityMask(LogLevel::Info), "hello");
  const std::string text = render();
  EXPECT_NE(text.find("INFO"), std::string::npos) << text;
  EXPECT_NE(text.find("[I]hello"), std::string::npos) << "time, level, then the message\n" << text;
  // With one entry and the path off, "][" is the join between the time stamp and "[I]".
  EXPECT_NE(text.find("]["), std::string::npos) << "the time stamp comes first";
  EXPECT_EQ(text.find("sim_test.cpp"), std::string::npos) << "no path by default";
  EXPECT_NE(text.find("Click to copy"), std::string::npos);
  // ImGui hides what follows "##" in a label but still hashes it, which gives each copy button an
  // id of its own.
  EXPECT_EQ(text.find("Click to copy##"), std::string::npos) << "the number is hidden";
  ImGuiWindow* region = ImGui::FindWindowByID(ImHashStr((std::string("capture/LogRegion_") + [] {
                                                          char id[16];
                                                          std::snprintf(id, sizeof(id), "%08X", captureId("LogRegion"));
                                                          return std::string(id);
                                                        }()).c_str()));
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(region->Flags & ImGuiWindowFlags_HorizontalScrollbar);
  window_.wrap_ = true;
  window_.showPath_ = true;
  const std::string wrapped = render();
  // The region need not be looked up again: ImGui keeps the window object between frames and sets
  // its flags anew whenever the window begins.
  EXPECT_FALSE(region->Flags & ImGuiWindowFlags_HorizontalScrollbar);
  EXPECT_NE(wrapped.find("[I][sim_test.cpp:42] hello"), std::string::npos) << wrapped;
}

TEST_F(LogWindowTest, LevelChoiceFiltersAndColours) {
  struct Line {
    LogLevel level;
    const char* message;
    const char* shown;
  };
  const Line lines[] = {{LogLevel::Verbose, "quiet detail", "[V]quiet detail"},
                        {LogLevel::Info, "plain note", "[I]plain note"},
                        {LogLevel::Warning, "a warning", "[W]a warning"},
                        {LogLevel::Error, "an error", "[E]an error"}};
  for (const Line& line : lines) {
    add(severityMask(line.level), line.message);
  }
  std::string text = render();
  EXPECT_EQ(text.find("quiet detail"), std::string::npos) << "verbose is not kept at INFO";
  EXPECT_NE(text.find("[I]plain note"), std::string::npos) << text;

  // Choosing a level takes two presses: the first opens the combo, the second picks an entry. The
  // entries live in ImGui's popup window "##Combo_00", so their ids are hashed from that name.
  press(captureId("LogFilter"));
  press(idIn("##Combo_00", "WARNING"));
  EXPECT_EQ(logs_->getLogLevelFilter(), 0x100u);
  text = render();
  EXPECT_EQ(text.find("plain note"), std::string::npos) << text;
  EXPECT_NE(text.find("[W]a warning"), std::string::npos) << text;
  EXPECT_NE(text.find("[E]an error"), std::string::npos) << text;
  ImGui::FindWindowByName("capture");  // drawn into the region below
  char region[128];
  std::snprintf(region, sizeof(region), "capture/LogRegion_%08X", captureId("LogRegion"));
  // The colours are checked while both the warning and the error are shown, and in the region,
  // because a child window has its own draw list.
  EXPECT_GT(verticesColoured(region, ImGui::StyleColors::GetErrorActive()), 0);
  EXPECT_GT(verticesColoured(region, ImGui::StyleColors::GetWarningActive()), 0);

  // Going back down tells dropping from hiding: "plain note" was kept and only hidden at WARNING,
  // so it returns, while "quiet detail" was dropped when INFO was in force.
  press(captureId("LogFilter"));
  press(idIn("##Combo_00", "VERBOSE"));
  EXPECT_EQ(logs_->getLogLevelFilter(), 0x1u);
  text = render();
  EXPECT_EQ(text.find("quiet detail"), std::string::npos) << "skipped messages do not come back";
  EXPECT_NE(text.find("[I]plain note"), std::string::npos) << text;
}

TEST_F(LogWindowTest, MaxLogsAppliesWhenTheEditEnds) {
  // Ten entries are more than 5, so a maximum applied at the first typed digit would cut the list
  // to five and fail the size check.
  for (int i = 0; i < 10; ++i) {
    add(severityMask(LogLevel::Info), "entry " + std::to_string(i));
  }
  render();
  // Typing 5000 passes through 5, 50 and 500: none of them trims the list.
  clickMaxLogs();
  type("5000");
  EXPECT_EQ(messages().size(), 10u);
  EXPECT_EQ(logs_->getMaxLogs(), 10000);
  enter();
  EXPECT_EQ(logs_->getMaxLogs(), 5000);
  EXPECT_EQ(messages().size(), 10u);

  // 0 becomes 1: only the newest entry stays.
  clickMaxLogs();
  type("0");
  EXPECT_EQ(messages().size(), 10u);
  enter();
  EXPECT_EQ(logs_->getMaxLogs(), 1);
  EXPECT_EQ(messages(), std::vector<std::string>{"entry 9"});

  // The step button applies at once; raising the maximum keeps what is there.
  press(idIn(captureId("Max Logs"), "+"));
  EXPECT_EQ(logs_->getMaxLogs(), 2);
  EXPECT_EQ(messages(), std::vector<std::string>{"entry 9"});

  press(captureId("Clear Logs"));
  EXPECT_TRUE(messages().empty());
}

TEST_F(LogWindowTest, FilterKeepsCaseAndNumbersTheShownLinesAndCopiesTheMessage) {
  for (const char* message : {"Alpha one", "beta two", "alpha three", "Alpha four"}) {
    add(severityMask(LogLevel::Info), message);
  }
  // Writes the window's buffer directly instead of typing. The render that follows passes the text
  // on to the manager, as the getLogFilterText() check confirms.
  std::snprintf(window_.filterText_, sizeof(window_.filterText_), "%s", "Alpha");
  const std::string text = render();
  EXPECT_NE(text.find("Alpha one"), std::string::npos) << text;
  EXPECT_NE(text.find("Alpha four"), std::string::npos) << text;
  EXPECT_EQ(text.find("alpha three"), std::string::npos) << "the filter keeps letter case\n" << text;
  EXPECT_EQ(text.find("beta"), std::string::npos);
  EXPECT_STREQ(logs_->getLogFilterText(), "Alpha");

  // "Alpha four" is the second shown line: its button carries the number 1.
  press(inRegion("Click to copy##1"));
  ASSERT_NE(ImGui::GetClipboardText(), nullptr);
  EXPECT_STREQ(ImGui::GetClipboardText(), "Alpha four") << "the bare message";
  // Pressing the buttons in reverse order shows that each one replaces the clipboard text. The
  // numbers count shown lines, not stored ones: "Alpha four" is stored fourth but has number 1.
  press(inRegion("Click to copy##0"));
  EXPECT_STREQ(ImGui::GetClipboardText(), "Alpha one");
}

}  // namespace
}  // namespace tessaly::test
