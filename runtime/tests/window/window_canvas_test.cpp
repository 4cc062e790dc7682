// The desktop window's kept picture on the software device: real ImGui
// frames (tool windows with see-through backgrounds, the eye views, a modal
// popup that dims everything, previews, eye pictures drawn elsewhere too),
// drawn window frame after window frame through the canvas into an image of
// the test's own, each compared pixel by pixel with the same draw data drawn
// the plain way (cleared, every command drawn) on the same device; and the
// work each window frame counts: what did not change is not drawn again,
// what changed is, and no window frame draws more pixels than the window has.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imgui_vulkan_target.h"
#include "rendering/sim_debug_window_canvas.h"
#include "rendering/sim_debug_window_presenter.h"
#include "rendering/sim_debug_window_work.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_staging_buffer.h"
#include "runtime_test_support.h"
#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly::test {
namespace {

constexpr std::uint32_t kWidth = 480;
constexpr std::uint32_t kHeight = 360;
constexpr VkFormat kFormat = VK_FORMAT_B8G8R8A8_SRGB;
constexpr VkFormat kTextureFormat = VK_FORMAT_R8G8B8A8_SRGB;
constexpr std::uint32_t kEyeWidth = 160;
constexpr std::uint32_t kEyeHeight = 120;
// Rounding apart (the eye under what is drawn over it is blended once, in
// floating point, where the plain way rounds after each draw), the two
// pictures are the same: no channel of any pixel differs by more.
constexpr int kTolerance = 2;

constexpr std::uint64_t kEverywhere = ~0ull;

// What a window frame shows: the tool windows' state, which of two eye
// pictures (none: the compositor has none yet), and what else changed.
struct Step {
  const char* what;
  int state = 0;                // passed to the case's tool windows
  bool newToolWindows = true;   // built again (else the last ones are drawn again)
  int picture = 0;              // 0 or 1, or -1 for none
  bool previewChanged = false;  // the preview's picture was drawn anew
  int background = 0;           // one of two background colours
  bool newAtlas = false;        // the font atlas uploaded anew, with other pixels
  bool noToolWindows = false;   // no ImGui frame at all: the background alone
  bool notSubmitted = false;    // recorded, never submitted (its submission failed)
  bool uploadFails = false;     // the draw data's vertices could not be uploaded
  // Where the change lies beside the eye views, in pixels: nothing else is
  // drawn again where this is 0; kEverywhere where the picture may change
  // anywhere (the work is not judged).
  std::uint64_t changedArea = kEverywhere;
};

class WindowCanvasTest : public ::testing::Test {
 public:
  // The textures the scenes' tool windows are built with: the eyes' of picture 0, the preview's.
  ImTextureID eye(int e) const { return eyeTexture(e); }
  ImTextureID preview() const { return previewTexture(); }

 protected:
  void SetUp() override {
    bundle_ = VulkanBundle::create();
    ASSERT_NE(bundle_, nullptr);
    const VkDevice device = bundle_->device;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWidth, kHeight);
    // Animations (a modal window's dimming fades in) end within one frame.
    io.DeltaTime = 1.0f;
    ImGui::setDarkTheme();

    // The canvas draws into `target_`; the plain way into the reference, read back alike.
    ASSERT_EQ(createImage(*bundle_, kWidth, kHeight, kFormat,
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                          target_.image, target_.memory),
              VK_SUCCESS);
    ASSERT_EQ(target_.readBack.create(bundle_, kWidth * kHeight * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
              VK_SUCCESS);
    ASSERT_EQ(reference_.create(bundle_, {.extent = {kWidth, kHeight},
                                          .format = kFormat,
                                          .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT}),
              "");

    // The eyes' sampler and views as the window's: linear, repeating; alpha read as one.
    const VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_LINEAR, -1000.0f, 1000.0f);
    ASSERT_EQ(vkCreateSampler(device, &samplerInfo, nullptr, &sampler_), VK_SUCCESS);
    for (int picture = 0; picture < 2; ++picture) {
      for (int eye = 0; eye < 2; ++eye) {
        eyes_[picture][eye] = makeTexture(kEyeWidth, kEyeHeight, true);
        ASSERT_NE(eyes_[picture][eye].set, VK_NULL_HANDLE);
        fill(eyes_[picture][eye], 3 * picture + eye);
      }
    }
    preview_ = makeTexture(64, 48, false);
    ASSERT_NE(preview_.set, VK_NULL_HANDLE);
    fill(preview_, 7);
  }

