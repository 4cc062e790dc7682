#pragma once

// The application's fixture with the desktop window: the stack is built
// windowed, the window opens on the test's own X server and goes (with the
// stack) before that server does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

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

// A test run both in batch mode and with the window open, by its parameter:
// INSTANTIATE_TEST_SUITE_P(BatchAndWindow, Suite, batchAndWindow(), modeName).
struct ModeCase {
  const char* name;
  bool batch;
};

inline std::ostream& operator<<(std::ostream& out, const ModeCase& c) { return out << c.name; }

template <class Fixture>
class InEitherMode : public Fixture, public ::testing::WithParamInterface<ModeCase> {
 protected:
  bool batchMode() const override { return this->GetParam().batch; }
};

inline auto batchAndWindow() { return ::testing::Values(ModeCase{"batch", true}, ModeCase{"window", false}); }

inline std::string modeName(const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; }

}  // namespace tessaly::test
