// The desktop window's drawing alone, on the software device, without an
// application or a window system: ImGui frames like the window's (the menu,
// four tool windows with see-through backgrounds, the "Composition" window
// with an eye image of the recommended eye size, and, in some scenes, the
// greeting's modal popup, which dims everything behind it) drawn window frame
// after window frame into an image of the window's size, as the window's
// thread draws them:
//   plain   the image cleared and every command drawn (the window's way
//           where its swapchain's images take no copies)
//   canvas  the window's picture kept between frames, what changed drawn
//           into it, the eye drawn once with what is over it, the picture
//           copied into the image
// Each window frame brings a new eye picture and new tool windows whose
// frame-rate line changed, as hello_xr's frames do. For each scene and way
// the bench prints the processor time of the process (all its threads: the
// software device's rasterizer threads draw) and the wall time per window
// frame, and the work counted per window frame (render passes and their
// pixels, the pixels cleared, draws and the pixels they cover, copies).
// Pin it as the window would be pinned, e.g. `taskset -c 0-3`.
//
//   bench_window_frames [frames]

#include <imgui.h>
#include <sys/resource.h>
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imgui_vulkan_target.h"
#include "rendering/sim_debug_window_canvas.h"
#include "rendering/sim_debug_window_presenter.h"
#include "rendering/sim_debug_window_work.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"
#include "utils/sim_imgui_utils.h"

namespace {

using namespace tessaly;

constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 1200;
constexpr std::uint32_t kEyeWidth = 1680;
constexpr std::uint32_t kEyeHeight = 1760;
constexpr VkFormat kFormat = VK_FORMAT_B8G8R8A8_SRGB;
constexpr VkFormat kEyeFormat = VK_FORMAT_R8G8B8A8_SRGB;

double processSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Scene {
  const char* name;
  bool greeting;
  bool bothEyes;
};

class Bench {
 public:
  bool setUp() {
    bundle_ = VulkanBundle::create();
    if (!bundle_) {
      return false;
    }
    const VkDevice device = bundle_->device;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::setDarkTheme();
    // The plain way leaves the image as the canvas does: a transfer source.
    if (!target_
             .create(bundle_, {.extent = {kWidth, kHeight},
                               .format = kFormat,
                               .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                               .finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               .readBack = false})
             .empty()) {
      return false;
    }
    // The eyes' sampler as the window's: linear, repeating.
    const VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_LINEAR, -1000.0f, 1000.0f);
    vkCreateSampler(device, &samplerInfo, nullptr, &sampler_);
    for (int i = 0; i < 4; ++i) {
      if (!makeEye(i)) {
        return false;
      }
    }
    VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocateInfo.commandPool = bundle_->commandPool;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    return vkAllocateCommandBuffers(device, &allocateInfo, &commands_) == VK_SUCCESS &&
           vkCreateFence(device, &fenceInfo, nullptr, &fence_) == VK_SUCCESS;
  }

  ~Bench() {
    if (!bundle_) {
      return;
    }
    const VkDevice device = bundle_->device;
    target_.destroy();
    for (Eye& eye : eyes_) {
      eye.destroy(device);
    }
    vkDestroyFence(device, fence_, nullptr);
    vkDestroySampler(device, sampler_, nullptr);
    ImGui::DestroyContext();
  }

  void run(const Scene& scene, bool canvas, int frames) {
    std::unique_ptr<DebugWindowCanvas> picture;
    if (canvas) {
      picture = DebugWindowCanvas::create(bundle_->device, bundle_->memoryProperties, kFormat, {kWidth, kHeight});
      if (!picture) {
        std::printf("  %-26s %-7s the canvas could not be made\n", scene.name, "canvas");
        return;
      }
    }
    greetingOpened_ = false;
    // The layout settles (windows size themselves, the dimming fades in).
    for (int i = 0; i < 30; ++i) {
      build(scene, i);
    }
    // Two sets of tool windows taken in turn: their frame-rate line differs.
    DrawDataCopy copies[2];
    for (int i = 0; i < 2; ++i) {
      copies[i].assign(*build(scene, 1000 + i));
    }
    DebugWindowWorkTotal total;
    double cpu = 0.0;
    double wall = 0.0;
    for (int i = -5; i < frames; ++i) {
      const double cpuBefore = processSeconds();
      const auto wallBefore = std::chrono::steady_clock::now();
      DebugWindowWork work;
      draw(copies[(i + 5) % 2], (i + 5) % 2, picture.get(), work);
      if (i >= 0) {
        cpu += processSeconds() - cpuBefore;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        total.add(work);
      }
    }
    std::printf("  %-26s %-7s %6.1f ms processor, %6.1f ms wall; %s\n", scene.name, canvas ? "canvas" : "plain",
                cpu * 1e3 / frames, wall * 1e3 / frames, total.meanText().c_str());
  }

