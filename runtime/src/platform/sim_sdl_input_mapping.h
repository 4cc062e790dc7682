#pragma once

// How the X11 window back end reads the user's input devices through SDL2:
// the scancode behind each keyboard binding, the SDL game-controller button
// behind each game-controller binding, and the conversions of SDL's raw
// values into the input simulation's records.

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>

#include "input_simulation/sim_gamepad.h"
#include "input_simulation/sim_keyboard.h"

namespace tessaly::sdl_input {

// Pressed state per SDL scancode, as the window's key events leave it.
using ScancodeStates = std::array<bool, SDL_NUM_SCANCODES>;

struct KeyMapping {
  Keyboard::KeyBindings binding;
  SDL_Scancode scancode;
};
// One row per keyboard binding (US layout positions).
extern const std::array<KeyMapping, Keyboard::kKeyCount> kKeyMappings;

struct ButtonMapping {
  Gamepad::ButtonBindings binding;
  SDL_GameControllerButton button;
};
// One row per game-controller binding; two bindings may read one button.
extern const std::array<ButtonMapping, Gamepad::kButtonCount> kButtonMappings;

// The 31 binding states from the scancode states.
Keyboard::KeyStates keyStates(const ScancodeStates& scancodes);

// A stick or trigger value of SDL (−32768..32767) as the input simulation
// takes it: the value in −1..1 times 32767, truncated toward zero. With
// `invert` the direction is flipped (SDL's sticks read negative when pushed up).
std::int16_t axisValue(std::int16_t raw, bool invert);

// Reads one connected controller: axes and the 19 bindings.
Gamepad::State readGamepad(SDL_GameController* controller);

}  // namespace tessaly::sdl_input
