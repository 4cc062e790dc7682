#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "input_device/sim_device_profile.h"
#include "input_device/sim_headset.h"
#include "input_device/sim_palmo_controller.h"
#include "runtime_test_support.h"
#include "sim_action.h"

namespace tessaly::test {

XrPath path(const std::string& text);
std::string text(XrPath path);

// A fresh input world for one test: new controller, input-source, render-model
// and hand-tracker services, an instance set up the way the input layers do it
// at xrCreateInstance (profiles registered, two Palmo controllers, a headset),
// helpers for actions and focused sessions.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates an instance with the layers' set-up; the first one is `instance_`.
  std::shared_ptr<XrInstanceData> makeInstance(const std::vector<const char*>& extensions = {},
                                               DeviceProfileType type = DeviceProfileType::VexaLumo3);
  // An action set on `instance_` unless another instance is named (actions: makeAction).
  std::shared_ptr<XrActionSetData> makeActionSet(const char* name, std::uint32_t priority = 0,
                                                 const std::shared_ptr<XrInstanceData>& instance = nullptr);
  // A session driven to FOCUSED (or only created when `focused` is false).
  std::shared_ptr<XrSessionData> makeSession(bool focused = true,
                                             const std::shared_ptr<XrInstanceData>& instance = nullptr);
  XrResult suggest(const char* profile, const std::vector<std::pair<std::shared_ptr<XrActionData>, std::string>>& b,
                   const std::shared_ptr<XrInstanceData>& instance = nullptr);
  XrResult attach(const std::shared_ptr<XrSessionData>& session, const std::vector<std::shared_ptr<XrActionSetData>>& sets);
  // xrSyncActions with every registered device, as the input layer builds it.
  XrResult sync(const std::shared_ptr<XrSessionData>& session, const std::vector<XrActiveActionSet>& active);
  XrResult sync(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrActionSetData>& set,
                XrPath subactionPath = XR_NULL_PATH);

  // Writes a changed copy of a controller's state and makes it current.
  template <class Change>
  void setController(HandType hand, Change change) {
    auto controller = hand == HandType::Left ? left_ : right_;
    OmbrixPalmoController::State state = controller->currentState();
    change(state);
    controller->updateState(state);
    controller->update();
  }

  std::shared_ptr<XrInstanceData> instance_;
  std::shared_ptr<Headset> headset_;
  std::shared_ptr<OmbrixPalmoController> left_;
  std::shared_ptr<OmbrixPalmoController> right_;
  XrPath leftHand_ = XR_NULL_PATH;
  XrPath rightHand_ = XR_NULL_PATH;
  XrPath head_ = XR_NULL_PATH;
  LogCapture logs_;
};

}  // namespace tessaly::test
