// The file dialog service in process. With the real zenity on an X server of
// the test's own, the dialog is found by its title and typed into with
// xdotool as a user would. With the stand-in zenity (support/standin_dialog)
// the tests hold a dialog open as long as they like: chooseFile returns at
// once, the answer reaches its callback only in the frame pass
// (deliverAnswers) after the dialog closed, on that thread and once; one
// dialog at a time; the dialog keeps none of the application's descriptors;
// the answer comes also when the application reaps its children itself; a dialog closed with its tool UI, or by the end of the
// process that opened it, ends and never calls back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "../window/display_support.h"
#include "platform/sim_file_dialog_service.h"
#include "runtime_test_support.h"
#include "standin_dialog.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const QuietTestHome environment("tessaly_dialog");

const std::vector<ExtensionInfo> kRecordingTypes{{L"KTQ File", L"*.ktq"}};

FileDialogService& dialogs() { return *FileDialogService::instance(); }

// One request: what its callback got, how often and on which thread it ran.
struct Request {
  std::optional<std::string> path;
  int calls = 0;
  std::thread::id thread;
  std::shared_ptr<FileDialogService::Callback> callback() {
    return std::make_shared<FileDialogService::Callback>([this](const std::optional<std::string>& chosen) {
      path = chosen;
      ++calls;
      thread = std::this_thread::get_id();
    });
  }
  void ask(const std::string& title, bool save) {
    dialogs().chooseFile(title, save, true, kRecordingTypes, callback());
  }
};

// Runs the frame pass's delivery every 10 ms until `done` holds; false at the deadline.
bool deliverUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    dialogs().deliverAnswers();
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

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
    dialogs().closeDialogs();
    if (savedDisplay_.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", savedDisplay_.c_str(), 1);
    }
  }
  // Gives the dialog titled `title` the keyboard and sends it `keys` (xdotool
  // commands), again while it stays open: a loaded machine may map the dialog
  // before GTK takes keys. The frame pass runs meanwhile.
  void answer(Request& request, const std::string& title, const std::vector<std::vector<std::string>>& keys) {
    const auto answered = [&] { return request.calls > 0; };
    for (int attempt = 0; attempt < 8 && !answered(); ++attempt) {
      if (!xdotool(x_, {"search", "--name", title, "windowfocus", "--sync"})) {
        deliverUntil(answered, 1s);  // not mapped yet
        continue;
      }
      std::this_thread::sleep_for(500ms);
      for (const auto& command : keys) {
        xdotool(x_, command);
      }
      deliverUntil(answered, 8s);
    }
    ASSERT_TRUE(deliverUntil(answered, 10s)) << "the dialog never answered";
  }

  XServer x_;
  std::string savedDisplay_;
  LogCapture logs_;
};

TEST_F(FileDialogTest, TypedPathAndEnterReachTheCallbackOnce) {
  const TempHome folder("tessaly_dialog_out");
  const std::string target = (folder.path() / "take.ktq").string();
  Request request;
  request.ask("Save Recording", true);
  answer(request, "Save Recording", {{"key", "ctrl+a"}, {"type", "--delay", "20", target}, {"key", "Return"}});
  deliverUntil([] { return false; }, 200ms);
  EXPECT_EQ(request.calls, 1);
  ASSERT_TRUE(request.path.has_value());
  EXPECT_EQ(*request.path, target);
}

TEST_F(FileDialogTest, EscapeAnswersNothingAndSaysSo) {
  Request request;
  request.ask("Open Recording", false);
  answer(request, "Open Recording", {{"key", "Escape"}});
  EXPECT_EQ(request.calls, 1);
  EXPECT_FALSE(request.path.has_value());
  EXPECT_EQ(logs_.count("Failed to pick a file"), 1);
}

TEST_F(FileDialogTest, NoDialogProgramIsAnErrorAndAnsweredWithNothing) {
  const TempHome empty("tessaly_no_zenity");
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  setenv("PATH", empty.path().c_str(), 1);
  Request request;
  request.ask("Save Recording", true);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(deliverUntil([&] { return request.calls > 0; }));
  deliverUntil([] { return false; }, 100ms);
  EXPECT_EQ(request.calls, 1);
  EXPECT_FALSE(request.path.has_value());
  EXPECT_EQ(logs_.countPrefix("Unable to show the file dialog"), 1);
  EXPECT_EQ(logs_.count("Failed to pick a file"), 0);
  EXPECT_FALSE(dialogs().dialogOpen());
}

class StandinDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { standin_.install(); }
  void TearDown() override {
    standin_.release();
    dialogs().closeDialogs();
  }
  StandinDialog standin_;
  LogCapture logs_;
};

