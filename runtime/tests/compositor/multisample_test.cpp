// Multisampled swapchains as applications render into them: the application
// clears its multisampled images each frame, and the composited eye images,
// read back, show what it cleared them to, for projection and quad layers of
// the colour formats offered and for depth information of every depth format
// (where the depth decides which quads are seen; without a quad to decide,
// the depth image is not read, nor resolved). The validation layer watches
// the device; an image sampled as if it had one sample is an error.

#include "vulkan_app.h"

#include <array>
#include <cmath>

#include "compositor/sim_compositor_vulkan.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_instance_data.h"

namespace tessaly::test {
namespace {

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr std::uint32_t kSize = 64;

const XrCompositionLayerBaseHeader* base(const void* layer) {
  return reinterpret_cast<const XrCompositionLayerBaseHeader*>(layer);
}

XrPosef poseAt(float x, float y, float z) {
  XrPosef pose{};
  pose.orientation.w = 1.0f;
  pose.position = {x, y, z};
  return pose;
}

bool hasStencil(VkFormat format) {
  return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// DepthInfo: a projection with depth information and two quads tested
// against it; DepthUntested: the projection with its depth information alone.
enum class Kind { Projection, Quad, DepthInfo, DepthUntested };

struct MultisampleCase {
  const char* name;
  std::uint32_t samples;
  VkFormat color;
  VkFormat depth;  // for Kind::DepthInfo and Kind::DepthUntested
  Kind kind;
};

std::ostream& operator<<(std::ostream& out, const MultisampleCase& c) { return out << c.name; }

class MultisampledLayers : public VulkanAppTest, public ::testing::WithParamInterface<MultisampleCase> {
 protected:
  // Every sample of the depth image cleared to `depth` (and its stencil, if any, to 0).
  void clearDepth(XrSwapchain swapchain, VkFormat format, float depth) {
    imageCycle(swapchain, [&](VkImage image) {
      const VkImageAspectFlags aspect =
          VK_IMAGE_ASPECT_DEPTH_BIT | (hasStencil(format) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
      const VkImageSubresourceRange range{aspect, 0, 1, 0, 1};
      VkCommandBuffer commands = beginCommands();
      imageBarrier(commands, image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
      const VkClearDepthStencilValue value{depth, 0};
      ::vkCmdClearDepthStencilImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
      imageBarrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, range);
      submitAndWait(commands);
    });
  }

  XrCompositionLayerQuad quad(XrSwapchain swapchain, XrPosef pose, float size) {
    XrCompositionLayerQuad layer{XR_TYPE_COMPOSITION_LAYER_QUAD};
    layer.space = view_;
    layer.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    layer.subImage = subImage(swapchain, kSize, kSize);
    layer.pose = pose;
    layer.size = {size, size};
    return layer;
  }

  XrSpace view_ = XR_NULL_HANDLE;
};

// Each frame the application clears its images anew, to another colour: the
// eyes show the colour of that frame, through the stand-ins a multisampled
// image is resolved into (none for single-sampled ones).
TEST_P(MultisampledLayers, CompositeWhatTheApplicationCleared) {
  const MultisampleCase& c = GetParam();
  startSession({"XR_KHR_composition_layer_depth"});
  ASSERT_FALSE(HasFatalFailure());
  view_ = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain color = createSwapchain(c.color, kSize, kSize, 1, 1, c.samples);
  ASSERT_NE(color, XR_NULL_HANDLE);
  XrSwapchain depth = XR_NULL_HANDLE;
  XrSwapchain quadImage = XR_NULL_HANDLE;
  const bool withDepth = c.kind == Kind::DepthInfo || c.kind == Kind::DepthUntested;
  if (withDepth) {
    depth = createSwapchain(c.depth, kSize, kSize, 1, 1, c.samples);
    ASSERT_NE(depth, XR_NULL_HANDLE);
    quadImage = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kSize, kSize);
    fillColor(quadImage, solid(kSize, kSize, kRed));
  }

  // The projection's content 2 m away, stored as a conventional depth buffer
  // with near 0.1 m and far 100 m stores it.
  const float nearZ = 0.1f, farZ = 100.0f, distance = 2.0f;
  const float stored = (farZ - farZ * nearZ / distance) / (farZ - nearZ);
  std::array<XrCompositionLayerProjectionView, 2> views = eyeViews(color, kSize, kSize);
  std::array<XrCompositionLayerDepthInfoKHR, 2> depthInfo{};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    depthInfo[eye] = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
    depthInfo[eye].subImage = subImage(depth, kSize, kSize);
    depthInfo[eye].minDepth = 0.0f;
    depthInfo[eye].maxDepth = 1.0f;
    depthInfo[eye].nearZ = nearZ;
    depthInfo[eye].farZ = farZ;
    if (withDepth) {
      views[eye].next = &depthInfo[eye];
    }
  }
  XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  projection.space = local;
  projection.viewCount = 2;
  projection.views = views.data();
  // A quad in front of the eyes; with depth, one nearer than the content
  // (seen) and one farther (hidden behind it).
  const XrCompositionLayerQuad front = quad(color, poseAt(0.0f, 0.0f, -1.0f), 0.5f);
  const XrCompositionLayerQuad nearer = quad(quadImage, poseAt(-0.2f, 0.0f, -1.0f), 0.2f);
  const XrCompositionLayerQuad farther = quad(quadImage, poseAt(0.6f, 0.0f, -3.0f), 0.6f);
  std::vector<const XrCompositionLayerBaseHeader*> layers;
  if (c.kind == Kind::Quad) {
    layers = {base(&front)};
  } else if (c.kind == Kind::DepthInfo) {
    layers = {base(&projection), base(&nearer), base(&farther)};
  } else {
    layers = {base(&projection)};
  }

  const std::array<Rgba, 3> colors = {{{0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}}};
  for (std::size_t k = 0; k < colors.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << c.name << ", frame " << k);
    const Rgba& want = colors[k];
    clearColor(color, {{want.r / 255.0f, want.g / 255.0f, want.b / 255.0f, 1.0f}});
    if (depth != XR_NULL_HANDLE) {
      clearDepth(depth, c.depth, stored);
    }
    ASSERT_EQ(frame(layers), XR_SUCCESS);
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      const Pixels image = readEye(eye);
      if (c.kind == Kind::Quad) {
        EXPECT_PRED3(near, eyePixelAt(image, eye, view_, {0.0f, 0.0f, -1.0f}), want, 2) << "eye " << eye;
        EXPECT_PRED3(near, eyePixelAt(image, eye, view_, {0.0f, 0.5f, -1.0f}), kBlack, 2) << "eye " << eye;
      } else {
        EXPECT_PRED3(near, image.atFraction(0.5, 0.1), want, 2) << "eye " << eye;
      }
      if (c.kind == Kind::DepthInfo) {
        EXPECT_PRED3(near, eyePixelAt(image, eye, view_, {-0.2f, 0.0f, -1.0f}), kRed, 2)
            << "the quad nearer than the content, eye " << eye;
        EXPECT_PRED3(near, eyePixelAt(image, eye, view_, {0.6f, 0.0f, -3.0f}), want, 2)
            << "the quad behind the content, eye " << eye;
      }
    }
  }
  // One stand-in image serves both eyes; the depth image's only where quads are tested against it.
  const std::uint32_t resolved = c.samples == 1 ? 0u : (c.kind == Kind::DepthInfo ? 2u : 1u);
  EXPECT_EQ(compositor()->lastFrameWork().resolves, resolved) << "multisampled sources resolved";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultisampledLayers,
    ::testing::Values(
        MultisampleCase{"projection_1x_R8G8B8A8", 1, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_UNDEFINED, Kind::Projection},
        MultisampleCase{"projection_4x_R8G8B8A8", 4, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_UNDEFINED, Kind::Projection},
        MultisampleCase{"projection_4x_B8G8R8A8", 4, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_UNDEFINED, Kind::Projection},
        MultisampleCase{"quad_1x_B8G8R8A8", 1, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_UNDEFINED, Kind::Quad},
        MultisampleCase{"quad_4x_R8G8B8A8", 4, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_UNDEFINED, Kind::Quad},
        MultisampleCase{"quad_4x_B8G8R8A8", 4, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_UNDEFINED, Kind::Quad},
        MultisampleCase{"depth_1x_D32S8", 1, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_D32_SFLOAT_S8_UINT, Kind::DepthInfo},
        MultisampleCase{"depth_4x_D16", 4, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_D16_UNORM, Kind::DepthInfo},
        MultisampleCase{"depth_4x_D24S8", 4, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_D24_UNORM_S8_UINT, Kind::DepthInfo},
        MultisampleCase{"depth_4x_D32", 4, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_D32_SFLOAT, Kind::DepthInfo},
        MultisampleCase{"depth_4x_D32S8", 4, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_D32_SFLOAT_S8_UINT, Kind::DepthInfo},
        MultisampleCase{"untested_depth_4x_D32", 4, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_D32_SFLOAT,
                        Kind::DepthUntested}),
    [](const auto& info) { return std::string(info.param.name); });

