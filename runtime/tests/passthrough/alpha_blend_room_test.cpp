// Alpha-blended frames over a known room: a server of the test's own streams
// a pattern of colour patches, the runtime puts its passthrough layer under
// the application's projection, and each eye is the projection blended over
// the room by its alpha, in one draw per eye, with or without the
// projection's depth; an opaque projection hides the room and reaches each
// eye in one copy. A quad after a projection with depth is tested against
// that depth over the room too.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ostream>
#include <thread>
#include <vector>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "styled_server.h"

namespace tessaly::test {
namespace {

struct BlendCase {
  const char* name;
  XrCompositionLayerFlags flags;
  std::uint8_t alpha;  // of every texel of the projection
  bool withDepth;      // both views bring depth (XR_KHR_composition_layer_depth)
  bool twice;          // the projection submitted twice, the second over the first
  // The frame's work: copies, render passes, draws; no case clears.
  std::uint32_t copies;
  std::uint32_t renderPasses;
  std::uint32_t draws;
};

std::ostream& operator<<(std::ostream& out, const BlendCase& c) { return out << c.name; }

constexpr XrCompositionLayerFlags kBlended =
    XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT | XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT;
constexpr Rgba kLayer{40, 90, 230, 255};

class RoomUnderLayers : public StyledPassthroughTest {
 protected:
  void SetUp() override {
    StyledPassthroughTest::SetUp();
    setBoolSetting("composition/alpha_blend_enabled", true);
    freshService<CompositorService>();
  }
  void TearDown() override {
    StyledPassthroughTest::TearDown();
    setBoolSetting("composition/alpha_blend_enabled", false);
  }

  // The centres of the pattern's colour patches, as fractions of the image
  // (the passthrough layer spans the eye: the same fractions of the eye),
  // with the texel there.
  struct Patch {
    double fx, fy;
    Rgba room;
  };
  std::vector<Patch> patches() const {
    std::vector<Patch> out;
    for (std::uint32_t row = 0; row < 2; ++row) {
      for (std::uint32_t column = 0; column < 4; ++column) {
        const std::uint32_t x = 8 + 16 * column;
        const std::uint32_t y = kSide / 4 + 8 + 16 * row;
        out.push_back({static_cast<double>(x) / kSide, static_cast<double>(y) / kSide, service_.image.at(x, y)});
      }
    }
    return out;
  }

  // Alpha-blended frames without layers of the application's until the room
  // shows in both eyes, at most a few seconds.
  bool roomShows() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(frame({}, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND), XR_SUCCESS);
      bool shown = true;
      for (std::uint32_t eye = 0; eye < 2 && shown; ++eye) {
        const Pixels image = readEye(eye);
        for (const Patch& patch : patches()) {
          shown = shown && near(image.atFraction(patch.fx, patch.fy), patch.room, 2);
        }
      }
      if (shown) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // An eye-sized swapchain of the layer's colour with this alpha, and both
  // eyes' views of it.
  std::array<XrCompositionLayerProjectionView, 2> layerViews(std::uint8_t alpha) {
    const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
    const auto width = static_cast<std::uint32_t>(size.width);
    const auto height = static_cast<std::uint32_t>(size.height);
    const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, width, height);
    fillColor(swapchain, solid(width, height, Rgba{kLayer.r, kLayer.g, kLayer.b, alpha}));
    return eyeViews(swapchain, size.width, size.height);
  }

  // The views' depth: an eye-sized image whose content lies `distance`
  // metres away, stored as a depth buffer with near 0.1 m and far 100 m.
  void addDepth(std::array<XrCompositionLayerProjectionView, 2>& views, float distance) {
    constexpr float kNearZ = 0.1f;
    constexpr float kFarZ = 100.0f;
    const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
    const XrSwapchain depth = createSwapchain(VK_FORMAT_D32_SFLOAT, static_cast<std::uint32_t>(size.width),
                                              static_cast<std::uint32_t>(size.height));
    fillDepth(depth, (kFarZ - kFarZ * kNearZ / distance) / (kFarZ - kNearZ));
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      depthInfo_[eye] = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
      depthInfo_[eye].subImage = subImage(depth, size.width, size.height);
      depthInfo_[eye].minDepth = 0.0f;
      depthInfo_[eye].maxDepth = 1.0f;
      depthInfo_[eye].nearZ = kNearZ;
      depthInfo_[eye].farZ = kFarZ;
      views[eye].next = &depthInfo_[eye];
    }
  }

