// What a composited frame costs the GPU: reprojected layers draw only the
// pixels their geometry can cover, depth images exist only once a frame
// brings depth, and an eye that a copied layer fills begins no render pass.
// The eye images are read back where the layers must show.

#include "vulkan_app.h"

#include <cmath>
#include <ostream>
#include <sstream>
#include <vector>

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

// Quads and cylinders over a copied eye: the layers are drawn in render
// passes that load and store only the rectangles they cover (a pass per
// layer, or one for layers whose rectangles lie together), never more pixels
// than those rectangles hold; every pixel outside the layers is the copied
// view's texel, alpha included, and every pixel inside them the layer's.
struct OverCopyCase {
  const char* name;
  // The layers over the copied view: quads (centre, width and height in
  // VIEW space) and at most one cylinder (radius 2 around the head, a metre
  // high, this many whole degrees wide; 0 for none).
  std::vector<std::array<float, 4>> quads;  // x, y, z, side
  float cylinderDegrees;
  std::uint32_t renderPasses;
  // Each pass holds exactly one layer's rectangle (else the passes hold
  // fewer pixels than the rectangles: one bounds several).
  bool passPerLayer;
};

std::ostream& operator<<(std::ostream& out, const OverCopyCase& c) { return out << c.name; }

class LayersOverACopiedEye : public CompositionWork, public ::testing::WithParamInterface<OverCopyCase> {};

