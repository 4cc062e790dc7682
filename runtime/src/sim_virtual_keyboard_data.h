#pragma once

// The record of an XrVirtualKeyboardVEXA handle: visibility, scale and the
// text typed so far. Changes of the text become the keyboard's commit-text,
// backspace and enter events on the session's instance.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <array>
#include <cstdint>
#include <memory>

#include "sim_handle_data.h"

namespace tessaly {

class XrSessionData;

class XrVirtualKeyboardVEXAData : public XrHandleData<XrVirtualKeyboardVEXA, XrVirtualKeyboardVEXAData> {
 public:
  static constexpr std::size_t kTextSize = XR_MAX_VIRTUAL_KEYBOARD_COMMIT_TEXT_SIZE_VEXA;  // 3992
  using Text = std::array<char, kTextSize>;

  explicit XrVirtualKeyboardVEXAData(XrVirtualKeyboardVEXA handle = XR_NULL_HANDLE) : XrHandleData(handle) {}
  ~XrVirtualKeyboardVEXAData() override = default;

  // Keeps the session weakly; the create info is not read.
  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrVirtualKeyboardCreateInfoVEXA* createInfo);
  void onHandleDestroy() override {}

  // Sets the visible flag and queues a SHOWN or HIDDEN event, on every call.
  XrResult setVisibility(const XrVirtualKeyboardModelVisibilitySetInfoVEXA* info);
  bool isVisible() const { return visible_; }
  float getScale() const { return scale_; }

  // Reports the change from the text so far to `newText` (zero-terminated):
  // one backspace per character after the common prefix, then one commit of
  // the new characters after it. Unchanged text commits empty text; a pure
  // deletion sends only backspaces.
  XrResult commitText(const Text& newText);
  void sendBackspaceEvents(std::int32_t count);
  // Backspaces for a full buffer, then an empty text.
  XrResult clearAllText();
  XrResult enterData();
  Text getExistingText() const { return existingText_; }
  std::shared_ptr<XrSessionData> sessionData() const { return sessionData_.lock(); }

 private:
  void pushEvent(XrStructureType type, const char* text = nullptr);

  std::weak_ptr<XrSessionData> sessionData_;
  Text existingText_{};
  bool visible_ = false;
  float scale_ = 1.0f;
};

}  // namespace tessaly
