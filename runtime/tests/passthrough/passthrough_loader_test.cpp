// Passthrough and environment depth through Debian's OpenXR loader: our
// client application runs its tables against the built runtime
// (XR_RUNTIME_JSON names our manifest) in batch mode, with the environment
// server ambrel as a child on its fixed port where a table needs it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrel_child.h"
#include "kavren_client_library/kavren_client.h"
#include "passthrough/sim_passthrough_manager.h"
#include "child_process.h"
#include "port_check.h"
#include "streaming_neighbour.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PassthroughThroughLoader : public ::testing::Test {
 protected:
  // The runtime in the client reaches the server on the fixed port, or
  // expects nothing there.
  void SetUp() override { TESSALY_ASSERT_PORT_FREE(33792); }

  test::ChildResult runClient(const std::string& mode, json settings = json::object(),
                              const std::string& count = std::string(), const std::string& every = std::string()) {
    json config = {{"use_batch_mode", true}, {"log_level", "warning"}};
    config.update(settings);
    const fs::path configFile = home_.path() / "sim_core_configuration.json";
    std::ofstream(configFile) << config.dump(1);
    std::vector<std::string> arguments = {mode};
    if (!count.empty()) arguments.push_back(count);
    if (!every.empty()) arguments.push_back(every);
    return test::runChild(PASSTHROUGH_CLIENT_PATH, arguments,
                          test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), configFile.string()));
  }

  // The messages the runtime logged at `level` ('E', 'W', 'I'), in order.
  static std::vector<std::string> logged(const std::string& log, char level) {
    const std::regex line(std::string(R"(\]\[)") + level + R"(\]\[[^\]]*\] (.*))");
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) {
      std::smatch match;
      if (std::regex_search(text, match, line)) messages.push_back(match[1]);
    }
    return messages;
  }

  static std::string printed(const std::string& out, const std::string& label) {
    const std::string key = "value " + label + " ";
    const std::size_t at = out.find(key);
    return at == std::string::npos ? "?" : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  }

  static void expectClean(const test::ChildResult& child) {
    ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
    EXPECT_EQ(child.out.find("FAILED"), std::string::npos) << child.out;
  }

  test::TempHome home_{"tessaly_passthrough_loader"};
};

TEST_F(PassthroughThroughLoader, SystemPropertiesWithoutTheExtensions) {
  const auto child = runClient("system");
  expectClean(child);
  EXPECT_EQ(printed(child.out, "flags"), "1 1 0") << "passthrough and depth supported, hand removal untouched";
}

TEST_F(PassthroughThroughLoader, WithoutServerNothingConnectsAndFramesGoOn) {
  const auto child = runClient("noserver");
  expectClean(child);
}

TEST_F(PassthroughThroughLoader, TablesWithServerInBothModes) {
  struct Case {
    const char* format;
    json resolution;
  };
  const Case cases[] = {{"jpeg", json::object()}, {"gpu_handle", {{"width", 640}, {"height", 480}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    test::AmbrelChild ambrel;
    std::string error;
    ASSERT_TRUE(ambrel.start(error)) << error;
    json settings = {{"kqz_texture_format", c.format}};
    if (!c.resolution.empty()) settings["kqz_passthrough_resolution"] = c.resolution;
    const auto child = runClient("server", settings);
    expectClean(child);
    EXPECT_EQ(printed(child.out, "depth-range"), "0.100 inf");
    EXPECT_EQ(printed(child.out, "depth-size"), "0 0") << "the state of no depth swapchain is not written";

    const auto warnings = logged(child.err, 'W');
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "xrSetEnvironmentDepthHandRemovalVEXA() returns success, although the functionality is not "
                         "simulated"),
              1)
        << child.err;
    // The session's end: layers first, the passthrough last.
    auto at = [&](const std::string& prefix) {
      return std::find_if(warnings.begin(), warnings.end(),
                          [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }) -
             warnings.begin();
    };
    const auto layerLine = at("Cleaning up XrPassthroughLayerQV: ");
    const auto depthLine = at("Cleaning up XrEnvironmentDepthProviderVEXA: ");
    const auto passthroughLine = at("Cleaning up XrPassthroughQV: ");
    ASSERT_LT(passthroughLine, static_cast<std::ptrdiff_t>(warnings.size())) << child.err;
    EXPECT_LT(layerLine, depthLine) << child.err;
    EXPECT_LT(depthLine, passthroughLine) << child.err;
    // The stream went on while depth held it: no loss was noticed.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "The environment server's passthrough stream ended; reconnecting when it answers"),
              0);
  }
}

