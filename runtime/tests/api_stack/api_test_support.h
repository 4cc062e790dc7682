#pragma once

// In-process tests of the API layer stack: every command is fetched through
// the stack's own xrGetInstanceProcAddr, exactly as the loader fetches it, so
// calls run through the hooks and down the layers.

#include <gtest/gtest.h>

#include <openxr/tessaly_openxr.h>

#include <memory>
#include <string>
#include <vector>

#include "input_device/sim_headset.h"
#include "runtime_test_support.h"
#include "sim_api_stack.h"

namespace tessaly::test {

// A stack that tests may put extra layers into.
class TestStack : public XrApiStack {
 public:
  TestStack() = default;
  using XrApiStack::setXrApiLayer;
};

// Writes (or, with an empty value, removes) a persistent setting.
void setSetting(const std::string& key, const std::string& value);
void setBoolSetting(const std::string& key, bool value);

// A fresh world per test: new stack (set up), device, input, passthrough,
// compositor, debug-utils and exception-handler services.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TestStack* stack() const { return stack_.get(); }
  // Whether the stack is built in batch mode (no desktop window); the default
  // leaves the setting unset, which builds the desktop-window layers.
  virtual bool batchMode() const { return false; }

  // A command as the loader would receive it; fails the test when refused.
  template <class Pfn>
  Pfn command(const char* name, XrInstance instance = XR_NULL_HANDLE) {
    PFN_xrVoidFunction function = nullptr;
    const XrResult result = XrApiStack::sim_xrGetInstanceProcAddr(instance, name, &function);
    EXPECT_EQ(result, XR_SUCCESS) << name;
    return reinterpret_cast<Pfn>(function);
  }

  XrResult createInstance(XrInstance* instance, const std::vector<const char*>& extensions = {},
                          XrVersion apiVersion = XR_MAKE_VERSION(1, 0, 34));
  XrInstance instance(const std::vector<const char*>& extensions = {});
  // The runtime serves one instance at a time: destroys the test's live
  // instances through xrDestroyInstance, then makes the next one.
  void destroyInstances();
  XrInstance nextInstance(const std::vector<const char*>& extensions = {});
  std::shared_ptr<XrInstanceData> record(XrInstance instance) const;
  // Registers a simulated headset for the instance under /user/head.
  std::shared_ptr<Headset> addHeadset(XrInstance instance);
  // A session made directly on the record (no graphics binding exists to make one through the API).
  XrSession createSession(XrInstance instance);
  // Polls until the session reaches READY, then begins it through xrBeginSession.
  void beginSession(XrInstance instance, XrSession session);
  // The event types and session states that xrPollEvent delivers until none is left.
  std::vector<std::string> pollAll(XrInstance instance);

  std::shared_ptr<TestStack> stack_;
  std::vector<XrInstance> instances_;
  LogCapture logs_;
};

}  // namespace tessaly::test
