// The consent modal from the user's side: hello_xr runs on the runtime in its
// windowed mode on an X server of the test's own, with a fresh home whose only
// settings name the upload endpoint (the test's loopback HTTPS server). The
// modal "Help improve Tessaly" shows ahead of the Settings window's welcome
// (a screenshot check), xdotool clicks "Share Additional Data", the choice is
// stored, the server receives it, and the welcome follows.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "display_support.h"
#include "toolcraft/deskmetrics/analytics/tests/AnalyticsSupport.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the pop-ups sit in the 1600 x 1200 window: both are centred. The
// modal is 570 wide, the welcome 800: a point between their left edges is
// dimmed background under the modal and the welcome's own background under
// the welcome.
constexpr int kModalTextX = 800, kModalTextY = 500;
constexpr int kBetweenEdgesX = 460, kBetweenEdgesY = 600;
// "Share Additional Data", the modal's first button, below the text.
constexpr int kShareX = 611, kShareY = 775;

// A pop-up's background (the dark theme's window colour).
bool dark(const Screenshot::Rgb& p) { return p.r < 60 && p.g < 60 && p.b < 70; }
// A button of the dark theme.
bool blue(const Screenshot::Rgb& p) { return p.r < 40 && p.b > 150; }

std::string describe(const Screenshot::Rgb& p) {
  return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

// Screenshots until `check` holds for one; the last one taken.
std::optional<Screenshot> waitForScreen(const XServer& x, std::uint64_t window,
                                        const std::function<bool(const Screenshot&)>& check,
                                        std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Screenshot> shot;
  while (std::chrono::steady_clock::now() < deadline) {
    shot = screenshot(x.display(), window);
    if (shot && check(*shot)) return shot;
    std::this_thread::sleep_for(500ms);
  }
  return shot;
}

std::optional<bool> storedConsent(const TempHome& home) {
  const std::string text = readFile(home.persistDir() / "persistent_data.json");
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false, true);
  if (!document.is_object() || !document.contains("telemetry") || !document["telemetry"].contains("consent_full") ||
      !document["telemetry"]["consent_full"].is_boolean()) {
    return std::nullopt;
  }
  return document["telemetry"]["consent_full"].get<bool>();
}

TEST(TelemetryConsentWindow, TheModalAsksFirstAndStoresTheChoice) {
  analytics_test::startServer();
  const std::string bucket = "consent_window";
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_consent_window");
  fs::create_directories(home.persistDir());
  std::ofstream(home.persistDir() / "persistent_data.json")
      << nlohmann::json{{"telemetry",
                         {{"endpoint", analytics_test::base(bucket, "ok")},
                          {"privacy_endpoint", analytics_test::base(bucket, "schema")},
                          {"app_id", "4242"},
                          {"access_token", "consent-window-token"},
                          {"ca_file", analytics_test::caFile()}}}}
             .dump(2)
      << "\n";

  Process hello(HELLO_XR_PATH, {"-g", "Vulkan2"}, applicationEnvironment(x, home, RUNTIME_MANIFEST));
  ASSERT_TRUE(hello.started());
  const auto window = waitForWindow(x, 90s);
  ASSERT_TRUE(window) << hello.output();
  ASSERT_TRUE(hello.waitForText("from XR_SESSION_STATE_VISIBLE to XR_SESSION_STATE_FOCUSED", 60s)) << hello.output();

  // The modal, and no welcome beside it: the modal's text area is dark, its
  // button blue, the point between the two pop-ups' left edges is dimmed
  // background.
  auto modal = [](const Screenshot& s) {
    return dark(s.at(kModalTextX, kModalTextY)) && blue(s.at(kShareX, kShareY)) &&
           !dark(s.at(kBetweenEdgesX, kBetweenEdgesY));
  };
  auto shot = waitForScreen(x, window->id, modal, 60s);
  ASSERT_TRUE(shot);
  ASSERT_TRUE(modal(*shot)) << "text " << describe(shot->at(kModalTextX, kModalTextY)) << ", button "
                            << describe(shot->at(kShareX, kShareY)) << ", beside "
                            << describe(shot->at(kBetweenEdgesX, kBetweenEdgesY));
  // A few frames later the welcome still waits.
  std::this_thread::sleep_for(2s);
  shot = screenshot(x.display(), window->id);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(modal(*shot));

  ASSERT_TRUE(click(x, *window, kShareX, kShareY));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!storedConsent(home) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(storedConsent(home), true) << readFile(home.persistDir() / "persistent_data.json");

  // The welcome follows, and the modal does not come back: the point beside
  // the modal is now inside the wider welcome, and the modal's button is gone.
  auto welcome = [](const Screenshot& s) {
    return dark(s.at(kBetweenEdgesX, kBetweenEdgesY)) && !blue(s.at(kShareX, kShareY));
  };
  shot = waitForScreen(x, window->id, welcome, 30s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(welcome(*shot)) << describe(shot->at(kBetweenEdgesX, kBetweenEdgesY));
  std::this_thread::sleep_for(2s);
  shot = screenshot(x.display(), window->id);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(welcome(*shot));

  hello.closeInput();
  const int status = hello.wait(90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hello.output();
  EXPECT_EQ(hello.output().find("consent-window-token"), std::string::npos) << "the token reached a log line";

  // The choice reached the server, as a full message with "Full" and as an essential one.
  int full = 0;
  int essential = 0;
  for (const auto& post : analytics_test::posts(bucket)) {
    Json::Value body;
    Json::Reader().parse(post["body"].asString(), body);
    for (const auto& event : body["message"]["data"]) {
      if (event["extra"]["event_label"].asString() != "consent_updated") continue;
      if (event["name"].asString() == "tessaly_message") {
        ++full;
        EXPECT_EQ(event["extra"]["event_value"].asString(), "Full");
      } else if (event["name"].asString() == "tessaly_message_essential") {
        ++essential;
      }
    }
  }
  EXPECT_EQ(full, 1);
  EXPECT_EQ(essential, 1);
}

}  // namespace
}  // namespace tessaly::test
