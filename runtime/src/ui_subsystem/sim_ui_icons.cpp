/*
 * Draws the icons as geometry sampled into 8-bit coverage. An icon is a list of shapes in a unit
 * square, so one table serves every glyph size. addIconGlyphs reserves a square atlas rectangle
 * per code point; once the atlas is built, paintIconGlyphs finds those rectangles again by glyph
 * id and asks iconCoverage for the value of each pixel. The table has to cover the range from
 * kFirstIcon to kLastIcon, or a reserved glyph stays blank.
 */
#include "ui_subsystem/sim_ui_icons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

namespace tessaly::ui_icons {

namespace {

// One shape of an icon, in a unit square (x right, y down).
struct Shape {
  enum Kind : std::uint8_t { Disc, Ring, Box, Stroke, Triangle };
  Kind kind;
  float a, b, c, d, e, f;  // Disc: cx cy r; Ring: cx cy r width; Box: x0 y0 x1 y1;
                           // Stroke: x0 y0 x1 y1 width; Triangle: three points
};

// The initializer_list refers to its shapes without owning them. Those of the constant table last
// as long as the table; a copy of an Icon shares them and does not prolong their life.
struct Icon {
  ImWchar codePoint;
  std::initializer_list<Shape> shapes;
};

constexpr Shape disc(float cx, float cy, float r) { return {Shape::Disc, cx, cy, r, 0, 0, 0}; }
constexpr Shape ring(float cx, float cy, float r, float w) { return {Shape::Ring, cx, cy, r, w, 0, 0}; }
constexpr Shape box(float x0, float y0, float x1, float y1) { return {Shape::Box, x0, y0, x1, y1, 0, 0}; }
// The width is the full one: 0.1 reaches 0.05 to either side of the line.
constexpr Shape stroke(float x0, float y0, float x1, float y1, float w = 0.1f) { return {Shape::Stroke, x0, y0, x1, y1, w, 0}; }
constexpr Shape tri(float x0, float y0, float x1, float y1, float x2, float y2) {
  return {Shape::Triangle, x0, y0, x1, y1, x2, y2};
}

// Icons by code point; code points without a named icon show a small dot.
const std::array<Icon, 22> kIcons{{
    {0xE000, {disc(0.35f, 0.2f, 0.08f), disc(0.65f, 0.2f, 0.08f), disc(0.35f, 0.5f, 0.08f), disc(0.65f, 0.5f, 0.08f),
              disc(0.35f, 0.8f, 0.08f), disc(0.65f, 0.8f, 0.08f)}},  // grab indicator
    {0xE001, {stroke(0.15f, 0.15f, 0.15f, 0.85f), stroke(0.15f, 0.15f, 0.5f, 0.15f), stroke(0.15f, 0.85f, 0.5f, 0.85f),
              stroke(0.4f, 0.5f, 0.9f, 0.5f), stroke(0.7f, 0.3f, 0.9f, 0.5f), stroke(0.7f, 0.7f, 0.9f, 0.5f)}},  // exit
    {0xE002, {disc(0.5f, 0.5f, 0.12f)}},
    {0xE003, {ring(0.5f, 0.5f, 0.38f, 0.1f), disc(0.33f, 0.5f, 0.08f), disc(0.67f, 0.42f, 0.07f),
              disc(0.67f, 0.6f, 0.07f)}},  // input bindings
    {0xE004, {ring(0.5f, 0.5f, 0.4f, 0.1f), disc(0.5f, 0.5f, 0.22f)}},  // session capture (record)
    {0xE005, {disc(0.5f, 0.5f, 0.12f)}},
    {0xE006, {stroke(0.1f, 0.1f, 0.65f, 0.1f), stroke(0.1f, 0.1f, 0.1f, 0.65f), stroke(0.35f, 0.35f, 0.9f, 0.35f),
              stroke(0.35f, 0.35f, 0.35f, 0.9f), stroke(0.9f, 0.35f, 0.9f, 0.9f), stroke(0.35f, 0.9f, 0.9f, 0.9f)}},  // layers
    {0xE007, {disc(0.5f, 0.5f, 0.12f)}},
    {0xE008, {ring(0.5f, 0.5f, 0.26f, 0.14f), stroke(0.5f, 0.05f, 0.5f, 0.95f, 0.14f), stroke(0.05f, 0.5f, 0.95f, 0.5f, 0.14f),
              stroke(0.18f, 0.18f, 0.82f, 0.82f, 0.14f), stroke(0.18f, 0.82f, 0.82f, 0.18f, 0.14f)}},  // settings (gear)
    {0xE009, {disc(0.5f, 0.5f, 0.12f)}},
    {0xE00A, {stroke(0.5f, 0.2f, 0.2f, 0.5f), stroke(0.2f, 0.5f, 0.5f, 0.8f), stroke(0.85f, 0.2f, 0.55f, 0.5f),
              stroke(0.55f, 0.5f, 0.85f, 0.8f)}},  // collapse («)
    {0xE00B, {stroke(0.15f, 0.2f, 0.45f, 0.5f), stroke(0.45f, 0.5f, 0.15f, 0.8f), stroke(0.5f, 0.2f, 0.8f, 0.5f),
              stroke(0.8f, 0.5f, 0.5f, 0.8f)}},  // expand (»)
    {0xE00C, {ring(0.5f, 0.5f, 0.42f, 0.09f), disc(0.5f, 0.3f, 0.07f), box(0.45f, 0.42f, 0.55f, 0.75f)}},  // about
    {0xE00D, {disc(0.5f, 0.5f, 0.12f)}},
    {0xE00E, {disc(0.27f, 0.5f, 0.2f), disc(0.73f, 0.5f, 0.2f)}},  // both eyes
    {0xE00F, {disc(0.27f, 0.5f, 0.2f), ring(0.73f, 0.5f, 0.17f, 0.07f)}},  // left eye
    {0xE010, {ring(0.27f, 0.5f, 0.17f, 0.07f), disc(0.73f, 0.5f, 0.2f)}},  // right eye
    {0xE011, {box(0.12f, 0.55f, 0.3f, 0.9f), box(0.41f, 0.3f, 0.59f, 0.9f), box(0.7f, 0.1f, 0.88f, 0.9f)}},  // graphics
    {0xE012, {disc(0.5f, 0.5f, 0.12f)}},
    {0xE013, {disc(0.5f, 0.5f, 0.12f)}},
    {0xE014, {stroke(0.15f, 0.25f, 0.85f, 0.25f), stroke(0.15f, 0.5f, 0.85f, 0.5f), stroke(0.15f, 0.75f, 0.6f, 0.75f)}},  // log
    {0xE015, {stroke(0.08f, 0.15f, 0.92f, 0.15f, 0.08f), stroke(0.08f, 0.85f, 0.92f, 0.85f, 0.08f),
              stroke(0.08f, 0.15f, 0.08f, 0.85f, 0.08f), stroke(0.92f, 0.15f, 0.92f, 0.85f, 0.08f),
              tri(0.15f, 0.8f, 0.45f, 0.35f, 0.75f, 0.8f), disc(0.72f, 0.35f, 0.1f)}},  // mixed reality
}};

// Twice the signed area of the triangle a, b, p. The sign tells on which side of the line through
// a and b the point p lies, and 0 means on the line: a = (0, 0), b = (1, 0), p = (0, 1) gives 1.
float cross(float ax, float ay, float bx, float by, float px, float py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

bool inside(const Shape& s, float x, float y) {
  switch (s.kind) {
    case Shape::Disc:
      return (x - s.a) * (x - s.a) + (y - s.b) * (y - s.b) <= s.c * s.c;
    case Shape::Ring: {
      const float d = std::sqrt((x - s.a) * (x - s.a) + (y - s.b) * (y - s.b));
      // The band is centred on the radius: radius 0.4 and width 0.1 cover the distances 0.35 to
      // 0.45.
      return std::fabs(d - s.c) <= s.d / 2.0f;
    }
    case Shape::Box:
      return x >= s.a && x <= s.c && y >= s.b && y <= s.d;
    case Shape::Stroke: {
      const float dx = s.c - s.a, dy = s.d - s.b;
      const float lengthSquared = dx * dx + dy * dy;
      // t is where the point projects onto the stroke, 0 at its start and 1 at its end. A stroke
      // without length takes 0 instead of dividing by zero and so becomes a disc.
      float t = lengthSquared > 0.0f ? ((x - s.a) * dx + (y - s.b) * dy) / lengthSquared : 0.0f;
      // Clamping measures points beyond an end from that end, which gives strokes round caps. For
      // (0.15, 0.25) to (0.85, 0.25), the point (0.95, 0.25) has t = 1.14, clamped to 1; it is 0.1
      // from the end and outside a half width of 0.05.
      t = std::clamp(t, 0.0f, 1.0f);
      const float px = s.a + t * dx - x, py = s.b + t * dy - y;
      return px * px + py * py <= (s.e / 2.0f) * (s.e / 2.0f);
    }
    case Shape::Triangle: {
      const float c0 = cross(s.a, s.b, s.c, s.d, x, y);
      const float c1 = cross(s.c, s.d, s.e, s.f, x, y);
      const float c2 = cross(s.e, s.f, s.a, s.b, x, y);
      // Inside means on the same side of the three edges. Both signs are accepted, so the corners
      // may run in either direction.
      return (c0 >= 0 && c1 >= 0 && c2 >= 0) || (c0 <= 0 && c1 <= 0 && c2 <= 0);
    }
  }
  return false;
}

const Icon* findIcon(ImWchar codePoint) {
  for (const Icon& icon : kIcons) {
    if (icon.codePoint == codePoint) {
      return &icon;
    }
  }
  return nullptr;
}

}  // namespace

std::uint8_t iconCoverage(ImWchar codePoint, int x, int y, int size) {
  const Icon* icon = findIcon(codePoint);
  // An unknown code point is blank; the size test also keeps the divisions below from dividing by
  // zero.
  if (icon == nullptr || size <= 0) {
    return 0;
  }
  // Sixteen samples per pixel, at the centres of a 4 × 4 grid, smooth the edges. With size 10,
  // pixel 0 is sampled at u = 0.0125, 0.0375, 0.0625 and 0.0875.
  constexpr int kSamples = 4;
  int hits = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const float u = (static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSamples) / static_cast<float>(size);
      const float v = (static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSamples) / static_cast<float>(size);
      for (const Shape& shape : icon->shapes) {
        if (inside(shape, u, v)) {
          ++hits;
          // A sample counts once even where shapes overlap, so hits cannot exceed 16 and the
          // result fits into a byte.
          break;
        }
      }
    }
  }
  // Integer division rounds down: 16 hits give 255, 8 give 127.
  return static_cast<std::uint8_t>(hits * 255 / (kSamples * kSamples));
}

