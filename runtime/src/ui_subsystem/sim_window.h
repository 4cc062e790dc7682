#pragma once

// The two plug-in points of the tool UI: a tool window (IWindow) and a block of
// content that other parts contribute to a window (IWindowSection), with the
// two layouts that draw a window's sections. Everything here runs on the
// thread that calls xrEndFrame; nothing takes a lock.

#include <openxr/openxr.h>

#include <imgui.h>

#include <memory>
#include <string>

namespace tessaly {

class XrSessionData;
class IWindowLayout;

// Lets an object reached along several base paths hand out one shared pointer
// to itself, cast to the wanted type.
class EnableSharedFromThis : public std::enable_shared_from_this<EnableSharedFromThis> {
 public:
  virtual ~EnableSharedFromThis() = default;

  // Throws std::bad_weak_ptr when the object is not owned by a shared pointer.
  template <class T>
  std::shared_ptr<T> sharedFromThis() {
    return std::dynamic_pointer_cast<T>(shared_from_this());
  }
};

class IWindow : public virtual EnableSharedFromThis {
 public:
  IWindow(const char* id, const char* title, const char* description, const char* icon, int priority, int width,
          int height, std::shared_ptr<IWindowLayout> layout = nullptr);
  ~IWindow() override;

  virtual void update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {}
  // Draws the window's sections through its layout (collapsing headers unless
  // the window chose another one).
  virtual void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo);
  virtual void onOpen() {}
  virtual void onClose() {}

  bool isVisible() const { return visible_; }
  // On a change: reports the opening or closing to telemetry, then onOpen or onClose.
  void setVisible(bool visible);

  const std::string& id() const { return id_; }
  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }
  const std::string& icon() const { return icon_; }
  int priority() const { return priority_; }
  ImVec2 defaultSize() const { return defaultSize_; }

 protected:
  std::string id_;
  std::string title_;
  std::string description_;
  std::string icon_;
  int priority_;
  ImVec2 defaultSize_;
  bool visible_ = false;
  std::shared_ptr<IWindowLayout> layout_;
};

class IWindowSection : public std::enable_shared_from_this<IWindowSection> {
 public:
  IWindowSection(const char* name, int priority, bool expanded);
  virtual ~IWindowSection() = default;

  virtual void update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {}
  virtual void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) = 0;
  // Set-up that needs the section's own shared pointer; called by create().
  virtual void init() {}
  virtual void onDisplay() {}
  virtual void onOffDisplay() {}

  // Reports the section shown (hidden) to telemetry, then onDisplay (onOffDisplay).
  void display();
  void offDisplay();

  // Makes a section as a shared object (its constructor need not be public) and calls its init().
  template <class T, class... Args>
  static std::shared_ptr<T> create(Args&&... args) {
    struct Made : T {
      explicit Made(Args&&... a) : T(std::forward<Args>(a)...) {}
    };
    std::shared_ptr<T> section = std::make_shared<Made>(std::forward<Args>(args)...);
    section->init();
    return section;
  }

  const std::string& name() const { return name_; }
  int priority() const { return priority_; }
  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded) { expanded_ = expanded; }
  const std::string& windowId() const { return windowId_; }
  void setWindowId(const std::string& id) { windowId_ = id; }

 protected:
  std::string name_;
  int priority_;
  bool expanded_;
  std::string windowId_;
};

class IWindowLayout {
 public:
  explicit IWindowLayout(const std::shared_ptr<IWindow>& window) : window_(window) {}
  virtual ~IWindowLayout() = default;
  virtual void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) = 0;

 protected:
  std::weak_ptr<IWindow> window_;
};

// One collapsible header per section, highest priority first.
class CollapsingHeaderWindowLayout : public IWindowLayout {
 public:
  using IWindowLayout::IWindowLayout;
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

// Sections one below the other, separated by rules.
class FlatWindowLayout : public IWindowLayout {
 public:
  using IWindowLayout::IWindowLayout;
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

}  // namespace tessaly
