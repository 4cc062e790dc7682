// The file dialog service in process. With the real zenity on an X server of
// the test's own, the dialog is found by its title and typed into with
// xdotool as a user would. With the stand-in zenity (support/standin_dialog)
// the tests hold a dialog open as long as they like: chooseFile returns at
// once, the answer reaches its callback only in the frame pass
// (deliverAnswers) after the dialog closed, on that thread and once; one
// dialog at a time, a refused request answered with nothing just before the
// waiting one; the dialog keeps none of the application's descriptors and
// none of its blocked or ignored signals, is reaped as soon as it ends, and
// ends with its application, also a killed one; the answer comes also when
// the application reaps its children itself; a dialog closed with its tool
// UI, or by the end of the process that opened it, ends and never calls back.
// The dialog's guard is found beside the program, by the path the program
// was started by made absolute at its start, whatever its working folder is
// afterwards; a guard that does not return is ended, and the request
// answered with nothing, with one error line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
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

// The refused request is answered with nothing in the frame pass that
// delivers the waiting request's answer, just before it.
TEST_F(StandinDialogTest, ARequestWhileOneWaitsShowsNoSecondDialogAndIsAnsweredWithNothing) {
  standin_.hold();
  standin_.answer("/rooms/first.ktq\n", 0);
  std::vector<std::string> answered;
  Request first;
  dialogs().chooseFile("Save Recording", true, true, kRecordingTypes,
                       std::make_shared<FileDialogService::Callback>([&](const std::optional<std::string>& path) {
                         first.path = path;
                         ++first.calls;
                         answered.push_back("first");
                       }));
  ASSERT_TRUE(standin_.waitStarted(1, 60s));
  Request second;
  dialogs().chooseFile("Open Recording", false, false, kRecordingTypes,
                       std::make_shared<FileDialogService::Callback>([&](const std::optional<std::string>& path) {
                         second.path = path;
                         ++second.calls;
                         answered.push_back("second");
                       }));
  EXPECT_EQ(logs_.count("A file dialog is open already: \"Open Recording\" is not shown"), 1);
  deliverUntil([] { return false; }, 300ms);
  EXPECT_EQ(second.calls, 0) << "answered while the dialog it waited for is open";
  EXPECT_EQ(first.calls, 0);
  EXPECT_TRUE(dialogs().dialogOpen()) << "the first dialog is still open";

  standin_.release();
  ASSERT_TRUE(deliverUntil([&] { return first.calls > 0; }));
  deliverUntil([] { return false; }, 200ms);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(first.path, std::optional<std::string>("/rooms/first.ktq"));
  EXPECT_FALSE(second.path.has_value());
  EXPECT_EQ(answered, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(standin_.started().size(), 1u) << "a second dialog was shown";

  // Once the answer is delivered, the next request shows its dialog.
  Request third;
  third.ask("Open Recording", false);
  EXPECT_TRUE(standin_.waitStarted(2, 60s));
  EXPECT_TRUE(deliverUntil([&] { return third.calls > 0; }));
}

// A caller with one waiting state, as the tool UI's sections keep: it waits
// from each request it makes to each answer it gets. When its second request
// is refused, it still waits while its first dialog is open, and ends with
// that dialog's answer.
TEST_F(StandinDialogTest, RefusingASecondRequestLeavesTheFirstsWaitingState) {
  struct Caller {
    bool waiting = false;
    bool failed = false;
    std::optional<std::string> chosen;
    void ask() {
      waiting = true;
      dialogs().chooseFile("Load Scene File", false, true, kRecordingTypes,
                           std::make_shared<FileDialogService::Callback>([this](const std::optional<std::string>& path) {
                             waiting = false;
                             failed = !path;
                             if (path) chosen = path;
                           }));
    }
  } caller;
  standin_.hold();
  standin_.answer("/rooms/chosen.json\n", 0);
  caller.ask();
  ASSERT_TRUE(standin_.waitStarted(1, 60s));
  caller.ask();
  deliverUntil([] { return false; }, 300ms);
  EXPECT_TRUE(caller.waiting) << "the refusal ended the wait for the open dialog";
  EXPECT_FALSE(caller.failed);

  standin_.release();
  ASSERT_TRUE(deliverUntil([&] { return !caller.waiting; }));
  EXPECT_EQ(caller.chosen, std::optional<std::string>("/rooms/chosen.json"));
  EXPECT_FALSE(caller.failed) << "the refusal's answer came last";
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

// Whether `signal` is in the signal set `set`.
bool has(std::uint64_t set, int signal) { return (set >> (signal - 1)) & 1; }

// The state letter and the parent of the process whose /proc folder is `folder`.
struct ProcessState {
  char state = 0;
  pid_t parent = 0;
};
std::optional<ProcessState> processState(const fs::path& folder) {
  std::ifstream in(folder / "stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (command) state ppid ...": the state and the parent follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  ProcessState state;
  rest >> state.state >> state.parent;
  return state;
}

// The children of this process that have ended and wait to be reaped.
std::vector<pid_t> unreapedChildren() {
  std::vector<pid_t> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto state = processState(entry.path());
    if (state && state->state == 'Z' && state->parent == getpid()) zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// Waits until `done` holds, for as long as a started program may take to end; false at the deadline.
bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 200 * kSanitizerSlowdown; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The dialog ends with its application however the application ends, also
// when it is killed and nothing of it runs any more (also while a child it
// forked, with copies of all its descriptors, lives on), and with the guard
// that watches it when that one is killed. The application is a forked child
// of the test that asks for a dialog and waits.
TEST(FileDialogOwnerTest, TheDialogEndsWithItsKilledApplicationOrGuard) {
  struct Case {
    const char* row;
    bool guard;  // the dialog's parent is killed, not the application
    int signal;
    bool childLivesOn;  // the application forked a child that outlives it
  };
  const Case cases[] = {
      {"application, SIGKILL", false, SIGKILL, false},
      {"application, SIGTERM", false, SIGTERM, false},
      {"application with a forked child living on, SIGKILL", false, SIGKILL, true},
      {"guard, SIGKILL", true, SIGKILL, false},
  };
  for (const Case& c : cases) {
    StandinDialog standin;
    standin.install();
    standin.hold();
    standin.answer("/rooms/never.json\n", 0);
    int asked[2] = {-1, -1};
    ASSERT_EQ(pipe(asked), 0);
    const pid_t application = fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
      close(asked[0]);
      Request request;
      request.ask("Load Scene File", false);
      pid_t child = 0;
      if (c.childLivesOn && (child = fork()) == 0) {
        for (;;) pause();
      }
      static_cast<void>(write(asked[1], &child, sizeof(child)));
      for (;;) pause();
    }
    close(asked[1]);
    pid_t child = 0;
    EXPECT_EQ(read(asked[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child))) << c.row;
    close(asked[0]);
    const bool started = standin.waitStarted(1, 60s);
    const pid_t dialog = started ? standin.started().front() : -1;
    const auto state = started ? processState("/proc/" + std::to_string(dialog)) : std::nullopt;
    const pid_t killed = c.guard ? (state ? state->parent : -1) : application;
    if (killed > 0) kill(killed, c.signal);
    const bool ended = started && waitUntil([&] { return !processRunning(dialog); });
    kill(application, SIGKILL);
    if (child > 0) kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(application, &status, 0), application);
    ASSERT_TRUE(started) << c.row;
    ASSERT_TRUE(state.has_value()) << c.row;
    EXPECT_TRUE(WIFSIGNALED(status)) << c.row;
    EXPECT_TRUE(ended) << "the dialog outlived its " << c.row;
    standin.release();
    EXPECT_TRUE(standin.answered().empty()) << c.row;
  }
}

// The application blocks SIGTERM and ignores SIGINT: the dialog has neither
// blocked nor ignored, and a close ends it on SIGTERM, without the grace
// period and the SIGKILL after it.
TEST_F(StandinDialogTest, TheDialogStartsWithTheDefaultSignalMaskAndDispositions) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t savedMask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &savedMask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedInt {};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &savedInt), 0);
  standin_.hold();
  Request request;
  request.ask("Open Recording", false);
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  sigaction(SIGINT, &savedInt, nullptr);

  ASSERT_TRUE(standin_.waitStarted(1, 60s));
  const pid_t dialog = standin_.started().front();
  EXPECT_FALSE(has(standin_.signalsAtStart(dialog, "SigBlk"), SIGTERM)) << "it started with SIGTERM blocked";
  EXPECT_FALSE(has(standin_.signalsAtStart(dialog, "SigIgn"), SIGINT)) << "it started with SIGINT ignored";
  dialogs().closeDialogs();
  EXPECT_FALSE(processRunning(dialog));
  EXPECT_EQ(standin_.terminated(), std::vector<pid_t>{dialog}) << "it did not end on SIGTERM";
  EXPECT_EQ(request.calls, 0);
}

