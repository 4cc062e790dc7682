#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "input_device/sim_device_profile.h"
#include "input_device/sim_headset.h"
#include "runtime_test_support.h"
#include "sim_event.h"

namespace tessaly::test {

// A fresh world for one test: new controller, input-source, passthrough and
// compositor services, an instance with a registered headset, helpers for sessions.
class ObjectModelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<XrInstanceData> createInstance(const std::vector<const char*>& extensions = {},
                                                 XrVersion apiVersion = XR_MAKE_VERSION(1, 0, 34));
  XrInstance createInstanceHandle(const std::vector<const char*>& extensions, XrVersion apiVersion, XrResult& result);
  std::shared_ptr<XrSessionData> createSession(const std::shared_ptr<XrInstanceData>& instance);
  // Drives a new session to READY and begins it.
  std::shared_ptr<XrSessionData> runningSession(const std::shared_ptr<XrInstanceData>& instance);
  // Wait, begin and end one frame with no layers.
  XrResult runFrame(const std::shared_ptr<XrSessionData>& session, XrFrameState* state = nullptr);
  // Drives a running session to FOCUSED.
  void focus(const std::shared_ptr<XrSessionData>& session);
  // The session states in the instance's queue, popping every event.
  std::vector<XrSessionState> drainStates(const std::shared_ptr<XrInstanceData>& instance);
  void setRefreshRate(float hz);

  std::shared_ptr<Headset> headset_;
  std::shared_ptr<XrInstanceData> instance_;
  LogCapture logs_;
};

XrSessionState stateOf(const XrEventImpl& event);
XrSession sessionOf(const XrEventImpl& event);

}  // namespace tessaly::test