  void TearDown() override {
    canvas_.reset();
    if (bundle_) {
      const VkDevice device = bundle_->device;
      reference_.destroy();
      for (Texture* t : {&eyes_[0][0], &eyes_[0][1], &eyes_[1][0], &eyes_[1][1], &preview_}) {
        t->destroy(device);
      }
      vkDestroySampler(device, sampler_, nullptr);
      vkDestroyImage(device, target_.image, nullptr);
      vkFreeMemory(device, target_.memory, nullptr);
      target_.readBack.destroy();
    }
    if (ImGui::GetCurrentContext() != nullptr) {
      ImGui::DestroyContext();
    }
    bundle_.reset();
    EXPECT_EQ(log_.startingWith("VK: "), std::vector<std::string>{});
  }

  struct Texture : ImGuiTexture {
    VkDescriptorSet set = VK_NULL_HANDLE;
  };
  struct Target {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    StagingBuffer readBack;
  };

  Texture makeTexture(std::uint32_t width, std::uint32_t height, bool opaque) {
    Texture t;
    EXPECT_EQ(t.create(*bundle_, {width, height}, kTextureFormat,
                       opaque ? VK_COMPONENT_SWIZZLE_ONE : VK_COMPONENT_SWIZZLE_A),
              VK_SUCCESS);
    t.set = ImGui_ImplVulkan_AddTexture(sampler_, t.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return t;
  }

  // A picture with detail at every scale: blocks, a gradient and a grid of
  // single-texel lines, each picture its own; alpha varies (eyes read one).
  void fill(const Texture& t, int seed) {
    const std::uint32_t width = t.extent.width;
    const std::uint32_t height = t.extent.height;
    std::vector<std::uint8_t> texels(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* p = &texels[(static_cast<std::size_t>(y) * width + x) * 4];
        const bool block = ((x + 7u * static_cast<std::uint32_t>(seed)) / 16 + y / 12) % 2 == 0;
        const bool line = (x + static_cast<std::uint32_t>(seed)) % 9 == 0 || y % 11 == 0;
        p[0] = static_cast<std::uint8_t>(line ? 250 : block ? 40 + seed * 20 : x * 255 / width);
        p[1] = static_cast<std::uint8_t>(line ? 10 : block ? 200 - seed * 15 : y * 255 / height);
        p[2] = static_cast<std::uint8_t>(block ? 90 : 160 + seed * 10);
        p[3] = static_cast<std::uint8_t>(block ? 255 : 120);
      }
    }
    ASSERT_EQ(t.upload(bundle_, texels), VK_SUCCESS);
  }

  ImTextureID eyeTexture(int e) const { return reinterpret_cast<ImTextureID>(eyes_[0][e].set); }
  ImTextureID previewTexture() const { return reinterpret_cast<ImTextureID>(preview_.set); }

  // The commands that draw an eye's picture 0 (those the tool windows are
  // built with), and which eye: each window frame draws them with its own.
  static std::vector<std::pair<ImDrawCmd*, int>> eyeCommands(ImDrawData* data, const Texture (&eyes)[2]) {
    std::vector<std::pair<ImDrawCmd*, int>> found;
    for (int n = 0; n < data->CmdListsCount; ++n) {
      for (ImDrawCmd& command : data->CmdLists[n]->CmdBuffer) {
        for (int e = 0; e < 2; ++e) {
          if (command.TextureId == reinterpret_cast<ImTextureID>(eyes[e].set)) {
            found.emplace_back(&command, e);
          }
        }
      }
    }
    return found;
  }
  std::array<VkDescriptorSet, 2> pictureTextures(int picture) const {
    if (picture < 0) {
      return {};
    }
    return {eyes_[picture][0].set, eyes_[picture][1].set};
  }

