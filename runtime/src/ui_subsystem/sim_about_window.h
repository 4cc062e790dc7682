#pragma once

// The "About" tool window: runtime paths, extensions and version, one section
// each, drawn one below the other.

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class AboutWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "about";
  AboutWindow();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

class SystemPathWindowSection : public IWindowSection {
 protected:
  SystemPathWindowSection();

 public:
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

class ExtensionsConfigsProfilesWindowSection : public IWindowSection {
 protected:
  ExtensionsConfigsProfilesWindowSection();

 public:
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

class VersionWindowSection : public IWindowSection {
 protected:
  VersionWindowSection();

 public:
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

}  // namespace tessaly