TEST_F(PassthroughThroughLoader, StylesTablesMeshesAndProjectedGeometry) {
  test::AmbrelChild ambrel;
  std::string error;
  ASSERT_TRUE(ambrel.start(error)) << error;
  const auto child = runClient("styles", {{"kqz_texture_format", "gpu_handle"},
                                          {"kqz_passthrough_resolution", {{"width", 256}, {"height", 256}}}});
  expectClean(child);
  const auto errors = logged(child.err, 'E');
  auto has = [&](const std::string& message) {
    return std::find(errors.begin(), errors.end(), message) != errors.end();
  };
  EXPECT_TRUE(has("Invalid resolution, must be a power of 2")) << child.err;
  EXPECT_TRUE(has("Invalid color lut handle passed to passthrough style")) << child.err;
  EXPECT_TRUE(has("Unsupported passthrough style type: 1000118001.")) << child.err;
  EXPECT_TRUE(has("when beginUpdate, the mesh must be in UndefinedTopology (0) or Ready (2) state, it was in state (1)"))
      << child.err;
  EXPECT_TRUE(has("Creating a geometry instance on an unprojected layer won't be used")) << child.err;
  // The session's end: layers (with their instances), meshes, the passthrough (with its tables).
  const auto warnings = logged(child.err, 'W');
  std::vector<std::string> order;
  for (const auto& message : warnings) {
    if (message.rfind("Cleaning up ", 0) != 0) continue;
    const std::string kind = message.substr(12, message.find(':') - 12);
    if (order.empty() || order.back() != kind) order.push_back(kind);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"XrPassthroughLayerQV", "XrTriangleMeshQV", "XrPassthroughQV"}))
      << child.err;
}

// Passthroughs made and destroyed a few hundred times (never started,
// started once, streaming) in two runs of the client: every client state the
// server made for them is released again (streams the runtime closed end at
// once; a state no stream ever began the server drops after a short while),
// and the server's resident memory does not grow from one run to the next.
TEST_F(PassthroughThroughLoader, CreateAndDestroyLeavesTheServerNothing) {
  test::AmbrelChild ambrel;
  std::string error;
  ASSERT_TRUE(ambrel.start(error)) << error;
  const json settings = {{"kqz_passthrough_resolution", {{"width", 512}, {"height", 512}}}};
  // Fewer in a sanitizer build, which runs every program several times slower.
  const int count = std::max(10, 40 / test::kSanitizerSlowdown);
  long settled[2] = {-1, -1};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::size_t connectionsBefore = ambrel.connections();
    const auto child = runClient("churn", settings, std::to_string(count));
    expectClean(child);
    // Every start connected, or was refused by a server holding too many clients.
    int calls = 0;
    int refused = -1;
    std::istringstream(printed(child.out, "churn")) >> calls >> refused;
    ASSERT_GE(refused, 0) << child.out;
    // A destroyed passthrough closes what it opened on the server, so a full
    // server is rare: the streaming passthroughs connect and stream.
    EXPECT_LE(refused, count / 4) << "starts refused by a server full of states its clients left\n"
                                  << child.out << child.err;
    // Every state the server made is released within its wait for a stream
    // to begin, and a little more.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20 * test::kSanitizerSlowdown);
    while (ambrel.connections() != ambrel.cleanups() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ambrel.connections() - connectionsBefore + static_cast<std::size_t>(refused),
              static_cast<std::size_t>(2 * count))
        << "the started passthroughs connected";
    EXPECT_EQ(ambrel.connections(), ambrel.cleanups()) << "client states left on the server";
    settled[run] = ambrel.residentKilobytes();
    std::printf("ambrel after run %d: %zu connections, %zu cleanups, %ld kB resident\n", run, ambrel.connections(),
                ambrel.cleanups(), settled[run]);
  }
  ASSERT_GT(settled[0], 0);
  EXPECT_LT(settled[1] - settled[0], 64 * 1024) << "kB the server grew by in the second run";
  EXPECT_EQ(ambrel.count("called StartPassthrough before ConnectPassthrough"), 0u) << ambrel.output();
}