  // The font atlas uploaded again with fainter glyphs (or as built).
  void uploadAtlas(bool faint) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    std::vector<unsigned char> texels(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 3; faint && i < texels.size(); i += 4) {
      texels[i] = static_cast<unsigned char>(texels[i] / 2);
    }
    VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
    ASSERT_TRUE(ImGui_ImplVulkan_CreateFontsTextureFromPixels(commands, texels.data(), width, height));
    endSingleTimeCommands(*bundle_, commands);
    ImGui_ImplVulkan_DestroyFontUploadObjects();
  }

  VkClearColorValue clearColour(int background) const {
    if (background == 1) {
      return {{0.2f, 0.1f, 0.05f, 1.0f}};
    }
    const ImVec4 colour =
        ImGui::ColorConvertU32ToFloat4(ImGui::ColorConvertFloat4ToU32(ImGui::StyleColors::GetBackground()));
    return {{colour.x, colour.y, colour.z, 1.0f}};
  }

  // The window frame through the canvas, into `target_`; its work.
  DebugWindowWork drawThroughCanvas(const DrawDataCopy& copy, ImDrawData* data, const Step& step) {
    if (!canvas_) {
      canvas_ = DebugWindowCanvas::create(bundle_->device, bundle_->memoryProperties, kFormat, {kWidth, kHeight});
    }
    DebugWindowWork work;
    if (!canvas_) {
      ADD_FAILURE() << "no canvas";
      return work;
    }
    DebugWindowCanvas::Scene scene;
    scene.drawData = data;
    scene.drawDataChanged = step.newToolWindows;
    scene.eyeTextures = pictureTextures(step.picture);
    if (step.previewChanged) {
      scene.changedTextures = {preview_.set};
    }
    scene.clearColor = clearColour(step.background);
    scene.redrawAll = step.newAtlas;
    scene.fontTexture = ImGui::GetIO().Fonts->TexID;
    scene.whiteTexel = copy.whiteTexel();
    VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
    if (step.uploadFails) {
      ImGui_ImplVulkan_FailUploadsForTests(1);
    }
    canvas_->record(commands, scene, target_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, work);
    ImGui_ImplVulkan_FailUploadsForTests(0);
    if (step.notSubmitted) {
      vkEndCommandBuffer(commands);
      vkFreeCommandBuffers(bundle_->device, bundle_->commandPool, 1, &commands);
      return work;
    }
    copyImageToBuffer(commands, target_.image, target_.readBack.buffer(), kWidth, kHeight);
    endSingleTimeCommands(*bundle_, commands);
    canvas_->submitted();
    return work;
  }

  // The same draw data the plain way, into `reference_`.
  void drawPlain(ImDrawData* data, int background) {
    VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
    reference_.record(commands, data, clearColour(background));
    endSingleTimeCommands(*bundle_, commands);
  }

  // Compares the two pictures; a description of the differences, empty when
  // none is beyond the tolerance.
  std::string differences() const {
    const auto* got = static_cast<const std::uint8_t*>(target_.readBack.mapped());
    const std::uint8_t* want = reference_.pixels();
    int beyond = 0;
    int largest = 0;
    int firstX = -1, firstY = -1;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 4;
        int worst = 0;
        for (int c = 0; c < 3; ++c) {
          worst = std::max(worst, std::abs(static_cast<int>(got[i + c]) - static_cast<int>(want[i + c])));
        }
        largest = std::max(largest, worst);
        if (worst > kTolerance) {
          if (beyond++ == 0) {
            firstX = static_cast<int>(x);
            firstY = static_cast<int>(y);
          }
        }
      }
    }
    if (beyond == 0) {
      return {};
    }
    return std::to_string(beyond) + " pixels differ by more than " + std::to_string(kTolerance) + " (at most " +
           std::to_string(largest) + "), the first at (" + std::to_string(firstX) + ", " + std::to_string(firstY) + ")";
  }

  LogCapture log_;
  std::shared_ptr<VulkanBundle> bundle_;
  Target target_;
  ImGuiVulkanTarget reference_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  Texture eyes_[2][2];
  Texture preview_;
  std::unique_ptr<DebugWindowCanvas> canvas_;
};

// ---- the scenes ---------------------------------------------------------------------------

