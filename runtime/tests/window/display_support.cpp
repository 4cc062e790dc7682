/*
 * Starts child programs on an X display and turns what they print or draw into values a test can
 * check. Process is the base: its reader thread fills the line list under a mutex while the test's
 * thread waits on it, feeds standard input and reaps the child. runTool uses it to run one X tool
 * to its end, and the window lookups, clicks and screenshots go through runTool. The close
 * request, the window's destruction and the error handler use Xlib directly.
 * openFirstSwapchainPreview joins screenshots, column scans and slow clicks.
 */
#include "display_support.h"

#include <X11/Xlib.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace tessaly::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// started() stays false when a pipe or the fork fails. It is true even when the program can't be
// executed, which shows only later as exit code 127.
Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const Environment& environment) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other children: one that inherited the write end of this
  // output pipe would hold off its end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  auto args = argumentVector(program, arguments);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    applyEnvironment(environment);
    execvp(program.c_str(), args.data());
    std::_Exit(127);
  }
  close(in[0]);
  // The parent's own copy of the write end has to go, or the reader would never see end of file
  // after the program exits.
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (pid_ < 0) {
    close(input_);
    close(output_);
    input_ = output_ = -1;
    return;
  }
  reader_ = std::thread([this] { readLoop(); });
}

// Closing input first lets a program that reads until end of file finish by itself before wait()
// kills it. The reader uses output_, so it is joined before that descriptor is closed.
Process::~Process() {
  closeInput();
  if (pid_ > 0 && status_ == -1) {
    wait(std::chrono::milliseconds(5000));
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  if (output_ >= 0) {
    close(output_);
  }
}

// Runs on the reader thread until end of file or a read error. A chunk may stop mid-line, so the
// rest stays in pending: reading "ab\ncd" and then "e\n" gives the lines "ab" and "cde".
void Process::readLoop() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(output_, buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::string> complete;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      complete.push_back(pending.substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard lock(mutex_);
      lines_.insert(lines_.end(), complete.begin(), complete.end());
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  if (!pending.empty()) {
    lines_.push_back(pending);
  }
  ended_ = true;
  changed_.notify_all();
}

// Returns a copy, because the reader may grow lines_ as soon as the lock is released.
std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string Process::output() const {
  std::ostringstream text;
  for (const auto& line : lines()) {
    text << line << '\n';
  }
  return text.str();
}

// match runs with mutex_ held, so it must not call lines(), output() or another wait on the same
// Process. next survives each wake-up, so no line is tested twice. To go on after a hit, pass the
// returned index plus one as from.
std::optional<std::size_t> Process::waitForLine(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout, std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) {
        return next;
      }
    }
    // Every line so far is scanned: stop when no more can come, or none came in time.
    if (ended_ || !changed_.wait_until(lock, deadline, [&] { return ended_ || lines_.size() > next; })) {
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> Process::waitForText(const std::string& text, std::chrono::milliseconds timeout,
                                                std::size_t from) {
  return waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout, from);
}

// A pipe may take only part of the text, so the loop goes on from written; a write interrupted by
// a signal is tried again.
bool Process::writeInput(const std::string& text) {
  std::size_t written = 0;
  while (input_ >= 0 && written < text.size()) {
    const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
    if (n < 0 && errno != EINTR) {
      return false;
    }
    written += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  return input_ >= 0;
}

void Process::closeInput() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

// Returns the raw status from waitpid, to be read with WIFEXITED and its kin: exit code 1 comes
// back as 256. It returns -1 if the program never started or had to be killed here.
int Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    return -1;
  }
  // A child can be reaped only once, so later calls answer from status_; after a kill at the
  // deadline that is the kill's status, not -1.
  if (status_ != -1) {
    return status_;
  }
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      drainOutput();
      return status_;
    }
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status_ = status;
      drainOutput();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::drainOutput() {
  // The program has ended, but what it wrote last may still be in the pipe,
  // not yet read: lines() after wait() must hold all of it. A process the
  // program left behind may hold the pipe open, so the wait for its end is
  // bounded.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_; });
}

