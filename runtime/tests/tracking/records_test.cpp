// The virtual keyboard and space-user records on an instance and session made
// directly: the keyboard's text changes as events, the space user's id.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_space_user_data.h"
#include "sim_virtual_keyboard_data.h"
#include "tracking_test_support.h"

namespace tessaly {
namespace {

using KeyboardHandles = XrHandleImpl<XrVirtualKeyboardVEXA, XrVirtualKeyboardVEXAData>;
using SpaceUserHandles = XrHandleImpl<XrSpaceUserQV, XrSpaceUserQVData>;

// Works on keyboard and space-user records directly, without going through the OpenXR entry
// points. SetUp makes an instance, a session and a keyboard on it; calls on the keyboard queue
// events on the instance, and drain() empties that queue into short names a test can compare.
// Events pile up until they are drained, so a test drains after each step it wants to judge on its
// own.
class KeyboardRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    XrInstance handle = XR_NULL_HANDLE;
    ASSERT_EQ(test::createInstanceRecord(handle, "records", {},
                                         XR_MAKE_VERSION(1, 0, 0)),
              XR_SUCCESS);
    instance_ = ObjectRegistry::getInstance()->getPtr(handle);
    session_ = ObjectRegistry::getInstance()->getPtr(test::createSessionRecord(instance_));
    XrVirtualKeyboardCreateInfoVEXA info{XR_TYPE_VIRTUAL_KEYBOARD_CREATE_INFO_VEXA};
    XrVirtualKeyboardVEXA keyboard = XR_NULL_HANDLE;
    ASSERT_EQ(KeyboardHandles::createHandle(keyboard, session_, &info), XR_SUCCESS);
    keyboard_ = ObjectRegistry::getInstance()->getPtr(keyboard);
    // Throws away whatever the set-up queued, so each test starts from an empty queue.
    drain();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT ended SetUp early, and then there may be no
    // keyboard to destroy.
    if (keyboard_) {
      KeyboardHandles::destroyHandle(keyboard_->getHandle());
    }
    test::destroyInstanceRecord(instance_);
  }

  // The keyboard events queued since the last call, by name.
  std::vector<std::string> drain() {
    std::vector<std::string> names;
    while (auto event = instance_->popEvent()) {
      switch (static_cast<int>(event->type())) {
        case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_COMMIT_TEXT_VEXA: {
          XrEventDataVirtualKeyboardCommitTextVEXA commit{};
          // Copies no more than the smaller of the two sizes: a short event leaves the rest of
          // commit zero, and a long one cannot write past it.
          std::memcpy(&commit, event->data(), std::min(event->size(), sizeof(commit)));
          EXPECT_EQ(commit.keyboard, keyboard_ ? keyboard_->getHandle() : XR_NULL_HANDLE);
          names.push_back(std::string("commit '") + commit.text + "'");
          break;
        }
        case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_BACKSPACE_VEXA: names.push_back("backspace"); break;
        case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_ENTER_VEXA: names.push_back("enter"); break;
        case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_SHOWN_VEXA: names.push_back("shown"); break;
        case XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_HIDDEN_VEXA: names.push_back("hidden"); break;
        // Other events, such as those of the session, are taken off the queue without a name, so
        // they do not disturb the comparisons.
        default: break;
      }
    }
    return names;
  }

  static XrVirtualKeyboardVEXAData::Text text(const std::string& value) {
    XrVirtualKeyboardVEXAData::Text out{};
    // The value must be shorter than the array. The zeros left behind it end the string, which the
    // tests read back as a C string.
    std::memcpy(out.data(), value.data(), value.size());
    return out;
  }

  std::shared_ptr<XrInstanceData> instance_;
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<XrVirtualKeyboardVEXAData> keyboard_;
};

TEST_F(KeyboardRecordTest, TextChangesBecomeBackspacesAndOneCommit) {
  struct Step {
    const char* text;
    std::vector<std::string> events;
  };
  // Each step starts from the text the step before it left. Going from "xyz" to "xAz", only the
  // leading "x" is kept: two backspaces remove "z" and "y", then "Az" is committed, although the
  // last letter was the same.
  const std::vector<Step> steps = {
      {"ab", {"commit 'ab'"}},
      {"abc", {"commit 'c'"}},
      {"abc", {"commit ''"}},              // unchanged text commits empty text
      {"ab", {"backspace"}},               // a deletion sends only backspaces
      {"xy", {"backspace", "backspace", "commit 'xy'"}},
      {"xyz", {"commit 'z'"}},
      {"xAz", {"backspace", "backspace", "commit 'Az'"}},
      {"", {"backspace", "backspace", "backspace"}},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(keyboard_->commitText(text(step.text)), XR_SUCCESS);
    EXPECT_EQ(drain(), step.events) << "to '" << step.text << "'";
    EXPECT_STREQ(keyboard_->getExistingText().data(), step.text);
  }
  keyboard_->commitText(text("hello"));
  drain();
  EXPECT_EQ(keyboard_->clearAllText(), XR_SUCCESS);
  // Clearing sends one backspace for each place in the buffer, not for each character: "hello" has
  // 5 characters, yet kTextSize events are expected.
  EXPECT_EQ(drain().size(), XrVirtualKeyboardVEXAData::kTextSize);
  EXPECT_STREQ(keyboard_->getExistingText().data(), "");
  EXPECT_EQ(keyboard_->enterData(), XR_SUCCESS);
  EXPECT_EQ(drain(), std::vector<std::string>{"enter"});
}

TEST_F(KeyboardRecordTest, VisibilityQueuesAnEventOnEveryCall) {
  XrVirtualKeyboardModelVisibilitySetInfoVEXA info{XR_TYPE_VIRTUAL_KEYBOARD_MODEL_VISIBILITY_SET_INFO_VEXA};
  EXPECT_FALSE(keyboard_->isVisible());
  EXPECT_EQ(keyboard_->getScale(), 1.0f);
  info.visible = XR_TRUE;
  keyboard_->setVisibility(&info);
  // Repeats the same value on purpose; the second call must queue a second "shown" even though
  // nothing changed.
  keyboard_->setVisibility(&info);
  EXPECT_TRUE(keyboard_->isVisible());
  info.visible = XR_FALSE;
  keyboard_->setVisibility(&info);
  EXPECT_EQ(drain(), (std::vector<std::string>{"shown", "shown", "hidden"}));
}

TEST_F(KeyboardRecordTest, SpaceUserKeepsItsIdAndSession) {
  XrSpaceUserCreateInfoQV info{XR_TYPE_SPACE_USER_CREATE_INFO_QV};
  info.userId = 42;
  XrSpaceUserQV user = XR_NULL_HANDLE;
  ASSERT_EQ(SpaceUserHandles::createHandle(user, session_, &info), XR_SUCCESS);
  auto record = ObjectRegistry::getInstance()->getPtr(user);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->getThisUserID(), 42u);
  EXPECT_EQ(record->sessionData(), session_);
  EXPECT_EQ(SpaceUserHandles::destroyHandle(user), XR_SUCCESS);
  // The registry no longer knows the handle, although record still keeps the object itself alive.
  EXPECT_FALSE(ObjectRegistry::getInstance()->getPtr(user));
}

}  // namespace
}  // namespace tessaly