void addIconGlyphs(ImFontAtlas* atlas, ImFont* font, float pixelSize) {
  // At 16 pixels the glyph is 14 wide (13.6 rounded), starts 1 pixel down and advances by 16,
  // leaving one free pixel on each side. The minimum of 1 keeps the rectangle from being empty for
  // tiny fonts.
  const int size = std::max(1, static_cast<int>(std::lround(pixelSize * 0.85f)));
  const float top = std::round((pixelSize - static_cast<float>(size)) * 0.5f);
  for (ImWchar c = kFirstIcon; c <= kLastIcon; ++c) {
    atlas->AddCustomRectFontGlyph(font, c, size, size, static_cast<float>(size) + 2.0f, ImVec2(1.0f, top));
  }
}

void paintIconGlyphs(ImFontAtlas* atlas) {
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // This hands out the atlas's own buffer, so the writes below change the texture itself.
  atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
  if (pixels == nullptr) {
    return;
  }
  for (int i = 0; i < atlas->CustomRects.Size; ++i) {
    const ImFontAtlasCustomRect& rect = atlas->CustomRects[i];
    // The atlas can also hold rectangles that are not icon glyphs, such as ImGui's own, which have
    // no font. They must keep their content, and an unpacked rectangle has no valid position.
    if (rect.Font == nullptr || rect.GlyphID < kFirstIcon || rect.GlyphID > kLastIcon || !rect.IsPacked()) {
      continue;
    }
    const ImWchar codePoint = static_cast<ImWchar>(rect.GlyphID);
    for (int y = 0; y < rect.Height; ++y) {
      for (int x = 0; x < rect.Width; ++x) {
        // Rows are as long as the whole atlas is wide, not the rectangle. Its width serves as the
        // glyph size because the rectangles are reserved as squares.
        pixels[(rect.Y + y) * width + rect.X + x] = iconCoverage(codePoint, x, y, rect.Width);
      }
    }
  }
}

}  // namespace tessaly::ui_icons