  std::array<XrCompositionLayerDepthInfoKHR, 2> depthInfo_{};
};

class AlphaBlendRoom : public RoomUnderLayers, public ::testing::WithParamInterface<BlendCase> {};

// The layer's texel (unpremultiplied, alpha a) over the room's, as the
// blending does it on linear values: colour times a plus the room times 1 - a.
Rgba blendedOver(const Rgba& layer, double alpha, const Rgba& room) {
  const auto channel = [&](std::uint8_t over, std::uint8_t under) {
    return linearToSrgb(srgbToLinear(over) * alpha + srgbToLinear(under) * (1.0 - alpha));
  };
  return {channel(layer.r, room.r), channel(layer.g, room.g), channel(layer.b, room.b), 255};
}

TEST_P(AlphaBlendRoom, EachEyeIsTheLayerBlendedOverTheRoomByItsAlpha) {
  const BlendCase& c = GetParam();
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV, {"XR_KHR_composition_layer_depth"});
  ASSERT_TRUE(roomShows()) << "the room never showed";
  const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);
  std::array<XrCompositionLayerProjectionView, 2> views = layerViews(c.alpha);
  if (c.withDepth) {
    addDepth(views, 2.0f);
  }
  XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  layer.layerFlags = c.flags;
  layer.space = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  layer.viewCount = 2;
  layer.views = views.data();
  std::vector<const XrCompositionLayerBaseHeader*> layers = {
      reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)};
  if (c.twice) {
    layers.push_back(layers.front());
  }
  ASSERT_EQ(frame(layers, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND), XR_SUCCESS);

  EXPECT_EQ(compositor()->isDepthEnabled(), c.withDepth) << c.name;
  const CompositorVulkan::FrameWork work = compositor()->lastFrameWork();
  EXPECT_EQ(work.clears, 0u) << c.name;
  EXPECT_EQ(work.copies, c.copies) << c.name;
  EXPECT_EQ(work.renderPasses, c.renderPasses) << c.name;
  EXPECT_EQ(work.draws, c.draws) << c.name;
  const std::uint64_t eyePixels = 2ull * width * height;
  EXPECT_LE(work.drawnPixels, (c.twice ? 2 : 1) * eyePixels)
      << c.name << ": one full-eye draw per eye and layer over the pair";
  EXPECT_LE(work.passPixels, eyePixels) << c.name;

  const double alpha = (c.flags & XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT) != 0 ? c.alpha / 255.0 : 1.0;
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    for (const Patch& patch : patches()) {
      Rgba want = blendedOver(kLayer, alpha, patch.room);
      if (c.twice) {
        want = blendedOver(kLayer, alpha, want);
      }
      EXPECT_PRED3(near, image.atFraction(patch.fx, patch.fy), want, 2)
          << c.name << ", eye " << eye << ", over the room's " << patch.room;
    }
    if (c.draws > 0) {
      // Drawn eyes are opaque: the room's draw writes alpha 1.
      const Pixels stored = readEyeAsStored(eye);
      EXPECT_EQ(stored.atFraction(0.5, 0.5).a, 255) << c.name << ", eye " << eye;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlphaBlendRoom,
    ::testing::Values(
        BlendCase{"alpha 0: the room", kBlended, 0, false, false, 0, 2, 2},
        BlendCase{"alpha 0.5: half the layer over half the room", kBlended, 128, false, false, 0, 2, 2},
        BlendCase{"alpha 1: the layer", kBlended, 255, false, false, 0, 2, 2},
        BlendCase{"an opaque layer hides the room: one copy per eye", 0, 128, false, false, 2, 0, 0},
        // No layer after it is tested against its depth: the depth is neither
        // read nor written, and the eye is what it is without it.
        BlendCase{"with depth, alpha 0: the room", kBlended, 0, true, false, 0, 2, 2},
        BlendCase{"with depth, alpha 0.5: half the layer over half the room", kBlended, 128, true, false, 0, 2, 2},
        BlendCase{"with depth, an opaque layer hides the room: one copy per eye", 0, 128, true, false, 2, 0, 0},
        // The second projection is not tested against the first one's depth
        // either: drawn over the pair.
        BlendCase{"with depth, alpha 0.5 twice: the layer over the layer over the room", kBlended, 128, true, true, 0,
                  2, 4}),
    [](const auto& info) { return std::to_string(info.index); });

