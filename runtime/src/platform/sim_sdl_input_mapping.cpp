/*
 * Turns raw SDL keyboard and game-controller readings into the records the input simulation takes.
 * Two constant tables pair each binding with its SDL source, and the conversions walk them row by
 * row, so remapping an input means editing a row and no logic. The window's pump calls the
 * controller reader after SDL has handled its events, while key states are converted from a
 * scancode array the window keeps. Nothing here holds state or takes a lock; guarding the arrays
 * passed in is up to the caller.
 */
#include "platform/sim_sdl_input_mapping.h"

#include <algorithm>

namespace tessaly::sdl_input {

namespace {
using K = Keyboard::KeyBindings;
using B = Gamepad::ButtonBindings;
}  // namespace

// Row order is free, since each result is stored by its binding. The array's size is fixed by the
// key count: a surplus row fails to compile, but a missing one compiles and leaves a zero-filled
// row at the end.
const std::array<KeyMapping, Keyboard::kKeyCount> kKeyMappings{{
    {K::NextDevice, SDL_SCANCODE_RIGHTBRACKET},
    {K::PreviousDevice, SDL_SCANCODE_LEFTBRACKET},
    {K::MoveForward, SDL_SCANCODE_W},
    {K::MoveBackward, SDL_SCANCODE_S},
    {K::MoveLeft, SDL_SCANCODE_A},
    {K::MoveRight, SDL_SCANCODE_D},
    {K::MoveUp, SDL_SCANCODE_R},
    {K::MoveDown, SDL_SCANCODE_F},
    {K::TurnLeft, SDL_SCANCODE_LEFT},
    {K::TurnRight, SDL_SCANCODE_RIGHT},
    {K::TurnUp, SDL_SCANCODE_UP},
    {K::TurnDown, SDL_SCANCODE_DOWN},
    {K::TiltLeft, SDL_SCANCODE_Q},
    {K::TiltRight, SDL_SCANCODE_E},
    {K::ThumbstickUp, SDL_SCANCODE_Y},
    {K::ThumbstickDown, SDL_SCANCODE_H},
    {K::ThumbstickLeft, SDL_SCANCODE_G},
    {K::ThumbstickRight, SDL_SCANCODE_J},
    {K::ThumbstickPress, SDL_SCANCODE_I},
    {K::ButtonAX, SDL_SCANCODE_B},
    {K::ButtonBY, SDL_SCANCODE_N},
    {K::Menu, SDL_SCANCODE_M},
    {K::IndexTrigger, SDL_SCANCODE_T},
    {K::GripButton, SDL_SCANCODE_U},
    {K::TriggerCurl, SDL_SCANCODE_1},
    {K::TriggerSlide, SDL_SCANCODE_2},
    {K::NearTrigger, SDL_SCANCODE_3},
    {K::StylusForce, SDL_SCANCODE_4},
    {K::ThumbRestForce, SDL_SCANCODE_5},
    {K::ThumbNearTouchpad, SDL_SCANCODE_6},
    {K::TriggerForce, SDL_SCANCODE_7},
}};

// The Shift rows repeat buttons already used above, and no modifier is checked here: pressing Y
// sets both Y and ShiftY, so telling them apart is left to the reader of the state.
const std::array<ButtonMapping, Gamepad::kButtonCount> kButtonMappings{{
    {B::LeftShoulder, SDL_CONTROLLER_BUTTON_LEFTSHOULDER},
    {B::DpadUp, SDL_CONTROLLER_BUTTON_DPAD_UP},
    {B::DpadDown, SDL_CONTROLLER_BUTTON_DPAD_DOWN},
    {B::DpadLeft, SDL_CONTROLLER_BUTTON_DPAD_LEFT},
    {B::DpadRight, SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
    {B::RightThumbstickButton, SDL_CONTROLLER_BUTTON_RIGHTSTICK},
    {B::Options, SDL_CONTROLLER_BUTTON_BACK},
    {B::RightShoulder, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
    {B::Menu, SDL_CONTROLLER_BUTTON_START},
    {B::A, SDL_CONTROLLER_BUTTON_A},
    {B::X, SDL_CONTROLLER_BUTTON_X},
    {B::B, SDL_CONTROLLER_BUTTON_B},
    {B::Y, SDL_CONTROLLER_BUTTON_Y},
    {B::ShiftRightShoulder, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
    {B::ShiftY, SDL_CONTROLLER_BUTTON_Y},
    {B::ShiftX, SDL_CONTROLLER_BUTTON_X},
    {B::ShiftA, SDL_CONTROLLER_BUTTON_A},
    {B::ShiftB, SDL_CONTROLLER_BUTTON_B},
    {B::ShiftMenu, SDL_CONTROLLER_BUTTON_START},
}};

Keyboard::KeyStates keyStates(const ScancodeStates& scancodes) {
  Keyboard::KeyStates states{};
  for (const KeyMapping& row : kKeyMappings) {
    // Unchecked indexing on both sides, so a row's scancode must be below SDL_NUM_SCANCODES. With
    // W held, the entry for MoveForward becomes true.
    states[Keyboard::index(row.binding)] = scancodes[row.scancode];
  }
  return states;
}

std::int16_t axisValue(std::int16_t raw, bool invert) {
  // SDL's range is lopsided: -32768 / 32767 falls just below -1. Clamping before the flip turns an
  // inverted -32768 into 32767, where a plain negation would give 32768, which does not fit in 16
  // bits.
  float value = std::clamp(static_cast<float>(raw) / 32767.0f, -1.0f, 1.0f);
  if (invert) {
    value = -value;
  }
  return static_cast<std::int16_t>(value * 32767.0f);
}

Gamepad::State readGamepad(SDL_GameController* controller) {
  Gamepad::State state{};
  // No controller gives the value-initialised state, returned before connected is set.
  if (controller == nullptr) {
    return state;
  }
  state.connected = true;
  auto axis = [controller](SDL_GameControllerAxis a) { return SDL_GameControllerGetAxis(controller, a); };
  state.leftThumbstickX = axisValue(axis(SDL_CONTROLLER_AXIS_LEFTX), false);
  // Only the two vertical stick axes are flipped, so that up reads positive; triggers rest at 0
  // and grow when pulled, so they keep their sign.
  state.leftThumbstickY = axisValue(axis(SDL_CONTROLLER_AXIS_LEFTY), true);
  state.rightThumbstickX = axisValue(axis(SDL_CONTROLLER_AXIS_RIGHTX), false);
  state.rightThumbstickY = axisValue(axis(SDL_CONTROLLER_AXIS_RIGHTY), true);
  state.leftTrigger = axisValue(axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT), false);
  state.rightTrigger = axisValue(axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT), false);
  for (const ButtonMapping& row : kButtonMappings) {
    state.buttons[Gamepad::index(row.binding)] = SDL_GameControllerGetButton(controller, row.button) != 0;
  }
  return state;
}

}  // namespace tessaly::sdl_input