// A multisampled swapchain destroyed while its stand-ins exist: they go with
// it once the compositions that used them have completed, and a new one made
// afterwards (its images may reuse the old handles) is resolved afresh.
using MultisampledSwapchains = VulkanAppTest;

TEST_F(MultisampledSwapchains, DestroyedOnesLeaveNoStandInsBehind) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  auto destroy = command<PFN_xrDestroySwapchain>("xrDestroySwapchain");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const XrSwapchain color = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kSize, kSize, 2, 1, 4);
    ASSERT_NE(color, XR_NULL_HANDLE);
    const Rgba want = round % 2 == 0 ? Rgba{0, 255, 0, 255} : Rgba{255, 0, 255, 255};
    clearColor(color, {{want.r / 255.0f, want.g / 255.0f, want.b / 255.0f, 1.0f}}, 2);
    // One swapchain of two layers, a layer per eye.
    std::array<XrCompositionLayerProjectionView, 2> views = eyeViews(color, kSize, kSize);
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      views[eye].subImage.imageArrayIndex = eye;
    }
    XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    projection.space = local;
    projection.viewCount = 2;
    projection.views = views.data();
    ASSERT_EQ(frame({base(&projection)}), XR_SUCCESS);
    EXPECT_EQ(compositor()->resolveTargets(), 2u) << "a stand-in per layer shown";
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      EXPECT_PRED3(near, readEye(eye).atFraction(0.5, 0.5), want, 2) << "eye " << eye;
    }
    EXPECT_EQ(destroy(color), XR_SUCCESS);
    swapchains_.clear();
    ASSERT_EQ(frame({}), XR_SUCCESS);
    ASSERT_EQ(frame({}), XR_SUCCESS);
    ASSERT_EQ(frame({}), XR_SUCCESS);
    EXPECT_EQ(compositor()->retiredSwapchains(), 0u);
    EXPECT_EQ(compositor()->resolveTargets(), 0u) << "the stand-ins went with their swapchain";
  }
}

}  // namespace
}  // namespace tessaly::test
