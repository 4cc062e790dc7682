// The file dialog with the real zenity on an X server of the test's own: the
// dialog is found by its title and typed into with xdotool as a user would.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "../window/display_support.h"
#include "platform/sim_file_dialog_service.h"
#include "runtime_test_support.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const QuietTestHome environment("tessaly_dialog");

const std::vector<ExtensionInfo> kRecordingTypes{{L"KTQ File", L"*.ktq"}};

// One chooseFile call on a thread of its own (it waits for the user): what
// the callback got and how often it ran.
struct DialogCall {
  std::optional<std::string> path;
  int calls = 0;
  std::thread thread;

  DialogCall(const std::string& title, bool save) {
    thread = std::thread([this, title, save] {
      auto callback = std::make_shared<FileDialogService::Callback>([this](const std::optional<std::string>& chosen) {
        path = chosen;
        ++calls;
      });
      FileDialogService::instance()->chooseFile(title, save, true, kRecordingTypes, callback);
    });
  }
  void join() { thread.join(); }
};

class FileDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running()) << "Xvfb did not start";
    const char* display = std::getenv("DISPLAY");
    savedDisplay_ = display != nullptr ? display : "";
    setenv("DISPLAY", x_.display().c_str(), 1);
    // GTK keeps its settings in memory: no session bus here.
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void TearDown() override {
    if (savedDisplay_.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", savedDisplay_.c_str(), 1);
    }
  }
  // Waits for the dialog titled `title` and gives it the keyboard.
  void focusDialog(const std::string& title) {
    ASSERT_TRUE(xdotool(x_, {"search", "--sync", "--name", title, "windowfocus", "--sync"}));
    std::this_thread::sleep_for(500ms);  // GTK settles its focus chain after mapping
  }

  XServer x_;
  std::string savedDisplay_;
  LogCapture logs_;
};

TEST_F(FileDialogTest, TypedPathAndEnterReachTheCallbackOnce) {
  const TempHome folder("tessaly_dialog_out");
  const std::string target = (folder.path() / "take.ktq").string();
  DialogCall call("Save Recording", true);
  focusDialog("Save Recording");
  ASSERT_TRUE(xdotool(x_, {"type", "--delay", "20", target}));
  ASSERT_TRUE(xdotool(x_, {"key", "Return"}));
  call.join();
  EXPECT_EQ(call.calls, 1);
  ASSERT_TRUE(call.path.has_value());
  EXPECT_EQ(*call.path, target);
}

TEST_F(FileDialogTest, EscapeAnswersNothingAndSaysSo) {
  DialogCall call("Open Recording", false);
  focusDialog("Open Recording");
  ASSERT_TRUE(xdotool(x_, {"key", "Escape"}));
  call.join();
  EXPECT_EQ(call.calls, 1);
  EXPECT_FALSE(call.path.has_value());
  EXPECT_EQ(logs_.count("Failed to pick a file"), 1);
}

TEST_F(FileDialogTest, NoDialogProgramIsAnErrorAndAnsweredWithNothing) {
  const TempHome empty("tessaly_no_zenity");
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  setenv("PATH", empty.path().c_str(), 1);
  DialogCall call("Save Recording", true);
  call.join();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(call.calls, 1);
  EXPECT_FALSE(call.path.has_value());
  EXPECT_EQ(logs_.countPrefix("Unable to show the file dialog"), 1);
  EXPECT_EQ(logs_.count("Failed to pick a file"), 0);
}

}  // namespace
}  // namespace tessaly::test
