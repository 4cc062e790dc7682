// The simulated hands and the virtual keyboard from the user's side: our
// client runs on the runtime in its windowed mode through the real loader, on
// an X server of the test's own, and the test types into the desktop window
// with xdotool as a user would.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../window/display_support.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowedKeyboard, TypedTextReachesTheClientAndCloseHidesTheKeyboard) {
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_keyboard_window");
  writeSettledUserData(home);
  Process client(HAND_CLIENT_PATH, {"windowed-keyboard"}, applicationEnvironment(x, home, RUNTIME_MANIFEST));
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.waitForText("ready", 90s)) << client.output();
  const auto window = waitForWindow(x, 30s);
  ASSERT_TRUE(window) << client.output();
  ASSERT_TRUE(xdotool(x, {"windowfocus", "--sync", windowIdText(window->id)}));
  // The popup is a 900 x 300 modal in the middle of the 1600 x 1200 window; its
  // text field takes the keyboard focus when it opens. Frames of the software
  // renderer may be slow under load: until the popup is up, a typed key goes
  // to the simulation, so the first key is typed again until it arrives.
  std::size_t mark = client.lines().size();
  bool first = false;
  for (int attempt = 0; attempt < 12 && !first; ++attempt) {
    ASSERT_TRUE(click(x, *window, 450, 516));
    ASSERT_TRUE(xdotool(x, {"type", "a"}));
    first = client.waitForText("event COMMIT a", 10s, mark).has_value();
  }
  ASSERT_TRUE(first) << client.output();
  ASSERT_TRUE(xdotool(x, {"type", "b"}));
  ASSERT_TRUE(client.waitForText("event COMMIT b", 90s, mark)) << client.output();
  // A key held until the frame loop has seen it.
  ASSERT_TRUE(xdotool(x, {"keydown", "BackSpace"}));
  const bool backspace = client.waitForText("event BACKSPACE", 90s, mark).has_value();
  ASSERT_TRUE(xdotool(x, {"keyup", "BackSpace"}));
  ASSERT_TRUE(backspace) << client.output();
  // "Close" below the text field.
  ASSERT_TRUE(click(x, *window, 378, 544));
  ASSERT_TRUE(client.waitForText("event HIDDEN", 90s, mark)) << client.output();
  const int status = client.wait(90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client.output();

  std::vector<std::string> events;
  for (const auto& line : client.lines()) {
    if (line.rfind("event ", 0) == 0) {
      events.push_back(line.substr(6));
    }
  }
  // A first key typed again, or a held BackSpace repeating under slow frames,
  // repeats its event; repeats aside the client saw exactly these.
  std::vector<std::string> distinct;
  for (const auto& event : events) {
    if (distinct.empty() || distinct.back() != event) {
      distinct.push_back(event);
    }
  }
  const std::vector<std::string> expected = {"SHOWN", "COMMIT a", "COMMIT b", "BACKSPACE", "HIDDEN"};
  EXPECT_EQ(distinct, expected) << client.output();
}

TEST(WindowedHands, NumberKeysSwitchTheLeftHandsGesture) {
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_hands_window");
  // The left hand on hand tracking; the number keys drive the active hand devices.
  writeSettledUserData(home, {{"tracking", {{"input", {{"left", 1}}}}}});
  Process client(HAND_CLIENT_PATH, {"windowed-hands"}, applicationEnvironment(x, home, RUNTIME_MANIFEST));
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.waitForText("ready", 90s)) << client.output();
  const auto window = waitForWindow(x, 30s);
  ASSERT_TRUE(window) << client.output();
  ASSERT_TRUE(xdotool(x, {"windowfocus", "--sync", windowIdText(window->id)}));

  // The thumb-index distance the client reports once a key changed the gesture:
  // the key is held until the client reports a new distance (frames of the
  // software renderer may be slow under load).
  ASSERT_TRUE(client.waitForText("distance ", 90s)) << "the left hand is tracked\n" << client.output();
  auto distanceAfter = [&](const char* key) -> float {
    const std::size_t mark = client.lines().size();
    EXPECT_TRUE(xdotool(x, {"keydown", key}));
    const auto at = client.waitForLine([](const std::string& line) { return line.rfind("distance ", 0) == 0; }, 90s,
                                       mark);
    EXPECT_TRUE(xdotool(x, {"keyup", key}));
    if (!at) {
      ADD_FAILURE() << "no new distance after key " << key << "\n" << client.output();
      return -1.0f;
    }
    return std::stof(client.lines()[*at].substr(9));
  };
  EXPECT_LT(distanceAfter("3"), 0.001f) << "the thumb and index tips meet in \"pinch\"";
  const float open = distanceAfter("1");
  EXPECT_GT(open, 0.03f) << "apart in \"default\"";
  const float poke = distanceAfter("2");
  EXPECT_GT(poke, 0.03f);
  const float grab = distanceAfter("4");
  EXPECT_GT(grab, 0.0f);
  EXPECT_LT(distanceAfter("3"), 0.001f);

  ASSERT_TRUE(sendCloseRequest(x.display(), window->id));
  const int status = client.wait(90s);
  EXPECT_TRUE(WIFEXITED(status)) << client.output();
}

}  // namespace
}  // namespace tessaly::test
