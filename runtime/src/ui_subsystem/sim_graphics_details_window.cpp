/*
 * Draws what the application submitted in a frame and keeps a preview object for its swapchains.
 * Rendering first creates previews for new swapchains, then walks the layer list, where thumbnails
 * find their preview by raw handle. The update pass counts frames, releases previews of destroyed
 * swapchains and draws the preview windows the user has opened. The preview map and the retired
 * list are shared with threads that destroy swapchains, so both are touched under one mutex, while
 * drawing works on shared pointers copied out of it.
 */
#include "ui_subsystem/sim_graphics_details_window.h"

#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "passthrough/sim_passthrough_manager.h"
#include "rendering/sim_api_layer_debug_window_base.h"
#include "sim_handle_manager.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"
#include "sim_xr_chain.h"
#include "telemetry/sim_telemetry_service.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "ui_subsystem/sim_xrswapchain_preview_window.h"
#include "ui_subsystem/sim_xrswapchain_preview_window_vulkan.h"
#include "utils/sim_imgui_utils.h"
#include "utils/sim_xr_text.h"

namespace tessaly {

namespace {

// Measured in font sizes, not pixels: with a 16-pixel font the values start at 160.
constexpr float kLabelWidth = 10.0f;
// An angle of 0.7853982 radians comes out as 45 degrees.
constexpr float kRadiansToDegrees = 180.0f / 3.1415927f;

const char* graphicsApiName(GraphicsApi api) {
  // Indexed by the enum's numeric value, so the order must follow the enum and the bound of 8
  // below must follow the table. Value 3 gives "OpenGLES"; a negative value turns into a huge
  // unsigned one and is reported as invalid.
  static constexpr const char* kNames[] = {"Unknown", "Vulkan", "OpenGL", "OpenGLES", "D3D11", "D3D12", "Metal", "XRU"};
  const auto index = static_cast<std::uint32_t>(api);
  return index < 8 ? kNames[index] : "GraphicsApi(Invalid)";
}

const char* eyeVisibilityName(XrEyeVisibility visibility) {
  // Switching on the number lets a value outside the enum, which an application can submit, reach
  // the default case.
  switch (static_cast<std::uint32_t>(visibility)) {
    case 0:
      return "XR_EYE_VISIBILITY_BOTH";
    case 1:
      return "XR_EYE_VISIBILITY_LEFT";
    case 2:
      return "XR_EYE_VISIBILITY_RIGHT";
    case 0x7FFFFFFF:
      return "XR_EYE_VISIBILITY_MAX_ENUM";
    default:
      return "Unknown";
  }
}

const char* compareOpName(XrCompareOpQV op) {
  static constexpr const char* kNames[] = {
      "XR_COMPARE_OP_NEVER_QV",   "XR_COMPARE_OP_LESS_QV",      "XR_COMPARE_OP_EQUAL_QV",
      "XR_COMPARE_OP_LESS_OR_EQUAL_QV", "XR_COMPARE_OP_GREATER_QV", "XR_COMPARE_OP_NOT_EQUAL_QV",
      "XR_COMPARE_OP_GREATER_OR_EQUAL_QV", "XR_COMPARE_OP_ALWAYS_QV"};
  const auto value = static_cast<std::uint32_t>(op);
  // The table covers 0 to 7, so 3 gives the LESS_OR_EQUAL name; the enum's maximum lies far beyond
  // it and is matched separately.
  if (value < 8) {
    return kNames[value];
  }
  return value == 0x7FFFFFFF ? "XR_COMPARE_OPQV_MAX_ENUM_QV" : "Unknown";
}

// A label, then the value at 10 font sizes.
void row(const char* label) {
  ImGui::Text("%s", label);
  // Leaves the cursor on the label's line, so the caller must draw the value as the very next
  // item.
  ImGui::SameLine(kLabelWidth * ImGui::GetFontSize(), -1.0f);
}

void depthRows(float minDepth, float maxDepth, float nearZ, float farZ) {
  row("MinDepth");
  ImGui::Text("%f", static_cast<double>(minDepth));
  row("MaxDepth");
  ImGui::Text("%f", static_cast<double>(maxDepth));
  row("NearZ");
  ImGui::Text("%f", static_cast<double>(nearZ));
  row("FarZ");
  ImGui::Text("%f", static_cast<double>(farZ));
}

}  // namespace

// Only a reference to the layer is kept, so the layer must outlive this window.
GraphicsDetailsWindow::GraphicsDetailsWindow(const XrApiLayerDebugWindowBase& layer)
    : IWindow(WINDOW_ID, "Graphics", "Inspect the composition layers and swapchains sent from your application.",
              ImGui::StyleIcons::GraphicsDetails, sim_ui_constants::GRAPHICS_DETAILS_WINDOW_PRIORITY, 0, 0),
      layer_(layer) {}

// Also takes this window off the observer lists of live swapchains that have a preview, so they do
// not call it after it is gone.
GraphicsDetailsWindow::~GraphicsDetailsWindow() { dropAllPreviews(); }

// Working on the copy lets callers draw and toggle previews without the lock, and its shared
// pointers keep a preview alive if another thread destroys the swapchain meanwhile.
std::vector<std::shared_ptr<XrSwapchainPreviewWindow>> GraphicsDetailsWindow::previews() const {
  std::lock_guard lock(previewsMutex_);
  std::vector<std::shared_ptr<XrSwapchainPreviewWindow>> list;
  for (const auto& [key, preview] : previews_) {
    list.push_back(preview);
  }
  return list;
}

std::shared_ptr<XrSwapchainPreviewWindow> GraphicsDetailsWindow::preview(
    const std::shared_ptr<XrSwapchainData>& swapchain) const {
  std::lock_guard lock(previewsMutex_);
  auto it = previews_.find(OrderedWeakPtr<XrSwapchainData>(swapchain));
  return it != previews_.end() ? it->second : nullptr;
}

void GraphicsDetailsWindow::dropAllPreviews() {
  std::map<OrderedWeakPtr<XrSwapchainData>, std::shared_ptr<XrSwapchainPreviewWindow>> dropped;
  {
    std::lock_guard lock(previewsMutex_);
    // Swapping empties the map in one short step, so a thread destroying a swapchain does not wait
    // while the previews are torn down.
    dropped.swap(previews_);
    retired_.clear();
    for (const auto& [key, preview] : dropped) {
      if (auto swapchain = key.lock()) {
        swapchain->removeDestroyObserver(this);
      }
    }
  }
  // The previews (and their GPU objects) go here, outside the lock.
}

void GraphicsDetailsWindow::update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {
  // The application's frame rate: every frame it ended since the last window
  // frame counts, also those the window drew nothing for.
  const std::uint64_t ended = layer_.endedFrames();
  // Going from 120 to 123 adds 3 frames. A count below the last one means it started again, so 120
  // followed by 2 adds 2 instead of wrapping round to a huge number.
  fps_.updateFps(static_cast<std::uint32_t>(ended >= lastEndedFrames_ ? ended - lastEndedFrames_ : ended));
  lastEndedFrames_ = ended;
  std::vector<std::shared_ptr<XrSwapchainPreviewWindow>> retired;
  {
    std::lock_guard lock(previewsMutex_);
    // Taken over under the lock but released after it, for the same reason as in dropAllPreviews.
    retired.swap(retired_);
    // A swapchain that died before its observer was in place goes the same way.
    for (auto it = previews_.begin(); it != previews_.end();) {
      if (it->first.expired()) {
        retired.push_back(std::move(it->second));
        // erase returns the following entry, so the iterator is advanced by hand only in the other
        // branch.
        it = previews_.erase(it);
      } else {
        ++it;
      }
    }
  }
  retired.clear();  // the frame that showed them has completed

  // A hidden window keeps no previews; renderGraphicInfo makes new ones once the window is drawn
  // again.
  if (!visible_) {
    dropAllPreviews();
    return;
  }
  for (const auto& preview : previews()) {
    preview->update(session, frameEndInfo);
    if (preview->isVisible()) {
      // False means the window was closed during this call, and the preview must remember that or
      // it would be drawn again on the next update.
      const bool stillVisible = renderWindow(preview, session, frameEndInfo);
      if (!stillVisible) {
        preview->setVisible(false);
      }
    }
  }
}

// Runs on the destroying thread, so the preview is only moved to the retired list; its textures
// may still be in use by the frame being shown, and update lets go of them later on the frame
// thread.
void GraphicsDetailsWindow::onDestroyHandle(const std::shared_ptr<XrSwapchainData>& swapchain) {
  std::lock_guard lock(previewsMutex_);
  auto it = previews_.find(OrderedWeakPtr<XrSwapchainData>(swapchain));
  if (it == previews_.end()) {
    SIM_LOG(Error, "[GraphicsDetailsWindow::onDestroyHandle] swapchain %d not found",
            static_cast<int>(reinterpret_cast<std::uintptr_t>(swapchain->getHandle())));
    return;
  }
  retired_.push_back(std::move(it->second));
  previews_.erase(it);
}

void GraphicsDetailsWindow::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {
  // Must come before the layer rows: it creates the previews the thumbnails look up. The other way
  // round, a new swapchain would log an error and read "not available" in its first frame.
  renderGraphicInfo(session, frameEndInfo);
  ImGui::NewLine();

  if (ImGui::CollapsingHeader("Layer Details", 0)) {
    ImGui::Indent(10.0f);
    // Without frame-end information the section still opens and reports 0 layers.
    const std::uint32_t count = frameEndInfo != nullptr ? frameEndInfo->layerCount : 0;
    ImGui::Text("%u layers submitted", count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const XrCompositionLayerBaseHeader* layer = frameEndInfo->layers[i];
      // A null entry is skipped but stays in the count above, and the layers after it keep their
      // submitted index.
      if (layer == nullptr) {
        continue;
      }
      char label[96];
      // The index is part of the label and so of the ImGui id, which keeps two layers of the same
      // type apart.
      std::snprintf(label, sizeof(label), "Layer %u: %s", i, xrLayerTypeToString(layer->type));
      if (!ImGui::TreeNode(label)) {
        continue;
      }
      row("LayerFlags");
      ImGui::Text("0x%llx", static_cast<unsigned long long>(layer->layerFlags));
      row("Space");
      ImGui::Text("%s", xrSpaceToString(layer->space).c_str());
      char id[128];
      // OpenXR layer structs begin with the same header fields, so the type alone decides which
      // struct the pointer may be cast to. A type without a branch here still gets its flags,
      // space and depth-test rows.
      if (layer->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
        const auto* projection = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
        row("ViewCount");
        ImGui::Text("%u", projection->viewCount);
        for (std::uint32_t j = 0; j < projection->viewCount; ++j) {
          const XrCompositionLayerProjectionView& view = projection->views[j];
          // ImGui hides the text from "##" on but hashes the whole label: "View 0##layer_1_view_0"
          // reads "View 0".
          std::snprintf(id, sizeof(id), "View %u##layer_%u_view_%u", j, i, j);
          if (!ImGui::TreeNode(id)) {
            // A closed node returns false and must not be matched by a TreePop, so skipping the
            // rest of the loop body is the correct exit.
            continue;
          }
          populateXrPosef(view.pose, kLabelWidth, nullptr, "Position", "Orientation");
          row("Fov");
          // Converted from radians and rounded to whole degrees: -0.7853982 on the left reads "L
          // -45".
          ImGui::Text("(L %.0f, R %.0f, U %.0f, D %.0f)", static_cast<double>(view.fov.angleLeft * kRadiansToDegrees),
                      static_cast<double>(view.fov.angleRight * kRadiansToDegrees),
                      static_cast<double>(view.fov.angleUp * kRadiansToDegrees),
                      static_cast<double>(view.fov.angleDown * kRadiansToDegrees));
          std::snprintf(id, sizeof(id), "SubImage##layer_%u_view_%u_subimage", i, j);
          populateSwapchainThumbnail(view.subImage.swapchain, view.subImage, id);
          if (const auto* depth = findInChain<XrCompositionLayerDepthInfoKHR>(
                  view.next, XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR)) {
            std::snprintf(id, sizeof(id), "XrCompositionLayerDepthInfoKHR##layer_%u_view_%u_depthInfo", i, j);
            if (ImGui::TreeNode(id)) {
              depthRows(depth->minDepth, depth->maxDepth, depth->nearZ, depth->farZ);
              std::snprintf(id, sizeof(id), "SubImage##layer_%u_view_%u_depthInfo_subimage", i, j);
              populateSwapchainThumbnail(depth->subImage.swapchain, depth->subImage, id);
              ImGui::TreePop();
            }
          }
          if (const auto* warp = findInChain<XrCompositionLayerSpaceWarpInfoQV>(
                  view.next, static_cast<XrStructureType>(1000171000))) {
            // The suffix repeats the depth node's, but the type name in front is hashed as well
            // and keeps the two ids distinct.
            std::snprintf(id, sizeof(id), "XrCompositionLayerSpaceWarpInfoQV##layer_%u_view_%u_depthInfo", i, j);
            if (ImGui::TreeNode(id)) {
              depthRows(warp->minDepth, warp->maxDepth, warp->nearZ, warp->farZ);
              std::snprintf(id, sizeof(id), "SubImage##layer_%u_view_%u_motionVector_subimage", i, j);
              populateSwapchainThumbnail(warp->motionVectorSubImage.swapchain, warp->motionVectorSubImage, id);
              ImGui::TreePop();
            }
          }
          ImGui::TreePop();
        }
      } else if (layer->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
        const auto* quad = reinterpret_cast<const XrCompositionLayerQuad*>(layer);
        row("EyeVisibility");
        ImGui::Text("%s", eyeVisibilityName(quad->eyeVisibility));
        std::snprintf(id, sizeof(id), "SubImage##subimage_%u", i);
        populateSwapchainThumbnail(quad->subImage.swapchain, quad->subImage, id);
        populateXrPosef(quad->pose, kLabelWidth, nullptr, "Position", "Orientation");
        row("Size");
        ImGui::Text("(%.3f, %.3f)", static_cast<double>(quad->size.width), static_cast<double>(quad->size.height));
      } else if (layer->type == XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR) {
        const auto* cylinder = reinterpret_cast<const XrCompositionLayerCylinderKHR*>(layer);
        row("EyeVisibility");
        ImGui::Text("%s", eyeVisibilityName(cylinder->eyeVisibility));
        std::snprintf(id, sizeof(id), "SubImage##subimage_%u", i);
        populateSwapchainThumbnail(cylinder->subImage.swapchain, cylinder->subImage, id);
        populateXrPosef(cylinder->pose, kLabelWidth, nullptr, "Position", "Orientation");
        row("Radius");
        ImGui::Text("%f", static_cast<double>(cylinder->radius));
        row("CentralAngle");
        // Printed as submitted, in radians, unlike the Fov row, which is converted to degrees.
        ImGui::Text("%f", static_cast<double>(cylinder->centralAngle));
        row("AspectRatio");
        ImGui::Text("%f", static_cast<double>(cylinder->aspectRatio));
      } else if (layer->type == XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV) {
        renderPassthroughLayer(session, *reinterpret_cast<const XrCompositionLayerPassthroughQV*>(layer), i);
      }
      // This struct is looked for on the layer's own chain, not on a view's, so the check runs
      // after the type branches and applies to whatever layer type was drawn.
      if (const auto* depthTest = findInChain<XrCompositionLayerDepthTestQV>(
              layer->next, static_cast<XrStructureType>(1000212000))) {
        std::snprintf(id, sizeof(id), "XrCompositionLayerDepthTestQV##layer_%u_depthTestQV", i);
        if (ImGui::TreeNode(id)) {
          row("DepthMask");
          ImGui::Text("%s", depthTest->depthMask ? "True" : "False");
          row("CompareOp");
          ImGui::Text("%s", compareOpName(depthTest->compareOp));
          ImGui::TreePop();
        }
      }
      ImGui::TreePop();
    }
    ImGui::Unindent(10.0f);
  }

  if (ImGui::CollapsingHeader("XrSwapchain Previews", 0)) {
    ImGui::Indent(10.0f);
    const float scale = layer_.windowSubsystem() ? layer_.windowSubsystem()->getDpiScale() : 1.0f;
    for (const auto& preview : previews()) {
      if (ImGui::renderItem(preview->icon().c_str(), preview->title().c_str(), preview->description().c_str(),
                            preview->isVisible(), scale, true)) {
        // Flipped first, so the telemetry branch below reads the new state. The preview window
        // itself is drawn by update, not here.
        preview->setVisible(!preview->isVisible());
        if (preview->isVisible()) {
          TelemetryService::instance()->windowOpened(preview->title(), preview->id());
        } else {
          TelemetryService::instance()->windowClosed(preview->title(), preview->id());
        }
      }
      ImGui::Spacing();
    }
    ImGui::Unindent(10.0f);
  }
}

void GraphicsDetailsWindow::renderPassthroughLayer(const std::shared_ptr<XrSessionData>& session,
                                                   const XrCompositionLayerPassthroughQV& layer, std::uint32_t index) {
  // The layer carries only a handle. If the registry has no object for it, the passthrough rows
  // are left out.
  auto record = ObjectRegistry::getInstance()->getPtr(layer.layerHandle);
  if (!record) {
    return;
  }
  char id[64];
  const std::uint32_t viewCount = record->getViewCount();
  row("ViewCount");
  ImGui::Text("%u", viewCount);
  // Both views share the layer's label, so their thumbnails open and close together.
  std::snprintf(id, sizeof(id), "SubImage##subimage_%u", index);
  for (std::uint32_t view = 0; view < viewCount; ++view) {
    const XrSwapchainSubImage subImage = record->getSubImage(view);
    if (subImage.swapchain != XR_NULL_HANDLE) {
      populateSwapchainThumbnail(subImage.swapchain, subImage, id);
    } else {
      ImGui::Text("Passthrough swapchain not found");
    }
  }
  // Without a session there is no environment depth to ask for, and the function ends after the
  // views' images.
  auto depth = session ? PassthroughService::instance()->getEnvironmentDepth(session) : nullptr;
  if (!depth || !depth->isEnabled() || !depth->passthrough()) {
    return;
  }
  // The whole depth image of the provider's stream, array index 0.
  const std::shared_ptr<XrPassthroughQVData> stream = depth->passthrough();
  std::snprintf(id, sizeof(id), "EnvironmentDepth%u", index);
  // The Vulkan passthrough makes no depth swapchain, and a stream that is
  // down has none either: the row says so every frame, the log once.
  const std::shared_ptr<XrSwapchainData> depthSwapchain =
      stream->graphicsReady() ? stream->getDepthSwapchain() : nullptr;
  if (!depthSwapchain) {
    SIM_LOG_ONCE(Warning, "[GraphicsDetailsWindow::render] the environment depth stream has no depth swapchain to show");
    // The buffer doubles as the row's label here and as the thumbnail's label below: layer 2 reads
    // "EnvironmentDepth2".
    row(id);
    ImGui::Text("Environment depth not available");
    return;
  }
  XrSwapchainSubImage subImage{};
  subImage.swapchain = depthSwapchain->getHandle();
  subImage.imageRect = {{0, 0}, stream->getSize()};
  subImage.imageArrayIndex = 0;
  populateSwapchainThumbnail(subImage.swapchain, subImage, id);
}

void GraphicsDetailsWindow::renderGraphicInfo(const std::shared_ptr<XrSessionData>& session,
                                              const XrFrameEndInfo* /*frameEndInfo*/) {
  ImGui::Text("%s", fps_.getFps().c_str());
  ImGui::Spacing();
  // The frame rate needs no session, so it has been drawn already.
  if (!session) {
    return;
  }
  ImGui::Text("Graphics API: %s, Compositor API: %s", graphicsApiName(session->getApplicationApi()),
              graphicsApiName(session->getCompositorApi()));

  for (const auto& swapchain : session->getSwapchains()) {
    // Only the application's swapchains get a preview; the compositor's own are left out.
    if (!swapchain || swapchain->isCompositorSwapchain()) {
      continue;
    }
    // Lookup and insertion happen under the same lock, so the map cannot change between them.
    std::lock_guard lock(previewsMutex_);
    const OrderedWeakPtr<XrSwapchainData> key(swapchain);
    if (previews_.count(key) != 0) {
      continue;
    }
    std::shared_ptr<XrSwapchainPreviewWindow> made;
    if (layer_.postProcessingPass_) {
      const GraphicsApi compositorApi = session->getCompositorApi();
      if (compositorApi == GraphicsApi::Vulkan) {
        // The pass is held by its base type; the cast yields null if it is not the Vulkan one.
        made = std::make_shared<XrSwapchainPreviewWindowVK>(
            &layer_, swapchain, std::dynamic_pointer_cast<SwapchainPostProcessingPassVK>(layer_.postProcessingPass_));
      } else if (compositorApi != GraphicsApi::D3D11) {
        SIM_LOG(Error,
                "[GraphicsDetailsWindow::render] Debug window support post processing pass but it's not Vulkan or "
                "DirectX");
      }
    } else {
      made = std::make_shared<XrSwapchainPreviewWindow>(&layer_, swapchain);
    }
    if (made) {
      previews_.emplace(key, std::move(made));
    }
    swapchain->addDestroyObserver(this);
  }
}

// Layers name a swapchain by its raw handle while the map is keyed by object, so this searches
// entry by entry. Locking the key keeps the swapchain alive during the comparison and skips one
// that is already gone. The match is copied out, so drawing happens without the mutex.
void GraphicsDetailsWindow::populateSwapchainThumbnail(XrSwapchain swapchain, const XrSwapchainSubImage& subImage,
                                                       const char* label) {
  std::shared_ptr<XrSwapchainPreviewWindow> found;
  {
    std::lock_guard lock(previewsMutex_);
    for (const auto& [key, preview] : previews_) {
      auto data = key.lock();
      if (data && data->getHandle() == swapchain) {
        found = preview;
        break;
      }
    }
  }
  if (found) {
    found->populateSubImageThumbnail(subImage, kLabelWidth, label);
    return;
  }
  // Logged on each draw of the row, not once. The handle is cut down to an int, so on 64-bit
  // platforms the number may show just its lower half.
  SIM_LOG(Error,
          "[GraphicsDetailsWindow::populateSwapchainThumbnail] swapchain %d not found, does it been created with "
          "isInternal=false?",
          static_cast<int>(reinterpret_cast<std::uintptr_t>(swapchain)));
  ImGui::Text("Swapchain not available");
}

// With a null tree label the rows go straight into the caller's node, and no node is opened or
// popped. The orientation is printed as the raw quaternion in x, y, z, w order, so no rotation
// reads (0.000, 0.000, 0.000, 1.000).
void GraphicsDetailsWindow::populateXrPosef(const XrPosef& pose, float labelWidth, const char* treeLabel,
                                            const char* positionLabel, const char* orientationLabel) {
  if (treeLabel != nullptr && !ImGui::TreeNode(treeLabel)) {
    return;
  }
  ImGui::Text("%s", positionLabel);
  ImGui::SameLine(labelWidth * ImGui::GetFontSize(), -1.0f);
  ImGui::Text("(%.3f, %.3f, %.3f)", static_cast<double>(pose.position.x), static_cast<double>(pose.position.y),
              static_cast<double>(pose.position.z));
  ImGui::Text("%s", orientationLabel);
  ImGui::SameLine(labelWidth * ImGui::GetFontSize(), -1.0f);
  ImGui::Text("(%.3f, %.3f, %.3f, %.3f)", static_cast<double>(pose.orientation.x),
              static_cast<double>(pose.orientation.y), static_cast<double>(pose.orientation.z),
              static_cast<double>(pose.orientation.w));
  if (treeLabel != nullptr) {
    ImGui::TreePop();
  }
}

}  // namespace tessaly