XServer::XServer() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The server ends with the test's process, and holds nothing of it open
    // but the write end (a process that exits without ending the server,
    // such as a death test's child, leaves no pipe of its own held).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(fds[1], 3);  // the write end stays open in Xvfb
    // Comes after the copy to 3, because it closes every descriptor from 4 up.
    close_range(4, ~0U, 0);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1440x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  // With the parent's write end closed, a server that dies early gives end of file at once instead
  // of using up the 20 seconds.
  close(fds[1]);
  // Xvfb writes the display number it chose once it accepts connections.
  std::string text;
  pollfd poller{fds[0], POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (poll(&poller, 1, 200) > 0) {
      char buffer[32];
      const ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  // Only a full line is parsed, as "1" may be the first half of "12\n". With "12\n" display_
  // becomes 12 and display() gives ":12"; without a full line it stays -1 and running() is false.
  if (text.find('\n') != std::string::npos) {
    display_ = std::stoi(text);
  }
}

XServer::~XServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

ToolResult runTool(const std::string& display, const std::string& program, const std::vector<std::string>& arguments) {
  Process process(program, arguments, {{"DISPLAY", display}});
  process.closeInput();
  const int status = process.wait(std::chrono::milliseconds(30000));
  ToolResult result;
  // Joining the reader happens in the destructor; the output is complete once the program ended.
  process.waitForLine([](const std::string&) { return false; }, std::chrono::milliseconds(2000));
  result.output = process.output();
  // The -1 of a killed tool is ruled out before the macros read it. A tool that is not installed
  // exits with 127, a raw status of 32512, so ok is false.
  result.ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

bool xdotool(const XServer& x, const std::vector<std::string>& arguments) {
  return runTool(x.display(), "xdotool", arguments).ok;
}

namespace {

// Without an id there is no window; a missing size stays 0. The size patterns must begin a line,
// so a title containing "Width: 5" on the id line is not taken for the size.
std::optional<WindowInfo> parseWindowInfo(const std::string& text) {
  WindowInfo info;
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(R"(Window id: (0x[0-9a-fA-F]+))"))) {
    return std::nullopt;
  }
  info.id = std::stoull(match[1], nullptr, 16);
  if (std::regex_search(text, match, std::regex(R"(\n\s*Width: (\d+))"))) {
    info.width = std::stoi(match[1]);
  }
  if (std::regex_search(text, match, std::regex(R"(\n\s*Height: (\d+))"))) {
    info.height = std::stoi(match[1]);
  }
  info.viewable = text.find("Map State: IsViewable") != std::string::npos;
  return info;
}

}  // namespace

std::optional<WindowInfo> findWindow(const std::string& display, const std::string& name) {
  const ToolResult result = runTool(display, "xwininfo", {"-name", name});
  return result.ok ? parseWindowInfo(result.output) : std::nullopt;
}

std::string windowIdText(std::uint64_t id) {
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(id));
  return hex;
}

std::optional<WindowInfo> windowById(const std::string& display, std::uint64_t id) {
  const ToolResult result = runTool(display, "xwininfo", {"-id", windowIdText(id)});
  return result.ok ? parseWindowInfo(result.output) : std::nullopt;
}

bool sendCloseRequest(const std::string& display, std::uint64_t window) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) {
    return false;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window, whatever events
  // it selected. The result tells only that Xlib could encode the event, not that the client acted
  // on it.
  const Status sent = XSendEvent(connection, static_cast<Window>(window), False, NoEventMask, &event);
  XFlush(connection);
  XCloseDisplay(connection);
  return sent != 0;
}

namespace {
int ignoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

// Xlib has one error handler per process, not per connection, so every connection is covered.
// Nested objects must end in reverse order to put the right handler back.
XErrorsIgnored::XErrorsIgnored() : previous_(reinterpret_cast<void*>(XSetErrorHandler(&ignoreXError))) {}

XErrorsIgnored::~XErrorsIgnored() { XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_)); }

bool destroyWindowOfAnotherClient(const std::string& display, std::uint64_t window) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) {
    return false;
  }
  XDestroyWindow(connection, static_cast<Window>(window));
  // Waits until the server has handled the request, so an error, such as a bad window id, reaches
  // this process's handler before the connection closes.
  XSync(connection, False);
  XCloseDisplay(connection);
  return true;
}

std::optional<Screenshot> decodeXwd(const std::string& data) {
  // Header fields are 32-bit words, most significant byte first, whatever the pixels' byte order.
  auto word = [&](std::size_t index) -> std::uint32_t {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + index * 4;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
  };
  if (data.size() < 100) {
    return std::nullopt;
  }
  const std::uint32_t headerSize = word(0);
  const std::uint32_t width = word(4);
  const std::uint32_t height = word(5);
  const std::uint32_t byteOrder = word(7);
  const std::uint32_t bitsPerPixel = word(11);
  const std::uint32_t bytesPerLine = word(12);
  const std::uint32_t redMask = word(13 + 1);
  const std::uint32_t colours = word(19);
  // The pixels follow the header and 12 bytes per colour entry: a 104-byte header with 256 colours
  // puts them at 3176.
  const std::size_t offset = headerSize + std::size_t(colours) * 12;
  if (bitsPerPixel != 32 || data.size() < offset + std::size_t(bytesPerLine) * height) {
    return std::nullopt;
  }
  Screenshot shot;
  shot.width = static_cast<int>(width);
  shot.height = static_cast<int>(height);
  shot.rgb.resize(std::size_t(width) * height * 3);
  // Two layouts are told apart, red in bits 16 to 23 or red in the low byte; green is in the
  // middle in both. For bytes 10 20 30 00 (hex) with byteOrder 0, v is 0x302010, so a high red is
  // 0x30 and blue is 0x10.
  const bool redHigh = redMask == 0xFF0000;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are bytesPerLine apart, which may be more than width * 4 when they are padded.
    const auto* row = reinterpret_cast<const unsigned char*>(data.data()) + offset + std::size_t(y) * bytesPerLine;
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + x * 4;
      // The pixel as a 32-bit value in the file's byte order.
      const std::uint32_t v = byteOrder == 0 ? (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24)
                                             : (std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24);
      const std::size_t i = (std::size_t(y) * width + x) * 3;
      const std::uint8_t r = redHigh ? (v >> 16) & 0xFF : v & 0xFF;
      const std::uint8_t b = redHigh ? v & 0xFF : (v >> 16) & 0xFF;
      shot.rgb[i] = r;
      shot.rgb[i + 1] = (v >> 8) & 0xFF;
      shot.rgb[i + 2] = b;
    }
  }
  return shot;
}

