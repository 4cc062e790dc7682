#pragma once

// What the desktop-window tests drive from the outside: a private X server
// (Xvfb on a display number of its own, so tests running side by side never
// share keyboard focus), programs started with their output read line by
// line, and the X tools (xwininfo, xdotool, xwd) the user's side would use.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace tessaly::test {

// A running program: standard output and error merged and collected by line;
// standard input open until closeInput().
class Process {
 public:
  // An empty environment value unsets the variable.
  Process(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  std::vector<std::string> lines() const;
  std::string output() const;
  // Waits until a line satisfies `match` (searching from line `from`); the
  // index of that line, or nothing at the deadline or when the output ended.
  std::optional<std::size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout, std::size_t from = 0);
  std::optional<std::size_t> waitForText(const std::string& text, std::chrono::milliseconds timeout,
                                         std::size_t from = 0);
  void closeInput();
  // Writes `text` to the program's standard input; false when it is closed.
  bool writeInput(const std::string& text);
  // Waits for the exit (killing the program at the deadline) and for the
  // output it wrote before it; the wait status.
  int wait(std::chrono::milliseconds timeout);

 private:
  void readLoop();
  void drainOutput();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  int status_ = -1;
};

// Xvfb on a free display, 1920 x 1440 x 24, for the life of the object.
class XServer {
 public:
  XServer();
  ~XServer();
  bool running() const { return display_ >= 0; }
  // ":<n>"
  std::string display() const { return ":" + std::to_string(display_); }

 private:
  pid_t pid_ = -1;
  int display_ = -1;
};

// A program run to its end on a display; its output, and whether it exited 0.
struct ToolResult {
  bool ok = false;
  std::string output;
};
ToolResult runTool(const std::string& display, const std::string& program, const std::vector<std::string>& arguments);
// xdotool run on the server's display; whether it succeeded.
bool xdotool(const XServer& x, const std::vector<std::string>& arguments);

// What xwininfo tells about the window named `name`.
struct WindowInfo {
  std::uint64_t id = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};
std::optional<WindowInfo> findWindow(const std::string& display, const std::string& name);
// A window id as the X tools take it: "0x<hex>".
std::string windowIdText(std::uint64_t id);
std::optional<WindowInfo> windowById(const std::string& display, std::uint64_t id);

// A window manager's close request: the WM_DELETE_WINDOW message of WM_PROTOCOLS.
bool sendCloseRequest(const std::string& display, std::uint64_t window);

// While it lives, Xlib's errors in this process are ignored instead of
// ending it (Xlib's default): for a test whose window goes away under the
// window system's calls of this process.
class XErrorsIgnored {
 public:
  XErrorsIgnored();
  ~XErrorsIgnored();
  XErrorsIgnored(const XErrorsIgnored&) = delete;
  XErrorsIgnored& operator=(const XErrorsIgnored&) = delete;

 private:
  void* previous_;
};

// Destroys the window from a connection of its own, as another client of
// the X server may.
bool destroyWindowOfAnotherClient(const std::string& display, std::uint64_t window);

// An RGB image of a window, taken with xwd and decoded here.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  struct Rgb {
    int r = 0, g = 0, b = 0;
  };
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};
std::optional<Screenshot> screenshot(const std::string& display, std::uint64_t window);
// Decodes an XWD file (32-bit TrueColor/DirectColor pixels, either byte order).
std::optional<Screenshot> decodeXwd(const std::string& data);

// User data of someone who has seen this version and turned tips off, so no
// greeting popup dims the view or takes the keyboard; `extra` adds settings.
void writeSettledUserData(const TempHome& home, nlohmann::json extra = nlohmann::json::object());

// Error lines of the runtime's log and Vulkan validation errors in an output.
std::vector<std::string> errorLines(const std::string& output);

// The environment of an application on the runtime: the display, the built
// manifest, the private home, and the configuration shipped beside the library
// (windowed: no batch mode).
Environment applicationEnvironment(const XServer& x, const TempHome& home, const std::string& manifest);

// Waits for the runtime's window "Tessaly" to be shown.
std::optional<WindowInfo> waitForWindow(const XServer& x, std::chrono::seconds timeout);

// Clicks at a point of the window (window coordinates).
bool click(const XServer& x, const WindowInfo& window, int px, int py);

// Waits until the runtime has ended `count` more frames after the program's
// output so far; the runtime logs each ended frame ("frameIndex N:
// creationTime ...") at the verbose log level.
bool waitEndedFrames(Process& process, int count);

// A click as a hand makes it: the pointer moves to a point of the window, is
// pressed, then released; `settle` runs after each step (the caller waits
// there for the application to draw a few frames) and must hold.
bool slowClick(const XServer& x, std::uint64_t window, int px, int py, const std::function<bool()>& settle);

// Rows `top` to `bottom` (inclusive) of one column of a screenshot.
struct Run {
  int top = 0;
  int bottom = 0;
  int centre() const { return (top + bottom) / 2; }
};
// The runs of at least `minHeight` rows in column `x`, between rows `top`
// and `bottom`, whose pixels all satisfy `match`: the widgets drawn in one
// colour that the column crosses.
std::vector<Run> runsInColumn(const Screenshot& shot, int x, int top, int bottom,
                              const std::function<bool(const Screenshot::Rgb&)>& match, int minHeight);
// The colours of ImGui's collapsing headers in the runtime's dark theme,
// with and without the pointer over them.
bool isHeaderColour(const Screenshot::Rgb& p);

// Opens the first swapchain preview listed in the Graphics window (shown at
// its place in the default layout): finds the "XrSwapchain Previews" header
// on the screen, clicks it open, finds the first row listed under it and
// clicks it. Empty on success, else what went wrong.
std::string openFirstSwapchainPreview(const XServer& x, std::uint64_t window, const std::function<bool()>& settle);

}  // namespace tessaly::test
