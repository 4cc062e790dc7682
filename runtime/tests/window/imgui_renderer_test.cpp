// The desktop window's ImGui renderer on the software Vulkan device, drawing
// real ImGui frames into an image of the test's own that is read back pixel
// by pixel: shapes, user textures, blending, callbacks, clip rectangles, the
// display's position and scale, and meshes past 64K vertices.

#include <gtest/gtest.h>

#include <imgui.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_render_pass.h"
#include "rendering/sim_vulkan_staging_buffer.h"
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
    const VkDevice device = bundle_->device;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kSize, kSize);
    io.DeltaTime = 1.0f / 60.0f;

    ASSERT_EQ(createImage(*bundle_, kSize, kSize, kFormat,
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, image_, memory_),
              VK_SUCCESS);
    ASSERT_EQ(createImageView(*bundle_, image_, kFormat, view_), VK_SUCCESS);
    ASSERT_EQ(createColorRenderPass(device, kFormat, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, &renderPass_),
              VK_SUCCESS);
    VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebufferInfo.renderPass = renderPass_;
    framebufferInfo.attachmentCount = 1;
    framebufferInfo.pAttachments = &view_;
    framebufferInfo.width = kSize;
    framebufferInfo.height = kSize;
    framebufferInfo.layers = 1;
    ASSERT_EQ(vkCreateFramebuffer(device, &framebufferInfo, nullptr, &framebuffer_), VK_SUCCESS);
    const VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = 16;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    ASSERT_EQ(vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool_), VK_SUCCESS);
    ASSERT_EQ(readBack_.create(bundle_, kSize * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                               VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
              VK_SUCCESS);

    ASSERT_TRUE(ImGui_ImplVulkan_LoadFunctions(
        [](const char* name, void* instance) {
          return ::vkGetInstanceProcAddr(static_cast<VkInstance>(instance), name);
        },
        bundle_->instance));
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = bundle_->instance;
    info.PhysicalDevice = bundle_->physicalDevice;
    info.Device = device;
    info.QueueFamily = bundle_->queueFamilyIndex;
    info.Queue = bundle_->queue;
    info.DescriptorPool = pool_;
    info.ImageCount = 2;
    ASSERT_TRUE(ImGui_ImplVulkan_Init(&info, renderPass_));
    EXPECT_NE(io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset, 0);
    uploadFonts();
    ASSERT_NE(io.Fonts->TexID, nullptr);
  }

  void TearDown() override {
    if (bundle_) {
      vkDeviceWaitIdle(bundle_->device);
      ImGui_ImplVulkan_Shutdown();
      const VkDevice device = bundle_->device;
      for (auto& [texture, memory, view] : textures_) {
        vkDestroyImageView(device, view, nullptr);
        vkDestroyImage(device, texture, nullptr);
        vkFreeMemory(device, memory, nullptr);
      }
      vkDestroySampler(device, nearest_, nullptr);
      vkDestroyDescriptorPool(device, pool_, nullptr);
      vkDestroyFramebuffer(device, framebuffer_, nullptr);
      vkDestroyRenderPass(device, renderPass_, nullptr);
      vkDestroyImageView(device, view_, nullptr);
      vkDestroyImage(device, image_, nullptr);
      vkFreeMemory(device, memory_, nullptr);
      readBack_.destroy();
    }
    if (ImGui::GetCurrentContext() != nullptr) {
      ImGui::DestroyContext();
    }
    bundle_.reset();
    EXPECT_EQ(validationMessages(), std::vector<std::string>{});
  }

  // Messages of the validation layer (present when the environment enables it).
  std::vector<std::string> validationMessages() const {
    std::vector<std::string> found;
    for (const std::string& message : log_.messages()) {
      if (message.rfind("VK: ", 0) == 0) {
        found.push_back(message);
      }
    }
    return found;
  }

  // The font atlas's texture, uploaded as the desktop window does it.
  void uploadFonts() {
    VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
    EXPECT_TRUE(ImGui_ImplVulkan_CreateFontsTexture(commands));
    endSingleTimeCommands(*bundle_, commands);
    ImGui_ImplVulkan_DestroyFontUploadObjects();
  }

  // An image of the test's own with `texels` (rows of RGBA), ready for sampling, as a user texture.
  ImTextureID texture(std::uint32_t width, std::uint32_t height, const std::vector<Rgba>& texels) {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    EXPECT_EQ(createImage(*bundle_, width, height, kFormat,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, image, memory),
              VK_SUCCESS);
    EXPECT_EQ(createImageView(*bundle_, image, kFormat, view), VK_SUCCESS);
    textures_.push_back({image, memory, view});
    std::vector<std::uint8_t> bytes;
    for (const Rgba& texel : texels) {
      bytes.insert(bytes.end(), texel.begin(), texel.end());
    }
    StagingBuffer upload;
    EXPECT_EQ(upload.create(bundle_, bytes.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
              VK_SUCCESS);
    EXPECT_EQ(upload.copyFrom(bytes.data(), bytes.size()), VK_SUCCESS);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
    imageMemoryBarrier(commands, image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, range);
    copyBufferToImage(commands, upload.buffer(), image, width, height);
    imageMemoryBarrier(commands, image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, range);
    endSingleTimeCommands(*bundle_, commands);
    if (nearest_ == VK_NULL_HANDLE) {
      const VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_NEAREST, 0.0f, 0.0f);
      EXPECT_EQ(vkCreateSampler(bundle_->device, &samplerInfo, nullptr, &nearest_), VK_SUCCESS);
    }
    return reinterpret_cast<ImTextureID>(
        ImGui_ImplVulkan_AddTexture(nearest_, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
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
    VkClearValue clear{};
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = renderPass_;
    begin.framebuffer = framebuffer_;
    begin.renderArea = {{0, 0}, {kSize, kSize}};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(data, commands);
    vkCmdEndRenderPass(commands);
    imageMemoryBarrier(commands, image_, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
    copyImageToBuffer(commands, image_, readBack_.buffer(), kSize, kSize);
    endSingleTimeCommands(*bundle_, commands);
    recording = VK_NULL_HANDLE;
  }

  Rgba at(int x, int y) const {
    const auto* texels = static_cast<const std::uint8_t*>(readBack_.mapped());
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
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkSampler nearest_ = VK_NULL_HANDLE;
  StagingBuffer readBack_;
  std::vector<std::tuple<VkImage, VkDeviceMemory, VkImageView>> textures_;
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
