/*
 * Works out which pixels of the tool windows changed between two sets of ImGui draw data, using
 * half-open pixel rectangles. A snapshot flattens the draw data into one array of triangles in
 * framebuffer pixels, with per-list and per-command ranges into it. Diffing two snapshots compares
 * those triangles and collects the rectangles where the old or the new differing ones lie. The
 * rectangle helpers keep such a collection free of overlaps, so that no pixel in it is listed
 * twice. A snapshot must be assigned before it is diffed or asked about its commands, and it sees
 * texture keys, not the textures' contents.
 */
#include "rendering/sim_debug_window_damage.h"

#include <algorithm>
#include <cmath>

#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

namespace tessaly {

PixelRect PixelRect::intersect(const PixelRect& other) const {
  PixelRect r{std::max(x0, other.x0), std::max(y0, other.y0), std::min(x1, other.x1), std::min(y1, other.y1)};
  // Inverted corners, which rectangles that don't meet would give, are replaced by the default
  // rectangle.
  return r.empty() ? PixelRect{} : r;
}

PixelRect PixelRect::bounds(const PixelRect& other) const {
  // An empty operand is skipped, so a union can start from a default rectangle without its corners
  // stretching the result.
  if (empty()) {
    return other;
  }
  if (other.empty()) {
    return *this;
  }
  return {std::min(x0, other.x0), std::min(y0, other.y0), std::max(x1, other.x1), std::max(y1, other.y1)};
}

// Adds only the part of the rectangle that the set doesn't hold yet, so a disjoint set stays
// disjoint. With {0,0,10,10} in the set, adding {5,0,15,10} appends just {10,0,15,10}.
void addDisjoint(std::vector<PixelRect>& set, const PixelRect& rect) {
  if (rect.empty()) {
    return;
  }
  const std::vector<PixelRect> parts = subtractRects({rect}, set);
  set.insert(set.end(), parts.begin(), parts.end());
}

// Appends what is left of the rectangle outside the hole, as up to four pieces that don't overlap.
// Cutting {2,3,5,6} out of {0,0,10,10} gives {0,0,10,3}, {0,6,10,10}, {0,3,2,6} and {5,3,10,6}: 91
// pixels, which is 100 less the hole's 9.
void subtractRect(const PixelRect& rect, const PixelRect& hole, std::vector<PixelRect>& out) {
  const PixelRect inside = rect.intersect(hole);
  if (inside.empty()) {
    if (!rect.empty()) {
      out.push_back(rect);
    }
    return;
  }
  // Above and below the hole across the whole width, beside it in its rows.
  const PixelRect parts[] = {{rect.x0, rect.y0, rect.x1, inside.y0},
                             {rect.x0, inside.y1, rect.x1, rect.y1},
                             {rect.x0, inside.y0, inside.x0, inside.y1},
                             {inside.x1, inside.y0, rect.x1, inside.y1}};
  for (const PixelRect& part : parts) {
    if (!part.empty()) {
      out.push_back(part);
    }
  }
}

std::vector<PixelRect> subtractRects(const std::vector<PixelRect>& set, const std::vector<PixelRect>& holes) {
  std::vector<PixelRect> current = set;
  std::vector<PixelRect> next;
  // Each hole is cut from what the holes before it left, so holes may overlap one another. The
  // result is disjoint only if the given set was.
  for (const PixelRect& hole : holes) {
    next.clear();
    for (const PixelRect& rect : current) {
      subtractRect(rect, hole, next);
    }
    current.swap(next);
  }
  return current;
}

// Pixels in overlapping rectangles count once for each of them, so this is a pixel count only for
// a disjoint set.
std::uint64_t totalArea(const std::vector<PixelRect>& set) {
  std::uint64_t area = 0;
  for (const PixelRect& rect : set) {
    area += rect.area();
  }
  return area;
}

PixelRect commandScissor(const ImDrawData& drawData, const ImDrawCmd& command) {
  VkRect2D scissor{};
  if (!ImGui_ImplVulkan_CommandScissor(drawData, command, scissor)) {
    return {};
  }
  return {scissor.offset.x, scissor.offset.y, scissor.offset.x + static_cast<std::int32_t>(scissor.extent.width),
          scissor.offset.y + static_cast<std::int32_t>(scissor.extent.height)};
}

// ---- snapshots -------------------------------------------------------------------------

bool DrawDataSnapshot::Triangle::operator==(const Triangle& other) const {
  for (int i = 0; i < 3; ++i) {
    if (position[i].x != other.position[i].x || position[i].y != other.position[i].y || uv[i].x != other.uv[i].x ||
        uv[i].y != other.uv[i].y || colour[i] != other.colour[i]) {
      return false;
    }
  }
  // The same triangle under another scissor covers other pixels, and with another texture it shows
  // another picture, so either counts as a change.
  return scissor == other.scissor && texture == other.texture;
}

PixelRect DrawDataSnapshot::bounds(const Triangle& t) {
  const float lowX = std::min({t.position[0].x, t.position[1].x, t.position[2].x});
  const float lowY = std::min({t.position[0].y, t.position[1].y, t.position[2].y});
  const float highX = std::max({t.position[0].x, t.position[1].x, t.position[2].x});
  const float highY = std::max({t.position[0].y, t.position[1].y, t.position[2].y});
  // Every pixel whose centre the triangle may cover.
  const auto low = [](float v) { return static_cast<std::int32_t>(std::max(std::floor(v), -1.0e6f)); };
  const auto high = [](float v) { return static_cast<std::int32_t>(std::min(std::ceil(v), 1.0e6f)); };
  // Rounding outwards may include pixels the triangle misses but leaves out none it covers: a span
  // from 2.3 to 7.1 becomes 2 to 8.
  return PixelRect{low(lowX), low(lowY), high(highX), high(highY)}.intersect(t.scissor);
}

void DrawDataSnapshot::assign(const ImDrawData& drawData, std::uint32_t width, std::uint32_t height,
                              const TextureKey& key) {
  triangles_.clear();
  listStarts_.clear();
  commandBounds_.clear();
  commandTriangles_.clear();
  valid_ = drawData.Valid;
  framebuffer_ = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  const ImVec2 offset = drawData.DisplayPos;
  const ImVec2 scale = drawData.FramebufferScale;
  commandBounds_.resize(static_cast<std::size_t>(std::max(drawData.CmdListsCount, 0)));
  commandTriangles_.resize(commandBounds_.size());
  for (int n = 0; n < drawData.CmdListsCount; ++n) {
    listStarts_.push_back(triangles_.size());
    const ImDrawList& list = *drawData.CmdLists[n];
    std::vector<PixelRect>& commands = commandBounds_[static_cast<std::size_t>(n)];
    // Skipped commands keep these empty entries, so the indices still match those of the draw
    // data's own command buffers.
    commands.assign(static_cast<std::size_t>(list.CmdBuffer.Size), PixelRect{});
    std::vector<std::pair<std::size_t, std::size_t>>& ranges = commandTriangles_[static_cast<std::size_t>(n)];
    ranges.assign(static_cast<std::size_t>(list.CmdBuffer.Size), {0, 0});
    for (int c = 0; c < list.CmdBuffer.Size; ++c) {
      const ImDrawCmd& command = list.CmdBuffer[c];
      // Callbacks draw nothing of their own (the window's renderer keeps its
      // blending), nor does a command without a texture.
      if (command.UserCallback != nullptr || command.ElemCount == 0 || command.TextureId == nullptr) {
        continue;
      }
      const PixelRect scissor = commandScissor(drawData, command).intersect(framebuffer_);
      if (scissor.empty()) {
        continue;
      }
      const std::uint64_t texture = key(command.TextureId);
      const std::size_t first = triangles_.size();
      PixelRect covered;
      for (unsigned i = 0; i + 2 < command.ElemCount; i += 3) {
        Triangle t;
        for (unsigned k = 0; k < 3; ++k) {
          // Indices count from the command's own vertex offset, not from the start of the list's
          // vertex buffer.
          const ImDrawVert& v = list.VtxBuffer[static_cast<int>(
              command.VtxOffset + list.IdxBuffer[static_cast<int>(command.IdxOffset + i + k)])];
          t.position[k] = ImVec2((v.pos.x - offset.x) * scale.x, (v.pos.y - offset.y) * scale.y);
          t.uv[k] = v.uv;
          t.colour[k] = v.col;
        }
        t.scissor = scissor;
        t.texture = texture;
        covered = covered.bounds(bounds(t));
        triangles_.push_back(t);
      }
      commands[static_cast<std::size_t>(c)] = covered;
      ranges[static_cast<std::size_t>(c)] = {first, triangles_.size() - first};
    }
  }
  // One entry past the last list, so that list n always spans listStarts_[n] to listStarts_[n +
  // 1].
  listStarts_.push_back(triangles_.size());
}

PixelRect DrawDataSnapshot::commandBounds(int list, int command) const {
  if (list < 0 || static_cast<std::size_t>(list) >= commandBounds_.size()) {
    return {};
  }
  const std::vector<PixelRect>& commands = commandBounds_[static_cast<std::size_t>(list)];
  return command >= 0 && static_cast<std::size_t>(command) < commands.size()
             ? commands[static_cast<std::size_t>(command)]
             : PixelRect{};
}

void DrawDataSnapshot::addCommandPixels(int list, int command, std::vector<PixelRect>& set) const {
  const PixelRect covered = commandBounds(list, command);
  if (covered.empty()) {
    return;
  }
  // The empty check above also covers indices out of range, for which commandBounds() returns an
  // empty rectangle, so this lookup stays inside the arrays.
  const auto [first, count] = commandTriangles_[static_cast<std::size_t>(list)][static_cast<std::size_t>(command)];
  // Pictures are a few triangles each, often several pictures in one command.
  constexpr std::size_t kFew = 64;
  // Every added rectangle is cut against the whole set, so a command with many triangles adds its
  // overall bounds instead, which may take in pixels it doesn't draw.
  if (count > kFew) {
    addDisjoint(set, covered);
    return;
  }
  for (std::size_t i = first; i < first + count; ++i) {
    // The two triangles of an axis-aligned quad have the same bounds, so the second adds nothing.
    addDisjoint(set, bounds(triangles_[i]));
  }
}

// Finds the changed stretch by skipping equal triangles at both ends. Going from A B C to A X Y C,
// prefix and suffix are both 1, leaving B as what was drawn and X and Y as what is drawn now.
void DrawDataSnapshot::diffRange(const Triangle* before, std::size_t beforeCount, const Triangle* after,
                                 std::size_t afterCount, std::vector<PixelRect>& damage) {
  std::size_t prefix = 0;
  while (prefix < beforeCount && prefix < afterCount && before[prefix] == after[prefix]) {
    ++prefix;
  }
  std::size_t suffix = 0;
  // The suffix must not run into the prefix. From A A to A A A the prefix is 2 and the suffix
  // stays 0, so the third A is damage; an unlimited suffix would hide it, though blending it once
  // more can change the pixels.
  while (suffix < beforeCount - prefix && suffix < afterCount - prefix &&
         before[beforeCount - 1 - suffix] == after[afterCount - 1 - suffix]) {
    ++suffix;
  }
  // What was drawn and what is drawn in between, each as one rectangle.
  PixelRect was;
  for (std::size_t i = prefix; i < beforeCount - suffix; ++i) {
    was = was.bounds(bounds(before[i]));
  }
  PixelRect is;
  for (std::size_t i = prefix; i < afterCount - suffix; ++i) {
    is = is.bounds(bounds(after[i]));
  }
  // The old place needs drawing again as much as the new one. They are added separately, so
  // something that moved far doesn't damage the pixels in between.
  addDisjoint(damage, was);
  addDisjoint(damage, is);
}

void DrawDataSnapshot::diff(const DrawDataSnapshot& next, std::vector<PixelRect>& damage) const {
  // The triangles are kept in framebuffer pixels: where the display moved
  // or was scaled, they differ.
  if (!valid_ || !next.valid_) {
    // Without two valid snapshots there is nothing to compare, so the area spanning both
    // framebuffers counts as changed.
    addDisjoint(damage, framebuffer_.bounds(next.framebuffer_));
    return;
  }
  // With a list added or removed, lists can't be paired by index, so all triangles are compared as
  // one sequence.
  if (listStarts_.size() != next.listStarts_.size()) {
    diffRange(triangles_.data(), triangles_.size(), next.triangles_.data(), next.triangles_.size(), damage);
    return;
  }
  // Comparing list by list gives each its own pair of rectangles, so changes in two distant lists
  // don't merge into one large area.
  for (std::size_t n = 0; n + 1 < listStarts_.size(); ++n) {
    diffRange(triangles_.data() + listStarts_[n], listStarts_[n + 1] - listStarts_[n],
              next.triangles_.data() + next.listStarts_[n], next.listStarts_[n + 1] - next.listStarts_[n], damage);
  }
}

}  // namespace tessaly
