// The desktop window's ImGui renderer on the software Vulkan device, drawing
// real ImGui frames into an image of the test's own that is read back pixel
// by pixel: shapes, user textures, blending, callbacks, clip rectangles, the
// display's position and scale, and meshes past 64K vertices.

#include <gtest/gtest.h>

#include <imgui.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imgui_vulkan_target.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "runtime_test_support.h"
#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

namespace tessaly::test {
namespace {

constexpr std::uint32_t kSize = 64;
constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;
using Rgba = std::array<int, 4>;
constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

ImU32 colour(const Rgba& c) { return IM_COL32(c[0], c[1], c[2], c[3]); }

std::string describe(const Rgba& c) {
  return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ", " +
         std::to_string(c[3]) + ")";
}

// The command buffer being recorded, for the callbacks ImGui calls back.
VkCommandBuffer recording = VK_NULL_HANDLE;

// The steps of making a font texture, as entry points the renderer loads
// through ImGui_ImplVulkan_LoadFunctions: each fails while `failing` names
// it, and otherwise calls the Vulkan loader's own.
std::string failing;

template <typename Function, const char* name>
struct Failable;
template <typename... Args, const char* name>
struct Failable<VkResult(VKAPI_PTR*)(Args...), name> {
  static inline VkResult(VKAPI_PTR* own)(Args...) = nullptr;
  static VKAPI_ATTR VkResult VKAPI_CALL call(Args... args) {
    return failing == name ? VK_ERROR_OUT_OF_DEVICE_MEMORY : own(args...);
  }
  // The failable entry point in place of `loaded`, which it calls through.
  static PFN_vkVoidFunction in(PFN_vkVoidFunction loaded) {
    own = reinterpret_cast<decltype(own)>(loaded);
    return reinterpret_cast<PFN_vkVoidFunction>(&call);
  }
};
constexpr char kCreateImage[] = "vkCreateImage";
constexpr char kAllocateMemory[] = "vkAllocateMemory";
constexpr char kCreateImageView[] = "vkCreateImageView";
constexpr char kCreateBuffer[] = "vkCreateBuffer";

PFN_vkVoidFunction failableEntryPoint(const char* name, void* instance) {
  const PFN_vkVoidFunction own = ::vkGetInstanceProcAddr(static_cast<VkInstance>(instance), name);
  const std::string wanted = name;
  if (wanted == kCreateImage) return Failable<PFN_vkCreateImage, kCreateImage>::in(own);
  if (wanted == kAllocateMemory) return Failable<PFN_vkAllocateMemory, kAllocateMemory>::in(own);
  if (wanted == kCreateImageView) return Failable<PFN_vkCreateImageView, kCreateImageView>::in(own);
  if (wanted == kCreateBuffer) return Failable<PFN_vkCreateBuffer, kCreateBuffer>::in(own);
  return own;
}

class ImGuiRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = VulkanBundle::create();
    ASSERT_NE(bundle_, nullptr);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kSize, kSize);
    io.DeltaTime = 1.0f / 60.0f;

