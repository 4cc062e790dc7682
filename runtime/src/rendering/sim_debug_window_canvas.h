#pragma once

// The desktop window's picture, kept on the window's device from window frame
// to window frame, so that a window frame draws only what changed.
//
// Each window frame shows the tool windows (ImGui's draw data) and the eye
// images of the newest ended frame. The canvas, an image of the window's
// size, holds the last window frame's picture; a window frame
//   - draws again, into the canvas, the pixels whose draws changed since the
//     window frame before (sim_debug_window_damage.h) and those of textures
//     whose pictures changed (the previews' targets, eye images drawn other
//     than as the eye view): each such rectangle is cleared to the window's
//     background and every command that reaches it is drawn again, inside it;
//   - draws each eye image shown as an eye view (an axis-aligned textured
//     quad of an eye's texture) once over its pixels, with what the tool
//     windows draw over it in the same draw: washes of one colour over the
//     whole view (a modal window's dimming) are folded into the eye's draw as
//     a scale and an offset; where more is drawn over it, all the draws after
//     the eye's own there are kept premultiplied in a second image (the
//     overlay), which is drawn again only where they changed; the draws
//     before the eye's, which it covers, are not drawn there at all;
//   - copies the canvas into the image that is presented.
// So a pixel is drawn once a window frame at most where the eye shows and
// not at all where nothing changed; only the pixels around what changed are
// drawn again, as often as the draws there overlap.
//
// The picture is the one the draw data gives drawn the plain way (cleared,
// then every command in order), up to rounding: the overlay holds what is
// drawn over the eye in the same 8-bit format, blended over the eye once.

#include <imgui.h>
#include <vulkan/vulkan.h>

#include <array>
#include <memory>
#include <vector>

#include "rendering/sim_debug_window_damage.h"
#include "rendering/sim_debug_window_work.h"
#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

namespace tessaly {

class DebugWindowCanvas {
 public:
  // What one window frame shows.
  struct Scene {
    // The tool windows (null: the background alone), and whether they are
    // new since the window frame before (else the same draw data as then).
    const ImDrawData* drawData = nullptr;
    bool drawDataChanged = true;
    // The eyes' textures that the draw data samples: their pictures are new
    // in every window frame.
    std::array<VkDescriptorSet, 2> eyeTextures{};
    // Other textures whose pictures changed since the window frame before.
    std::vector<VkDescriptorSet> changedTextures;
    VkClearColorValue clearColor{};
    // Everything is drawn again (the font atlas was uploaded anew).
    bool redrawAll = false;
    // The font atlas's texture and its white texel's coordinates: commands
    // that draw with those draw their vertices' colours.
    ImTextureID fontTexture = nullptr;
    ImVec2 whiteTexel{};
  };

  // The canvas of `extent` in `format`, on `device`; null (logged) on
  // failure. The window's ImGui renderer draws into it: its pipeline was
  // made for a render pass of the same format.
  static std::unique_ptr<DebugWindowCanvas> create(VkDevice device, const VkPhysicalDeviceMemoryProperties& memory,
                                                   VkFormat format, VkExtent2D extent);
  ~DebugWindowCanvas();
  DebugWindowCanvas(const DebugWindowCanvas&) = delete;
  DebugWindowCanvas& operator=(const DebugWindowCanvas&) = delete;

  VkExtent2D extent() const { return extent_; }
  VkFormat format() const { return format_; }

  // Records the window frame into `commands`: what changed into the canvas,
  // then the canvas copied into `target` (of the canvas's size and format,
  // usable as a transfer destination, its content replaced), which is left
  // in `targetLayout`. The images the scene samples must be readable by
  // fragment shaders when the commands run; the work is added to `work`.
  // The canvas's own images are not read by the GPU after the commands ran.
  // What the canvas shows counts only once the commands were submitted
  // (submitted()): until then, and for good when some of the frame's draws
  // could not be recorded (their vertices not uploaded), the next window
  // frame draws everything again, whatever the canvas's images hold.
  void record(VkCommandBuffer commands, const Scene& scene, VkImage target, VkImageLayout targetLayout,
              DebugWindowWork& work);
  // The commands of the last record() were submitted.
  void submitted() {
    valid_ = recordedWhole_;
    recordedWhole_ = false;
  }
  // The next window frame draws everything again.
  void invalidate() {
    valid_ = false;
    recordedWhole_ = false;
  }

 private:
  // An eye image shown as an eye view.
  struct EyeQuad {
    int list = 0;
    int command = 0;
    VkDescriptorSet texture = VK_NULL_HANDLE;
    // The pixels whose centres lie inside the quad (with a small margin),
    // which the eye's draw fills, and those it may touch at all.
    PixelRect inside;
    PixelRect bounds;
    float origin[2]{};
    float size[2]{};
    float uvOrigin[2]{};
    float uvSize[2]{};
    float tint[4]{};
    // What is drawn over it: where more than washes of one colour over the
    // whole eye view (those rectangles show the overlay), and the washes,
    // folded: colour = colour * scale + offset.
    std::vector<PixelRect> overlaid;
    float scale[4]{1.0f, 1.0f, 1.0f, 1.0f};
    float offset[4]{};
  };
  struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  };

  DebugWindowCanvas() = default;
  bool setUp(const VkPhysicalDeviceMemoryProperties& memory);
  bool createImage(const VkPhysicalDeviceMemoryProperties& memory, VkImageUsageFlags usage, Image& image);
  void destroyImage(Image& image);
  // What is drawn over the eye view, from the commands after its own.
  void coverEye(const ImDrawData& drawData, const DrawDataSnapshot& snapshot, const Scene& scene, EyeQuad& quad) const;
  std::vector<EyeQuad> findEyeQuads(const ImDrawData& drawData,
                                    const std::array<VkDescriptorSet, 2>& eyeTextures) const;
  // Items of every command after (list, command) in draw order (from the
  // first when list is -1) that reaches each rectangle, inside it.
  void collectItems(const ImDrawData& drawData, const DrawDataSnapshot& snapshot, const std::vector<PixelRect>& rects,
                    int afterList, int afterCommand, std::vector<ImGui_ImplVulkan_DrawItem>& items) const;
  void beginPass(VkCommandBuffer commands, Image& image, const PixelRect& area);
  void clear(VkCommandBuffer commands, const std::vector<PixelRect>& rects, const VkClearColorValue& colour,
             DebugWindowWork& work);

  VkDevice device_ = VK_NULL_HANDLE;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  VkExtent2D extent_{0, 0};
  Image canvas_;
  Image overlay_;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet overlaySet_ = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
  // The eye views' pipelines: without the overlay, and under it.
  VkPipeline washedPipeline_ = VK_NULL_HANDLE;
  VkPipeline overlaidPipeline_ = VK_NULL_HANDLE;

  // What the canvas shows: valid once a window frame that drew everything
  // (or what changed since a valid one) was submitted whole.
  bool valid_ = false;
  bool recordedWhole_ = false;
  DrawDataSnapshot shown_;
  DrawDataSnapshot next_;
  VkClearColorValue shownClear_{};
  std::vector<PixelRect> shownEyes_;
  std::vector<std::vector<PixelRect>> shownOverlaid_;
};

}  // namespace tessaly
