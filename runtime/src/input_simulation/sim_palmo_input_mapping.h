#pragma once

// What the keyboard, the mouse and the game controller set on an active Palmo
// controller each frame: one table of rows applied in order, a later row
// overwriting an earlier one. Keys count while held; the game controller's left
// shoulder is a shift key that gives some buttons a second meaning.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <array>
#include <optional>
#include <span>

#include "input_device/sim_palmo_controller.h"
#include "input_simulation/sim_gamepad.h"
#include "input_simulation/sim_keyboard.h"
#include "input_simulation/sim_mouse.h"

namespace tessaly::palmo_input {

// The controller inputs a row can set.
enum class Field : std::uint8_t {
  Button1Click,
  Button1Touch,
  Button2Click,
  Button2Touch,
  MenuClick,
  SqueezeValue,
  TriggerValue,
  TriggerTouch,
  TriggerCurl,
  TriggerSlide,
  TriggerProximity,
  TriggerForce,
  ThumbstickX,
  ThumbstickY,
  ThumbstickTouch,
  ThumbstickClick,
  ThumbrestTouch,
  ThumbrestForce,
  StylusForce,
  ThumbProximity,
};

// Where the value written into a field comes from.
enum class Value : std::uint8_t {
  One,           // 1.0
  MinusOne,      // −1.0
  Analog,        // the row's analog input (a trigger value)
  RightStickX,   // the right stick, with dead zone
  RightStickY,
};

// An analog trigger or stick that makes a row apply when it is not at rest.
enum class Analog : std::uint8_t { None, RightStick, RightTrigger, LeftTrigger };

// The game controller's shift key as a row condition.
enum class Shift : std::uint8_t { Any, Up, Down };

struct Assignment {
  Field field;
  Value value;
};

// Up to three assignments of one row.
struct Assignments {
  constexpr Assignments(std::initializer_list<Assignment> list) {
    for (const Assignment& a : list) {
      items[count++] = a;
    }
  }
  std::array<Assignment, 3> items{};
  std::size_t count = 0;
  const Assignment* begin() const { return items.data(); }
  const Assignment* end() const { return items.data() + count; }
};

struct Row {
  // The row applies when any of its triggers holds: the key held, the left
  // mouse button, grip mode, the game-controller button under the shift
  // condition, or the analog input off rest under the shift condition.
  std::optional<Keyboard::KeyBindings> key;
  bool leftMouse = false;
  bool gripMode = false;
  std::optional<Gamepad::ButtonBindings> button;
  Analog analog = Analog::None;
  Shift shift = Shift::Any;
  bool leftControllerOnly = false;
  Assignments assignments{};
};

// The rows in the order they apply.
std::span<const Row> rows();

// Applies every row to the state of the controller of `hand`. Game-controller
// rows are read whether or not a controller is connected (a disconnected one
// reads all up and zero). Returns how many rows applied.
int apply(OmbrixPalmoController::State& state, HandType hand, const Keyboard& keyboard, const Mouse& mouse,
          const Gamepad& gamepad, bool gripMode);

float& fieldOf(OmbrixPalmoController::State& state, Field field);

}  // namespace tessaly::palmo_input
