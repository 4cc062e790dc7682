#pragma once

// The "About" tool window: runtime paths, extensions, configuration and
// interaction profiles, and the version, one section each, drawn one below
// the other. The window draws nothing of its own and hands its sections no
// frame-end information.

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
  static constexpr const char* DOC_TOUR_STEP = "about.doc";
  static constexpr const char* VERSION_TOUR_STEP = "about.verion";

  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
  // Registers the section's two tour steps.
  void init() override;
};

}  // namespace tessaly