// A dialog that has answered is reaped at once, before any frame pass
// delivers its answer: it stays no zombie, and neither does any other
// process the service started.
TEST_F(StandinDialogTest, AnEndedDialogIsReapedWithoutAFrame) {
  standin_.hold();
  standin_.answer("/rooms/reaped.json\n", 0);
  Request request;
  request.ask("Load Scene File", false);
  ASSERT_TRUE(standin_.waitStarted(1, 60s));
  const pid_t dialog = standin_.started().front();
  standin_.release();
  ASSERT_TRUE(standin_.waitAnswered(1, 60s));
  EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(dialog)); }))
      << "the dialog was not reaped";
  EXPECT_EQ(unreapedChildren(), std::vector<pid_t>{});
  EXPECT_EQ(request.calls, 0);

  ASSERT_TRUE(deliverUntil([&] { return request.calls > 0; }));
  EXPECT_EQ(request.path, std::optional<std::string>("/rooms/reaped.json"));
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

// A fork while another thread is inside a call of the service (the frame
// thread, say, asking whether a dialog is open): the child's own calls do
// not wait for ever on what that thread held at the fork. Forked many times
// beside a thread that asks all the while; each child asks, closes and
// exits, and must end.
TEST(FileDialogForkTest, AForkWhileAnotherThreadAsksLeavesTheChildsCallsFree) {
  dialogs().dialogOpen();  // the service made before the thread starts
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop.load()) dialogs().dialogOpen();
  });
  int hung = 0;
  for (int i = 0; i < 200 && hung == 0; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      dialogs().dialogOpen();
      dialogs().closeDialogs();
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    if (!waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
  stop.store(true);
  asker.join();
  EXPECT_EQ(hung, 0) << "a forked child waited for ever on the service";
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

// ---- the guard's place -------------------------------------------------------------

// Run only by the two tests below, in this program started again from a
// folder of theirs by a relative path: it moves its working folder to
// $TESSALY_PROBE_FOLDER, asks for a file once, and prints the answer and the
// error lines logged.
TEST(DialogProbe, DISABLED_AsksForAFileFromAnotherFolder) {
  const char* folder = std::getenv("TESSALY_PROBE_FOLDER");
  ASSERT_NE(folder, nullptr);
  ASSERT_EQ(::chdir(folder), 0);
  LogCapture logs;
  Request request;
  request.ask("Probe", false);
  ASSERT_TRUE(deliverUntil([&] { return request.calls > 0; }, 60s));
  std::printf("answer: %s\n", request.path ? request.path->c_str() : "none");
  for (const std::string& line : logs.errors()) {
    std::printf("error: %s\n", line.c_str());
  }
}

// This program, and `guard` as its dialog's guard, in a folder of their own;
// the program run from there by a relative path (for at most 60 s), its
// working folder then moved to "/". Its output.
std::string probeFromAFolderOfItsOwn(const fs::path& folder, const fs::path& guard, const StandinDialog& standin) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::create_symlink(self, folder / self.filename());
  fs::create_symlink(guard, folder / "tessaly_file_dialog_guard");
  Environment environment = standin.environment();
  environment.emplace_back("TESSALY_PROBE_FOLDER", "/");
  const ChildResult result =
      runChild("/bin/sh",
               {"-c", "cd '" + folder.string() + "' && exec timeout 60 ./" + self.filename().string() +
                          " --gtest_also_run_disabled_tests --gtest_filter=DialogProbe.*"},
               environment);
  return result.out + result.err;
}

std::vector<std::string> linesStartingWith(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line.substr(prefix.size()));
    }
  }
  return lines;
}

