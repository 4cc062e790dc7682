#pragma once

// What the tool UI carries inside the library: the default ImGui layout, the
// default UI layout document and the two TrueType fonts of the tool UI
// (DejaVu Sans and DejaVu Sans Bold, embedded at build time from Debian's
// fonts-dejavu-core). The icon glyphs are painted by the runtime itself
// (sim_ui_icons).

#include <cstddef>

namespace tessaly::ui_assets {

// The "imgui.ini" written on first start: fixed window positions for a
// 1600 x 1200 window (this ImGui build has no docking).
extern const char default_layout[];
extern const std::size_t default_layout_size;

// The "ui.json" written when no usable one exists.
extern const char default_ui_json[];
extern const std::size_t default_ui_json_size;

// The tips of the Settings window's "Did you know?" popup, one per line.
extern const char tips[];
extern const std::size_t tips_size;

extern const unsigned char* const font;
extern const std::size_t& font_size;
extern const unsigned char* const font_bold;
extern const std::size_t& font_bold_size;

}  // namespace tessaly::ui_assets