// A tool window with a see-through background, as the runtime draws them.
void toolWindow(const char* name, ImVec2 position, ImVec2 size, const std::function<void()>& content) {
  ImGui::SetNextWindowPos(position, ImGuiCond_Always);
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::StyleColors::TransparentBackground_);
  ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoSavedSettings);
  content();
  ImGui::End();
  ImGui::PopStyleColor();
}

// The "Composition" window: at the back, no background, `images` drawn from
// `at` (window coordinates).
void composition(const ImVec2& at, const std::function<void()>& images) {
  ImGui::SetNextWindowPos(ImVec2(180, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(300, 360), ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::Begin("Composition", nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings);
  ImGui::SetCursorPos(at);
  images();
  ImGui::End();
  ImGui::PopStyleVar(2);
}

struct Case {
  const char* name;
  // Builds the tool windows of a state.
  std::function<void(WindowCanvasTest&, int state)> build;
  std::vector<Step> steps;
};

TEST_F(WindowCanvasTest, EachWindowFrameShowsWhatThePlainWayDrawsAndDrawsOnlyWhatChanged) {
  // The areas where the scenes change.
  constexpr std::uint64_t kSideWindow = 170 * 360;
  constexpr std::uint64_t kThumbnails = 80 * 60 + 60 * 40;
  constexpr std::uint64_t kBeside = 140 * 120 + 4 * 36 * 40;  // the tilted picture's bounds, the shapes
  constexpr std::uint64_t kPreview = 128 * 96 + 2 * 40 * 30;
  const Case cases[] = {
      {"an eye view under tool windows",
       [](WindowCanvasTest& t, int state) {
         // The eye at a fractional place, its edges half over pixel centres.
         composition(ImVec2(10.5f, 60.25f),
                     [&] { ImGui::Image(t.eye(0), ImVec2(250.5f, 190.0f), ImVec2(0, 0), ImVec2(1, 1)); });
         toolWindow("Side", ImVec2(0, 0), ImVec2(170, 360), [&] {
           ImGui::Text("Frames: %d", state == 1 ? 2222 : 1);
           ImGui::Button("A button");
           ImGui::CollapsingHeader("A section");
         });
         // Over the eye's right part: text on a see-through background.
         toolWindow("Over", ImVec2(380, 100), ImVec2(100, 120),
                    [&] { ImGui::Text("%s", state >= 2 ? "twenty" : "one"); });
         // A solid rectangle of the atlas's white texel over part of the eye only.
         ImGui::GetForegroundDrawList()->AddRectFilled(
             ImVec2(230, 250), ImVec2(300, 270), state == 3 ? IM_COL32(40, 40, 200, 160) : IM_COL32(200, 40, 40, 160));
       },
       {{.what = "the first frame draws everything"},
        {.what = "a new eye picture, the same tool windows", .newToolWindows = false, .picture = 1, .changedArea = 0},
        {.what = "the same tool windows built again", .changedArea = 0},
        {.what = "one tool window beside the eye changed", .state = 1, .picture = 1, .changedArea = kSideWindow},
        {.what = "the window over the eye changed", .state = 2, .changedArea = 100 * 120},
        {.what = "only a rectangle's colour changed", .state = 3, .picture = 1, .changedArea = 70 * 20},
        {.what = "the background's colour changed", .state = 2, .newToolWindows = false, .picture = 1, .background = 1},
        {.what = "a new font atlas", .state = 2, .background = 1, .newAtlas = true},
        {.what = "no tool windows", .background = 1, .noToolWindows = true},
        {.what = "tool windows again", .state = 2, .picture = 1, .background = 1}}},
      {"a modal popup dims everything",
       [](WindowCanvasTest& t, int state) {
         composition(ImVec2(0, 40), [&] { ImGui::Image(t.eye(0), ImVec2(300, 225)); });
         toolWindow("Side", ImVec2(0, 0), ImVec2(170, 360), [] { ImGui::Text("Beside the eye"); });
         if (state >= 1) {
           if (state == 1) {
             ImGui::OpenPopup("Welcome");
           }
           ImGui::SetNextWindowPos(ImVec2(120, 130), ImGuiCond_Always);
           ImGui::SetNextWindowSize(ImVec2(260, 100), ImGuiCond_Always);
           if (ImGui::BeginPopupModal("Welcome", nullptr, ImGuiWindowFlags_NoSavedSettings)) {
             ImGui::Text("%s", state >= 3 ? "Welcome again" : "Welcome");
             ImGui::EndPopup();
           }
         }
         if (state >= 4) {
           // Across the popup's edge, over the dimmed eye; then, in the same
           // command, one more far from it.
           ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(360, 200), ImVec2(420, 250),
                                                         IM_COL32(30, 200, 30, 200));
         }
         if (state == 5) {
           ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(190, 50), ImVec2(200, 60), IM_COL32(30, 200, 30, 200));
         }
       },
       {{.what = "the first frame draws everything"},
        {.what = "the popup opens", .state = 1, .picture = 1},
        {.what = "a new eye picture under the dimming", .state = 2, .newToolWindows = false, .changedArea = 0},
        {.what = "the same again", .state = 2, .picture = 1, .changedArea = 0},
        {.what = "the popup's text changed", .state = 3, .changedArea = 260 * 100},
        {.what = "a rectangle across the popup's edge", .state = 4, .picture = 1},
        {.what = "a new eye picture under both", .state = 4, .newToolWindows = false, .changedArea = 0},
        {.what = "one more rectangle, far from the first", .state = 5, .picture = 0},
        {.what = "a new eye picture under all", .state = 5, .newToolWindows = false, .picture = 1, .changedArea = 0},
        {.what = "the popup closes", .picture = 1}}},
      {"both eyes side by side, then one",
       [](WindowCanvasTest& t, int state) {
         composition(ImVec2(0, 80), [&] {
           if (state == 0) {
             ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(1, 0));
             ImGui::Image(t.eye(0), ImVec2(149.5f, 112));
             ImGui::SameLine(0.0f, -1.0f);
             ImGui::Image(t.eye(1), ImVec2(149.5f, 112));
             ImGui::PopStyleVar();
           } else {
             ImGui::Image(t.eye(1), ImVec2(300, 225));
           }
         });
         toolWindow("Side", ImVec2(0, 0), ImVec2(170, 360), [] { ImGui::Text("Beside the eyes"); });
       },
       {{.what = "the first frame draws everything"},
        {.what = "new eye pictures", .newToolWindows = false, .picture = 1, .changedArea = 0},
        {.what = "no eye pictures yet", .newToolWindows = false, .picture = -1},
        {.what = "no tool windows either", .picture = -1, .noToolWindows = true},
        {.what = "eye pictures again", .newToolWindows = false, .picture = 0},
        {.what = "one eye shown", .state = 1},
        {.what = "a new picture of it", .state = 1, .picture = 1, .changedArea = 0}}},
      {"previews, and the eye drawn elsewhere too",
       [](WindowCanvasTest& t, int state) {
         composition(ImVec2(0, 40), [&] { ImGui::Image(t.eye(0), ImVec2(300, 225)); });
         toolWindow("Previews", ImVec2(0, 0), ImVec2(170, 360), [&] {
           ImGui::Text("%s", state == 1 ? "Preview, again" : "Preview");
           ImGui::Image(t.preview(), ImVec2(128, 96));
         });
         ImDrawList* front = ImGui::GetForegroundDrawList();
         // Each picture in a command of its own (a clip rectangle of its own).
         const auto alone = [&](ImVec2 from, ImVec2 to, const std::function<void()>& draw) {
           front->PushClipRect(from, to);
           draw();
           front->PopClipRect();
         };
         // Beside the eye view a half-transparent picture of the eye; over it
         // an opaque one under a see-through rectangle.
         alone(ImVec2(250, 290), ImVec2(330, 350), [&] {
           front->AddImage(t.eye(0), ImVec2(250, 290), ImVec2(330, 350), ImVec2(0, 0), ImVec2(1, 1),
                           IM_COL32(255, 255, 255, 128));
         });
         alone(ImVec2(400, 180), ImVec2(460, 220),
               [&] { front->AddImage(t.eye(0), ImVec2(400, 180), ImVec2(460, 220)); });
         front->AddRectFilled(ImVec2(420, 170), ImVec2(470, 200), IM_COL32(20, 20, 220, 120));
         // Beside: a tilted picture, and one whose two triangles share an
         // edge, not a diagonal (they cover one corner twice and miss one).
         alone(ImVec2(20, 230), ImVec2(160, 350), [&] {
           front->AddImageQuad(t.eye(0), ImVec2(20, 250), ImVec2(150, 230), ImVec2(160, 330), ImVec2(30, 350));
         });
         // Shapes of two triangles each, at 5 + 42 k, not quite rectangles
         // of the picture: their triangles meet on an edge; their texture
         // coordinates turn a quarter; their corners have colours of their
         // own; the top-left corner is moved in.
         struct Shape {
           int indices[6];
           ImVec2 uvs[4];
           ImU32 colours[4];
           float topLeftIn;
         };
         const ImU32 white = IM_COL32_WHITE;
         const Shape shapes[] = {
             {{0, 1, 2, 1, 2, 3}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {white, white, white, white}, 0.0f},
             {{0, 1, 2, 0, 2, 3}, {{0, 1}, {0, 0}, {1, 0}, {1, 1}}, {white, white, white, white}, 0.0f},
             {{0, 1, 2, 0, 2, 3},
              {{0, 0}, {1, 0}, {1, 1}, {0, 1}},
              {white, IM_COL32(255, 0, 0, 255), IM_COL32(0, 255, 0, 255), IM_COL32(0, 0, 255, 255)},
              0.0f},
             {{0, 1, 2, 0, 2, 3}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {white, white, white, white}, 10.0f},
         };
         for (int k = 0; k < 4; ++k) {
           const Shape& shape = shapes[k];
           const float x = 5.0f + 42.0f * static_cast<float>(k);
           alone(ImVec2(x, 150), ImVec2(x + 36, 190), [&] {
             front->PushTextureID(t.eye(0));
             front->PrimReserve(6, 4);
             const ImVec2 corners[4] = {{x + shape.topLeftIn, 150}, {x + 36, 150}, {x + 36, 190}, {x, 190}};
             const ImDrawIdx base = static_cast<ImDrawIdx>(front->_VtxCurrentIdx);
             for (const int index : shape.indices) {
               front->PrimWriteIdx(static_cast<ImDrawIdx>(base + index));
             }
             for (int corner = 0; corner < 4; ++corner) {
               front->PrimWriteVtx(corners[corner], shape.uvs[corner], shape.colours[corner]);
             }
             front->PopTextureID();
           });
         }
         // Two pictures of the preview far apart in one command.
         front->AddImage(t.preview(), ImVec2(180, 280), ImVec2(220, 310));
         front->AddImage(t.preview(), ImVec2(420, 300), ImVec2(460, 330));
       },
       {{.what = "the first frame draws everything"},
        {.what = "a new eye picture: its other pictures are drawn again",
         .newToolWindows = false,
         .picture = 1,
         .changedArea = kThumbnails + kBeside},
        {.what = "the preview drew a new picture",
         .previewChanged = true,
         .changedArea = kThumbnails + kBeside + kPreview},
        {.what = "the text over the preview changed",
         .state = 1,
         .picture = 1,
         .previewChanged = true,
         .changedArea = kThumbnails + kBeside + kSideWindow}}},
      {"pictures and rectangles over the whole eye view",
       [](WindowCanvasTest& t, int state) {
         composition(ImVec2(0, 40), [&] { ImGui::Image(t.eye(0), ImVec2(300, 225)); });
         toolWindow("Side", ImVec2(0, 0), ImVec2(170, 360), [] { ImGui::Text("Beside the eye"); });
         ImDrawList* front = ImGui::GetForegroundDrawList();
         const ImVec2 from(170, 30);
         const ImVec2 to(480, 275);
         const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
         const ImU32 tint = IM_COL32(120, 160, 200, 100);
         if (state == 0) {
           // The atlas itself over the eye: not of one colour.
           front->AddImage(ImGui::GetIO().Fonts->TexID, from, to, ImVec2(0, 0), ImVec2(1, 1), tint);
         } else if (state == 1) {
           // Another picture at the coordinates of the atlas's white texel.
           front->AddImage(t.preview(), from, to, white, white, tint);
         } else if (state == 2) {
           // One colour, clipped to part of the eye view.
           front->PushClipRect(ImVec2(250, 0), ImVec2(400, 360));
           front->AddRectFilled(from, to, tint);
           front->PopClipRect();
         } else {
           // One colour over all of it, twice.
           front->AddRectFilled(from, to, tint);
           front->AddRectFilled(ImVec2(0, 0), ImVec2(480, 360), IM_COL32(200, 30, 30, 60));
         }
       },
       {{.what = "the atlas over the eye"},
        {.what = "a new eye picture under it", .newToolWindows = false, .picture = 1, .changedArea = 0},
        {.what = "another picture over the eye", .state = 1},
        {.what = "a new eye picture under that", .state = 1, .newToolWindows = false, .picture = 0, .changedArea = 0},
        {.what = "one colour over part of the eye", .state = 2, .picture = 1},
        {.what = "a new eye picture under it", .state = 2, .newToolWindows = false, .picture = 0, .changedArea = 0},
        {.what = "two colours over all of it", .state = 3, .picture = 1},
        {.what = "a new eye picture under them", .state = 3, .newToolWindows = false, .picture = 0, .changedArea = 0}}},
      {"window frames that never showed: one not submitted, one whose draws were not uploaded",
       [](WindowCanvasTest& t, int state) {
         composition(ImVec2(0, 40), [&] { ImGui::Image(t.eye(0), ImVec2(300, 225)); });
         toolWindow("Side", ImVec2(0, 0), ImVec2(170, 360), [&] {
           ImGui::Text("%s", state == 0 ? "first" : state == 1 ? "second, much longer" : "third");
           ImGui::Button(state == 2 ? "Pressed" : "A button");
         });
       },
       // Each failed frame changed the tool windows; the frame after it shows
       // the same ones: it must draw them, whatever the failed one recorded.
       {{.what = "the first frame draws everything"},
        {.what = "new tool windows, never submitted", .state = 1, .picture = 1, .notSubmitted = true},
        {.what = "the same tool windows again", .state = 1, .newToolWindows = false, .changedArea = kEverywhere},
        {.what = "new tool windows whose draws were not uploaded", .state = 2, .picture = 1, .uploadFails = true},
        {.what = "the same tool windows again", .state = 2, .newToolWindows = false, .changedArea = kEverywhere}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    canvas_.reset();
    // Each case's popups and windows start anew.
    ImGui::DestroyContext();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ImGui::setDarkTheme();
    ASSERT_TRUE(uploadFontAtlas(*bundle_));

    DrawDataCopy copy;
    std::vector<std::pair<ImDrawCmd*, int>> eyeDraws;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      if (step.newToolWindows && !step.noToolWindows) {
        // Two frames of the state: ImGui settles a new window's size in its first.
        for (int settle = 0; settle < 2; ++settle) {
          ImGui::NewFrame();
          c.build(*this, step.state);
          ImGui::Render();
        }
        copy.assign(*ImGui::GetDrawData());
        eyeDraws = eyeCommands(copy.data(), eyes_[0]);
      }
      if (step.previewChanged) {
        fill(preview_, 11 + step.state);
      }
      if (step.newAtlas) {
        uploadAtlas(true);
      }
      ImDrawData* data = step.noToolWindows ? nullptr : copy.data();
      ASSERT_TRUE(data != nullptr || step.noToolWindows);
      const std::array<VkDescriptorSet, 2> shown = pictureTextures(step.picture);
      for (const auto& [command, e] : eyeDraws) {
        command->TextureId = reinterpret_cast<ImTextureID>(shown[static_cast<std::size_t>(e)]);
      }
      const DebugWindowWork work = drawThroughCanvas(copy, data, step);
      if (step.notSubmitted || step.uploadFails) {
        continue;  // what it shows is not the frame's: the next one tells
      }
      drawPlain(data, step.background);
      EXPECT_EQ(differences(), "");
      DebugWindowWorkTotal told;
      told.add(work);
      std::printf("%s / %s: %s\n", c.name, step.what, told.meanText().c_str());
      if (step.changedArea == kEverywhere || data == nullptr) {
        continue;
      }

      // The eye views: the opaque axis-aligned pictures of an eye, each
      // drawn once over the pixels whose centres it covers; the rest of the
      // pixels it touches (its edges) are drawn again with what surrounds it.
      std::uint64_t eyePixels = 0;
      std::uint64_t edges = 0;
      // The views are the eye pictures of the "Composition" window, the first
      // list that draws any (pictures drawn over them are not views).
      const ImDrawList* views = nullptr;
      for (int n = 0; n < data->CmdListsCount && views == nullptr; ++n) {
        for (const auto& [command, e] : eyeDraws) {
          const ImDrawList* candidate = data->CmdLists[n];
          if (command >= candidate->CmdBuffer.Data && command < candidate->CmdBuffer.Data + candidate->CmdBuffer.Size) {
            views = candidate;
          }
        }
      }
      for (const auto& [command, e] : eyeDraws) {
        const ImDrawList* list = views;
        if (list == nullptr || command < list->CmdBuffer.Data ||
            command >= list->CmdBuffer.Data + list->CmdBuffer.Size || command->ElemCount != 6) {
          continue;
        }
        std::vector<ImDrawVert> v;
        for (unsigned k = 0; k < 6; ++k) {
          v.push_back(list->VtxBuffer[static_cast<int>(command->VtxOffset +
                                                       list->IdxBuffer[static_cast<int>(command->IdxOffset + k)])]);
        }
        float x0 = v[0].pos.x, x1 = v[0].pos.x, y0 = v[0].pos.y, y1 = v[0].pos.y;
        for (const ImDrawVert& p : v) {
          x0 = std::min(x0, p.pos.x);
          x1 = std::max(x1, p.pos.x);
          y0 = std::min(y0, p.pos.y);
          y1 = std::max(y1, p.pos.y);
        }
        const bool axisAligned = std::all_of(v.begin(), v.end(), [&](const ImDrawVert& p) {
          return (p.pos.x == x0 || p.pos.x == x1) && (p.pos.y == y0 || p.pos.y == y1);
        });
        if (!axisAligned || (v[0].col >> IM_COL32_A_SHIFT & 0xFF) != 0xFF) {
          continue;
        }
        // Centres p + 0.5 inside (x0, x1): p from floor(x0 + 0.5) to
        // ceil(x1 - 0.5); all inside the command's clip rectangle.
        const ImVec4& clip = command->ClipRect;
        const auto span = [](float from, float to) { return static_cast<std::uint64_t>(std::max(to - from, 0.0f)); };
        const auto centres = [&](float low, float high, float clipLow, float clipHigh) {
          return span(std::max(std::floor(low + 0.5f), std::ceil(clipLow)),
                      std::min(std::ceil(high - 0.5f), std::floor(clipHigh)));
        };
        const auto touched = [&](float low, float high, float clipLow, float clipHigh) {
          return span(std::max(std::floor(low), std::ceil(clipLow)), std::min(std::ceil(high), std::floor(clipHigh)));
        };
        const std::uint64_t inside = centres(x0, x1, clip.x, clip.z) * centres(y0, y1, clip.y, clip.w);
        eyePixels += inside;
        edges += touched(x0, x1, clip.x, clip.z) * touched(y0, y1, clip.y, clip.w) - inside;
      }
      EXPECT_LE(work.drawnPixels, static_cast<std::uint64_t>(kWidth) * kHeight)
          << "more pixels drawn than the window has";
      EXPECT_GE(work.drawnPixels, eyePixels) << "the eye views were not drawn";
      // What is drawn again beside the eye views is cleared first, once.
      if (step.changedArea == 0) {
        EXPECT_EQ(work.clearedPixels, edges) << "more than the eye views was drawn again";
      } else {
        EXPECT_GT(work.clearedPixels, edges) << "what changed was not drawn again";
        EXPECT_LE(work.clearedPixels, edges + step.changedArea) << "what did not change was drawn again";
      }
    }
  }
}

}  // namespace
}  // namespace tessaly::test