std::optional<Screenshot> screenshot(const std::string& display, std::uint64_t window) {
  std::string path = (std::filesystem::temp_directory_path() / "tessaly_xwd_XXXXXX").string();
  // mkstemp creates the file and writes its unique name into path; only the name is needed, as xwd
  // opens the file itself.
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    return std::nullopt;
  }
  close(fd);
  const ToolResult result = runTool(display, "xwd", {"-silent", "-id", windowIdText(window), "-out", path});
  std::optional<Screenshot> shot;
  if (result.ok) {
    shot = decodeXwd(readFile(path));
  }
  std::filesystem::remove(path);
  return shot;
}

// The version and the tips switch set here win over the same keys in extra, while its other keys,
// including others under tips, are kept.
void writeSettledUserData(const TempHome& home, nlohmann::json extra) {
  std::filesystem::create_directories(home.persistDir());
  extra["version"] = "1.72.0 (Public)";
  extra["tips"]["disabled"] = true;
  std::ofstream(home.persistDir() / "persistent_data.json") << extra.dump(4) << "\n";
}

// With the data and state directories unset, programs that follow the XDG rules fall back to
// places under HOME, which is the private home.
Environment applicationEnvironment(const XServer& x, const TempHome& home, const std::string& manifest) {
  return {{"DISPLAY", x.display()},
          {"XR_RUNTIME_JSON", manifest},
          {"HOME", home.path().string()},
          {"XDG_DATA_HOME", ""},
          {"XDG_STATE_HOME", ""},
          {"XDG_RUNTIME_DIR", home.path().string()},
          {"VEXA_TESSALY_CONFIG_JSON", ""},
          {"XR_LOADER_DEBUG", ""}};
}

