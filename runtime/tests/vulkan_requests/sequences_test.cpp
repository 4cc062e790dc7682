// Vulkan instances, devices, sessions and OpenXR instances made in the orders
// OpenXR allows, each sequence run by our client application
// (tessaly_sequences_client) in a process of its own against the built
// runtime in batch mode, the validation layer on: through Debian's OpenXR
// loader, or through the runtime's own xrGetInstanceProcAddr where the
// loader would answer in its place. Each row names the result OpenXR names
// for every step; a valid call logs no error line and the validation layer
// reports nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLimitReached = -10;   // XR_ERROR_LIMIT_REACHED
constexpr int kDeviceInvalid = -38;  // XR_ERROR_GRAPHICS_DEVICE_INVALID

struct Sequence {
  const char* id;  // the test's name
  const char* label;
  const char* name;
  bool direct;  // through the runtime's own xrGetInstanceProcAddr
  // "<step>: <result>" lines the client must print.
  std::vector<std::string> steps;
  // The runtime's error lines, each logged once; no other error line.
  std::vector<std::string> errors;
  // Other lines of the runtime's, each logged once.
  std::vector<std::string> lines;
};

// The row's name in test output.
void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.label; }

std::string step(const std::string& name, int result) { return name + ": " + std::to_string(result); }

// A session on a device: made, begun, a swapchain made and shown in two frames, both destroyed.
std::vector<std::string> deviceUse(const std::string& name) {
  return {step(name + " session", 0),   step(name + " begin", 0),
          step(name + " swapchain", 0), step(name + " frames", 0),
          step(name + " swapchain destroyed", 0), step(name + " session destroyed", 0)};
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<Sequence> sequences() {
  const std::vector<std::string> secondVulkanInstance =
      joined({{step("instance", 0), step("first vulkan instance", 0), step("first physical device", 0),
               step("second vulkan instance", 0), step("device on the first physical device", 0)},
              deviceUse("device"),
              {step("instance destroyed", 0)}});
  const std::vector<std::string> secondInstanceBeside = {
      step("first instance", 0),  step("device", 0),
      step("first session", 0),   step("first swapchain", 0),
      step("first frame", 0),     step("second instance", kLimitReached),
      step("first frames after", 0), step("first swapchain destroyed", 0),
      step("first session destroyed", 0), step("first instance destroyed", 0),
      step("third instance", 0),  step("third instance destroyed", 0)};
  const std::string oneAtATime =
      "An instance already exists: the runtime runs one instance at a time (XR_ERROR_LIMIT_REACHED)";
  return {
      {"SecondVkInstanceDestroyed", "a second VkInstance made through the runtime and destroyed before the device",
       "second-vulkan-instance-destroyed", false, secondVulkanInstance, {}, {}},
      {"SecondVkInstanceAlive", "a second VkInstance made through the runtime and left alive", "second-vulkan-instance-alive", false,
       secondVulkanInstance, {}, {}},
      {"PhysicalDevicesOfTwoVkInstances", "the physical devices of two VkInstances, a device on each", "two-vulkan-instances-asked", false,
       joined({{step("first physical device", 0), step("second physical device", 0), "physical devices differ: 1",
                step("device on the first physical device", 0), step("device on the second physical device", 0)},
               deviceUse("first device"), deviceUse("second device"), {step("instance destroyed", 0)}}),
       {}, {}},
      {"SessionAgainOnTheDevice", "a session destroyed and a second on the same device, each with multisampled storage",
       "session-again-on-the-device", false,
       joined({{step("device", 0)}, deviceUse("first"), deviceUse("second"), {step("instance destroyed", 0)}}), {},
       {}},
      {"RefusedSessionThenValid", "a session refused for a foreign physical device, then a valid one with multisampled storage",
       "refused-session-then-valid", false,
       joined({{step("device", 0), step("foreign physical device session", kDeviceInvalid)},
               deviceUse("valid"),
               {step("instance destroyed", 0)}}),
       {"xrCreateSession: the Vulkan binding's physical device 0x5eed is not a physical device of its instance "},
       {}},
      // Debian's loader keeps one instance at a time itself.
      {"SecondInstanceThroughTheLoader", "a second OpenXR instance beside the first, through the loader", "second-instance-beside", false,
       secondInstanceBeside, {}, {}},
      {"SecondInstanceThroughTheRuntime", "a second OpenXR instance beside the first, through the runtime itself", "second-instance-beside", true,
       secondInstanceBeside, {}, {oneAtATime}},
      {"InstancesOneAfterAnother", "three OpenXR instances one after another", "instances-one-after-another", false,
       joined({{step("instance 1", 0)}, deviceUse("instance 1"), {step("instance 1 destroyed", 0)},
               {step("instance 2", 0)}, deviceUse("instance 2"), {step("instance 2 destroyed", 0)},
               {step("instance 3", 0), step("instance 3 system", 0), step("instance 3 destroyed", 0)}}),
       {}, {}},
  };
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class VulkanSequences : public ::testing::TestWithParam<Sequence> {};

// Each step gets its result, no valid call logs an error line, the validation layer is silent.
TEST_P(VulkanSequences, GetTheResultsOpenXrNamesWithoutAnErrorLine) {
  const Sequence& sequence = GetParam();
  SCOPED_TRACE(sequence.label);
  const tessaly::test::TempHome home("tessaly_sequences");
  ASSERT_FALSE(home.path().empty());
  const fs::path config = home.path() / "sim_core_configuration.json";
  std::ofstream(config) << "{\"use_batch_mode\": true, \"log_level\": \"warning\"}\n";
  std::vector<std::string> arguments = {sequence.name};
  if (sequence.direct) arguments.emplace_back("direct");
  const tessaly::test::ChildResult child = tessaly::test::runChild(
      SEQUENCES_CLIENT_PATH, arguments,
      tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home.path(), config.string()));
  const std::string all = child.out + child.err;
  ASSERT_FALSE(WIFSIGNALED(child.status)) << "ended by signal " << WTERMSIG(child.status) << "\n" << all;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << all;
  std::vector<std::string> out;
  std::istringstream lines(child.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  for (const std::string& expected : sequence.steps) {
    EXPECT_NE(std::find(out.begin(), out.end(), expected), out.end()) << "missing \"" << expected << "\"\n"
                                                                      << child.out;
  }
  for (const std::string& line : sequence.errors) EXPECT_EQ(occurrences(child.err, line), 1u) << child.err;
  for (const std::string& line : sequence.lines) EXPECT_EQ(occurrences(child.err, line), 1u) << child.err;
  EXPECT_EQ(occurrences(child.err, "[E]"), sequence.errors.size()) << child.err;
  EXPECT_NE(std::find(out.begin(), out.end(), "validation errors: 0"), out.end()) << child.out;
  EXPECT_NE(std::find(out.begin(), out.end(), "done"), out.end()) << child.out;
}

INSTANTIATE_TEST_SUITE_P(Table, VulkanSequences, ::testing::ValuesIn(sequences()),
                         [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.id); });

}  // namespace