// The server's peak resident memory (VmHWM) in kilobytes; -1 when unknown.
long peakKilobytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(static_cast<long>(pid)) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// An application that makes its one passthrough anew every two frames
// (create running, layer, two frames, destroy), alone on the server and
// while eight other clients stream from it: it never holds more than one
// passthrough, so no create is refused, whatever the server still does for
// the clients it has left; every state the server made for it is released,
// and the server's memory stays within what the clients there hold.
TEST_F(PassthroughThroughLoader, RecreatingThePassthroughEveryTwoFramesIsNeverRefused) {
  struct Case {
    const char* name;
    int neighbours;
  };
  const Case cases[] = {{"alone", 0}, {"beside eight streaming clients", 8}};
  const int frames = std::max(60, 120 / test::kSanitizerSlowdown);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::AmbrelChild ambrel;
    std::string error;
    ASSERT_TRUE(ambrel.start(error)) << error;
    std::vector<std::unique_ptr<test::StreamingNeighbour>> neighbours;
    for (int i = 0; i < c.neighbours; ++i) {
      neighbours.push_back(std::make_unique<test::StreamingNeighbour>());
      ASSERT_TRUE(neighbours.back()->start(512)) << "neighbour " << i;
    }
    const std::size_t connectionsBefore = ambrel.connections();
    const long residentBefore = ambrel.residentKilobytes();
    // At the device profile's passthrough resolution (1024 x 1024).
    const auto child = runClient("recreate", json::object(), std::to_string(frames), "2");
    expectClean(child);
    int creates = 0;
    int refused = -1;
    double seconds = 0;
    std::istringstream(printed(child.out, "recreate")) >> creates >> refused >> seconds;
    EXPECT_EQ(creates, frames / 2) << child.out;
    EXPECT_EQ(refused, 0) << "creates refused of " << creates << "\n" << ambrel.output().substr(0, 4000);
    // The application's states are all released; the neighbours keep theirs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20 * test::kSanitizerSlowdown);
    while (ambrel.connections() - ambrel.cleanups() != neighbours.size() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ambrel.connections() - ambrel.cleanups(), neighbours.size()) << "client states left on the server";
    // Each create makes at most one state on the server. A passthrough that
    // goes before its connection was sent (two frames on a loaded machine)
    // makes none, so fewer may connect than were made.
    EXPECT_GT(ambrel.connections(), connectionsBefore) << "the application's passthroughs connected";
    EXPECT_LE(ambrel.connections() - connectionsBefore, static_cast<std::size_t>(creates));
    // A 1024 x 1024 state holds about 25 MB once drawn: the peak allows for
    // the application's state and the states of its gone passthroughs the
    // server is still releasing (at most kMaxGoneClientStates), with room.
    const long peak = peakKilobytes(ambrel.pid());
    EXPECT_LT(peak - residentBefore, 512 * 1024) << "kB above the resident memory before the loop";
    for (const auto& neighbour : neighbours) EXPECT_GT(neighbour->frames.load(), 0);
    std::printf("%s: %d creates, %d refused in %.1f s; ambrel %ld kB before, peak %ld kB, %ld kB after\n", c.name,
                creates, refused, seconds, residentBefore, peak, ambrel.residentKilobytes());
  }
}

// A pipelined application in both frame modes: frames on one thread with
// the passthrough layer (opaque and alpha-blended in turns), a second thread
// pausing, starting, destroying and creating the passthrough and its layer
// at random 5 to 20 ms intervals, the validation layer watching (threading
// checks included). Nothing aborts, every command answers as the
// application's own calls say, and the validation layer reports nothing.
TEST_F(PassthroughThroughLoader, LifecycleOnASecondThreadBesidePipelinedFrames) {
  test::AmbrelChild ambrel;
  std::string error;
  ASSERT_TRUE(ambrel.start(error)) << error;
  for (const char* format : {"jpeg", "gpu_handle"}) {
    SCOPED_TRACE(format);
    const json settings = {{"kqz_texture_format", format},
                           {"kqz_passthrough_resolution", {{"width", 256}, {"height", 256}}},
                           {"composition", {{"alpha_blend_enabled", true}}}};
    const auto child = runClient("pipelined", settings, "400");
    ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status) << "\n"
                                         << child.out << child.err.substr(child.err.size() > 4000 ? child.err.size() - 4000 : 0);
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out;
    EXPECT_EQ(child.out.find("FAILED"), std::string::npos) << child.out;
    EXPECT_NE(printed(child.out, "pipelined"), "?") << child.out;
    std::printf("%s: %s\n", format, printed(child.out, "pipelined").c_str());
  }
}

}  // namespace
}  // namespace tessaly