// Runs xwininfo about every 200 ms. A window that exists but is not yet viewable does not count,
// and a timeout of zero returns nothing without looking.
std::optional<WindowInfo> waitForWindow(const XServer& x, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto window = findWindow(x.display(), "Tessaly"); window && window->viewable) {
      return window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

bool click(const XServer& x, const WindowInfo& window, int px, int py) {
  return xdotool(x, {"mousemove", "--window", windowIdText(window.id), std::to_string(px), std::to_string(py)}) &&
         xdotool(x, {"click", "1"});
}

bool waitEndedFrames(Process& process, int count) {
  const auto isEndedFrame = [](const std::string& line) { return line.find(": creationTime") != std::string::npos; };
  std::optional<std::size_t> at = process.lines().size();
  for (int i = 0; i < count && at; ++i) {
    // Each frame has 120 seconds of its own, and the search resumes past the last match so that no
    // log line is counted twice.
    at = process.waitForLine(isEndedFrame, std::chrono::seconds(120), *at + 1);
  }
  return at.has_value();
}

bool slowClick(const XServer& x, std::uint64_t window, int px, int py, const std::function<bool()>& settle) {
  return xdotool(x, {"mousemove", "--window", windowIdText(window), std::to_string(px), std::to_string(py)}) &&
         settle() && xdotool(x, {"mousedown", "1"}) && settle() && xdotool(x, {"mouseup", "1"}) && settle();
}

std::vector<Run> runsInColumn(const Screenshot& shot, int x, int top, int bottom,
                              const std::function<bool(const Screenshot::Rgb&)>& match, int minHeight) {
  std::vector<Run> runs;
  if (x < 0 || x >= shot.width) {
    return runs;
  }
  top = std::max(top, 0);
  bottom = std::min(bottom, shot.height - 1);
  int start = -1;
  // Goes one row past bottom to close a run that touches it. With bottom 20 and matches from 15, y
  // = 21 ends the run: 21 - 15 = 6 rows, stored as 15 to 20. The y test comes first, so match
  // never sees that extra row.
  for (int y = top; y <= bottom + 1; ++y) {
    const bool inside = y <= bottom && match(shot.at(x, y));
    if (inside && start < 0) {
      start = y;
    } else if (!inside && start >= 0) {
      if (y - start >= minHeight) {
        runs.push_back({start, y - 1});
      }
      start = -1;
    }
  }
  return runs;
}

// Grey and white fail, as their blue is no higher than their red. Both colours named below pass,
// with blue over red by 185 and 186.
bool isHeaderColour(const Screenshot::Rgb& p) {
  // Saturated blues: (0, 75, 185) closed or open, (69, 153, 255) under the pointer.
  return p.b >= 170 && p.r <= 110 && p.b - p.r >= 120;
}

namespace {

// The Graphics window's place in the default layout: the column crosses its
// headers and rows right of their labels.
constexpr int kGraphicsColumn = 420;
constexpr int kGraphicsClickX = 250;
constexpr int kGraphicsTop = 560;
constexpr int kGraphicsBottom = 1000;

std::string describeRuns(const std::vector<Run>& runs) {
  std::string text;
  for (const Run& run : runs) {
    text += " " + std::to_string(run.top) + "-" + std::to_string(run.bottom);
  }
  return text.empty() ? " none" : text;
}

}  // namespace

std::string openFirstSwapchainPreview(const XServer& x, std::uint64_t window, const std::function<bool()>& settle) {
  // The window lists "Layer Details", then "XrSwapchain Previews". Its rate
  // line grows from one line ("Calculating...") to two once the first
  // interval is measured, which moves the headers down: they are read once
  // two pictures with frames and a second between them agree on two of
  // them (a loaded machine may not have drawn the window's first frames with
  // the Graphics window yet: none, in both).
  const auto headerRuns = [](const Screenshot& s) {
    return runsInColumn(s, kGraphicsColumn, kGraphicsTop, kGraphicsBottom, isHeaderColour, 12);
  };
  // This form of equal also compares lengths, so one header never equals two.
  const auto sameRows = [](const std::vector<Run>& a, const std::vector<Run>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Run& l, const Run& r) { return l.top == r.top && l.bottom == r.bottom; });
  };
  auto shot = screenshot(x.display(), window);
  if (!shot) {
    return "no screenshot";
  }
  auto headers = headerRuns(*shot);
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    if (!settle() || !settle()) {
      return "the application stopped ending frames";
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!(shot = screenshot(x.display(), window))) {
      return "no screenshot";
    }
    const auto previous = headers;
    headers = headerRuns(*shot);
    // Two equal pictures with no header, or with one, do not end the wait.
    if (headers.size() == 2 && sameRows(previous, headers)) {
      break;
    }
  }
  if (headers.size() != 2) {
    return "the Graphics window shows headers at rows" + describeRuns(headers) + ", not two";
  }
  const Run previews = headers[1];
  // Sampled just below the closed header, this colour stands for the empty area; any stretch of at
  // least 12 rows in other colours counts as a listed row.
  const Screenshot::Rgb background = shot->at(kGraphicsColumn, previews.bottom + 2);
  const auto listed = [&](const Screenshot& s) {
    return runsInColumn(
        s, kGraphicsColumn, previews.bottom + 1, kGraphicsBottom,
        [&](const Screenshot::Rgb& p) { return p.r != background.r || p.g != background.g || p.b != background.b; }, 12);
  };
  // The area must start out empty, or rows found after the click would not prove that it opened
  // the header.
  if (!listed(*shot).empty()) {
    return "rows are listed under the closed previews header at" + describeRuns(listed(*shot));
  }
  if (!slowClick(x, window, kGraphicsClickX, previews.centre(), settle)) {
    return "the click on the previews header did not happen";
  }
  std::vector<Run> rows;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); rows.empty() && Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(300))) {
    // A failed screenshot leaves rows empty, so the loop tries again until its deadline.
    if ((shot = screenshot(x.display(), window))) {
      rows = listed(*shot);
    }
  }
  if (rows.empty()) {
    const auto now = shot ? runsInColumn(*shot, kGraphicsColumn, kGraphicsTop, kGraphicsBottom, isHeaderColour, 12)
                          : std::vector<Run>{};
    return "the previews header at rows " + std::to_string(previews.top) + "-" + std::to_string(previews.bottom) +
           " did not open when clicked; headers now at rows" + describeRuns(now);
  }
  // runsInColumn goes from top to bottom, so front() is the topmost row.
  if (!slowClick(x, window, kGraphicsClickX, rows.front().centre(), settle)) {
    return "the click on the first preview did not happen";
  }
  return "";
}

// A line with both marks is listed once, and the order of the output is kept.
std::vector<std::string> errorLines(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("][E][") != std::string::npos || line.find("Validation Error") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

}  // namespace tessaly::test
