// What a composited frame costs the GPU: reprojected layers draw only the
// pixels their geometry can cover, depth images exist only once a frame
// brings depth, and an eye that a copied layer fills begins no render pass.
// The eye images are read back where the layers must show.

#include "vulkan_app.h"

#include <cmath>
#include <ostream>
#include <sstream>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "sim_instance_data.h"

namespace tessaly::test {
namespace {

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr float kPi = 3.14159265358979f;

const XrCompositionLayerBaseHeader* base(const void* layer) {
  return reinterpret_cast<const XrCompositionLayerBaseHeader*>(layer);
}

XrPosef turnedAbout(float yawDegrees, XrVector3f position) {
  const float half = yawDegrees * kPi / 360.0f;
  XrPosef pose{};
  pose.orientation = {0.0f, std::sin(half), 0.0f, std::cos(half)};
  pose.position = position;
  return pose;
}

class CompositionWork : public VulkanAppTest {
 protected:
  std::uint64_t eyePixels() const {
    std::uint64_t total = 0;
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      const XrExtent2Di size = compositor()->refCompLayerSizeOf(eye);
      total += static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
    }
    return total;
  }
};

struct FootprintCase {
  const char* name;
  bool cylinder;
  XrPosef pose;
  float size;  // a quad's width and height, a cylinder's radius
  // The share of both eyes' pixels the frame draws at most and at least.
  double mostDrawn;
  double leastDrawn;
  // Whether the point straight ahead at `ahead` metres shows the layer.
  float ahead;
  bool aheadShown;
};

std::ostream& operator<<(std::ostream& out, const FootprintCase& c) { return out << c.name; }

class ReprojectedLayers : public CompositionWork, public ::testing::WithParamInterface<FootprintCase> {};

TEST_P(ReprojectedLayers, DrawOnlyThePixelsTheyCanCover) {
  const FootprintCase& c = GetParam();
  startSession({"XR_KHR_composition_layer_cylinder"});
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(swapchain, solid(64, 64, kRed));
  const XrSpace view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
  quad.space = view;
  quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
  quad.subImage = subImage(swapchain, 64, 64);
  quad.pose = c.pose;
  quad.size = {c.size, c.size};
  XrCompositionLayerCylinderKHR cylinder{XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR};
  cylinder.space = view;
  cylinder.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
  cylinder.subImage = subImage(swapchain, 64, 64);
  cylinder.pose = c.pose;
  cylinder.radius = c.size;
  cylinder.centralAngle = kPi / 3.0f;
  cylinder.aspectRatio = cylinder.centralAngle / 0.5f;
  ASSERT_EQ(frame({c.cylinder ? base(&cylinder) : base(&quad)}), XR_SUCCESS);

  const double drawn = static_cast<double>(compositor()->lastFrameWork().drawnPixels) / eyePixels();
  EXPECT_LE(drawn, c.mostDrawn) << c.name;
  EXPECT_GE(drawn, c.leastDrawn) << c.name;
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Rgba seen = eyePixelAt(readEye(eye), eye, view, {0.0f, 0.0f, -c.ahead});
    EXPECT_PRED3(near, seen, c.aheadShown ? kRed : kBlack, 2) << c.name << ", eye " << eye;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReprojectedLayers,
    ::testing::Values(
        FootprintCase{"a small quad ahead is drawn in its bounds", false, turnedAbout(0.0f, {0.0f, 0.0f, -2.0f}), 0.5f,
                      0.15, 0.001, 2.0f, true},
        FootprintCase{"a cylinder arc ahead is drawn in its bounds", true, turnedAbout(0.0f, {0.0f, 0.0f, 0.0f}),
                      2.0f, 0.5, 0.01, 2.0f, true},
        FootprintCase{"a quad beside the eyes' views draws nothing", false, turnedAbout(0.0f, {-6.0f, 0.0f, -1.0f}),
                      0.5f, 0.0, 0.0, 1.0f, false},
        // Nearly edge on, to the right, one end behind the eyes.
        FootprintCase{"a quad reaching behind the eyes is drawn over the whole eye", false,
                      turnedAbout(80.0f, {1.0f, 0.0f, -0.3f}), 4.0f, 1.0, 1.0, 1.0f, false}),
    [](const auto& info) { return std::to_string(info.index); });

// Frames without depth make no depth images; the first frame whose
// projection layer brings depth in both views makes them, at the colour
// images' size, and they stay.
TEST_F(CompositionWork, DepthImagesComeWithTheFirstFrameThatBringsDepth) {
  startSession({"XR_KHR_composition_layer_depth"});
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain color = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  const XrSwapchain depth = createSwapchain(VK_FORMAT_D32_SFLOAT, 64, 64);
  fillColor(color, solid(64, 64, kRed));
  fillDepth(depth, 0.5f);
  std::array<XrCompositionLayerProjectionView, 2> views = eyeViews(color, 64, 64);
  std::array<XrCompositionLayerDepthInfoKHR, 2> depthInfo{};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    depthInfo[eye] = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
    depthInfo[eye].subImage = subImage(depth, 64, 64);
    depthInfo[eye].maxDepth = 1.0f;
    depthInfo[eye].nearZ = 0.1f;
    depthInfo[eye].farZ = 100.0f;
  }
  XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  layer.space = local;
  layer.viewCount = 2;
  layer.views = views.data();
  auto* service = CompositorService::instance();
  auto session = ObjectRegistry::getInstance()->getPtr(session_);

  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  for (std::uint8_t eye = 0; eye < 2; ++eye) {
    EXPECT_EQ(service->depthSwapchain(session, eye), nullptr) << "no depth before a frame brings it, eye " << int(eye);
  }

