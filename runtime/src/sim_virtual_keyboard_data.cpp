/*
 * Turns changes of the keyboard's text or visibility into events for the application. commitText()
 * compares the new text with the stored one, sends backspaces and an insertion for the difference,
 * then stores the new text for the next comparison. Events leave through pushEvent(), which
 * reaches the instance by way of the weakly held session.
 */
#include "sim_virtual_keyboard_data.h"

#include <cstring>

#include "sim_event.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"

namespace tessaly {

namespace {
std::size_t textLength(const XrVirtualKeyboardVEXAData::Text& text) {
  // Stopping one short of the array bounds the length at 3991, even when no terminator is found.
  return strnlen(text.data(), text.size() - 1);
}
}  // namespace

XrResult XrVirtualKeyboardVEXAData::create(const std::shared_ptr<XrSessionData>& session,
                                           const XrVirtualKeyboardCreateInfoVEXA* /*createInfo*/) {
  sessionData_ = session;
  return XR_SUCCESS;
}

void XrVirtualKeyboardVEXAData::pushEvent(XrStructureType type, const char* text) {
  auto session = sessionData_.lock();
  auto instance = session ? session->instanceData() : nullptr;
  // With the session or instance gone the event is dropped, and callers still report success.
  if (!instance) {
    return;
  }
  if (type == XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_COMMIT_TEXT_VEXA) {
    XrEventDataVirtualKeyboardCommitTextVEXA event{type, nullptr, getHandle(), {}};
    // The event starts zeroed and the last byte is not written, so the text stays terminated.
    std::strncpy(event.text, text, sizeof(event.text) - 1);
    instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(event)));
    return;
  }
  XrEventDataVirtualKeyboardShownVEXA event{type, nullptr, getHandle()};
  instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(event)));
}

XrResult XrVirtualKeyboardVEXAData::setVisibility(const XrVirtualKeyboardModelVisibilitySetInfoVEXA* info) {
  visible_ = info->visible != XR_FALSE;
  pushEvent(visible_ ? XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_SHOWN_VEXA : XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_HIDDEN_VEXA);
  return XR_SUCCESS;
}

XrResult XrVirtualKeyboardVEXAData::commitText(const Text& newText) {
  const std::size_t oldLength = textLength(existingText_);
  const std::size_t newLength = textLength(newText);
  std::size_t common = 0;
  // From "hello" to "help" the common part is 3: two backspaces, then a commit of "p".
  while (common < oldLength && common < newLength && existingText_[common] == newText[common]) {
    ++common;
  }
  const std::size_t removed = oldLength - common;
  sendBackspaceEvents(static_cast<std::int32_t>(removed));
  if (newLength > common || removed == 0) {
    const std::string tail(newText.data() + common, newLength - common);
    pushEvent(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_COMMIT_TEXT_VEXA, tail.c_str());
  }
  // Clearing first removes the rest of a longer old text.
  existingText_.fill(0);
  std::memcpy(existingText_.data(), newText.data(), newLength);
  return XR_SUCCESS;
}

void XrVirtualKeyboardVEXAData::sendBackspaceEvents(std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    pushEvent(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_BACKSPACE_VEXA);
  }
}

XrResult XrVirtualKeyboardVEXAData::clearAllText() {
  sendBackspaceEvents(static_cast<std::int32_t>(kTextSize));
  existingText_.fill(0);
  return XR_SUCCESS;
}

XrResult XrVirtualKeyboardVEXAData::enterData() {
  pushEvent(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_ENTER_VEXA);
  return XR_SUCCESS;
}

}  // namespace tessaly