 private:
  struct Eye : test::ImGuiTexture {
    VkDescriptorSet texture = VK_NULL_HANDLE;
  };

  // An eye picture: a room-like background with coloured boxes, shifted per picture and eye.
  bool makeEye(int index) {
    Eye& eye = eyes_[static_cast<std::size_t>(index)];
    if (eye.create(*bundle_, {kEyeWidth, kEyeHeight}, kEyeFormat, VK_COMPONENT_SWIZZLE_ONE) != VK_SUCCESS) {
      return false;
    }
    std::vector<std::uint8_t> texels(static_cast<std::size_t>(kEyeWidth) * kEyeHeight * 4);
    for (std::uint32_t y = 0; y < kEyeHeight; ++y) {
      for (std::uint32_t x = 0; x < kEyeWidth; ++x) {
        std::uint8_t* t = &texels[(static_cast<std::size_t>(y) * kEyeWidth + x) * 4];
        const bool box = ((x + 40 * static_cast<std::uint32_t>(index)) / 200 + y / 200) % 3 == 0;
        t[0] = box ? 120 : 170;
        t[1] = box ? 230 : 185;
        t[2] = box ? 140 : 190;
        t[3] = 255;
      }
    }
    if (eye.upload(bundle_, texels) != VK_SUCCESS) {
      return false;
    }
    eye.texture = ImGui_ImplVulkan_AddTexture(sampler_, eye.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return eye.texture != VK_NULL_HANDLE;
  }

  // A tool window with a see-through background at a fixed place.
  static void toolWindow(const char* name, ImVec2 position, ImVec2 size, int lines, const char* changing) {
    ImGui::SetNextWindowPos(position, ImGuiCond_Always);
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::StyleColors::TransparentBackground_);
    ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoSavedSettings);
    if (changing != nullptr) {
      ImGui::TextUnformatted(changing);
    }
    for (int i = 0; i < lines; ++i) {
      if (i % 3 == 0) {
        ImGui::CollapsingHeader(("Section " + std::to_string(i)).c_str());
      } else if (i % 3 == 1) {
        ImGui::Text("A line of the %s window, number %d", name, i);
      } else {
        ImGui::Button(("Button " + std::to_string(i)).c_str());
      }
    }
    ImGui::End();
    ImGui::PopStyleColor();
  }

  // One ImGui frame of the scene; `serial` changes the frame-rate line.
  ImDrawData* build(const Scene& scene, int serial) {
    ImGui::NewFrame();
    // The menu.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(140, kHeight));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::StyleColors::GetBackground());
    ImGui::Begin("vert_menu", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings);
    for (const char* item :
         {"Exit Session", "Settings", "Inputs", "Mixed Reality", "Graphics", "Record & Replay", "Logs", "About"}) {
      ImGui::Button(item, ImVec2(120, 0));
    }
    ImGui::End();
    ImGui::PopStyleColor();
    // The composited image, at the back.
    ImGui::SetNextWindowPos(ImVec2(809, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(791, kHeight), ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::Begin("Composition", nullptr,
                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings);
    const auto eye = reinterpret_cast<ImTextureID>(eyeTexture(0, 0));
    if (scene.bothEyes) {
      ImGui::SetCursorPos(ImVec2(0, 400));
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(1, 0));
      ImGui::Image(eye, ImVec2(395, 414));
      ImGui::SameLine(0.0f, -1.0f);
      ImGui::Image(reinterpret_cast<ImTextureID>(eyeTexture(0, 1)), ImVec2(395, 414));
      ImGui::PopStyleVar();
    } else {
      ImGui::SetCursorPos(ImVec2(0, 186));
      ImGui::Image(eye, ImVec2(791, 828.5f));
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    char rate[64];
    std::snprintf(rate, sizeof(rate), "FPS: Curr:%.3f Min:%.3f", 50.0 + serial % 7 * 1.37, 38.0 + serial % 5);
    toolWindow("Settings", ImVec2(143, 0), ImVec2(300, 540), 6, nullptr);
    toolWindow("Inputs", ImVec2(447, 0), ImVec2(360, 700), 16, nullptr);
    toolWindow("Graphics", ImVec2(143, 550), ImVec2(300, 320), 5, rate);
    toolWindow("Record & Replay", ImVec2(143, 872), ImVec2(300, 328), 4, nullptr);
    if (scene.greeting) {
      if (!greetingOpened_) {
        ImGui::OpenPopup("Welcome");
        greetingOpened_ = true;
      }
      ImGui::SetNextWindowPos(ImVec2(402, 460), ImGuiCond_Always);
      ImGui::SetNextWindowSize(ImVec2(798, 316), ImGuiCond_Always);
      if (ImGui::BeginPopupModal("Welcome", nullptr, ImGuiWindowFlags_NoSavedSettings)) {
        for (int i = 0; i < 8; ++i) {
          ImGui::TextWrapped("A line of the greeting, long enough to fill the width of the popup window, number %d.",
                             i);
        }
        ImGui::EndPopup();
      }
    }
    ImGui::Render();
    return ImGui::GetDrawData();
  }

  VkDescriptorSet eyeTexture(int picture, int eye) const {
    return eyes_[static_cast<std::size_t>(2 * picture + eye)].texture;
  }

  // Swaps the eyes' textures of picture `from` for those of picture `to`.
  void swapEyes(ImDrawData* data, int from, int to) {
    for (int n = 0; n < data->CmdListsCount; ++n) {
      for (ImDrawCmd& command : data->CmdLists[n]->CmdBuffer) {
        for (int eye = 0; eye < 2; ++eye) {
          if (command.TextureId == reinterpret_cast<ImTextureID>(eyeTexture(from, eye))) {
            command.TextureId = reinterpret_cast<ImTextureID>(eyeTexture(to, eye));
            break;
          }
        }
      }
    }
  }

  void draw(DrawDataCopy& copy, int picture, DebugWindowCanvas* canvas, DebugWindowWork& work) {
    // This frame's eye pictures in place of those the draw data was built with.
    ImDrawData* data = copy.data();
    swapEyes(data, 0, picture);
    const ImVec4 background =
        ImGui::ColorConvertU32ToFloat4(ImGui::ColorConvertFloat4ToU32(ImGui::StyleColors::GetBackground()));
    const VkClearColorValue clearColor{{background.x, background.y, background.z, 1.0f}};
    vkResetCommandBuffer(commands_, 0);
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands_, &beginInfo);
    if (canvas != nullptr) {
      DebugWindowCanvas::Scene scene;
      scene.drawData = data;
      scene.drawDataChanged = true;
      scene.eyeTextures = {eyeTexture(picture, 0), eyeTexture(picture, 1)};
      scene.clearColor = clearColor;
      scene.fontTexture = ImGui::GetIO().Fonts->TexID;
      scene.whiteTexel = copy.whiteTexel();
      canvas->record(commands_, scene, target_.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, work);
    } else {
      target_.record(commands_, data, clearColor);
      ++work.renderPasses;
      work.passPixels += static_cast<std::uint64_t>(kWidth) * kHeight;
      work.clearedPixels += static_cast<std::uint64_t>(kWidth) * kHeight;
      countDrawData(*data, kWidth, kHeight, work);
    }
    vkEndCommandBuffer(commands_);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands_;
    if (vkQueueSubmit(bundle_->queue, 1, &submit, fence_) == VK_SUCCESS && canvas != nullptr) {
      canvas->submitted();
    }
    vkWaitForFences(bundle_->device, 1, &fence_, VK_TRUE, UINT64_MAX);
    vkResetFences(bundle_->device, 1, &fence_);
    // The textures it was built with, for the next time it is drawn.
    swapEyes(data, picture, 0);
  }

  std::shared_ptr<VulkanBundle> bundle_;
  test::ImGuiVulkanTarget target_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  // Two pictures of both eyes: picture p, eye e at 2p + e.
  Eye eyes_[4];
  bool greetingOpened_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  Bench bench;
  if (!bench.setUp()) {
    std::fprintf(stderr, "bench_window_frames: no Vulkan device\n");
    return 1;
  }
  std::printf("bench_window_frames: %d window frames of %ux%u, eye pictures of %ux%u, per window frame:\n", frames,
              kWidth, kHeight, kEyeWidth, kEyeHeight);
  const Scene scenes[] = {{"tool windows, left eye", false, false},
                          {"greeting over everything", true, false},
                          {"tool windows, both eyes", false, true}};
  for (const Scene& scene : scenes) {
    for (const bool canvas : {false, true}) {
      bench.run(scene, canvas, frames);
    }
  }
  return 0;
}
