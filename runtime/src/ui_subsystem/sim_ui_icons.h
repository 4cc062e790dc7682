#pragma once

// The icon glyphs of the tool UI (U+E000 to U+E015). No icon font is shipped:
// each icon is a few shapes (circles, rings, bars, strokes, triangles) that are
// rasterised into ImGui's font atlas as custom glyphs of the regular fonts, so
// the icons work wherever text does (window titles, menu entries).

#include <imgui.h>

#include <cstdint>
#include <vector>

namespace tessaly::ui_icons {

inline constexpr ImWchar kFirstIcon = 0xE000;
inline constexpr ImWchar kLastIcon = 0xE015;

// Reserves one atlas rectangle per icon glyph in `font`, sized for `pixelSize`.
// Call after adding the font and before building the atlas.
void addIconGlyphs(ImFontAtlas* atlas, ImFont* font, float pixelSize);
// Paints every reserved icon rectangle into the built atlas (its 8-bit alpha
// texture); call after ImFontAtlas::Build and before the texture is uploaded.
void paintIconGlyphs(ImFontAtlas* atlas);

// The coverage (0..255) of an icon at a pixel of a `size` × `size` glyph.
std::uint8_t iconCoverage(ImWchar codePoint, int x, int y, int size);

}  // namespace tessaly::ui_icons