TEST(DialogGuard, IsFoundBesideAProgramStartedByARelativePathAfterItsWorkingFolderMoved) {
  StandinDialog standin;
  standin.answer("/rooms/probe.json\n", 0);
  const TempHome folder("tessaly_relative");
  ASSERT_FALSE(folder.path().empty());
  const fs::path guard = fs::read_symlink("/proc/self/exe").parent_path() / "tessaly_file_dialog_guard";
  ASSERT_TRUE(fs::exists(guard));
  const std::string output = probeFromAFolderOfItsOwn(folder.path(), guard, standin);
  EXPECT_EQ(linesStartingWith(output, "answer: "), std::vector<std::string>{"/rooms/probe.json"}) << output;
  EXPECT_EQ(linesStartingWith(output, "error: "), std::vector<std::string>{}) << output;
  EXPECT_EQ(standin.started().size(), 1u);
}

// A guard that never returns (a stand-in that sleeps): ended, and the
// request answered with nothing, with one error line.
TEST(DialogGuard, ThatDoesNotReturnIsEndedAndTheRequestAnsweredWithNothing) {
  StandinDialog standin;
  const TempHome folder("tessaly_stuck_guard");
  ASSERT_FALSE(folder.path().empty());
  const fs::path guard = folder.path() / "stuck_guard";
  const fs::path pidFile = folder.path() / "guard.pid";
  std::ofstream(guard) << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\nexec sleep 600\n";
  fs::permissions(guard, fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  const std::string output = probeFromAFolderOfItsOwn(folder.path(), guard, standin);
  const auto took = std::chrono::steady_clock::now() - start;
  pid_t guardPid = 0;
  std::ifstream(pidFile) >> guardPid;
  const bool guardRunning = guardPid > 0 && processRunning(guardPid);
  if (guardRunning) {
    ::kill(guardPid, SIGKILL);
  }
  EXPECT_EQ(linesStartingWith(output, "answer: "), std::vector<std::string>{"none"}) << output;
  const std::vector<std::string> errors = linesStartingWith(output, "error: ");
  ASSERT_EQ(errors.size(), 1u) << output;
  EXPECT_NE(errors[0].find("did not return"), std::string::npos) << errors[0];
  EXPECT_LT(took, std::chrono::seconds(50)) << "the request waited for the guard";
  EXPECT_TRUE(standin.started().empty()) << "a dialog was shown";
  EXPECT_GT(guardPid, 0) << "the guard never ran";
  EXPECT_FALSE(guardRunning) << "the guard was left running";
}

}  // namespace
}  // namespace tessaly::test
