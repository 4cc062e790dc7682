// Composited eye images, read back pixel by pixel.

#include "vulkan_app.h"

#include "compositor/sim_compositor_vulkan.h"

namespace tessaly::test {
namespace {

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

using Composition = VulkanAppTest;

TEST_F(Composition, ProjectionFillsTheEyeUpright) {
  startSession();
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 256, 256);
  fillColor(swapchain, quadrants(256, 256, kRed, kGreen, kBlue, kWhite));
  auto instanceData = record(xrInstance_);
  auto headset = instanceData->getHeadset();
  ASSERT_NE(headset, nullptr);
  std::array<XrCompositionLayerProjectionView, 2> views{};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    views[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
    views[eye].pose.orientation.w = 1.0f;
    views[eye].fov = headset->currentState().fov[eye];
    views[eye].subImage = subImage(swapchain, 256, 256);
  }
  XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  layer.space = local;
  layer.viewCount = 2;
  layer.views = views.data();
  ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)}), XR_SUCCESS);
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels eyeImage = readEye(eye);
    ASSERT_FALSE(eyeImage.data.empty());
    EXPECT_PRED3(near, eyeImage.atFraction(0.1, 0.1), kRed, 2) << eye;
    EXPECT_PRED3(near, eyeImage.atFraction(0.9, 0.1), kGreen, 2) << eye;
    EXPECT_PRED3(near, eyeImage.atFraction(0.1, 0.9), kBlue, 2) << eye;
    EXPECT_PRED3(near, eyeImage.atFraction(0.9, 0.9), kWhite, 2) << eye;
  }
}

}  // namespace
}  // namespace tessaly::test