    ASSERT_EQ(target_.create(bundle_, {.extent = {kSize, kSize}, .format = kFormat}), "");
    EXPECT_NE(io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset, 0);
    ASSERT_NE(io.Fonts->TexID, nullptr);
  }

  void TearDown() override {
    if (bundle_) {
      target_.destroy();
      const VkDevice device = bundle_->device;
      for (ImGuiTexture& texture : textures_) {
        texture.destroy(device);
      }
      vkDestroySampler(device, nearest_, nullptr);
    }
    if (ImGui::GetCurrentContext() != nullptr) {
      ImGui::DestroyContext();
    }
    bundle_.reset();
    EXPECT_EQ(validationMessages(), std::vector<std::string>{});
  }

  // Messages of the validation layer (present when the environment enables it).
  std::vector<std::string> validationMessages() const { return log_.startingWith("VK: "); }

  // The font atlas's texture, uploaded as the desktop window does it.
  void uploadFonts() { EXPECT_TRUE(uploadFontAtlas(*bundle_)); }

  // An image of the test's own with `texels` (rows of RGBA), ready for sampling, as a user texture.
  ImTextureID texture(std::uint32_t width, std::uint32_t height, const std::vector<Rgba>& texels) {
    ImGuiTexture& texture = textures_.emplace_back();
    EXPECT_EQ(texture.create(*bundle_, {width, height}, kFormat), VK_SUCCESS);
    std::vector<std::uint8_t> bytes;
    for (const Rgba& texel : texels) {
      bytes.insert(bytes.end(), texel.begin(), texel.end());
    }
    EXPECT_EQ(texture.upload(bundle_, bytes), VK_SUCCESS);
    if (nearest_ == VK_NULL_HANDLE) {
      const VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_NEAREST, 0.0f, 0.0f);
      EXPECT_EQ(vkCreateSampler(bundle_->device, &samplerInfo, nullptr, &nearest_), VK_SUCCESS);
    }
    return reinterpret_cast<ImTextureID>(
        ImGui_ImplVulkan_AddTexture(nearest_, texture.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
  }

  // One ImGui frame whose foreground list `draw` fills; its draw data.
  static ImDrawData* frame(const std::function<void(ImDrawList&)>& draw) {
    ImGui::NewFrame();
    draw(*ImGui::GetForegroundDrawList());
    ImGui::Render();
    return ImGui::GetDrawData();
  }

  // The draw data rendered into the cleared target, read back.
  void render(ImDrawData* data) {
    VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
    recording = commands;
    target_.record(commands, data);
    endSingleTimeCommands(*bundle_, commands);
    recording = VK_NULL_HANDLE;
  }

  Rgba at(int x, int y) const {
    const std::uint8_t* texels = target_.pixels();
    const std::size_t offset = (static_cast<std::size_t>(y) * kSize + x) * 4;
    return {texels[offset], texels[offset + 1], texels[offset + 2], texels[offset + 3]};
  }

  struct Expected {
    const char* what;
    int x;
    int y;
    Rgba colour;
  };
  void expectPixels(const std::vector<Expected>& expected) const {
    for (const Expected& e : expected) {
      const Rgba got = at(e.x, e.y);
      for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(got[c], e.colour[c], 1) << e.what << " at (" << e.x << ", " << e.y << "): " << describe(got);
      }
    }
  }

  LogCapture log_;
  std::shared_ptr<VulkanBundle> bundle_;
  ImGuiVulkanTarget target_;
  VkSampler nearest_ = VK_NULL_HANDLE;
  std::deque<ImGuiTexture> textures_;
};

