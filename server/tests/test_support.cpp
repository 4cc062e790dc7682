/*
 * Runs programs under test as child processes and gathers what they and this process print. A
 * ChildProcess owns a TempDir, sends the child's output to files there, and its waits poll those
 * files and waitpid every 5 ms. startAmbrel builds on that and reads the chosen port from the
 * child's output, which a test can hand to loopbackChannel. Log capture works inside the test
 * process instead: one sink fills a single shared list, and a LogCapture is only a start index
 * into it, so it must be constructed before the action whose lines a test wants.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/broker/log_broker.h"

extern char** environ;

namespace ambrel_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ambrel_test_XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; the finished
  // name is in pattern only after the call.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::filesystem::path file = path_ / name;
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // caller gets the path.
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Files rather than pipes take the output, so the child cannot block on a full pipe while a test
// is not reading.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string outPath = (dir_.path() / "stdout").string();
  std::string errPath = (dir_.path() / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // posix_spawn wants non-const pointers. They point into program and args, which outlive the
  // call, and the list must end with a null pointer.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly instead of setting errno.
  if (error != 0) {
    throw std::runtime_error("posix_spawn failed for " + program);
  }
}

ChildProcess::~ChildProcess() {
  // Waiting after the kill also reaps the child. The folder member is destroyed after this body,
  // so its files go last.
  if (running()) {
    kill(SIGKILL);
    waitForExit(5s);
  }
}

std::string ChildProcess::out() const { return readFile(dir_.path() / "stdout"); }
std::string ChildProcess::err() const { return readFile(dir_.path() / "stderr"); }

bool ChildProcess::running() {
  // A child can be reaped only once, so the first status is kept and later calls answer from it.
  if (status_) {
    return false;
  }
  int raw = 0;
  // With WNOHANG the call returns 0 at once while the child still runs.
  pid_t done = waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    // A child that calls exit(3) gives 3; one ended by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }
  return true;
}

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) {
      return true;
    }
    if (!running()) {
      // The child may have written the text between the read above and its exit, so the complete
      // output is searched once more.
      return out().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state is tested before the clock, so a child that has already exited is reported even with
  // a zero time-out.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

void ChildProcess::kill(int signal) {
  // Until it is reaped, a child keeps its process id, so this check keeps the signal from reaching
  // an unrelated process that was given the id later.
  if (running()) {
    ::kill(pid_, signal);
  }
}

Ambrel startAmbrel(std::vector<std::string> args) {
  // The servers under test keep the validation layer on (the program hides it
  // unless the environment names the layers to hide; none here).
  setenv("VK_LOADER_LAYERS_DISABLE", "", 1);
  args.push_back("--port");
  args.push_back("0");
  Ambrel ambrel;
  ambrel.process = std::make_unique<ChildProcess>(AMBREL_PATH, args);
  const std::string marker = "Server started on 127.0.0.1:";
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(ambrel.process->waitForOut(marker)) << ambrel.process->out() << ambrel.process->err();
  std::smatch match;
  std::string out = ambrel.process->out();
  if (std::regex_search(out, match, std::regex("Server started on 127\\.0\\.0\\.1:([0-9]+)"))) {
    ambrel.port = std::stoi(match[1]);
  }
  // The port stays 0 when the pattern did not match, which fails here.
  EXPECT_GT(ambrel.port, 0);
  return ambrel;
}

std::shared_ptr<grpc::Channel> loopbackChannel(int port) {
  grpc::ChannelArguments arguments;
  // Channels to one target otherwise share their connection, and with it the peer address.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                   arguments);
}

namespace {

// The mutex guards lines, which the sink appends to while tests read.
struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;
};

CapturedLog& capturedLog() {
  // Set up once, on first use, and never freed, so the sink's pointers stay valid until the
  // process ends.
  static CapturedLog* log = [] {
    auto* captured = new CapturedLog;
    auto* node = new pindle::logging::LogSinkNode;
    node->name = "test capture";
    node->userData = captured;
    node->callback = [](pindle::logging::Level level, const char* channel, std::size_t channelLength,
                        const char* text, std::size_t textLength, void* userData) -> int32_t {
      // Channel and text come with explicit lengths, so the strings are built from those and not
      // from a terminator.
      std::string line = "[" + std::string(channel, channelLength) + "][" +
                         pindle::logging::fallbackLevelName(level) + "]: " + std::string(text, textLength);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      auto* target = static_cast<CapturedLog*>(userData);
      std::lock_guard lock(target->mutex);
      target->lines.push_back(std::move(line));
      return 1;
    };
    // The release store comes after the node's fields are set, so a thread that loads the pointer
    // with acquire sees them filled in.
    pindle::logging::getLogBrokerConfig().firstSink.store(node, std::memory_order_release);
    return captured;
  }();
  return *log;
}

}  // namespace

LogCapture::LogCapture() {
  CapturedLog& log = capturedLog();
  std::lock_guard lock(log.mutex);
  // Lines are only ever appended, so the current count marks the first line that belongs to this
  // capture.
  start_ = log.lines.size();
}

std::vector<std::string> LogCapture::lines() const {
  CapturedLog& log = capturedLog();
  std::lock_guard lock(log.mutex);
  // Returns a copy made under the lock, so callers can search it while logging goes on.
  return {log.lines.begin() + static_cast<std::ptrdiff_t>(start_), log.lines.end()};
}

bool LogCapture::contains(const std::string& text) const {
  for (const std::string& line : lines()) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> LogCapture::matching(const std::string& text) const {
  std::vector<std::string> found;
  // lines() returned a private copy, so moving strings out of it leaves the shared list untouched.
  for (std::string& line : lines()) {
    if (line.find(text) != std::string::npos) {
      found.push_back(std::move(line));
    }
  }
  return found;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return contains(text); }, timeout);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once and once more after the
  // last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string bundledScene() { return std::string(AMBREL_SCENES_DIR) + "/living_room.json"; }

}  // namespace ambrel_test
