#pragma once

// What changed in the desktop window between two window frames, told from
// their ImGui draw data: the window keeps its picture from frame to frame
// (sim_debug_window_canvas.h) and draws again only the pixels whose draws
// changed.
//
// A pixel's colour is the clear colour with every triangle that covers it
// blended over it in draw order, each sampling its command's texture inside
// its command's scissor. A snapshot keeps each draw list's triangles (their
// vertices in framebuffer pixels, scissor and texture); two snapshots are
// compared list by list (the whole draw data as one list when the lists are
// not the same number): what both lists begin and end with is the same, and
// the pixels that the triangles in between may cover, in either snapshot,
// are the damage. A pixel outside the damage is covered by the same
// triangles in the same order in both, so it keeps its colour as long as
// the textures keep theirs.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tessaly {

// Whole pixels [x0, x1) x [y0, y1) of the framebuffer.
struct PixelRect {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;

  bool empty() const { return x1 <= x0 || y1 <= y0; }
  std::uint64_t area() const {
    return empty() ? 0 : static_cast<std::uint64_t>(x1 - x0) * static_cast<std::uint64_t>(y1 - y0);
  }
  PixelRect intersect(const PixelRect& other) const;
  // The smallest rectangle holding both (the other one when this is empty).
  PixelRect bounds(const PixelRect& other) const;
  bool overlaps(const PixelRect& other) const { return !intersect(other).empty(); }
  bool operator==(const PixelRect& other) const {
    return x0 == other.x0 && y0 == other.y0 && x1 == other.x1 && y1 == other.y1;
  }
};

// Adds to `set`, a set of rectangles that do not overlap, the parts of
// `rect` outside them: the set covers the same pixels as the rectangles
// added, and no more.
void addDisjoint(std::vector<PixelRect>& set, const PixelRect& rect);
// Appends to `out` the parts of `rect` outside `hole` (at most four).
void subtractRect(const PixelRect& rect, const PixelRect& hole, std::vector<PixelRect>& out);
// The parts of the rectangles of `set` outside every hole.
std::vector<PixelRect> subtractRects(const std::vector<PixelRect>& set, const std::vector<PixelRect>& holes);
std::uint64_t totalArea(const std::vector<PixelRect>& set);

// The scissor a command draws inside, in framebuffer pixels, as the
// window's renderer sets it (sim_imgui_renderer_vulkan.h).
PixelRect commandScissor(const ImDrawData& drawData, const ImDrawCmd& command);

class DrawDataSnapshot {
 public:
  // A key for a texture: equal keys sample the same picture. `key` maps a
  // command's texture to it (the eyes' textures change from ended frame to
  // ended frame, the picture they stand for does not).
  using TextureKey = std::function<std::uint64_t(ImTextureID)>;

  // Keeps the triangles `drawData` draws into a framebuffer of `width` x
  // `height`.
  void assign(const ImDrawData& drawData, std::uint32_t width, std::uint32_t height, const TextureKey& key);
  void clear() { *this = DrawDataSnapshot(); }
  bool valid() const { return valid_; }

  // Adds to `damage` the pixels that `next` may draw differently from this
  // snapshot (everything when either is of no draw data).
  void diff(const DrawDataSnapshot& next, std::vector<PixelRect>& damage) const;

  // The pixels the command's triangles may cover inside its scissor (empty
  // for a command that draws nothing); `list` and `command` index the draw
  // data the snapshot was taken of.
  PixelRect commandBounds(int list, int command) const;
  // Adds to `set` the pixels the command's triangles may cover, triangle by
  // triangle for a command of a few (pictures), else as its bounds.
  void addCommandPixels(int list, int command, std::vector<PixelRect>& set) const;

 private:
  struct Triangle {
    ImVec2 position[3];
    ImVec2 uv[3];
    ImU32 colour[3];
    PixelRect scissor;
    std::uint64_t texture = 0;
    bool operator==(const Triangle& other) const;
  };
  static PixelRect bounds(const Triangle& triangle);
  static void diffRange(const Triangle* before, std::size_t beforeCount, const Triangle* after, std::size_t afterCount,
                        std::vector<PixelRect>& damage);

  bool valid_ = false;
  PixelRect framebuffer_;
  std::vector<Triangle> triangles_;
  // Where each list's triangles begin in `triangles_` (one more entry at the end).
  std::vector<std::size_t> listStarts_;
  // Per list, each command's pixel bounds and its triangles (first, count).
  std::vector<std::vector<PixelRect>> commandBounds_;
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> commandTriangles_;
};

}  // namespace tessaly