// Font-textured shapes and a user texture interleaved in one list: each
// command samples its own texture; colours blend by their alpha; a command
// without a texture draws nothing; a callback runs in its place in the list
// and the reset callback restores what it changed.
TEST_F(ImGuiRendererTest, EachCommandDrawsWithItsOwnTexture) {
  const ImTextureID quadrants = texture(2, 2, {kRed, kGreen, kBlue, {255, 255, 0, 255}});
  ASSERT_NE(quadrants, nullptr);
  EXPECT_EQ(ImGui_ImplVulkan_UserTextureCount(), 1);

  int calls = 0;
  ImDrawData* data = frame([&](ImDrawList& list) {
    list.AddRectFilled(ImVec2(4, 4), ImVec2(20, 20), colour(kRed));
    list.AddImage(quadrants, ImVec2(32, 0), ImVec2(64, 32));
    list.AddRectFilled(ImVec2(4, 40), ImVec2(20, 56), IM_COL32(255, 255, 255, 128));
    list.AddImage(nullptr, ImVec2(40, 40), ImVec2(56, 56));
    // A callback that leaves a one-pixel viewport behind; the reset undoes it.
    list.AddCallback(
        [](const ImDrawList*, const ImDrawCmd* command) {
          ++*static_cast<int*>(command->UserCallbackData);
          const VkViewport tiny{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
          vkCmdSetViewport(recording, 0, 1, &tiny);
        },
        &calls);
    list.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    list.AddRectFilled(ImVec2(24, 40), ImVec2(32, 48), colour(kBlue));
  });
  render(data);
  EXPECT_EQ(calls, 1);
  expectPixels({{"red rectangle", 12, 12, kRed},
                {"top-left texel", 36, 4, kRed},
                {"top-right texel", 60, 4, kGreen},
                {"bottom-left texel", 36, 28, kBlue},
                {"bottom-right texel", 60, 28, {255, 255, 0, 255}},
                {"half-transparent white over nothing", 12, 48, {128, 128, 128, 128}},
                {"image without a texture", 48, 48, kClear},
                {"drawn after the reset", 28, 44, kBlue},
                {"background", 2, 60, kClear}});

  ImGui_ImplVulkan_RemoveTexture(reinterpret_cast<VkDescriptorSet>(quadrants));
  EXPECT_EQ(ImGui_ImplVulkan_UserTextureCount(), 0);
}

// Clip rectangles become scissors in framebuffer pixels: offset by the
// display's position, multiplied by its framebuffer scale, clamped to the
// framebuffer; the display transform places the shapes alike.
TEST_F(ImGuiRendererTest, ClipRectanglesAndTheDisplayMapOntoFramebufferPixels) {
  struct Case {
    const char* name;
    ImVec2 displayPos;
    float scale;
    ImVec4 clip;  // display coordinates
    ImVec4 rect;  // display coordinates
    std::vector<Expected> pixels;
  };
  const Case cases[] = {
      {"clipped to a square",
       {0, 0},
       1.0f,
       {10, 10, 30, 30},
       {0, 0, 64, 64},
       {{"inside", 20, 20, kGreen}, {"left of", 5, 20, kClear}, {"below", 20, 35, kClear}}},
      {"display moved",
       {100, 50},
       1.0f,
       {100, 50, 164, 114},
       {110, 60, 120, 70},
       {{"moved rectangle", 15, 15, kGreen}, {"at its display position", 25, 25, kClear}}},
      {"framebuffer twice the display",
       {0, 0},
       2.0f,
       {0, 0, 12, 12},
       {8, 8, 16, 16},
       {{"scaled and clipped", 20, 20, kGreen}, {"beyond the clip", 28, 28, kClear}, {"before", 12, 12, kClear}}},
      {"clip beyond the framebuffer",
       {0, 0},
       1.0f,
       {-10, -10, 200, 200},
       {50, 50, 70, 70},
       {{"to the edge", 63, 63, kGreen}, {"before", 45, 45, kClear}}},
      {"clip outside the framebuffer",
       {0, 0},
       1.0f,
       {70, 0, 90, 64},
       {0, 0, 64, 64},
       {{"nothing", 32, 32, kClear}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImGui::GetIO().DisplaySize = ImVec2(kSize / c.scale, kSize / c.scale);
    ImDrawData* data = frame([&](ImDrawList& list) {
      list.PushClipRect(ImVec2(c.clip.x, c.clip.y), ImVec2(c.clip.z, c.clip.w), false);
      list.AddRectFilled(ImVec2(c.rect.x, c.rect.y), ImVec2(c.rect.z, c.rect.w), colour(kGreen));
      list.PopClipRect();
    });
    data->DisplayPos = c.displayPos;
    data->FramebufferScale = ImVec2(c.scale, c.scale);
    render(data);
    expectPixels(c.pixels);
  }
}

// A list of more than 64K vertices with 16-bit indices is split by ImGui into
// commands with vertex offsets; the shape after the split lands where it was
// drawn. The next, small frame draws from the other frame slot.
TEST_F(ImGuiRendererTest, MeshesPastSixtyFourThousandVerticesUseVertexOffsets) {
  ImDrawData* large = frame([](ImDrawList& list) {
    for (int i = 0; i < 17000; ++i) {
      list.AddRectFilled(ImVec2(0, 0), ImVec2(1, 1), colour(kRed));
    }
    list.AddRectFilled(ImVec2(40, 40), ImVec2(56, 56), colour(kBlue));
  });
  ASSERT_GT(large->TotalVtxCount, 65536);
  bool split = false;
  for (const ImDrawCmd& command : large->CmdLists[large->CmdListsCount - 1]->CmdBuffer) {
    split = split || command.VtxOffset > 0;
  }
  ASSERT_TRUE(split) << "ImGui used no vertex offset";
  render(large);
  expectPixels(
      {{"the many small squares", 0, 0, kRed}, {"after the split", 48, 48, kBlue}, {"between", 30, 30, kClear}});

  render(frame([](ImDrawList& list) { list.AddRectFilled(ImVec2(8, 8), ImVec2(24, 24), colour(kGreen)); }));
  expectPixels({{"small frame", 16, 16, kGreen}, {"the large frame is gone", 48, 48, kClear}});
}

// The atlas rebuilt with another font and uploaded again: the new texture
// replaces the first, and shapes still take the atlas's white texel.
TEST_F(ImGuiRendererTest, AFontTextureMadeAgainReplacesTheFirst) {
  ImGuiIO& io = ImGui::GetIO();
  const ImTextureID first = io.Fonts->TexID;
  ImFontConfig config;
  config.SizePixels = 26.0f;
  io.Fonts->AddFontDefault(&config);
  io.Fonts->Build();
  uploadFonts();
  EXPECT_EQ(io.Fonts->TexID, first) << "the atlas keeps its descriptor set";
  render(frame([](ImDrawList& list) {
    list.AddRectFilled(ImVec2(8, 8), ImVec2(24, 24), colour(kGreen));
    list.AddText(ImVec2(30, 30), colour(kRed), "W");
  }));
  expectPixels({{"rectangle", 16, 16, kGreen}});
}

// A font texture that cannot be made (its image, memory, view or upload
// buffer refused) leaves the atlas with the texture it has: the atlas keeps
// its descriptor set, which still names a live view, so shapes draw with its
// white texel and the validation layer stays silent. A rebuild that succeeds
// afterwards replaces the texture.
TEST_F(ImGuiRendererTest, AFontTextureThatCannotBeMadeLeavesTheOldOneInUse) {
  ASSERT_TRUE(ImGui_ImplVulkan_LoadFunctions(failableEntryPoint, bundle_->instance));
  ImGuiIO& io = ImGui::GetIO();
  const ImTextureID atlas = io.Fonts->TexID;
  const auto drawn = [] {
    return frame([](ImDrawList& list) {
      list.AddRectFilled(ImVec2(8, 8), ImVec2(24, 24), colour(kGreen));
      list.AddText(ImVec2(30, 30), colour(kRed), "W");
    });
  };
  for (const char* step : {kCreateImage, kAllocateMemory, kCreateImageView, kCreateBuffer}) {
    SCOPED_TRACE(step);
    failing = step;
    VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
    EXPECT_FALSE(ImGui_ImplVulkan_CreateFontsTexture(commands));
    endSingleTimeCommands(*bundle_, commands);
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    failing.clear();
    EXPECT_EQ(io.Fonts->TexID, atlas);
    render(drawn());
    expectPixels({{"rectangle", 16, 16, kGreen}, {"background", 2, 60, kClear}});
    EXPECT_EQ(validationMessages(), std::vector<std::string>{});
  }
  uploadFonts();
  EXPECT_EQ(io.Fonts->TexID, atlas);
  render(drawn());
  expectPixels({{"rectangle after a rebuild", 16, 16, kGreen}});
}

}  // namespace
}  // namespace tessaly::test
