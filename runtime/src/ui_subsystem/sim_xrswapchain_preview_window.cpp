/*
 * Shows the image a swapchain released last, as a full preview or as a thumbnail block. Both paths
 * lock the weak swapchain pointer anew, read the last released index and get their texture from
 * the virtual getImguiTexID, so a graphics back end can put its own step in between. The
 * thumbnail's button sets visible_ and content_, and content_ then selects the array layers
 * populateSubImage draws.
 */
#include "ui_subsystem/sim_xrswapchain_preview_window.h"

#include <algorithm>

#include "rendering/sim_api_layer_debug_window_base.h"
#include "sim_format_string.h"
#include "sim_swapchain_data.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

namespace {

// Uses the low 32 bits of the handle, printed in decimal: handle 0x100000010 gives
// "XrSwapchainData#16".
std::string previewName(const std::shared_ptr<XrSwapchainData>& swapchain) {
  return formatString("%s#%u", "XrSwapchainData", static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(swapchain->getHandle())));
}

// The window registry refuses duplicate priorities, so the handle's low 32 bits make the number
// distinct: handle 16 gives -5016. The subtraction is unsigned, where wrap-around is well defined.
int previewPriority(const std::shared_ptr<XrSwapchainData>& swapchain) {
  const auto handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(swapchain->getHandle()));
  return static_cast<int>(static_cast<std::uint32_t>(-5000) - handle);
}

// A label, then the value at `width` font sizes.
void row(const char* label, float width) {
  ImGui::Text("%s", label);
  ImGui::SameLine(width * ImGui::GetFontSize(), -1.0f);
}

}  // namespace

XrSwapchainPreviewWindow::XrSwapchainPreviewWindow(const XrApiLayerDebugWindowBase* layer,
                                                   const std::shared_ptr<XrSwapchainData>& swapchain)
    : TexturePreviewWindow(previewName(swapchain), previewName(swapchain), previewName(swapchain), layer,
                           previewPriority(swapchain)),
      swapchain_(swapchain) {}

bool XrSwapchainPreviewWindow::isMultiView(const XrFrameEndInfo* /*frameEndInfo*/) {
  auto swapchain = swapchain_.lock();
  return swapchain && swapchain->arraySize() > 1;
}

// Null when the swapchain is gone or there is no layer; the callers then reserve the image's space
// and leave it empty.
ImTextureID XrSwapchainPreviewWindow::getImguiTexID(std::uint32_t imageIndex, std::uint32_t arrayIndex) {
  auto swapchain = swapchain_.lock();
  if (!swapchain || layer_ == nullptr) {
    return nullptr;
  }
  return layer_->gfxGetImguiLayerTexture(swapchain->getHandle(), imageIndex, arrayIndex);
}

void XrSwapchainPreviewWindow::populateSubImage(const std::shared_ptr<XrSessionData>& /*session*/,
                                                const XrFrameEndInfo* /*frameEndInfo*/) {
  auto swapchain = swapchain_.lock();
  if (!swapchain) {
    ImGui::Text("Swapchain not available");
    return;
  }
  populatePostprocessingMenu();
  const ImVec2 size(static_cast<float>(swapchain->width()) * scale_, static_cast<float>(swapchain->height()) * scale_);

  // Draws one array layer. False means no image has been released, and lets the two-layer cases
  // stop after printing the message once.
  auto drawLayer = [&](std::uint32_t arrayLayer) {
    const std::int32_t released = swapchain->getLastReleasedImageIndex();
    if (released < 0 || static_cast<std::uint32_t>(released) == XrSwapchainData::kInvalidImageIndex) {
      ImGui::Text("Invalid Last Released Image Index");
      return false;
    }
    ImTextureID texture = getImguiTexID(static_cast<std::uint32_t>(released), arrayLayer);
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    if (layer_ != nullptr) {
      // Callbacks run when the draw list is rendered, not here, so layer_ must live until then.
      // The reset below limits the blending change to this image.
      drawList->AddCallback(&XrApiLayerDebugWindowBase::imguiDisableBlendingCallback,
                            const_cast<XrApiLayerDebugWindowBase*>(layer_));
    }
    if (texture != nullptr) {
      ImGui::Image(texture, size, ImVec2(0.0f, 0.0f), ImVec2(1.0f, 1.0f), ImVec4(1.0f, 1.0f, 1.0f, 1.0f),
                   ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    } else {
      ImGui::Dummy(size);
    }
    drawList->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    return true;
  };
  // 0 and 1 show a single array layer, 2 puts both side by side, and other values stack them.
  switch (content_) {
    case 0:
      drawLayer(0);
      break;
    case 1:
      drawLayer(1);
      break;
    case 2:
      if (drawLayer(0)) {
        ImGui::SameLine(0.0f, -1.0f);
        drawLayer(1);
      }
      break;
    default:
      if (drawLayer(0)) {
        drawLayer(1);
      }
      break;
  }
}

void XrSwapchainPreviewWindow::populateSubImageThumbnail(const XrSwapchainSubImage& subImage, float labelWidth,
                                                         const char* label) {
  if (!ImGui::TreeNode(label)) {
    return;
  }
  row("Swapchain", labelWidth);
  ImGui::Text("%s", title_.c_str());
  ImGui::SameLine(0.0f, -1.0f);
  if (visible_) {
    if (ImGui::SmallButton("Close Preview")) {
      visible_ = false;
    }
  } else if (ImGui::SmallButton("Open Preview")) {
    visible_ = true;
    // The preview opens on the layer this sub-image uses: array index 1 selects case 1 above.
    content_ = static_cast<std::int32_t>(subImage.imageArrayIndex);
  }
  row("ImageRect", labelWidth);
  ImGui::Text("Off (%d, %d) Ext (%d, %d)", subImage.imageRect.offset.x, subImage.imageRect.offset.y,
              subImage.imageRect.extent.width, subImage.imageRect.extent.height);
  row("ImageArrayIndex", labelWidth);
  ImGui::Text("%u", subImage.imageArrayIndex);
  row("Thumbnail", labelWidth);
  auto swapchain = swapchain_.lock();
  const std::int32_t released = swapchain ? swapchain->getLastReleasedImageIndex() : -1;
  if (swapchain && released >= 0 && static_cast<std::uint32_t>(released) != XrSwapchainData::kInvalidImageIndex) {
    float width = static_cast<float>(swapchain->width());
    float height = static_cast<float>(swapchain->height());
    // The longer side is capped at 64 pixels and the aspect ratio kept: 2048 x 1024 becomes 64 x
    // 32. Smaller images are not enlarged.
    if (width <= height) {
      const float h = std::min(height, 64.0f);
      width = width * h / height;
      height = h;
    } else {
      const float w = std::min(width, 64.0f);
      height = height * w / width;
      width = w;
    }
    ImTextureID texture = getImguiTexID(static_cast<std::uint32_t>(released), subImage.imageArrayIndex);
    if (texture != nullptr) {
      // The texture coordinates span the whole image, whatever part imageRect selects.
      ImGui::Image(texture, ImVec2(width, height), ImVec2(0.0f, 0.0f), ImVec2(1.0f, 1.0f));
    } else {
      ImGui::Dummy(ImVec2(width, height));
    }
  } else {
    ImGui::Text("Swapchain not available, has it been released?");
  }
  // Balances the TreeNode that returned true; the early return for a closed node must not pop.
  ImGui::TreePop();
}

}  // namespace tessaly
