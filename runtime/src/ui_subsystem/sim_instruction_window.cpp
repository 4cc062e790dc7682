/*
 * Draws a fixed table of input bindings, one collapsible header for keyboard and mouse and one for
 * the game controller. The window's render hands nested lists of literals to one helper, which
 * prints each section as a heading followed by rows of two columns. Nothing is kept between frames
 * and no input is read here, so the text changes only when these literals are edited.
 */
#include "ui_subsystem/sim_instruction_window.h"

#include <initializer_list>

#include "utils/sim_imgui_utils.h"

namespace tessaly {

namespace {

// One row of the table. Both pointers refer to string literals, so nothing has to be freed or
// copied.
struct Binding {
  const char* key;
  const char* meaning;
};

struct Section {
  const char* heading;
  // An initializer_list does not own its elements: the rows live only until the full expression
  // with the renderSections call ends. A Section must not be stored for a later frame.
  std::initializer_list<Binding> rows;
};

// The sections of one header: the first heading on top with a separator, then
// each section's rows; a section ends with an empty line, the next heading and a separator.
void renderSections(std::initializer_list<Section> sections) {
  // Measured in font sizes so the second column moves with the text scale: at a 13 pixel font the
  // meanings start at 130 pixels.
  const float column = 10.0f * ImGui::GetFontSize();
  bool first = true;
  for (const Section& section : sections) {
    if (!first) {
      ImGui::NewLine();
    }
    ImGui::TextUnformatted(section.heading);
    ImGui::Separator();
    first = false;
    for (const Binding& row : section.rows) {
      ImGui::TextUnformatted(row.key);
      // The offset is absolute within the line, not a gap after the key, so the meanings line up.
      // A key wider than the column would run into its meaning.
      ImGui::SameLine(column);
      ImGui::TextUnformatted(row.meaning);
    }
  }
}

}  // namespace

InstructionWindow::InstructionWindow()
    : IWindow(WINDOW_ID, "Input Bindings", "", ImGui::StyleIcons::InputBindings, -1000, 400, 300) {}

void InstructionWindow::render(const std::shared_ptr<XrSessionData>& /*session*/,
                               const XrFrameEndInfo* /*frameEndInfo*/) {
  // True only while the header is open, so a closed header costs no row drawing.
  if (ImGui::CollapsingHeader("Keyboard + Mouse Bindings")) {
    // The same key may stand in several sections, since its effect depends on the device driven: Y
    // is the thumbstick for a controller but Swipe Forward for a hand. Rows are plain text without
    // ImGui IDs, so such repeats do not clash.
    renderSections({
        {"Movements",
         {{"Mouse Right (Hold)", "Rotate"},
          {"Arrows / Q / E", "Rotate"},
          {"Mouse Right (Double)", "Enter/Exit Rotation Mode"},
          {"ESC", "Exit Rotation Mode"},
          {"Mouse Middle (Hold)", "Move (Pan)"},
          {"Mouse Scroll", "Move Forward/Backward"},
          {"W / A / S / D / R / F", "Move"}}},
        {"Controls", {{"[ / ]", "Shift Activated Input Device"}}},
        {"Controller Input",
         {{"Y / H / G / J", "Thumbstick"},
          {"I", "Thumbstick Press"},
          {"B", "A / X"},
          {"N", "B / Y"},
          {"Mouse Left", "Index Trigger"},
          {"T", "Index Trigger"},
          {"Mouse Middle (Double)", "Grip Button (Sticky)"},
          {"U", "Grip Button"},
          {"M", "Menu / Ombrix"},
          {"1", "Index Trigger Curl"},
          {"2", "Index Trigger Slide"},
          {"3", "Index Finger Near Trigger"},
          {"4", "Stylus Force (Fully Pressed)"},
          {"5", "Thumb Rest Force (Fully Pressed)"},
          {"6", "Thumb Near Touchpad"},
          {"7", "Trigger Force (Fully Pressed)"}}},
        {"Hand Tracking Simulation",
         {{"1", "Default Gesture"},
          {"2", "Poke"},
          {"3", "Pinch"},
          {"4", "Grab"},
          {"Y", "Swipe Forward"},
          {"H", "Swipe Backward"},
          {"G", "Swipe Left"},
          {"J", "Swipe Right"},
          {"I", "Thumb Tap"}}},
    });
  }
  // Rows starting with "LS +" are combinations that give a button a second meaning: R Trigger
  // alone is Index Trigger, with LS it is Index Trigger Curl.
  if (ImGui::CollapsingHeader("Xbox Game Controller Bindings")) {
    renderSections({
        {"Control Activation", {{"DPAD Up/Down", "Rotate activated input devices"}}},
        {"Movement", {{"L Thumb", "Move"}, {"R Thumb", "Rotate"}, {"DPAD Left/Right", "Tilt"}}},
        {"Controller Input",
         {{"LS + R Thumb", "Thumbstick"},
          {"R Thumb (Press)", "Thumbstick Press"},
          {"A", "A / X"},
          {"X", "A / X (Touch)"},
          {"B", "B / Y"},
          {"Y", "B / Y (Touch)"},
          {"R Trigger", "Index Trigger"},
          {"R Shoudler", "Hand Trigger"},
          {"L Trigger", "Hand Trigger (Analog)"},
          {"Start", "Menu / Ombrix"},
          {"Back", "Thumbrest Touch"},
          {"LS + R Trigger", "Index Trigger Curl"},
          {"LS + R Shoulder", "Index Trigger Slide"},
          {"LS + Y", "Index Finger Near Trigger"},
          {"LS + X", "Stylus Force (Fully Pressed)"},
          {"LS + A", "Thumb Rest Force (Fully Pressed)"},
          {"LS + B", "Thumb Near Touchpad"},
          {"LS + Start", "Trigger Force (Fully Pressed)"}}},
    });
  }
}

}  // namespace tessaly
