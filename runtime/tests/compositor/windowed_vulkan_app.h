#pragma once

// The application's fixture with the desktop window: the stack is built
// windowed, the window opens on the test's own X server and goes (with the
// stack) before that server does.

#include <cstdlib>
#include <memory>

#include "../window/display_support.h"
#include "sim_api_stack.h"
#include "sim_service_manager.h"
#include "vulkan_app.h"

namespace tessaly::test {

class WindowedVulkanAppTest : public VulkanAppTest {
 protected:
  bool batchMode() const override { return false; }
  void SetUp() override {
    ASSERT_TRUE(x_.running());
    setenv("DISPLAY", x_.display().c_str(), 1);
    VulkanAppTest::SetUp();
  }
  void TearDown() override {
    VulkanAppTest::TearDown();
    // A stack without layers takes the old one's place: its window closes.
    ServiceManager::getInstance().setService<XrApiStack>(std::make_shared<TestStack>());
    stack_.reset();
  }

  XServer x_;
};

}  // namespace tessaly::test
