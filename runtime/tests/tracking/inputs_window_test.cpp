// The Inputs window on a headless ImGui context, with a session record and
// real hand trackers: its labels follow each hand's input source, and picking
// an input source in its combo writes "tracking/input/*" and switches the
// hand's trackers.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "input_simulation/sim_input_source_manager.h"
#include "sim_configuration_registry.h"
#include "tracking/hands/sim_hand_tracker_service.h"
#include "tracking_test_support.h"
#include "ui_subsystem/sim_input_data_window.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {
namespace {

using TrackerHandles = XrHandleImpl<XrHandTrackerEXT, XrHandTrackerEXTData>;

// Draws the Inputs window frame by frame without a display and checks the text it logs, the
// settings it writes and the state of the hand trackers. SetUp puts both hands on controllers,
// then builds the instance, the session and a tracker for each hand, and the ImGui context last.
// frame() draws once and returns the window's text; pick() strings several frames together,
// because ImGui carries out an activation in the frame after the request.
class InputsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeCoreConfiguration(nlohmann::json::object());
    // The values are those the combos offer: 0 is Controller, 1 is Hand and 2 is None. Both hands
    // are set back here because the registry outlives a single test.
    ConfigurationRegistry::instance()->setValue("tracking/input/left"_jp, 0);
    ConfigurationRegistry::instance()->setValue("tracking/input/right"_jp, 0);
    test::freshService<XrHandTrackerService>();
    test::freshService<InputSourceService>();
    XrInstance handle = XR_NULL_HANDLE;
    ASSERT_EQ(test::createInstanceRecord(handle, "inputs", {}, XR_MAKE_VERSION(1, 0, 0)), XR_SUCCESS);
    instance_ = ObjectRegistry::getInstance()->getPtr(handle);
    InputSourceService::instance()->registerInstance(instance_);
    session_ = ObjectRegistry::getInstance()->getPtr(test::createSessionRecord(instance_));
    for (XrHandEXT hand : {XR_HAND_LEFT_EXT, XR_HAND_RIGHT_EXT}) {
      XrHandTrackerCreateInfoEXT info{XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
      info.hand = hand;
      XrHandTrackerEXT tracker = XR_NULL_HANDLE;
      ASSERT_EQ(TrackerHandles::createHandle(tracker, session_, &info), XR_SUCCESS);
      XrHandTrackerService::instance()->initializeHandTracker(ObjectRegistry::getInstance()->getPtr(tracker));
    }
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui neither reads nor writes its layout file, so no window state
    // passes between runs.
    io.IniFilename = nullptr;
    // There is no platform backend to fill these in. NewFrame needs a display size, a positive
    // time step and a built font atlas.
    io.DisplaySize = ImVec2(1600.0f, 1200.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.Fonts->Build();
    window_ = std::make_shared<InputDataWindow>(nullptr);
  }
  void TearDown() override {
    ImGui::DestroyContext();
    test::destroyInstanceRecord(instance_);
  }

  // One frame drawing the window into a host window; `before` runs inside the
  // host first. Returns every text the frame drew.
  template <class Before>
  std::string frame(Before before) {
    ImGui::NewFrame();
    ImGui::SetNextWindowSize(ImVec2(1200.0f, 1100.0f));
    ImGui::Begin("host");
    before();
    // Logging starts after the caller's step, so the returned text holds what the window itself
    // draws.
    ImGui::LogToBuffer();
    window_->render(session_, nullptr);
    // The text has to be copied before LogFinish, which empties the buffer.
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    return text;
  }
  std::string frame() {
    return frame([] {});
  }

  // Picks an item of a combo of the window as the user would: opens it, then
  // chooses the item.
  void pick(const char* comboLabel, int item, const char* itemText) {
    ImGuiID combo = 0;
    frame([&] {
      // The ID depends on the window and ID stack in force, so it is computed inside the host,
      // where render draws the combo with the same label.
      combo = ImGui::GetID(comboLabel);
      ImGui::ActivateItem(combo);
    });
    frame();  // the combo opens
    // ImGui names the popup of a combo by its nesting depth; 00 is a combo that is not inside
    // another one.
    ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
    ASSERT_NE(popup, nullptr) << comboLabel;
    // The combo pushes each item's index as an int before its selectable.
    const ImGuiID itemId = ImHashStr(itemText, 0, ImHashData(&item, sizeof(item), popup->ID));
    frame([&] { ImGui::ActivateItem(itemId); });
    frame();  // the item is chosen
    frame();
  }

  bool trackerActive(XrHandEXT hand) {
    std::shared_ptr<XrHandTrackerEXTData> tracker;
    // A missing tracker is reported as a failure here and then returned as inactive, so an
    // expected "false" cannot hide it.
    EXPECT_TRUE(XrHandTrackerService::instance()->tryGetHand(session_, hand, tracker));
    return tracker && tracker->isActive();
  }

  std::shared_ptr<XrInstanceData> instance_;
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<InputDataWindow> window_;
};

TEST_F(InputsWindowTest, LabelsFollowTheInputSource) {
  struct Case {
    int left;
    int right;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // Inputs, then texts that must and must not appear, compared as substrings. In the last row the
  // left hand has no input source: it keeps its controller label and gains a "Disconnected" one,
  // while the right hand shows as a hand.
  const std::vector<Case> cases = {
      {0, 0, {"Controller (L)    ", "Controller (R)", "Left Input", "Right Input", "Not connected to Headset Server"},
       {"Hand (L)", "Hand (R)", "Disconnected"}},
      {1, 0, {"Hand (L)    ", "Controller (R)"}, {"Controller (L)", "Hand (R)"}},
      {2, 1, {"Controller (L)    ", "Controller (L) - Disconnected", "Hand (R)"}, {"Hand (L)", "Controller (R)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + " " + std::to_string(c.right));
    ConfigurationRegistry::instance()->setValue("tracking/input/left"_jp, c.left);
    ConfigurationRegistry::instance()->setValue("tracking/input/right"_jp, c.right);
    // The settings were changed behind the window's back, and this single frame must already show
    // them.
    const std::string text = frame();
    for (const auto& label : c.shown) {
      EXPECT_NE(text.find(label), std::string::npos) << label << "\n" << text;
    }
    for (const auto& label : c.absent) {
      EXPECT_EQ(text.find(label), std::string::npos) << label << "\n" << text;
    }
  }
}

TEST_F(InputsWindowTest, InputSourceCombosWriteTheSettingAndSwitchTrackers) {
  frame();
  EXPECT_FALSE(trackerActive(XR_HAND_LEFT_EXT));
  pick("##Left Input", 1, "Hand");
  EXPECT_EQ(ConfigurationRegistry::instance()->getIntValue("tracking/input/left"_jp), 1);
  EXPECT_TRUE(trackerActive(XR_HAND_LEFT_EXT));
  // Picking for the left hand must leave the right hand's tracker alone.
  EXPECT_FALSE(trackerActive(XR_HAND_RIGHT_EXT));
  EXPECT_NE(frame().find("Hand (L)    "), std::string::npos);

  pick("##Right Input", 2, "None");
  EXPECT_EQ(ConfigurationRegistry::instance()->getIntValue("tracking/input/right"_jp), 2);
  // This tracker was inactive before too, so here the setting above is what shows that the pick
  // took effect.
  EXPECT_FALSE(trackerActive(XR_HAND_RIGHT_EXT));

  // Going back to the controller shows that the switch also turns a running tracker off.
  pick("##Left Input", 0, "Controller");
  EXPECT_EQ(ConfigurationRegistry::instance()->getIntValue("tracking/input/left"_jp), 0);
  EXPECT_FALSE(trackerActive(XR_HAND_LEFT_EXT));
}

}  // namespace
}  // namespace tessaly
