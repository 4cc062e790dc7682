#pragma once

// The desktop-window back end as the desktop-window layers drive it: create,
// show and tear down the runtime's window, start ImGui frames, pump native
// events and collect input once per frame. The interface also carries the
// platform-independent ImGui set-up every back end shares: the context, the
// layout file "imgui.ini" in the persistent-data folder (written from an
// embedded default on first start), the windows' places across resizes of
// the window, the DPI scale and the three UI fonts.

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui_subsystem/sim_window_placement.h"

namespace tessaly {

class XrSessionData;

class IWindowSubsystem {
 public:
  // The simulated devices the input simulation can switch on and off.
  enum class InputDeviceType : std::uint8_t {
    Headset = 0,
    LeftDevice = 1,
    RightDevice = 2,
  };

  static constexpr const char* kImGuiLayoutFileName = "imgui.ini";

  IWindowSubsystem();
  virtual ~IWindowSubsystem();

  virtual void create() = 0;
  virtual void destroy() = 0;
  // Lowers the close-requested flag.
  virtual void clearState() { closeRequested_.store(false); }
  virtual void showWindow(bool show) = 0;
  virtual std::uint32_t windowWidth() const = 0;
  virtual std::uint32_t windowHeight() const = 0;
  virtual void imguiNewFrame() = 0;
  virtual void createInput() {}
  virtual void destroyInput() {}
  // Hands the keyboard, mouse and game-controller states to the input
  // simulation and runs its per-frame step.
  virtual void processInput(const XrSessionData& session, long long displayPeriod, bool mouseBlocked) = 0;
  virtual void setResizeCallback(std::function<void()> callback) = 0;
  virtual void processNativeEvents() {}
  // The pump, unless the window is busy on another thread (then false, and
  // nothing is pumped): for a caller that must not wait for it.
  virtual bool tryProcessNativeEvents() {
    processNativeEvents();
    return true;
  }
  virtual float getDpiScale() const { return dpiScale_; }
  // The ImGui set-up for a DPI scale; false when the ImGui headers and library disagree.
  virtual bool configureWindow(float dpiScale);
  // Destroys the current ImGui context.
  virtual void destroyWindow();

  void setFontChangedCallback(std::function<void()> callback) { fontChangedCallback_ = std::move(callback); }
  // Rebuilds the font atlas at the DPI scale: regular 18 and 16 pixels with the
  // icon glyphs merged in, bold 18 pixels.
  void buildFonts() const;

  bool isCloseRequested() const { return closeRequested_.load(); }
  // Set when the user asks the window to close (on the pumping thread); the
  // layer then asks the session to exit (on the frame's).
  void requestClose() { closeRequested_.store(true); }
  const std::string& imguiLayoutPath() const { return imguiLayoutPath_; }

 protected:
  std::unique_ptr<ImGuiStyle> savedStyle_;
  std::atomic<bool> closeRequested_{false};
  std::string imguiLayoutPath_;
  // Keeps the tool windows' places through changes of the window's size.
  WindowPlacement placement_;
  float dpiScale_ = 0.0f;
  std::function<void()> fontChangedCallback_;
};

}  // namespace tessaly