TEST_P(LayersOverACopiedEye, CostTheirRectanglesAndLeaveTheCopyAroundThem) {
  const OverCopyCase& c = GetParam();
  startSession({"XR_KHR_composition_layer_cylinder"});
  const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
  const auto w = static_cast<std::uint32_t>(size.width);
  const auto h = static_cast<std::uint32_t>(size.height);
  const XrSwapchain eyeSized = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, w, h);
  Pixels source{w, h, std::vector<Rgba>(static_cast<std::size_t>(w) * h)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Neighbours differ, none is the layers' red, and no alpha is opaque.
      source.data[static_cast<std::size_t>(y) * w + x] = {static_cast<std::uint8_t>(x * 7 + y % 200),
                                                          static_cast<std::uint8_t>(y * 5 + 1),
                                                          static_cast<std::uint8_t>((x ^ y) | 1),
                                                          static_cast<std::uint8_t>((x + y) % 255)};
    }
  }
  fillColor(eyeSized, source);
  const XrSwapchain red = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(red, solid(64, 64, kRed));
  const std::array<XrCompositionLayerProjectionView, 2> views = eyeViews(eyeSized, size.width, size.height);
  const XrSpace view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  projection.space = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  projection.viewCount = 2;
  projection.views = views.data();
  std::vector<XrCompositionLayerQuad> quads;
  for (const auto& q : c.quads) {
    XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
    quad.space = view;
    quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    quad.subImage = subImage(red, 64, 64);
    quad.pose = turnedAbout(0.0f, {q[0], q[1], q[2]});
    quad.size = {q[3], q[3]};
    quads.push_back(quad);
  }
  constexpr float kRadius = 2.0f;
  const float halfAngle = c.cylinderDegrees * kPi / 360.0f;
  constexpr float kHalfHeight = 0.5f;
  XrCompositionLayerCylinderKHR cylinder{XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR};
  cylinder.space = view;
  cylinder.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
  cylinder.subImage = subImage(red, 64, 64);
  cylinder.pose = turnedAbout(0.0f, {0.0f, 0.0f, 0.0f});
  cylinder.radius = kRadius;
  // A little over the whole degrees: its arc is drawn to whole degrees.
  cylinder.centralAngle = 2.0f * halfAngle + 0.005f;
  cylinder.aspectRatio = cylinder.centralAngle * kRadius / (2.0f * kHalfHeight);
  std::vector<const XrCompositionLayerBaseHeader*> layers = {base(&projection)};
  if (c.cylinderDegrees > 0.0f) {
    layers.push_back(base(&cylinder));
  }
  for (const XrCompositionLayerQuad& quad : quads) {
    layers.push_back(base(&quad));
  }
  ASSERT_EQ(frame(layers), XR_SUCCESS);

  const CompositorVulkan::FrameWork work = compositor()->lastFrameWork();
  EXPECT_EQ(work.copies, 2u) << c.name;
  EXPECT_EQ(work.renderPasses, c.renderPasses) << c.name;
  EXPECT_EQ(work.draws, 2u * (layers.size() - 1)) << c.name;
  EXPECT_LE(work.passPixels, work.drawnPixels) << c.name << ": no more than the layers' rectangles";
  if (c.passPerLayer) {
    EXPECT_EQ(work.passPixels, work.drawnPixels) << c.name;
  } else {
    EXPECT_LT(work.passPixels, work.drawnPixels) << c.name;
  }

  // Where each pixel's ray meets the layers: surely inside one (by a few
  // pixels' worth), surely outside all, or near an edge (not judged).
  constexpr float kMargin = 0.01f;  // metres at one to two metres: three to five pixels
  const std::array<XrView, 2> located = locatedViews(view);
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEyeAsStored(eye);
    const XrFovf& fov = located[eye].fov;
    const XrVector3f& o = located[eye].pose.position;
    const double tL = std::tan(fov.angleLeft), tR = std::tan(fov.angleRight);
    const double tU = std::tan(fov.angleUp), tD = std::tan(fov.angleDown);
    std::size_t wrongOutside = 0, wrongInside = 0, inside = 0;
    std::ostringstream first;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // The ray through the pixel's centre (the eyes look straight ahead).
        const double dx = tL + (x + 0.5) / w * (tR - tL);
        const double dy = tU - (y + 0.5) / h * (tU - tD);
        int in = 0, out = 0, layerCount = 0;
        for (const auto& q : c.quads) {
          ++layerCount;
          const double t = o.z - q[2];  // the ray's direction has z -1
          const double hx = std::abs(o.x + t * dx - q[0]), hy = std::abs(o.y + t * dy - q[1]);
          in += hx < q[3] / 2 - kMargin && hy < q[3] / 2 - kMargin ? 1 : 0;
          out += hx > q[3] / 2 + kMargin || hy > q[3] / 2 + kMargin ? 1 : 0;
        }
        if (c.cylinderDegrees > 0.0f) {
          ++layerCount;
          // From inside: the one forward crossing of the radius.
          const double a = dx * dx + 1.0, b = 2.0 * (o.x * dx - o.z), k = o.x * o.x + o.z * o.z - kRadius * kRadius;
          const double t = (-b + std::sqrt(b * b - 4.0 * a * k)) / (2.0 * a);
          const double px = o.x + t * dx, py = o.y + t * dy, pz = o.z - t;
          const double angle = std::abs(std::atan2(px, -pz));
          const double angleMargin = 1.5 * kPi / 180.0;  // the arc's ends lie on whole degrees
          in += angle < halfAngle - angleMargin && std::abs(py) < kHalfHeight - kMargin ? 1 : 0;
          out += angle > halfAngle + angleMargin || std::abs(py) > kHalfHeight + kMargin ? 1 : 0;
        }
        const Rgba got = image.at(x, y);
        if (out == layerCount) {
          if (got != source.at(x, y) && wrongOutside++ == 0) {
            first << "outside at (" << x << ", " << y << "): " << got << " for " << source.at(x, y) << "; ";
          }
        } else if (in > 0) {
          ++inside;
          if (!near(got, kRed, 2) && wrongInside++ == 0) {
            first << "inside at (" << x << ", " << y << "): " << got << "; ";
          }
        }
      }
    }
    EXPECT_EQ(wrongOutside, 0u) << c.name << ", eye " << eye << ": " << first.str();
    EXPECT_EQ(wrongInside, 0u) << c.name << ", eye " << eye << ": " << first.str();
    EXPECT_GT(inside, 1000u) << c.name << ", eye " << eye << ": the layers show";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayersOverACopiedEye,
    ::testing::Values(
        OverCopyCase{"a quad ahead: its own pass in each eye", {{0.0f, 0.0f, -2.0f, 0.5f}}, 0.0f, 2, true},
        // 29 degrees to each side: a strip of fewer vertices ends on a chord
        // shorter than the others.
        OverCopyCase{"a cylinder ahead: its own pass in each eye", {}, 58.0f, 2, true},
        OverCopyCase{"a quad in the cylinder's rectangle: one pass for both", {{0.1f, 0.0f, -1.5f, 0.3f}}, 58.0f, 2,
                     false},
        OverCopyCase{"two quads far apart: a pass each", {{-0.8f, 0.3f, -2.0f, 0.3f}, {0.8f, -0.3f, -2.0f, 0.3f}},
                     0.0f, 4, true},
        // Its ends behind the eyes: drawn over the whole eye.
        OverCopyCase{"a cylinder around the head: a pass over each eye", {}, 300.0f, 2, true}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace tessaly::test