  views[0].next = &depthInfo[0];
  views[1].next = &depthInfo[1];
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  EXPECT_TRUE(compositor()->isDepthEnabled());
  for (std::uint8_t eye = 0; eye < 2; ++eye) {
    auto made = service->depthSwapchain(session, eye);
    ASSERT_NE(made, nullptr) << "eye " << int(eye);
    EXPECT_EQ(made->width(), service->colorSwapchain(session, eye)->width());
    EXPECT_EQ(made->height(), service->colorSwapchain(session, eye)->height());
    EXPECT_PRED3(near, readEye(eye).atFraction(0.5, 0.5), kRed, 2) << "composited with depth, eye " << int(eye);
  }

  views[0].next = views[1].next = nullptr;
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  EXPECT_NE(service->depthSwapchain(session, 0), nullptr) << "kept for later frames";
}

struct CopiedCase {
  const char* name;
  // Texels the view has beyond the recommended eye size: the eye images grow to it.
  std::int32_t extraWidth;
  std::int32_t extraHeight;
  bool alphaBlend;  // the frame ends in the alpha-blend mode
};

std::ostream& operator<<(std::ostream& out, const CopiedCase& c) { return out << c.name; }

class CopiedEyes : public CompositionWork, public ::testing::WithParamInterface<CopiedCase> {};

// An opaque view of the eye's size and field of view with nothing over it is
// the whole eye: its texels are copied in, and the eye begins no render pass.
// In either blend mode that is all, and every texel arrives unchanged, alpha
// too, up to the last one, also in eyes grown to the view's odd size.
TEST_P(CopiedEyes, AreFilledWithoutARenderPassUpToTheLastTexel) {
  const CopiedCase& c = GetParam();
  if (c.alphaBlend) {
    setBoolSetting("composition/alpha_blend_enabled", true);
    freshService<CompositorService>();
  }
  startSession();
  const XrExtent2Di recommended = compositor()->refCompLayerSizeOf(0);
  const std::int32_t width = recommended.width + c.extraWidth;
  const std::int32_t height = recommended.height + c.extraHeight;
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, w, h);
  Pixels source{w, h, std::vector<Rgba>(static_cast<std::size_t>(w) * h)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Neighbours differ, and no alpha is opaque.
      source.data[static_cast<std::size_t>(y) * w + x] = {static_cast<std::uint8_t>(x * 7 + y),
                                                          static_cast<std::uint8_t>(y * 5),
                                                          static_cast<std::uint8_t>(x ^ y),
                                                          static_cast<std::uint8_t>((x + y) % 255)};
    }
  }
  fillColor(swapchain, source);
  std::array<XrCompositionLayerProjectionView, 2> views = eyeViews(swapchain, width, height);
  XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  layer.space = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  layer.viewCount = 2;
  layer.views = views.data();
  const XrEnvironmentBlendMode mode =
      c.alphaBlend ? XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND : XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  ASSERT_EQ(frame({base(&layer)}, mode), XR_SUCCESS);
  // The frame that grows the eye images composites into the new ones; the
  // next one is an ordinary frame of that size.
  ASSERT_EQ(frame({base(&layer)}, mode), XR_SUCCESS);

  EXPECT_EQ(compositor()->lastFrameWork().copies, 2u) << c.name;
  EXPECT_EQ(compositor()->lastFrameWork().renderPasses, 0u) << c.name;
  EXPECT_EQ(compositor()->lastFrameWork().draws, 0u) << c.name;
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEyeAsStored(eye);
    ASSERT_EQ(image.width, w) << c.name;
    ASSERT_EQ(image.height, h) << c.name;
    std::size_t wrong = 0;
    std::ostringstream first;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const Rgba want = source.at(x, y);
        if (image.at(x, y) != want && wrong++ == 0) {
          first << "(" << x << ", " << y << "): " << image.at(x, y) << " for " << want;
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name << ", eye " << eye << ", first at " << first.str();
  }
  if (c.alphaBlend) {
    setBoolSetting("composition/alpha_blend_enabled", false);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopiedEyes,
                         ::testing::Values(CopiedCase{"the recommended eye size", 0, 0, false},
                                           CopiedCase{"an eye of an odd number of texels", 3, 1, false},
                                           CopiedCase{"alpha blend, the recommended eye size", 0, 0, true}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace tessaly::test