TEST_F(StandinDialogTest, ChooseFileReturnsAtOnceAndTheAnswerComesInTheFramePassAfterIt) {
  standin_.hold();
  standin_.answer("/rooms/late take.ktq\n", 0);
  // A chooseFile that waited for the dialog would wait for ever: the hold is
  // taken back after a minute, so that such a fault fails instead of hanging.
  auto watchdog = std::async(std::launch::async, [this] {
    if (!standin_.waitAnswered(1, 60s)) standin_.release();
  });
  Request request;
  request.ask("Save Recording", true);
  const bool openWhenReturned = standin_.answered().empty();
  ASSERT_TRUE(standin_.waitStarted(1, 60s));
  EXPECT_TRUE(openWhenReturned) << "chooseFile waited for the dialog";
  EXPECT_TRUE(dialogs().dialogOpen());
  const std::vector<std::string> expectedArguments{"--file-selection", "--title", "Save Recording", "--save",
                                                   "--file-filter=KTQ File | *.ktq"};
  EXPECT_EQ(standin_.runs(), std::vector<std::vector<std::string>>{expectedArguments});

  // Frames while the dialog is open: no answer yet.
  deliverUntil([] { return false; }, 300ms);
  EXPECT_EQ(request.calls, 0);
  EXPECT_TRUE(dialogs().dialogOpen());

  // The dialog has answered and exited: the answer waits for the frame pass.
  standin_.release();
  ASSERT_TRUE(standin_.waitAnswered(1, 60s));
  const pid_t program = standin_.started().front();
  for (int i = 0; i < 600 && processRunning(program); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(request.calls, 0) << "the callback ran outside the frame pass";

  ASSERT_TRUE(deliverUntil([&] { return request.calls > 0; }));
  deliverUntil([] { return false; }, 200ms);
  EXPECT_EQ(request.calls, 1);
  EXPECT_EQ(request.path, std::optional<std::string>("/rooms/late take.ktq"));
  EXPECT_EQ(request.thread, std::this_thread::get_id()) << "the callback ran on another thread";
  EXPECT_FALSE(dialogs().dialogOpen());
  watchdog.wait();
}

TEST_F(StandinDialogTest, ARequestWhileOneWaitsShowsNoSecondDialogAndIsAnsweredWithNothing) {
  standin_.hold();
  standin_.answer("/rooms/first.ktq\n", 0);
  Request first;
  first.ask("Save Recording", true);
  ASSERT_TRUE(standin_.waitStarted(1, 60s));
  Request second;
  second.ask("Open Recording", false);
  EXPECT_TRUE(deliverUntil([&] { return second.calls > 0; }));
  EXPECT_FALSE(second.path.has_value());
  EXPECT_EQ(logs_.count("A file dialog is open already: \"Open Recording\" is not shown"), 1);
  EXPECT_EQ(first.calls, 0);
  EXPECT_TRUE(dialogs().dialogOpen()) << "the first dialog is still open";

  standin_.release();
  ASSERT_TRUE(deliverUntil([&] { return first.calls > 0; }));
  deliverUntil([] { return false; }, 200ms);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(first.path, std::optional<std::string>("/rooms/first.ktq"));
  EXPECT_EQ(standin_.started().size(), 1u) << "a second dialog was shown";

  // Once the answer is delivered, the next request shows its dialog.
  Request third;
  third.ask("Open Recording", false);
  EXPECT_TRUE(standin_.waitStarted(2, 60s));
  EXPECT_TRUE(deliverUntil([&] { return third.calls > 0; }));
}

// How a dialog ends and what its callback gets, with what is logged.
TEST_F(StandinDialogTest, TheDialogsEndingGivesThePathOrNothing) {
  struct Case {
    std::string output;
    int status;
    std::optional<std::string> path;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"/rooms/a b.json\n", 0, "/rooms/a b.json", ""},
      {"", 1, std::nullopt, "Failed to pick a file"},
      {"\n", 0, std::nullopt, "Unable to achieve URL from save panel"},
      {"", 5, std::nullopt, "Unable to show the file dialog: zenity ended with 5"},
  };
  for (const Case& c : cases) {
    logs_.clear();
    standin_.answer(c.output, c.status);
    Request request;
    request.ask("Load Scene File", false);
    ASSERT_TRUE(deliverUntil([&] { return request.calls > 0; })) << c.status;
    EXPECT_EQ(request.path, c.path) << c.status;
    const std::vector<std::string> expected = c.logged.empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{c.logged};
    EXPECT_EQ(logs_.infoAndAbove(), expected) << c.status;
  }
}

// The dialog stays open beside the application, and keeps none of its
// descriptors: a pipe the application closes while the dialog is open ends.
TEST_F(StandinDialogTest, AnOpenDialogKeepsNoneOfTheApplicationsDescriptors) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(pipe(fds), 0);  // inheritable, as many applications make them
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  standin_.hold();
  Request request;
  request.ask("Open Recording", false);
  ASSERT_TRUE(standin_.waitStarted(1, 60s));
  close(fds[1]);
  char byte = 0;
  const ssize_t n = read(fds[0], &byte, 1);
  EXPECT_EQ(n, 0) << "the pipe did not end: the dialog holds its other end";
  close(fds[0]);
}

