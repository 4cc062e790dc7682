/*
 * Maps keyboard, mouse and gamepad input onto the state of a simulated controller through a fixed
 * table. Each row names the inputs that switch it on, the gamepad shift state it needs and the
 * fields it then writes. apply walks the table once from top to bottom, reads analog inputs
 * through analogValue and stores each value through fieldOf. Rows share fields, so their order
 * decides which input wins, and rows that are off write nothing.
 */
#include "input_simulation/sim_palmo_input_mapping.h"

#include <array>

namespace tessaly::palmo_input {

namespace {

using K = Keyboard::KeyBindings;
using B = Gamepad::ButtonBindings;
using F = Field;
using V = Value;

// Order matters, because a later row overwrites the fields an earlier one set. With shift held and
// the stick at (0.5, 0), the first row writes x 0.5 and y 0; if the ThumbstickUp key is down too,
// the next row raises y to 1 and leaves x alone, giving (0.5, 1). The array size has to grow with
// each added row.
const std::array<Row, 24> kRows{{
    {.analog = Analog::RightStick, .shift = Shift::Down,
     .assignments = {{F::ThumbstickX, V::RightStickX}, {F::ThumbstickY, V::RightStickY}}},
    {.key = K::ThumbstickUp, .assignments = {{F::ThumbstickY, V::One}}},
    {.key = K::ThumbstickDown, .assignments = {{F::ThumbstickY, V::MinusOne}}},
    {.key = K::ThumbstickLeft, .assignments = {{F::ThumbstickX, V::MinusOne}}},
    {.key = K::ThumbstickRight, .assignments = {{F::ThumbstickX, V::One}}},
    {.key = K::ThumbstickPress, .button = B::RightThumbstickButton,
     .assignments = {{F::ThumbstickTouch, V::One}, {F::ThumbstickClick, V::One}}},
    {.button = B::Options, .assignments = {{F::ThumbrestTouch, V::One}}},
    {.key = K::ButtonAX, .button = B::A, .shift = Shift::Up,
     .assignments = {{F::Button1Click, V::One}, {F::Button1Touch, V::One}}},
    {.button = B::X, .shift = Shift::Up, .assignments = {{F::Button1Touch, V::One}}},
    {.key = K::ButtonBY, .button = B::B, .shift = Shift::Up,
     .assignments = {{F::Button2Click, V::One}, {F::Button2Touch, V::One}}},
    {.button = B::Y, .shift = Shift::Up, .assignments = {{F::Button2Touch, V::One}}},
    {.key = K::Menu, .button = B::Menu, .leftControllerOnly = true, .assignments = {{F::MenuClick, V::One}}},
    {.analog = Analog::RightTrigger, .shift = Shift::Up,
     .assignments = {{F::TriggerValue, V::Analog}, {F::TriggerTouch, V::One}, {F::TriggerCurl, V::One}}},
    {.key = K::IndexTrigger, .leftMouse = true,
     .assignments = {{F::TriggerValue, V::One}, {F::TriggerTouch, V::One}, {F::TriggerCurl, V::One}}},
    {.key = K::GripButton, .gripMode = true, .button = B::RightShoulder, .shift = Shift::Up,
     .assignments = {{F::SqueezeValue, V::One}}},
    {.analog = Analog::LeftTrigger, .shift = Shift::Up, .assignments = {{F::SqueezeValue, V::Analog}}},
    {.key = K::TriggerCurl, .assignments = {{F::TriggerCurl, V::One}}},
    {.analog = Analog::RightTrigger, .shift = Shift::Down, .assignments = {{F::TriggerCurl, V::Analog}}},
    {.key = K::TriggerSlide, .button = B::ShiftRightShoulder, .shift = Shift::Down,
     .assignments = {{F::TriggerSlide, V::One}}},
    {.key = K::NearTrigger, .button = B::ShiftY, .shift = Shift::Down, .assignments = {{F::TriggerProximity, V::One}}},
    {.key = K::StylusForce, .button = B::ShiftX, .shift = Shift::Down, .assignments = {{F::StylusForce, V::One}}},
    {.key = K::ThumbRestForce, .button = B::ShiftA, .shift = Shift::Down, .assignments = {{F::ThumbrestForce, V::One}}},
    {.key = K::ThumbNearTouchpad, .button = B::ShiftB, .shift = Shift::Down,
     .assignments = {{F::ThumbProximity, V::One}}},
    {.key = K::TriggerForce, .button = B::ShiftMenu, .shift = Shift::Down, .assignments = {{F::TriggerForce, V::One}}},
}};

bool shiftMatches(Shift shift, bool shifted) {
  // For Up the inner comparison is false, so the result is true just when shift is not held.
  return shift == Shift::Any || (shift == Shift::Down) == shifted;
}

// The analog input of a row and whether it is off rest.
float analogValue(Analog analog, const Gamepad& gamepad, bool& active) {
  switch (analog) {
    case Analog::RightStick: {
      const XrVector2f stick = gamepad.getRightThumbstickValues(true);
      active = stick.x != 0.0f || stick.y != 0.0f;
      // The stick has two axes and no single value to return; apply reads them itself for
      // RightStickX and RightStickY, and only the active flag matters here.
      return 0.0f;
    }
    case Analog::RightTrigger: {
      const float v = gamepad.getRightTriggerValue(true);
      active = v > 0.0f;
      return v;
    }
    case Analog::LeftTrigger: {
      const float v = gamepad.getLeftTriggerValue(true);
      active = v > 0.0f;
      return v;
    }
    case Analog::None:
      break;
  }
  active = false;
  return 0.0f;
}

}  // namespace

std::span<const Row> rows() { return kRows; }

// Returns a reference into the caller's state, which lets a table row write a field by naming it.
// A new Field needs its own case here, or its writes would land in button1Click.
float& fieldOf(OmbrixPalmoController::State& s, Field field) {
  switch (field) {
    case F::Button1Click: return s.button1Click;
    case F::Button1Touch: return s.button1Touch;
    case F::Button2Click: return s.button2Click;
    case F::Button2Touch: return s.button2Touch;
    case F::MenuClick: return s.menuClick;
    case F::SqueezeValue: return s.squeezeValue;
    case F::TriggerValue: return s.triggerValue;
    case F::TriggerTouch: return s.triggerTouch;
    case F::TriggerCurl: return s.triggerCurl;
    case F::TriggerSlide: return s.triggerSlide;
    case F::TriggerProximity: return s.triggerProximity;
    case F::TriggerForce: return s.triggerForce;
    case F::ThumbstickX: return s.thumbstick.x;
    case F::ThumbstickY: return s.thumbstick.y;
    case F::ThumbstickTouch: return s.thumbstickTouch;
    case F::ThumbstickClick: return s.thumbstickClick;
    case F::ThumbrestTouch: return s.thumbrestTouch;
    case F::ThumbrestForce: return s.thumbrestForce;
    case F::StylusForce: return s.stylusForce;
    case F::ThumbProximity: return s.thumbProximity;
  }
  return s.button1Click;  // not reached: every field is listed
}

// Writes the fields of the rows that are on and returns how many rows those were, not how many
// fields were written. A released input does not reset its field: it keeps whatever value the
// passed state held, so a caller that wants releases to show must start from a reset state.
int apply(OmbrixPalmoController::State& state, HandType hand, const Keyboard& keyboard, const Mouse& mouse,
          const Gamepad& gamepad, bool gripMode) {
  const bool shifted = gamepad.isShiftKeyDown();
  int applied = 0;
  for (const Row& row : kRows) {
    if (row.leftControllerOnly && hand != HandType::Left) {
      continue;
    }
    // The shift condition limits only the gamepad button; a key, the left mouse button or grip
    // mode switches the row on whatever the shift state.
    bool on = (row.key && keyboard.isKeyDown(*row.key)) || (row.leftMouse && mouse.isButtonDown(Mouse::ButtonBindings::Left)) ||
              (row.gripMode && gripMode) ||
              (row.button && gamepad.isButtonDown(*row.button) && shiftMatches(row.shift, shifted));
    float analog = 0.0f;
    if (row.analog != Analog::None) {
      bool active = false;
      analog = analogValue(row.analog, gamepad, active);
      // The same trigger can serve two rows through shift: at 0.6 without shift it sets
      // TriggerValue to 0.6 and TriggerTouch and TriggerCurl to 1, while with shift it sets only
      // TriggerCurl, to 0.6. At rest it is not active, so no 0 is written over an earlier row's
      // value.
      on = on || (active && shiftMatches(row.shift, shifted));
    }
    if (!on) {
      continue;
    }
    const XrVector2f stick = gamepad.getRightThumbstickValues(true);
    for (const Assignment& assignment : row.assignments) {
      float value = 1.0f;
      switch (assignment.value) {
        case V::One: value = 1.0f; break;
        case V::MinusOne: value = -1.0f; break;
        case V::Analog: value = analog; break;
        case V::RightStickX: value = stick.x; break;
        case V::RightStickY: value = stick.y; break;
      }
      fieldOf(state, assignment.field) = value;
    }
    ++applied;
  }
  return applied;
}

}  // namespace tessaly::palmo_input
