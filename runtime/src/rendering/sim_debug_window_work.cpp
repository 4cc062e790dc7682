/*
 * Measures how much the window's GPU draws, by adding up the area of ImGui's triangles on the CPU.
 * Both counting functions take a command's clip rectangle in framebuffer pixels, skip commands
 * that draw nothing, and pass the rest through commandPixels to clippedTriangleArea, which cuts
 * each triangle to the rectangle and measures what is left. The sums go into a caller's
 * DebugWindowWork, which is added to and never reset here. DebugWindowWorkTotal then tells the
 * gathered frames as a mean per frame.
 */
#include "rendering/sim_debug_window_work.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

namespace tessaly {

DebugWindowWork& DebugWindowWork::operator+=(const DebugWindowWork& other) {
  renderPasses += other.renderPasses;
  passPixels += other.passPixels;
  clearedPixels += other.clearedPixels;
  draws += other.draws;
  drawnPixels += other.drawnPixels;
  copies += other.copies;
  copiedPixels += other.copiedPixels;
  return *this;
}

namespace {

// A convex polygon of at most the triangle's three corners plus one per
// clipping edge.
struct Polygon {
  // Three corners and four clipping edges give at most seven points, so eight slots are enough as
  // long as each edge is clipped once.
  std::array<ImVec2, 8> points;
  int count = 0;
};

// Keeps the part of `in` on the inner side of one edge: `axis` 0 for x, 1
// for y, `bound` the edge, `below` whether the inside is below it.
Polygon clipEdge(const Polygon& in, int axis, float bound, bool below) {
  // Walks the outline edge by edge, keeping inner corners and adding a point wherever the outline
  // crosses the bound. A convex outline crosses a line at most twice, so one clip adds at most one
  // point to the count. An empty input gives an empty result.
  Polygon out;
  auto coordinate = [axis](const ImVec2& p) { return axis == 0 ? p.x : p.y; };
  auto inside = [&](const ImVec2& p) { return below ? coordinate(p) <= bound : coordinate(p) >= bound; };
  for (int i = 0; i < in.count; ++i) {
    const ImVec2& current = in.points[static_cast<std::size_t>(i)];
    const ImVec2& next = in.points[static_cast<std::size_t>((i + 1) % in.count)];
    const bool currentIn = inside(current);
    const bool nextIn = inside(next);
    if (currentIn) {
      out.points[static_cast<std::size_t>(out.count++)] = current;
    }
    if (currentIn != nextIn) {
      // One end is inside and the other is not, so their coordinates differ and the division is
      // never by zero. From x = -2 to x = 6 with the bound at 0, t is 2 / 8 = 0.25, which puts the
      // new point at x = 0.
      const float t = (bound - coordinate(current)) / (coordinate(next) - coordinate(current));
      out.points[static_cast<std::size_t>(out.count++)] =
          ImVec2(current.x + t * (next.x - current.x), current.y + t * (next.y - current.y));
    }
  }
  return out;
}

double polygonArea(const Polygon& polygon) {
  // The shoelace sum gives twice the signed area; the sign depends on the winding, so it is
  // dropped at the end. Corners (0,0), (4,0), (0,3) sum to 12, an area of 6.
  double twice = 0.0;
  for (int i = 0; i < polygon.count; ++i) {
    const ImVec2& a = polygon.points[static_cast<std::size_t>(i)];
    const ImVec2& b = polygon.points[static_cast<std::size_t>((i + 1) % polygon.count)];
    twice += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  return std::abs(twice) / 2.0;
}

}  // namespace

double clippedTriangleArea(const ImVec2& a, const ImVec2& b, const ImVec2& c, const ImVec2& min, const ImVec2& max) {
  Polygon polygon;
  polygon.points[0] = a;
  polygon.points[1] = b;
  polygon.points[2] = c;
  polygon.count = 3;
  const float lowX = std::min({a.x, b.x, c.x});
  const float highX = std::max({a.x, b.x, c.x});
  const float lowY = std::min({a.y, b.y, c.y});
  const float highY = std::max({a.y, b.y, c.y});
  // A triangle that only touches the rectangle's border covers nothing, so equality counts as
  // outside.
  if (lowX >= max.x || highX <= min.x || lowY >= max.y || highY <= min.y) {
    return 0.0;
  }
  // Most of ImGui's triangles lie inside their clip rectangle whole.
  if (lowX < min.x) polygon = clipEdge(polygon, 0, min.x, false);
  // The extremes are still those of the whole triangle. Clipping only shrinks it, so a stale
  // extreme can cost a needless clip but cannot miss a needed one.
  if (highX > max.x) polygon = clipEdge(polygon, 0, max.x, true);
  if (lowY < min.y) polygon = clipEdge(polygon, 1, min.y, false);
  if (highY > max.y) polygon = clipEdge(polygon, 1, max.y, true);
  // Fewer than three points are left when the bounding boxes overlap but the triangle passes by a
  // corner of the rectangle.
  return polygon.count >= 3 ? polygonArea(polygon) : 0.0;
}

namespace {

// The area that the command's triangles cover inside [min, max], in framebuffer pixels.
double commandPixels(const ImDrawData& drawData, const ImDrawList& list, const ImDrawCmd& command, const ImVec2& min,
                     const ImVec2& max) {
  const ImVec2 offset = drawData.DisplayPos;
  const ImVec2 scale = drawData.FramebufferScale;
  // Indices are relative to the command's own vertex offset, and positions are in ImGui's display
  // space, so they are moved by the display's origin and then scaled to framebuffer pixels.
  auto position = [&](unsigned index) {
    const ImVec2& p = list.VtxBuffer[static_cast<int>(command.VtxOffset + index)].pos;
    return ImVec2((p.x - offset.x) * scale.x, (p.y - offset.y) * scale.y);
  };
  double pixels = 0.0;
  for (unsigned i = 0; i + 2 < command.ElemCount; i += 3) {
    const unsigned first = command.IdxOffset + i;
    // Overlapping triangles are each counted in full, so the total includes overdraw and can
    // exceed the rectangle's area.
    pixels += clippedTriangleArea(position(list.IdxBuffer[static_cast<int>(first)]),
                                  position(list.IdxBuffer[static_cast<int>(first + 1)]),
                                  position(list.IdxBuffer[static_cast<int>(first + 2)]), min, max);
  }
  return pixels;
}

}  // namespace

void countDrawData(const ImDrawData& drawData, std::uint32_t width, std::uint32_t height, DebugWindowWork& work) {
  const float framebufferWidth = static_cast<float>(width);
  const float framebufferHeight = static_cast<float>(height);
  const ImVec2 offset = drawData.DisplayPos;
  const ImVec2 scale = drawData.FramebufferScale;
  double pixels = 0.0;
  for (int n = 0; n < drawData.CmdListsCount; ++n) {
    const ImDrawList* list = drawData.CmdLists[n];
    for (const ImDrawCmd& command : list->CmdBuffer) {
      if (command.UserCallback != nullptr || command.ElemCount == 0 || command.TextureId == nullptr) {
        continue;
      }
      // With a display origin of x = 100, a scale of 2 and a framebuffer 320 wide, a clip
      // rectangle from x = 150 to 300 becomes 100 to 400, and is then cut to 100 to 320.
      const ImVec2 min(std::max((command.ClipRect.x - offset.x) * scale.x, 0.0f),
                       std::max((command.ClipRect.y - offset.y) * scale.y, 0.0f));
      const ImVec2 max(std::min((command.ClipRect.z - offset.x) * scale.x, framebufferWidth),
                       std::min((command.ClipRect.w - offset.y) * scale.y, framebufferHeight));
      if (max.x <= min.x || max.y <= min.y) {
        continue;
      }
      ++work.draws;
      pixels += commandPixels(drawData, *list, command, min, max);
    }
  }
  // Rounded once for the whole frame, so that small triangles are not lost: three of 0.4 pixels
  // add 1, where rounding each would add 0.
  work.drawnPixels += static_cast<std::uint64_t>(std::llround(pixels));
}

void countDrawItems(const ImDrawData& drawData, const ImGui_ImplVulkan_DrawItem* items, std::size_t count,
                    DebugWindowWork& work) {
  double pixels = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const ImGui_ImplVulkan_DrawItem& item = items[i];
    // Items name their list and command by index, so both are checked against this draw data
    // before they are used.
    if (item.list < 0 || item.list >= drawData.CmdListsCount) {
      continue;
    }
    const ImDrawList& list = *drawData.CmdLists[item.list];
    if (item.command < 0 || item.command >= list.CmdBuffer.Size) {
      continue;
    }
    const ImDrawCmd& command = list.CmdBuffer[item.command];
    if (command.UserCallback != nullptr || command.ElemCount == 0 || command.TextureId == nullptr ||
        item.scissor.extent.width == 0 || item.scissor.extent.height == 0) {
      continue;
    }
    ++work.draws;
    // The scissor is already in framebuffer pixels, unlike ImGui's clip rectangle, so it needs no
    // offset or scale.
    const ImVec2 min(static_cast<float>(item.scissor.offset.x), static_cast<float>(item.scissor.offset.y));
    const ImVec2 max(min.x + static_cast<float>(item.scissor.extent.width),
                     min.y + static_cast<float>(item.scissor.extent.height));
    pixels += commandPixels(drawData, list, command, min, max);
  }
  work.drawnPixels += static_cast<std::uint64_t>(std::llround(pixels));
}

std::string DebugWindowWorkTotal::meanText() const {
  // With no frames the sums are zero too, and dividing by one tells zeros instead of NaN.
  const double n = frames_ > 0 ? static_cast<double>(frames_) : 1.0;
  char text[256];
  std::snprintf(text, sizeof(text),
                "%.2f render passes (%.0f pixels, %.0f cleared), %.1f draws (%.0f pixels), %.2f copies (%.0f pixels)",
                static_cast<double>(sum_.renderPasses) / n, static_cast<double>(sum_.passPixels) / n,
                static_cast<double>(sum_.clearedPixels) / n, static_cast<double>(sum_.draws) / n,
                static_cast<double>(sum_.drawnPixels) / n, static_cast<double>(sum_.copies) / n,
                static_cast<double>(sum_.copiedPixels) / n);
  return text;
}

}  // namespace tessaly