// An application that ignores SIGCHLD has its children reaped by the system,
// so the dialog's exit status is gone: its output tells what was chosen.
TEST_F(StandinDialogTest, AnApplicationIgnoringItsChildrenStillGetsTheAnswer) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  struct Case {
    std::string output;
    int status;
    std::optional<std::string> path;
  };
  for (const Case& c : {Case{"/rooms/reaped.json\n", 0, "/rooms/reaped.json"}, Case{"", 1, std::nullopt}}) {
    standin_.answer(c.output, c.status);
    Request request;
    request.ask("Load Scene File", false);
    EXPECT_TRUE(deliverUntil([&] { return request.calls > 0; })) << c.output;
    EXPECT_EQ(request.path, c.path);
  }
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(logs_.count("Failed to pick a file"), 1);
}

// Closing the dialogs (the session's tool UI goes away) ends the open dialog,
// also one that ignores SIGTERM, and its callback is never called.
TEST_F(StandinDialogTest, ClosingEndsTheOpenDialogWithoutCallingBack) {
  for (const bool ignoresTerm : {false, true}) {
    StandinDialog standin;
    standin.install();
    if (ignoresTerm) standin.ignoreTerm();
    standin.hold();
    standin.answer("/rooms/never.json\n", 0);
    Request request;
    request.ask("Load Scene File", false);
    ASSERT_TRUE(standin.waitStarted(1, 60s)) << ignoresTerm;
    const pid_t program = standin.started().front();
    ASSERT_TRUE(processRunning(program));

    dialogs().closeDialogs();
    EXPECT_FALSE(processRunning(program)) << ignoresTerm;
    EXPECT_FALSE(dialogs().dialogOpen());
    standin.release();
    deliverUntil([] { return false; }, 300ms);
    EXPECT_EQ(request.calls, 0) << ignoresTerm;
    EXPECT_TRUE(standin.answered().empty()) << ignoresTerm;

    // The next request shows its dialog again.
    Request next;
    next.ask("Load Scene File", false);
    EXPECT_TRUE(deliverUntil([&] { return next.calls > 0; })) << ignoresTerm;
    EXPECT_EQ(next.path, std::optional<std::string>("/rooms/never.json"));
  }
}

// A forked child's copy of its parent's open dialog stays the parent's: the
// child opens and closes a dialog of its own and leaves the parent's open,
// whose answer still reaches the parent.
TEST_F(StandinDialogTest, AForkedChildLeavesItsParentsDialog) {
  standin_.hold();
  standin_.answer("/rooms/parent.json\n", 0);
  Request parents;
  parents.ask("Load Scene File", false);
  ASSERT_TRUE(standin_.waitStarted(1, 60s));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Request childs;
    childs.ask("Open Recording", false);
    int status = standin_.waitStarted(2, 30s) ? 0 : 3;
    dialogs().deliverAnswers();
    dialogs().closeDialogs();
    status = status == 0 && childs.calls == 0 && !dialogs().dialogOpen() ? 0 : 4;
    _exit(status);
  }
  int status = -1;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: its dialog was not shown, 4: it was not closed";
  ASSERT_EQ(standin_.started().size(), 2u);
  EXPECT_TRUE(processRunning(standin_.started()[0])) << "the child ended its parent's dialog";
  EXPECT_TRUE(dialogs().dialogOpen());

  standin_.release();
  ASSERT_TRUE(deliverUntil([&] { return parents.calls > 0; }));
  EXPECT_EQ(parents.path, std::optional<std::string>("/rooms/parent.json"));
  EXPECT_EQ(standin_.answered().size(), 1u) << "the child's dialog answered";
}

// A process that exits with its dialog open, its handles all destroyed,
// tears its services down at exit: the dialog ends with them, and the exit
// does not hang. (One that ends with live handles keeps its services; its
// end closes the dialog, which the windowed capture tests show.) The
// process is a death test's child, which runs this test again in a process
// of its own up to the exit; it finds the stand-in's folder of the test's
// process in the environment.
TEST(FileDialogExitTest, AProcessExitingWithItsDialogOpenEndsItWithItsServices) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kFolder = "TESSALY_DIALOG_EXIT_FOLDER";
  std::optional<TempHome> made;
  if (std::getenv(kFolder) == nullptr) {
    made.emplace("tessaly_dialog_exit");
    setenv(kFolder, made->path().c_str(), 0);
  }
  StandinDialog standin{fs::path(std::getenv(kFolder))};
  standin.install();
  standin.hold();
  EXPECT_EXIT(
      {
        Request request;
        request.ask("Save Recording", true);
        std::exit(standin.waitStarted(1, 60s) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv(kFolder);
  ASSERT_EQ(standin.started().size(), 1u);
  bool running = true;
  for (int i = 0; i < 200 && (running = processRunning(standin.started()[0])); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(running) << "the dialog outlived its process";
  EXPECT_TRUE(standin.answered().empty());
}

}  // namespace
}  // namespace tessaly::test
