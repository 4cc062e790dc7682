// The mapping tables of the input simulation, without a window: keys and
// mouse buttons to scancodes and bindings, game-controller values, and what
// the bindings set on a Palmo controller.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "input_simulation/sim_palmo_input_mapping.h"
#include "platform/sim_sdl_input_mapping.h"

namespace tessaly {
namespace {

using K = Keyboard::KeyBindings;
using B = Gamepad::ButtonBindings;
using F = palmo_input::Field;

// Sets drop duplicates, so a key shared by two bindings lowers the scancode count and a second key
// for one binding raises it. A binding without a row lowers the first count.
TEST(KeyMappingTable, EveryBindingHasOneDistinctKey) {
  std::set<int> bindings;
  std::set<int> scancodes;
  for (const auto& row : sdl_input::kKeyMappings) {
    bindings.insert(static_cast<int>(row.binding));
    scancodes.insert(row.scancode);
  }
  EXPECT_EQ(bindings.size(), Keyboard::kKeyCount);
  EXPECT_EQ(scancodes.size(), Keyboard::kKeyCount);
}

// Holds one key at a time and checks the whole result, so a key that sets a wrong binding, or one
// more than its own, fails as well. The list is a selection of the bindings; the test above covers
// the completeness of the table.
TEST(KeyMappingTable, KeysOfTheBindings) {
  const std::vector<std::pair<K, SDL_Scancode>> expected{
      {K::NextDevice, SDL_SCANCODE_RIGHTBRACKET}, {K::PreviousDevice, SDL_SCANCODE_LEFTBRACKET},
      {K::MoveForward, SDL_SCANCODE_W},           {K::MoveBackward, SDL_SCANCODE_S},
      {K::MoveLeft, SDL_SCANCODE_A},              {K::MoveRight, SDL_SCANCODE_D},
      {K::MoveUp, SDL_SCANCODE_R},                {K::MoveDown, SDL_SCANCODE_F},
      {K::TurnLeft, SDL_SCANCODE_LEFT},           {K::TurnUp, SDL_SCANCODE_UP},
      {K::TiltLeft, SDL_SCANCODE_Q},              {K::TiltRight, SDL_SCANCODE_E},
      {K::ThumbstickRight, SDL_SCANCODE_J},       {K::ButtonAX, SDL_SCANCODE_B},
      {K::IndexTrigger, SDL_SCANCODE_T},          {K::GripButton, SDL_SCANCODE_U},
      {K::TriggerCurl, SDL_SCANCODE_1},           {K::TriggerForce, SDL_SCANCODE_7},
  };
  for (const auto& [binding, scancode] : expected) {
    // Made anew in each round, so the key of the previous round is not still held.
    sdl_input::ScancodeStates scancodes{};
    scancodes[scancode] = true;
    const Keyboard::KeyStates states = sdl_input::keyStates(scancodes);
    for (std::size_t i = 0; i < Keyboard::kKeyCount; ++i) {
      EXPECT_EQ(states[i], i == Keyboard::index(binding)) << "scancode " << scancode << ", binding " << i;
    }
  }
}

TEST(GameControllerTable, ShiftBindingsReadTheSameButtons) {
  // Gives the button of the first row with this binding, or the invalid button when there is none.
  // Two absent bindings would therefore compare as equal; the count at the end of the test rules
  // that out.
  auto buttonOf = [](B binding) {
    for (const auto& row : sdl_input::kButtonMappings) {
      if (row.binding == binding) {
        return row.button;
      }
    }
    return SDL_CONTROLLER_BUTTON_INVALID;
  };
  EXPECT_EQ(buttonOf(B::ShiftRightShoulder), buttonOf(B::RightShoulder));
  EXPECT_EQ(buttonOf(B::ShiftY), buttonOf(B::Y));
  EXPECT_EQ(buttonOf(B::ShiftX), buttonOf(B::X));
  EXPECT_EQ(buttonOf(B::ShiftA), buttonOf(B::A));
  EXPECT_EQ(buttonOf(B::ShiftB), buttonOf(B::B));
  EXPECT_EQ(buttonOf(B::ShiftMenu), buttonOf(B::Menu));
  EXPECT_EQ(buttonOf(B::LeftShoulder), SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
  EXPECT_EQ(buttonOf(B::Options), SDL_CONTROLLER_BUTTON_BACK);
  EXPECT_EQ(buttonOf(B::Menu), SDL_CONTROLLER_BUTTON_START);
  // Counts the distinct bindings, so one that is missing from the table is noticed here even if
  // the comparisons above passed.
  std::set<int> bindings;
  for (const auto& row : sdl_input::kButtonMappings) {
    bindings.insert(static_cast<int>(row.binding));
  }
  EXPECT_EQ(bindings.size(), Gamepad::kButtonCount);
}

// The result is kept within -32767 to 32767, so both directions have the same reach. This matters
// most when the sign is turned: the negative of -32768 is 32768, which does not fit in 16 bits,
// and the result has to be 32767.
TEST(GameControllerTable, AxisValues) {
  EXPECT_EQ(sdl_input::axisValue(32767, false), 32767);   // trigger 1.0
  EXPECT_EQ(sdl_input::axisValue(-32768, false), -32767);  // stick −1.0
  EXPECT_EQ(sdl_input::axisValue(-32767, false), -32767);
  EXPECT_EQ(sdl_input::axisValue(16384, false), 16384);
  EXPECT_EQ(sdl_input::axisValue(0, true), 0);
  // SDL's sticks read negative when pushed away from the user: forward is positive here.
  EXPECT_EQ(sdl_input::axisValue(-32768, true), 32767);
  EXPECT_EQ(sdl_input::axisValue(12000, true), -12000);
}

// What an active Palmo controller reads for a given keyboard, mouse and game controller.
struct MappingCase {
  // Becomes the last part of the test's name, so it has to be unique among the rows and made of
  // letters, digits and underscores only.
  std::string name;
  // Set directly as bindings, without going through the scancode table.
  std::vector<K> keys;
  // Naming one binding presses its controller button, and with it the other bindings on that
  // button: B::X also sets B::ShiftX.
  std::vector<B> buttons;
  // Trigger and stick values are raw, as the controller delivers them, and still pass through the
  // dead zones.
  std::int16_t rightTrigger = 0;
  std::int16_t leftTrigger = 0;
  std::int16_t rightStickX = 0;
  bool leftMouse = false;
  // Squeezes fully without a key or button, as the row grip_mode shows.
  bool gripMode = false;
  // Matters for the menu key: it sets MenuClick for the left hand and nothing for the right one.
  HandType hand = HandType::Left;
  std::vector<std::pair<F, float>> expected;  // every other field reads 0
};

// Found by GoogleTest through the argument's namespace; without it a failure would print the bytes
// of the struct instead of the row's name.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class PalmoMapping : public ::testing::TestWithParam<MappingCase> {};

// Brings each device into the state of the row, calls updateStates so that the state becomes
// current, and lets palmo_input::apply combine the three into one controller state. All fields are
// then compared, so an input that sets something extra fails just like one that sets too little.
TEST_P(PalmoMapping, FieldsSet) {
  const MappingCase& c = GetParam();
  Keyboard keyboard;
  Keyboard::KeyStates keys{};
  for (K key : c.keys) {
    keys[Keyboard::index(key)] = true;
  }
  keyboard.setState(keys);
  keyboard.updateStates();
  Mouse mouse;
  Mouse::State mouseState;
  // Index 0 is the left button.
  mouseState.buttons[0] = c.leftMouse;
  mouse.setState(mouseState);
  mouse.updateStates();
  Gamepad gamepad;
  Gamepad::State pad;
  pad.connected = true;
  // Buttons are pressed physically: every binding that reads the same
  // controller button goes down with it, as the back end reads them.
  for (B button : c.buttons) {
    // First finds the controller button behind the binding, then presses each binding that has
    // this button. If the table has no row for the binding, `physical` stays invalid.
    SDL_GameControllerButton physical = SDL_CONTROLLER_BUTTON_INVALID;
    for (const auto& row : sdl_input::kButtonMappings) {
      physical = row.binding == button ? row.button : physical;
    }
    for (const auto& row : sdl_input::kButtonMappings) {
      if (row.button == physical) {
        pad.buttons[Gamepad::index(row.binding)] = true;
      }
    }
  }
  pad.rightTrigger = c.rightTrigger;
  pad.leftTrigger = c.leftTrigger;
  pad.rightThumbstickX = c.rightStickX;
  gamepad.setState(pad);
  gamepad.updateStates();

  OmbrixPalmoController::State state;
  palmo_input::apply(state, c.hand, keyboard, mouse, gamepad, c.gripMode);
  // Relies on the field numbers running from 0 without gaps and on ThumbProximity being the last.
  // A field added after it would go unchecked until this limit is moved.
  for (int f = 0; f <= static_cast<int>(F::ThumbProximity); ++f) {
    // Zero unless the row lists the field; if a row listed a field twice, the later value would
    // count.
    float expected = 0.0f;
    for (const auto& [field, value] : c.expected) {
      if (static_cast<int>(field) == f) {
        expected = value;
      }
    }
    EXPECT_NEAR(palmo_input::fieldOf(state, static_cast<F>(f)), expected, 1e-4f) << "field " << f;
  }
}

const std::int16_t kHalfTrigger = 18311;  // 0.5 through the trigger dead zone

INSTANTIATE_TEST_SUITE_P(
    Rows, PalmoMapping,
    ::testing::Values(
        MappingCase{.name = "nothing"},
        MappingCase{.name = "stick_keys", .keys = {K::ThumbstickUp, K::ThumbstickLeft},
                    .expected = {{F::ThumbstickY, 1.0f}, {F::ThumbstickX, -1.0f}}},
        MappingCase{.name = "stick_press_key", .keys = {K::ThumbstickPress},
                    .expected = {{F::ThumbstickTouch, 1.0f}, {F::ThumbstickClick, 1.0f}}},
        MappingCase{.name = "stick_press_pad", .buttons = {B::RightThumbstickButton},
                    .expected = {{F::ThumbstickTouch, 1.0f}, {F::ThumbstickClick, 1.0f}}},
        MappingCase{.name = "button_a_key", .keys = {K::ButtonAX},
                    .expected = {{F::Button1Click, 1.0f}, {F::Button1Touch, 1.0f}}},
        MappingCase{.name = "pad_x_touches", .buttons = {B::X}, .expected = {{F::Button1Touch, 1.0f}}},
        MappingCase{.name = "pad_b", .buttons = {B::B},
                    .expected = {{F::Button2Click, 1.0f}, {F::Button2Touch, 1.0f}}},
        MappingCase{.name = "menu_left", .keys = {K::Menu}, .expected = {{F::MenuClick, 1.0f}}},
        MappingCase{.name = "menu_right_does_nothing", .keys = {K::Menu}, .hand = HandType::Right},
        MappingCase{.name = "index_trigger_key", .keys = {K::IndexTrigger},
                    .expected = {{F::TriggerValue, 1.0f}, {F::TriggerTouch, 1.0f}, {F::TriggerCurl, 1.0f}}},
        MappingCase{.name = "left_mouse_triggers", .leftMouse = true,
                    .expected = {{F::TriggerValue, 1.0f}, {F::TriggerTouch, 1.0f}, {F::TriggerCurl, 1.0f}}},
        MappingCase{.name = "half_trigger", .rightTrigger = kHalfTrigger,
                    .expected = {{F::TriggerValue, 0.5f}, {F::TriggerTouch, 1.0f}, {F::TriggerCurl, 1.0f}}},
        MappingCase{.name = "key_t_wins_over_half_trigger", .keys = {K::IndexTrigger}, .rightTrigger = kHalfTrigger,
                    .expected = {{F::TriggerValue, 1.0f}, {F::TriggerTouch, 1.0f}, {F::TriggerCurl, 1.0f}}},
        MappingCase{.name = "shifted_trigger_curls", .buttons = {B::LeftShoulder}, .rightTrigger = kHalfTrigger,
                    .rightStickX = 32767, .expected = {{F::TriggerCurl, 0.5f}, {F::ThumbstickX, 1.0f}}},
        MappingCase{.name = "grip_key", .keys = {K::GripButton}, .expected = {{F::SqueezeValue, 1.0f}}},
        MappingCase{.name = "grip_mode", .gripMode = true, .expected = {{F::SqueezeValue, 1.0f}}},
        MappingCase{.name = "left_trigger_squeezes", .leftTrigger = kHalfTrigger, .expected = {{F::SqueezeValue, 0.5f}}},
        MappingCase{.name = "right_shoulder", .buttons = {B::RightShoulder}, .expected = {{F::SqueezeValue, 1.0f}}},
        MappingCase{.name = "shifted_right_shoulder_slides", .buttons = {B::LeftShoulder, B::ShiftRightShoulder},
                    .expected = {{F::TriggerSlide, 1.0f}}},
        MappingCase{.name = "shifted_face_buttons", .buttons = {B::LeftShoulder, B::Y, B::X, B::A, B::B},
                    .expected = {{F::TriggerProximity, 1.0f}, {F::StylusForce, 1.0f}, {F::ThumbrestForce, 1.0f},
                                 {F::ThumbProximity, 1.0f}}},
        MappingCase{.name = "shifted_menu_forces", .buttons = {B::LeftShoulder, B::Menu},
                    .expected = {{F::MenuClick, 1.0f}, {F::TriggerForce, 1.0f}}},
        MappingCase{.name = "number_keys",
                    .keys = {K::TriggerCurl, K::TriggerSlide, K::NearTrigger, K::StylusForce, K::ThumbRestForce,
                             K::ThumbNearTouchpad, K::TriggerForce},
                    .expected = {{F::TriggerCurl, 1.0f}, {F::TriggerSlide, 1.0f}, {F::TriggerProximity, 1.0f},
                                 {F::StylusForce, 1.0f}, {F::ThumbrestForce, 1.0f}, {F::ThumbProximity, 1.0f},
                                 {F::TriggerForce, 1.0f}}},
        MappingCase{.name = "options_touches_thumbrest", .buttons = {B::Options}, .expected = {{F::ThumbrestTouch, 1.0f}}}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessaly
