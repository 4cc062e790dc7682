// The file dialog with the real zenity on an X server of the test's own: the
// dialog is found by its title and typed into with xdotool as a user would.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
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
// the callback got and how often it ran. The state is shared with the thread,
// which a failing test may leave behind.
class DialogCall {
 public:
  DialogCall(const std::string& title, bool save) : state_(std::make_shared<State>()) {
    std::thread([state = state_, title, save] {
      auto callback = std::make_shared<FileDialogService::Callback>([state](const std::optional<std::string>& chosen) {
        std::lock_guard lock(state->mutex);
        state->path = chosen;
        ++state->calls;
      });
      FileDialogService::instance()->chooseFile(title, save, true, kRecordingTypes, callback);
      state->returned.set_value();
    }).detach();
  }
  ~DialogCall() { finished(60s); }
  // Whether chooseFile returned within `timeout`.
  bool finished(std::chrono::milliseconds timeout) {
    return done_.valid() ? done_.wait_for(timeout) == std::future_status::ready : true;
  }
  int calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  std::optional<std::string> path() const {
    std::lock_guard lock(state_->mutex);
    return state_->path;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::optional<std::string> path;
    int calls = 0;
    std::promise<void> returned;
  };
  std::shared_ptr<State> state_;
  std::shared_future<void> done_ = state_->returned.get_future().share();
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
  // Gives the dialog titled `title` the keyboard and sends it `keys` (xdotool
  // commands), again while it stays open: a loaded machine may map the dialog
  // before GTK takes keys.
  void answer(DialogCall& call, const std::string& title, const std::vector<std::vector<std::string>>& keys) {
    for (int attempt = 0; attempt < 8 && !call.finished(0ms); ++attempt) {
      if (!xdotool(x_, {"search", "--name", title, "windowfocus", "--sync"})) {
        call.finished(1s);  // not mapped yet
        continue;
      }
      std::this_thread::sleep_for(500ms);
      for (const auto& command : keys) {
        xdotool(x_, command);
      }
      call.finished(8s);
    }
    ASSERT_TRUE(call.finished(10s)) << "the dialog never closed";
  }

  XServer x_;
  std::string savedDisplay_;
  LogCapture logs_;
};

TEST_F(FileDialogTest, TypedPathAndEnterReachTheCallbackOnce) {
  const TempHome folder("tessaly_dialog_out");
  const std::string target = (folder.path() / "take.ktq").string();
  DialogCall call("Save Recording", true);
  answer(call, "Save Recording", {{"key", "ctrl+a"}, {"type", "--delay", "20", target}, {"key", "Return"}});
  EXPECT_EQ(call.calls(), 1);
  ASSERT_TRUE(call.path().has_value());
  EXPECT_EQ(*call.path(), target);
}

TEST_F(FileDialogTest, EscapeAnswersNothingAndSaysSo) {
  DialogCall call("Open Recording", false);
  answer(call, "Open Recording", {{"key", "Escape"}});
  EXPECT_EQ(call.calls(), 1);
  EXPECT_FALSE(call.path().has_value());
  EXPECT_EQ(logs_.count("Failed to pick a file"), 1);
}

TEST_F(FileDialogTest, NoDialogProgramIsAnErrorAndAnsweredWithNothing) {
  const TempHome empty("tessaly_no_zenity");
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  setenv("PATH", empty.path().c_str(), 1);
  DialogCall call("Save Recording", true);
  ASSERT_TRUE(call.finished(30s));
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(call.calls(), 1);
  EXPECT_FALSE(call.path().has_value());
  EXPECT_EQ(logs_.countPrefix("Unable to show the file dialog"), 1);
  EXPECT_EQ(logs_.count("Failed to pick a file"), 0);
}

}  // namespace
}  // namespace tessaly::test
