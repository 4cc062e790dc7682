#pragma once

// The GPU work of the desktop window's frames, counted as it is recorded, the
// way the compositor counts a composition's: render passes with the pixels
// of their areas, the pixels cleared inside them, draws with the pixels they
// cover (each triangle clipped to its scissor rectangle and the
// framebuffer), and copies with their pixels.

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct ImGui_ImplVulkan_DrawItem;

namespace tessaly {

struct DebugWindowWork {
  std::uint64_t renderPasses = 0;
  std::uint64_t passPixels = 0;  // the render passes' areas
  std::uint64_t clearedPixels = 0;  // cleared inside render passes
  std::uint64_t draws = 0;
  std::uint64_t drawnPixels = 0;  // the pixels the draws' triangles cover
  std::uint64_t copies = 0;       // copies and uploads
  std::uint64_t copiedPixels = 0;

  DebugWindowWork& operator+=(const DebugWindowWork& other);
};

// Counts the draws ImGui's renderer records for `drawData` into a
// framebuffer of `width` x `height`: the commands it draws (a texture, a
// clip rectangle inside the framebuffer, elements) and the area their
// triangles cover inside their clip rectangles.
void countDrawData(const ImDrawData& drawData, std::uint32_t width, std::uint32_t height, DebugWindowWork& work);
// The same for the items the renderer records (sim_imgui_renderer_vulkan.h):
// each command drawn inside the item's scissor.
void countDrawItems(const ImDrawData& drawData, const ImGui_ImplVulkan_DrawItem* items, std::size_t count,
                    DebugWindowWork& work);

// The area of triangle (a, b, c) inside the rectangle [min, max], in pixels.
double clippedTriangleArea(const ImVec2& a, const ImVec2& b, const ImVec2& c, const ImVec2& min, const ImVec2& max);

// The work of the frames of a session: their sum and number, told as a mean.
class DebugWindowWorkTotal {
 public:
  void add(const DebugWindowWork& frame) {
    sum_ += frame;
    last_ = frame;
    ++frames_;
  }
  std::uint64_t frames() const { return frames_; }
  const DebugWindowWork& sum() const { return sum_; }
  const DebugWindowWork& last() const { return last_; }
  void reset() { *this = DebugWindowWorkTotal(); }
  // The mean per window frame, as the session's end tells it: "1.00 render
  // passes (1920000 pixels, 0 cleared), ...".
  std::string meanText() const;

 private:
  DebugWindowWork sum_;
  DebugWindowWork last_;
  std::uint64_t frames_ = 0;
};

}  // namespace tessaly