// An opaque projection whose views cover the middle of each eye hides only
// that: the room shows around it.
TEST_F(RoomUnderLayers, AnOpaqueProjectionOverPartOfTheEyeLeavesTheRoomAroundIt) {
  startPassthrough();
  ASSERT_TRUE(roomShows()) << "the room never showed";
  std::array<XrCompositionLayerProjectionView, 2> views = layerViews(255);
  for (XrCompositionLayerProjectionView& view : views) {
    // Half the tangents on every side: the middle half of the eye each way.
    view.fov.angleLeft = std::atan(std::tan(view.fov.angleLeft) / 2.0f);
    view.fov.angleRight = std::atan(std::tan(view.fov.angleRight) / 2.0f);
    view.fov.angleUp = std::atan(std::tan(view.fov.angleUp) / 2.0f);
    view.fov.angleDown = std::atan(std::tan(view.fov.angleDown) / 2.0f);
  }
  XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  projection.space = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  projection.viewCount = 2;
  projection.views = views.data();
  ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection)},
                  XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND),
            XR_SUCCESS);
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    EXPECT_PRED3(near, image.atFraction(0.5, 0.5), kLayer, 2) << "the projection in the middle, eye " << eye;
    std::size_t around = 0;
    for (const Patch& patch : patches()) {
      if (patch.fx < 0.2 || patch.fx > 0.8) {
        ++around;
        EXPECT_PRED3(near, image.atFraction(patch.fx, patch.fy), patch.room, 2)
            << "the room around it, eye " << eye << ", at " << patch.fx << ", " << patch.fy;
      }
    }
    EXPECT_EQ(around, 4u);
  }
}

// A quad after a blended projection with depth is tested against that depth
// over the room: the eye is cleared with its depth and the layers are drawn
// one by one. A quad nearer than the projection's content shows over it; one
// farther away is hidden, and the eye there is the projection over the room
// as it is without the quad.
TEST_F(RoomUnderLayers, AQuadAfterABlendedProjectionWithDepthMeetsItsDepth) {
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV, {"XR_KHR_composition_layer_depth"});
  ASSERT_TRUE(roomShows()) << "the room never showed";
  std::array<XrCompositionLayerProjectionView, 2> views = layerViews(128);
  addDepth(views, 2.0f);
  XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  projection.layerFlags = kBlended;
  projection.space = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  projection.viewCount = 2;
  projection.views = views.data();
  constexpr Rgba kQuad{230, 40, 30, 255};
  const XrSwapchain quadImage = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 16, 16);
  fillColor(quadImage, solid(16, 16, kQuad));
  const XrSpace view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  const auto quadAt = [&](XrVector3f centre, float side) {
    XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
    quad.space = view;
    quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    quad.subImage = subImage(quadImage, 16, 16);
    quad.pose = {{0.0f, 0.0f, 0.0f, 1.0f}, centre};
    quad.size = {side, side};
    return quad;
  };
  constexpr XrVector3f kNearer{-0.2f, 0.0f, -1.0f};
  constexpr XrVector3f kFarther{0.6f, 0.0f, -3.0f};
  const XrCompositionLayerQuad nearer = quadAt(kNearer, 0.15f);
  const XrCompositionLayerQuad farther = quadAt(kFarther, 0.6f);
  const auto layer = [](const void* l) { return reinterpret_cast<const XrCompositionLayerBaseHeader*>(l); };

  // The projection over the room alone, where the quads will be.
  ASSERT_EQ(frame({layer(&projection)}, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND), XR_SUCCESS);
  std::array<Rgba, 2> withoutQuads{};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    withoutQuads[eye] = eyePixelAt(readEye(eye), eye, view, kFarther);
  }

  ASSERT_EQ(frame({layer(&projection), layer(&nearer), layer(&farther)}, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND),
            XR_SUCCESS);
  EXPECT_TRUE(compositor()->isDepthEnabled());
  const CompositorVulkan::FrameWork work = compositor()->lastFrameWork();
  EXPECT_EQ(work.clears, 4u) << "each eye's colour and depth";
  EXPECT_EQ(work.draws, 8u) << "the room, the projection and the two quads in each eye";
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    EXPECT_PRED3(near, eyePixelAt(image, eye, view, kNearer), kQuad, 2) << "the nearer quad shows, eye " << eye;
    EXPECT_PRED3(near, eyePixelAt(image, eye, view, kFarther), withoutQuads[eye], 2)
        << "the farther quad is hidden, eye " << eye;
    EXPECT_FALSE(near(withoutQuads[eye], kQuad, 20)) << "the quad's colour is not the projection's, eye " << eye;
  }
}

}  // namespace
}  // namespace tessaly::test
