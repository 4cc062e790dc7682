// Composited eye images, read back pixel by pixel: placement of projection,
// quad and cylinder layers, blending and the alpha flags, the depth modes,
// what each colour format arrives as, growth of the eye images and the
// switches around composition.

#include "vulkan_app.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <openxr/tessaly_openxr.h>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "compositor/sim_shareable_image.h"
#include "input_device/sim_headset.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_service_manager.h"
#include "vulkan_image_uses.h"

namespace tessaly::test {
namespace {

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr float kPi = 3.14159265358979f;

const XrCompositionLayerBaseHeader* base(const void* layer) {
  return reinterpret_cast<const XrCompositionLayerBaseHeader*>(layer);
}

XrPosef poseAt(float x, float y, float z) {
  XrPosef pose{};
  pose.orientation.w = 1.0f;
  pose.position = {x, y, z};
  return pose;
}

class Composition : public VulkanAppTest {
 protected:
  // The simulated eye's field of view.
  XrFovf eyeFov(std::uint32_t eye) { return record(xrInstance_)->getHeadset()->currentState().fov[eye]; }

  // A projection layer whose two views show `swapchain` with the eyes' own fields of view.
  XrCompositionLayerProjection projection(XrSpace space, XrSwapchain swapchain, std::int32_t width,
                                          std::int32_t height) {
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      views_[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
      views_[eye].pose.orientation.w = 1.0f;
      views_[eye].fov = eyeFov(eye);
      views_[eye].subImage = subImage(swapchain, width, height);
    }
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = space;
    layer.viewCount = 2;
    layer.views = views_.data();
    return layer;
  }

  // The pixel of an eye image where a point given in VIEW space lands.
  Rgba at(const Pixels& image, std::uint32_t eye, XrVector3f point) {
    return eyePixelAt(image, eye, viewSpace(), point);
  }

  XrSpace viewSpace() {
    if (view_ == XR_NULL_HANDLE) {
      view_ = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    }
    return view_;
  }

  XrCompositionLayerQuad quad(XrSwapchain swapchain, XrPosef pose, float width, float height,
                              XrCompositionLayerFlags flags = 0, XrEyeVisibility visibility = XR_EYE_VISIBILITY_BOTH) {
    XrCompositionLayerQuad layer{XR_TYPE_COMPOSITION_LAYER_QUAD};
    layer.layerFlags = flags;
    layer.space = viewSpace();
    layer.eyeVisibility = visibility;
    layer.subImage = subImage(swapchain, 64, 64);
    layer.pose = pose;
    layer.size = {width, height};
    return layer;
  }

  // Depth information for both views from a 64x64 depth image, near 0.1 m
  // and far 100 m, chained to the views of the last projection().
  void addDepth(XrSwapchain depth, bool left = true, bool right = true) {
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      depthInfo_[eye] = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
      depthInfo_[eye].subImage = subImage(depth, 64, 64);
      depthInfo_[eye].minDepth = 0.0f;
      depthInfo_[eye].maxDepth = 1.0f;
      depthInfo_[eye].nearZ = kNearZ;
      depthInfo_[eye].farZ = kFarZ;
    }
    if (left) views_[0].next = &depthInfo_[0];
    if (right) views_[1].next = &depthInfo_[1];
  }
  // The value a conventional depth buffer with addDepth's near and far planes stores for `distance`.
  static float storedDepth(float distance) { return (kFarZ - kFarZ * kNearZ / distance) / (kFarZ - kNearZ); }

  static constexpr float kNearZ = 0.1f;
  static constexpr float kFarZ = 100.0f;
  std::array<XrCompositionLayerProjectionView, 2> views_{};
  std::array<XrCompositionLayerDepthInfoKHR, 2> depthInfo_{};
  XrSpace view_ = XR_NULL_HANDLE;
};

// ---- projection layers ------------------------------------------------------

struct ProjectionCase {
  const char* name;
  double tangentScale;  // the application's field of view, in tangents of the eye's
  bool mirrored;        // angleLeft and angleRight swapped: the same angles, mirrored
  bool verticalFlip;    // XR_COMPOSITION_LAYER_IMAGE_LAYOUT_VERTICAL_FLIP_BIT_QV
  bool leftHalfOnly;    // the sub-image is the left half of the swapchain image
};
// The case by its own words, as test names show it.
void PrintTo(const ProjectionCase& c, std::ostream* out) { *out << c.name; }

// Scales a field of view's tangents by `tangentScale`; a mirrored one has
// its left and right angles swapped.
void scaleFov(XrFovf& fov, double tangentScale, bool mirrored) {
  fov.angleLeft = static_cast<float>(std::atan(std::tan(fov.angleLeft) * tangentScale));
  fov.angleRight = static_cast<float>(std::atan(std::tan(fov.angleRight) * tangentScale));
  fov.angleUp = static_cast<float>(std::atan(std::tan(fov.angleUp) * tangentScale));
  fov.angleDown = static_cast<float>(std::atan(std::tan(fov.angleDown) * tangentScale));
  if (mirrored) {
    std::swap(fov.angleLeft, fov.angleRight);
  }
}

class ProjectionPlacement : public Composition, public ::testing::WithParamInterface<ProjectionCase> {};

TEST_P(ProjectionPlacement, LandsWhereTheFieldOfViewLiesInTheEye) {
  const ProjectionCase& c = GetParam();
  startSession({"XR_QV_composition_layer_image_layout"});
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 256, 256);
  // Quadrants red | green over blue | white; with the left half only, that half
  // is itself split into quadrants.
  Pixels pixels = quadrants(256, 256, kRed, kGreen, kBlue, kWhite);
  if (c.leftHalfOnly) {
    const Pixels left = quadrants(128, 256, kRed, kGreen, kBlue, kWhite);
    for (std::uint32_t y = 0; y < 256; ++y) {
      for (std::uint32_t x = 0; x < 256; ++x) {
        pixels.data[y * 256 + x] = x < 128 ? left.at(x, y) : kBlack;
      }
    }
  }
  fillColor(swapchain, pixels);
  XrCompositionLayerProjection layer = projection(local, swapchain, c.leftHalfOnly ? 128 : 256, 256);
  for (std::uint32_t eye = 0; eye < 2; ++eye) scaleFov(views_[eye].fov, c.tangentScale, c.mirrored);
  XrCompositionLayerImageLayoutQV flip{XR_TYPE_COMPOSITION_LAYER_IMAGE_LAYOUT_QV};
  flip.flags = XR_COMPOSITION_LAYER_IMAGE_LAYOUT_VERTICAL_FLIP_BIT_QV;
  if (c.verticalFlip) {
    layer.next = &flip;
  }
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);

  Rgba topLeft = kRed, topRight = kGreen, bottomLeft = kBlue, bottomRight = kWhite;
  if (c.verticalFlip) {
    std::swap(topLeft, bottomLeft);
    std::swap(topRight, bottomRight);
  }
  if (c.mirrored) {
    std::swap(topLeft, topRight);
    std::swap(bottomLeft, bottomRight);
  }
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    ASSERT_FALSE(image.data.empty());
    // Where the application's view lies inside the eye's, by tangents.
    const XrFovf e = eyeFov(eye);
    const double tL = std::tan(e.angleLeft), tR = std::tan(e.angleRight);
    const double tU = std::tan(e.angleUp), tD = std::tan(e.angleDown);
    const double x0 = (tL * c.tangentScale - tL) / (tR - tL), x1 = (tR * c.tangentScale - tL) / (tR - tL);
    const double y0 = (tU - tU * c.tangentScale) / (tU - tD), y1 = (tU - tD * c.tangentScale) / (tU - tD);
    const auto inside = [&](double u, double v) { return image.atFraction(x0 + u * (x1 - x0), y0 + v * (y1 - y0)); };
    EXPECT_PRED3(near, inside(0.1, 0.1), topLeft, 2) << c.name << " eye " << eye;
    EXPECT_PRED3(near, inside(0.9, 0.1), topRight, 2) << c.name << " eye " << eye;
    EXPECT_PRED3(near, inside(0.1, 0.9), bottomLeft, 2) << c.name << " eye " << eye;
    EXPECT_PRED3(near, inside(0.9, 0.9), bottomRight, 2) << c.name << " eye " << eye;
    if (c.tangentScale < 1.0) {
      EXPECT_PRED2(sameColour, image.atFraction(x0 / 2, 0.5), kBlack) << c.name << ": left of the view stays clear";
      EXPECT_PRED2(sameColour, image.atFraction(0.5, (1.0 + y1) / 2), kBlack) << c.name << ": below the view stays clear";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectionPlacement,
    ::testing::Values(ProjectionCase{"the eye's own field of view fills the eye", 1.0, false, false, false},
                      ProjectionCase{"half the tangents fill the middle half", 0.5, false, false, false},
                      ProjectionCase{"a vertical flip turns the image over", 1.0, false, true, false},
                      ProjectionCase{"left and right angles swapped: drawn mirrored", 1.0, true, false, false},
                      ProjectionCase{"a sub-image rectangle is what is shown", 1.0, false, false, true}),
    [](const auto& info) { return std::to_string(info.index); });

// ---- eye-sized views, texel for pixel ------------------------------------------

struct TexelCase {
  const char* name;
  bool mirrored;                  // the view's field of view mirrored left to right
  bool verticalFlip;              // the image-layout flip
  XrCompositionLayerFlags flags;  // the layer's alpha flags
  bool quadOnTop;                 // an opaque quad follows over the eye's middle
  bool alphaBlend;                // the frame's blend mode is alpha blend, not opaque
  // The frame's work: copies, render passes, draws.
  std::uint32_t copies;
  std::uint32_t renderPasses;
  std::uint32_t draws;
  bool keepsAlpha;  // the eye image holds the source's alpha (else opaque alpha)
};
// The case by its own words, as test names show it.
void PrintTo(const TexelCase& c, std::ostream* out) { *out << c.name; }

class TexelForPixel : public Composition, public ::testing::WithParamInterface<TexelCase> {};

// A view exactly the size of the eye image, with the eye's own field of view,
// lands texel for pixel, however the compositor gets it there: every pixel of
// the eye image is the source's colour. In either blend mode an opaque view
// takes one copy per eye and nothing else, so the eye keeps the source's
// alpha, which no reader of the eye uses (each takes the eye as opaque);
// views that are drawn give the eye opaque alpha. The eye's bytes are read
// as stored.
TEST_P(TexelForPixel, EyeSizedViewsArriveUnchanged) {
  const TexelCase& c = GetParam();
  if (c.alphaBlend) {
    setBoolSetting("composition/alpha_blend_enabled", true);
    freshService<CompositorService>();
  }
  startSession({"XR_QV_composition_layer_image_layout"});
  const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
  ASSERT_EQ(size.width, compositor()->refCompLayerSizeOf(1).width);
  ASSERT_EQ(size.height, compositor()->refCompLayerSizeOf(1).height);
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, size.width, size.height);
  // Every texel different from its neighbours, and a translucent alpha.
  Pixels source{width, height, std::vector<Rgba>(static_cast<std::size_t>(width) * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      source.data[static_cast<std::size_t>(y) * width + x] = {
          static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>(x + y),
          static_cast<std::uint8_t>(x * 3)};
    }
  }
  fillColor(swapchain, source);
  XrCompositionLayerProjection layer = projection(local, swapchain, size.width, size.height);
  layer.layerFlags = c.flags;
  if (c.mirrored) {
    for (auto& view : views_) {
      std::swap(view.fov.angleLeft, view.fov.angleRight);
    }
  }
  XrCompositionLayerImageLayoutQV flip{XR_TYPE_COMPOSITION_LAYER_IMAGE_LAYOUT_QV};
  flip.flags = XR_COMPOSITION_LAYER_IMAGE_LAYOUT_VERTICAL_FLIP_BIT_QV;
  if (c.verticalFlip) {
    layer.next = &flip;
  }
  const XrSwapchain green = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(green, solid(64, 64, kGreen));
  const XrCompositionLayerQuad over = quad(green, poseAt(0.0f, 0.0f, -1.0f), 0.2f, 0.2f);
  std::vector<const XrCompositionLayerBaseHeader*> layers = {base(&layer)};
  if (c.quadOnTop) {
    layers.push_back(base(&over));
  }
  ASSERT_EQ(frame(layers, c.alphaBlend ? XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND : XR_ENVIRONMENT_BLEND_MODE_OPAQUE),
            XR_SUCCESS);
  const CompositorVulkan::FrameWork work = compositor()->lastFrameWork();
  EXPECT_EQ(work.copies, c.copies) << c.name;
  EXPECT_EQ(work.renderPasses, c.renderPasses) << c.name;
  EXPECT_EQ(work.draws, c.draws) << c.name;

  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels stored = readEyeAsStored(eye);
    ASSERT_EQ(stored.width, width);
    ASSERT_EQ(stored.height, height);
    std::size_t wrong = 0;
    std::string first;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const Rgba got = stored.at(x, y);
        if (c.quadOnTop && got == kGreen) {
          continue;  // under the quad
        }
        Rgba want = source.at(c.mirrored ? width - 1 - x : x, c.verticalFlip ? height - 1 - y : y);
        if (!c.keepsAlpha) {
          want.a = 255;
        }
        if (!near(got, want, 1) || got.a != want.a) {
          if (wrong++ == 0) {
            std::ostringstream text;
            text << "(" << x << ", " << y << "): " << got << " for " << want;
            first = text.str();
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name << ", eye " << eye << ", first at " << first;
    if (c.quadOnTop) {
      EXPECT_EQ(at(stored, eye, {0.0f, 0.0f, -1.0f}), kGreen) << c.name << ", eye " << eye << ": the quad is over it";
    }
  }
  if (c.alphaBlend) {
    setBoolSetting("composition/alpha_blend_enabled", false);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TexelForPixel,
    ::testing::Values(
        TexelCase{"an opaque view: one copy per eye", false, false, 0, false, false, 2, 0, 0, true},
        TexelCase{"an opaque view under a quad: the copy, then the quad", false, false, 0, true, false, 2, 2, 2, true},
        TexelCase{"a view blending over the cleared eye", false, false,
                  XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT, false, false, 0, 2, 2, false},
        TexelCase{"a mirrored view", true, false, 0, false, false, 0, 2, 2, false},
        TexelCase{"a vertically flipped view", false, true, 0, false, false, 0, 2, 2, false},
        TexelCase{"alpha blend: one copy per eye, as in the opaque mode", false, false, 0, false, true, 2, 0, 0, true},
        TexelCase{"alpha blend under a quad: the copy, then the quad", false, false, 0, true, true, 2, 2, 2, true}),
    [](const auto& info) { return std::to_string(info.index); });

// Where the copy reads: a view whose rectangle lies at an offset inside a
// larger image, and a view on array layer 1 of a two-layer image, each one
// the eye's size. The eye shows exactly the rectangle's texels of that layer.
TEST_F(Composition, EyeSizedViewsAreCopiedFromTheirRectangleAndLayer) {
  startSession();
  const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  // Texels that tell their place, and a layer, apart.
  const auto pattern = [](std::uint32_t w, std::uint32_t h, std::uint8_t layer) {
    Pixels image{w, h, std::vector<Rgba>(static_cast<std::size_t>(w) * h)};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        image.data[static_cast<std::size_t>(y) * w + x] = {static_cast<std::uint8_t>(x * 3 + layer * 100),
                                                           static_cast<std::uint8_t>(y * 7), layer,
                                                           static_cast<std::uint8_t>(x + y)};
      }
    }
    return image;
  };
  struct Case {
    const char* name;
    std::uint32_t extraWidth, extraHeight;  // the image's size beyond the eye's
    std::int32_t x, y;                      // the rectangle's offset
    std::uint32_t layers, layer;            // the image's array size, and the view's layer
  };
  const Case cases[] = {{"a rectangle at (37, 21) in a larger image", 64, 48, 37, 21, 1, 0},
                        {"array layer 1", 0, 0, 0, 0, 2, 1},
                        {"array layer 1, at an offset", 40, 30, 40, 9, 2, 1}};
  for (const Case& c : cases) {
    const std::uint32_t w = width + c.extraWidth;
    const std::uint32_t h = height + c.extraHeight;
    const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, w, h, c.layers);
    ASSERT_NE(swapchain, XR_NULL_HANDLE) << c.name;
    std::vector<Pixels> contents;
    for (std::uint32_t layer = 0; layer < c.layers; ++layer) {
      contents.push_back(pattern(w, h, static_cast<std::uint8_t>(layer)));
    }
    fillColorLayers(swapchain, contents);
    XrCompositionLayerProjection layer = projection(local, swapchain, size.width, size.height);
    for (auto& view : views_) {
      view.subImage = subImage(swapchain, size.width, size.height, c.x, c.y);
      view.subImage.imageArrayIndex = c.layer;
    }
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS) << c.name;
    const CompositorVulkan::FrameWork work = compositor()->lastFrameWork();
    EXPECT_EQ(work.copies, 2u) << c.name << ": one copy per eye";
    EXPECT_EQ(work.renderPasses + work.draws + work.dispatches, 0u) << c.name << ": nothing else";
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      const Pixels stored = readEyeAsStored(eye);
      ASSERT_EQ(stored.width, width);
      std::size_t wrong = 0;
      std::string first;
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          const Rgba want = contents[c.layer].at(x + static_cast<std::uint32_t>(c.x), y + static_cast<std::uint32_t>(c.y));
          if (!(stored.at(x, y) == want) && wrong++ == 0) {
            std::ostringstream text;
            text << "(" << x << ", " << y << "): " << stored.at(x, y) << " for " << want;
            first = text.str();
          }
        }
      }
      EXPECT_EQ(wrong, 0u) << c.name << ", eye " << eye << ", first at " << first;
    }
  }
}

// A blended layer over the whole eye as the first layer is drawn onto the
// black clear without blending and without the clear: every pixel, scaled
// with filtering or not and whatever the alpha flags, must be what blending
// it over an opaque black layer gives, bit for bit, and opaque.
TEST_F(Composition, BlendedFirstLayerOverTheWholeEyeEqualsBlendingOntoBlack) {
  startSession({"XR_EXT_composition_layer_inverted_alpha"});
  const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  struct Case {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    XrCompositionLayerFlags flags;
  };
  constexpr XrCompositionLayerFlags kSourceAlpha = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
  const Case cases[] = {
      {"premultiplied, scaled up", 96, 80, kSourceAlpha},
      {"unpremultiplied, scaled up", 96, 80, kSourceAlpha | XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT},
      {"inverted and unpremultiplied, scaled up", 96, 80,
       kSourceAlpha | XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT | 0x8},
      {"premultiplied, texel for pixel", static_cast<std::uint32_t>(size.width),
       static_cast<std::uint32_t>(size.height), kSourceAlpha},
  };
  const XrSwapchain black = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(black, solid(64, 64, kBlack));
  for (const Case& c : cases) {
    const XrSwapchain swapchain =
        createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, static_cast<std::int32_t>(c.width), static_cast<std::int32_t>(c.height));
    // Neighbours differ in colour and alpha, from transparent to opaque.
    Pixels source{c.width, c.height, std::vector<Rgba>(static_cast<std::size_t>(c.width) * c.height)};
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        source.data[static_cast<std::size_t>(y) * c.width + x] = {
            static_cast<std::uint8_t>(x * 11 + y), static_cast<std::uint8_t>(y * 13), static_cast<std::uint8_t>(x * y),
            static_cast<std::uint8_t>((x * 37 + y * 17) % 256)};
      }
    }
    fillColor(swapchain, source);
    XrCompositionLayerProjection layer =
        projection(local, swapchain, static_cast<std::int32_t>(c.width), static_cast<std::int32_t>(c.height));
    layer.layerFlags = c.flags;
    const std::array<XrCompositionLayerProjectionView, 2> layerViews = views_;
    layer.views = layerViews.data();
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
    EXPECT_EQ(compositor()->lastFrameWork().clears, 0u) << c.name << ": the layer stands in for the clear";
    const std::array<Pixels, 2> alone = {readEyeAsStored(0), readEyeAsStored(1)};
    // The same layer over an opaque black one, which it is blended onto.
    XrCompositionLayerProjection under = projection(local, black, 64, 64);
    const std::array<XrCompositionLayerProjectionView, 2> blackViews = views_;
    under.views = blackViews.data();
    ASSERT_EQ(frame({base(&under), base(&layer)}), XR_SUCCESS);
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      const Pixels blended = readEyeAsStored(eye);
      ASSERT_EQ(blended.data.size(), alone[eye].data.size());
      std::size_t different = 0;
      std::size_t transparent = 0;
      std::string first;
      for (std::size_t i = 0; i < blended.data.size(); ++i) {
        transparent += alone[eye].data[i].a != 255 ? 1 : 0;
        if (!(blended.data[i] == alone[eye].data[i]) && different++ == 0) {
          std::ostringstream text;
          text << "pixel " << i << ": " << alone[eye].data[i] << " for " << blended.data[i];
          first = text.str();
        }
      }
      EXPECT_EQ(different, 0u) << c.name << ", eye " << eye << ", first at " << first;
      EXPECT_EQ(transparent, 0u) << c.name << ", eye " << eye << ": the eye image stays opaque";
    }
  }
}

// Two blended layers over the whole eye, first and second, are drawn as one:
// the shader blends the second over the first. The result may differ from
// the two drawn one after the other (kept apart here by an opaque black layer
// under both, over the eye's middle only so that it pairs with neither, which
// the first blends onto unchanged, as onto the black clear around it) only by
// the rounding of the first layer's 8-bit store: at most one step per channel,
// whatever the alpha flags, sizes, fields of view and mirroring of the two.
TEST_F(Composition, TwoBlendedWholeEyeLayersInOneDrawMatchThemDrawnApart) {
  startSession({"XR_EXT_composition_layer_inverted_alpha"});
  const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const auto eyeWidth = static_cast<std::uint32_t>(size.width);
  const auto eyeHeight = static_cast<std::uint32_t>(size.height);
  constexpr XrCompositionLayerFlags kSourceAlpha = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
  constexpr XrCompositionLayerFlags kUnpremultiplied = XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT;
  constexpr XrCompositionLayerFlags kInvertedAlpha = 0x8;
  struct Layer {
    std::uint32_t width;  // 0: the eye image's own size (texel for pixel)
    std::uint32_t height;
    XrCompositionLayerFlags flags;
    double tangentScale;  // the view's field of view in tangents of the eye's (at least 1: it covers the eye)
    bool mirrored;
  };
  struct Case {
    const char* name;
    Layer lower;
    Layer upper;
  };
  const Case cases[] = {
      {"an unpremultiplied room scaled up under an eye-sized view",
       {96, 80, kSourceAlpha | kUnpremultiplied, 1.0, false}, {0, 0, kSourceAlpha, 1.0, false}},
      {"premultiplied over premultiplied, both scaled up",
       {96, 80, kSourceAlpha, 1.0, false}, {72, 88, kSourceAlpha, 1.0, false}},
      {"inverted under unpremultiplied, the lower texel for pixel",
       {0, 0, kSourceAlpha | kUnpremultiplied | kInvertedAlpha, 1.0, false},
       {72, 88, kSourceAlpha | kUnpremultiplied, 1.0, false}},
      {"an upper view wider than the eye, inverted",
       {96, 80, kSourceAlpha, 1.0, false}, {72, 88, kSourceAlpha | kInvertedAlpha, 1.25, false}},
      {"a mirrored upper view", {96, 80, kSourceAlpha | kUnpremultiplied, 1.0, false},
       {72, 88, kSourceAlpha, 1.0, true}},
      {"a mirrored, wider lower view under an eye-sized one", {96, 80, kSourceAlpha, 1.1, true},
       {0, 0, kSourceAlpha | kUnpremultiplied, 1.0, false}},
  };
  const XrSwapchain black = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(black, solid(64, 64, kBlack));
  XrCompositionLayerProjection under = projection(local, black, 64, 64);
  for (XrCompositionLayerProjectionView& view : views_) scaleFov(view.fov, 0.5, false);
  const std::array<XrCompositionLayerProjectionView, 2> blackViews = views_;
  under.views = blackViews.data();

  // A layer of varied colours and alphas, from transparent to opaque.
  std::vector<std::array<XrCompositionLayerProjectionView, 2>> layerViews;
  layerViews.reserve(2 * std::size(cases));
  const auto makeLayer = [&](const Layer& l, std::uint32_t seed) {
    const std::uint32_t width = l.width != 0 ? l.width : eyeWidth;
    const std::uint32_t height = l.height != 0 ? l.height : eyeHeight;
    const XrSwapchain swapchain =
        createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    Pixels source{width, height, std::vector<Rgba>(static_cast<std::size_t>(width) * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        source.data[static_cast<std::size_t>(y) * width + x] = {
            static_cast<std::uint8_t>(x * (7 + seed) + y), static_cast<std::uint8_t>(y * (13 + seed) + x * seed),
            static_cast<std::uint8_t>(x * y + seed * 40), static_cast<std::uint8_t>((x * 37 + y * (17 + seed)) % 256)};
      }
    }
    fillColor(swapchain, source);
    XrCompositionLayerProjection layer =
        projection(local, swapchain, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    layer.layerFlags = l.flags;
    for (XrCompositionLayerProjectionView& view : views_) scaleFov(view.fov, l.tangentScale, l.mirrored);
    layerViews.push_back(views_);
    layer.views = layerViews.back().data();
    return layer;
  };
  for (const Case& c : cases) {
    const XrCompositionLayerProjection lower = makeLayer(c.lower, 1);
    const XrCompositionLayerProjection upper = makeLayer(c.upper, 2);
    ASSERT_EQ(frame({base(&lower), base(&upper)}), XR_SUCCESS);
    EXPECT_EQ(compositor()->lastFrameWork().draws, 2u) << c.name << ": one draw per eye";
    EXPECT_EQ(compositor()->lastFrameWork().clears, 0u) << c.name;
    const std::array<Pixels, 2> paired = {readEyeAsStored(0), readEyeAsStored(1)};
    ASSERT_EQ(frame({base(&under), base(&lower), base(&upper)}), XR_SUCCESS);
    EXPECT_EQ(compositor()->lastFrameWork().draws, 6u) << c.name << ": three draws per eye";
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      const Pixels apart = readEyeAsStored(eye);
      ASSERT_EQ(apart.data.size(), paired[eye].data.size());
      std::size_t different = 0;
      std::size_t transparent = 0;
      int largest = 0;
      std::string first;
      for (std::size_t i = 0; i < apart.data.size(); ++i) {
        const Rgba& p = paired[eye].data[i];
        const Rgba& q = apart.data[i];
        transparent += p.a != 255 ? 1 : 0;
        largest = std::max({largest, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
        if (!near(p, q, 1) && different++ == 0) {
          std::ostringstream text;
          text << "pixel " << i << ": " << p << " for " << q;
          first = text.str();
        }
      }
      EXPECT_EQ(different, 0u) << c.name << ", eye " << eye << ", largest difference " << largest << ", first at "
                               << first;
      EXPECT_EQ(transparent, 0u) << c.name << ", eye " << eye << ": the eye image stays opaque";
    }
  }
}

// ---- quads and cylinders ------------------------------------------------------

TEST_F(Composition, QuadIsPlacedThroughTheSimulatedEyesAndHonoursEyeVisibility) {
  startSession();
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(swapchain, halves(64, 64, kRed, kGreen));
  struct Case {
    XrEyeVisibility visibility;
    bool inEye[2];
  };
  for (const Case& c : {Case{XR_EYE_VISIBILITY_BOTH, {true, true}}, Case{XR_EYE_VISIBILITY_LEFT, {true, false}},
                        Case{XR_EYE_VISIBILITY_RIGHT, {false, true}}}) {
    // Half a metre wide and high, one metre ahead of the head.
    const XrCompositionLayerQuad layer = quad(swapchain, poseAt(0.0f, 0.0f, -1.0f), 0.5f, 0.5f, 0, c.visibility);
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      const Pixels image = readEye(eye);
      const Rgba left = c.inEye[eye] ? kRed : kBlack;
      const Rgba right = c.inEye[eye] ? kGreen : kBlack;
      EXPECT_PRED3(near, at(image, eye, {-0.15f, 0.1f, -1.0f}), left, 2) << c.visibility << " eye " << eye;
      EXPECT_PRED3(near, at(image, eye, {0.15f, -0.1f, -1.0f}), right, 2) << c.visibility << " eye " << eye;
      EXPECT_PRED2(sameColour, at(image, eye, {-0.35f, 0.0f, -1.0f}), kBlack) << "beside the quad";
      EXPECT_PRED2(sameColour, at(image, eye, {0.0f, 0.35f, -1.0f}), kBlack) << "above the quad";
    }
  }
}

TEST_F(Composition, CylinderArcIsSeenFromInsideCentredAhead) {
  startSession({"XR_KHR_composition_layer_cylinder"});
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(swapchain, halves(64, 64, kRed, kGreen));
  XrCompositionLayerCylinderKHR layer{XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR};
  layer.space = viewSpace();
  layer.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
  layer.subImage = subImage(swapchain, 64, 64);
  layer.pose = poseAt(0.0f, 0.0f, 0.0f);
  layer.radius = 1.0f;
  layer.centralAngle = kPi / 3.0f;                    // 60 degrees, 30 to each side
  layer.aspectRatio = layer.centralAngle / 0.5f;      // half a metre high
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  const auto onArc = [](float degrees, float y) {
    const float a = degrees * kPi / 180.0f;
    return XrVector3f{std::sin(a), y, -std::cos(a)};
  };
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    EXPECT_PRED3(near, at(image, eye, onArc(-15.0f, 0.1f)), kRed, 2) << "left part of the arc, eye " << eye;
    EXPECT_PRED3(near, at(image, eye, onArc(15.0f, -0.1f)), kGreen, 2) << "right part of the arc, eye " << eye;
    EXPECT_PRED2(sameColour, at(image, eye, onArc(-36.0f, 0.0f)), kBlack) << "beyond the arc's left end";
    EXPECT_PRED2(sameColour, at(image, eye, onArc(36.0f, 0.0f)), kBlack) << "beyond the arc's right end";
    EXPECT_PRED2(sameColour, at(image, eye, onArc(0.0f, 0.4f)), kBlack) << "above the cylinder";
  }
}

TEST_F(Composition, LayersAreDrawnInSubmissionOrder) {
  startSession();
  const XrSwapchain red = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  const XrSwapchain green = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(red, solid(64, 64, kRed));
  fillColor(green, solid(64, 64, kGreen));
  const XrCompositionLayerQuad bottom = quad(red, poseAt(-0.1f, 0.0f, -1.0f), 0.4f, 0.4f);
  const XrCompositionLayerQuad top = quad(green, poseAt(0.1f, 0.0f, -1.0f), 0.4f, 0.4f);
  ASSERT_EQ(frame({base(&bottom), base(&top)}), XR_SUCCESS);
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    EXPECT_PRED3(near, at(image, eye, {-0.25f, 0.0f, -1.0f}), kRed, 2);
    EXPECT_PRED3(near, at(image, eye, {0.0f, 0.0f, -1.0f}), kGreen, 2) << "the later layer covers the overlap";
  }
}

// ---- blending and alpha flags -------------------------------------------------

struct BlendCase {
  const char* name;
  XrCompositionLayerFlags flags;
  // Linear result of a source colour s with alpha a over the background d.
  double (*blend)(double s, double a, double d);
};
// The case by its own words, as test names show it.
void PrintTo(const BlendCase& c, std::ostream* out) { *out << c.name; }

class Blending : public Composition, public ::testing::WithParamInterface<BlendCase> {};

TEST_P(Blending, QuadOverProjectionFollowsTheLayerFlags) {
  const BlendCase& c = GetParam();
  startSession({"XR_EXT_composition_layer_inverted_alpha"});
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const Rgba background{30, 60, 200, 255};
  const Rgba source{200, 120, 40, 64};  // alpha 0.25
  const XrSwapchain backSwapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  const XrSwapchain quadSwapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(backSwapchain, solid(64, 64, background));
  fillColor(quadSwapchain, solid(64, 64, source));
  const XrCompositionLayerProjection back = projection(local, backSwapchain, 64, 64);
  const XrCompositionLayerQuad front = quad(quadSwapchain, poseAt(0.0f, 0.0f, -1.0f), 0.5f, 0.5f, c.flags);
  ASSERT_EQ(frame({base(&back), base(&front)}), XR_SUCCESS);

  const double a = source.a / 255.0;
  const auto channel = [&](std::uint8_t s, std::uint8_t d) {
    return linearToSrgb(c.blend(srgbToLinear(s), a, srgbToLinear(d)));
  };
  const Rgba expected{channel(source.r, background.r), channel(source.g, background.g),
                      channel(source.b, background.b), 255};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    EXPECT_PRED3(near, at(image, eye, {0.0f, 0.0f, -1.0f}), expected, 2) << c.name << " eye " << eye;
    EXPECT_PRED3(near, at(image, eye, {0.0f, 0.4f, -1.0f}), background, 2) << "outside the quad";
    EXPECT_EQ(readEyeAsStored(eye).at(0, 0).a, 255) << "the eye images stay opaque";
  }
}

constexpr XrCompositionLayerFlags kBlend = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
constexpr XrCompositionLayerFlags kUnpremultiplied = XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT;
constexpr XrCompositionLayerFlags kInverted = 0x8;

INSTANTIATE_TEST_SUITE_P(
    Cases, Blending,
    ::testing::Values(
        BlendCase{"no flags: opaque, the texture's alpha ignored", 0, [](double s, double, double) { return s; }},
        BlendCase{"source alpha: premultiplied over", kBlend,
                  [](double s, double a, double d) { return s + d * (1.0 - a); }},
        BlendCase{"source alpha, unpremultiplied", kBlend | kUnpremultiplied,
                  [](double s, double a, double d) { return s * a + d * (1.0 - a); }},
        BlendCase{"source alpha, inverted: 0.25 blends as 0.75", kBlend | kInverted,
                  [](double s, double a, double d) { return s + d * a; }},
        BlendCase{"source alpha, inverted and unpremultiplied", kBlend | kInverted | kUnpremultiplied,
                  [](double s, double a, double d) { return s * (1.0 - a) + d * a; }},
        BlendCase{"inverted without source alpha stays opaque", kInverted, [](double s, double, double) { return s; }},
        BlendCase{"unpremultiplied without source alpha stays opaque", kUnpremultiplied,
                  [](double s, double, double) { return s; }}),
    [](const auto& info) { return std::to_string(info.index); });

// ---- depth modes --------------------------------------------------------------

struct DepthCase {
  const char* name;
  bool depthInLeftView;
  bool depthInRightView;
  float quadDistance;
  bool quadVisible;
  // An opaque view over the whole eye, without depth, follows the quad: in
  // depth mode it shows nowhere, and hides nothing.
  bool opaqueViewOver = false;
};
// The case by its own words, as test names show it.
void PrintTo(const DepthCase& c, std::ostream* out) { *out << c.name; }

class DepthModes : public Composition, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(DepthModes, QuadsMeetTheProjectionDepth) {
  const DepthCase& c = GetParam();
  startSession({"XR_KHR_composition_layer_depth"});
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain color = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  const XrSwapchain depth = createSwapchain(VK_FORMAT_D32_SFLOAT, 64, 64);
  const XrSwapchain quadImage = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(color, solid(64, 64, kBlue));
  fillColor(quadImage, solid(64, 64, kRed));
  // The projection's content sits 2 m away.
  fillDepth(depth, storedDepth(2.0f));

  XrCompositionLayerProjection back = projection(local, color, 64, 64);
  addDepth(depth, c.depthInLeftView, c.depthInRightView);
  const XrCompositionLayerQuad front = quad(quadImage, poseAt(0.0f, 0.0f, -c.quadDistance), 0.3f * c.quadDistance,
                                            0.3f * c.quadDistance);
  const std::array<XrCompositionLayerProjectionView, 2> backViews = views_;
  back.views = backViews.data();
  const XrSwapchain green = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(green, solid(64, 64, kGreen));
  const XrCompositionLayerProjection over = projection(local, green, 64, 64);
  std::vector<const XrCompositionLayerBaseHeader*> layers = {base(&back), base(&front)};
  if (c.opaqueViewOver) {
    layers.push_back(base(&over));
  }
  ASSERT_EQ(frame(layers), XR_SUCCESS);
  EXPECT_EQ(compositor()->isDepthEnabled(), c.depthInLeftView && c.depthInRightView) << c.name;
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    EXPECT_PRED3(near, at(image, eye, {0.0f, 0.0f, -c.quadDistance}), c.quadVisible ? kRed : kBlue, 2)
        << c.name << " eye " << eye;
    EXPECT_PRED3(near, at(image, eye, {0.0f, 0.3f * c.quadDistance, -c.quadDistance}), kBlue, 2)
        << "the projection around the quad, eye " << eye;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepthModes,
    ::testing::Values(DepthCase{"depth mode: a nearer quad is drawn over the content", true, true, 1.0f, true},
                      DepthCase{"depth mode: a farther quad is hidden behind it", true, true, 3.0f, false},
                      DepthCase{"no depth information: quads cover the content", false, false, 3.0f, true},
                      DepthCase{"depth in one view only: no depth mode", true, false, 3.0f, true},
                      DepthCase{"depth mode: an opaque view without depth over both hides neither", true, true, 1.0f,
                                true, true}),
    [](const auto& info) { return std::to_string(info.index); });

// ---- usage flags ------------------------------------------------------------------

// How the application writes a swapchain image: each the way one usage flag allows.
enum class Write {
  Attachment,   // a render-pass clear (COLOR_ATTACHMENT, DEPTH_STENCIL_ATTACHMENT)
  Transfer,     // a transfer clear (TRANSFER_DST)
  SiblingView,  // a render-pass clear through a view of the other sRGB/UNORM format (MUTABLE_FORMAT)
  Compute,      // a compute shader's stores through a storage view (UNORDERED_ACCESS)
};

struct UsageCase {
  const char* name;
  std::int64_t format;
  Write write;
};
// The case by its own words, as test names show it.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class UsageWrites : public Composition, public ::testing::WithParamInterface<UsageCase> {
 protected:
  void TearDown() override {
    uses_.destroy();
    Composition::TearDown();
  }

  // Swapchain of `format` with `usage` (sampled too), one image written the way `write` allows.
  XrSwapchain written(std::int64_t format, XrSwapchainUsageFlags usage, Write write, const std::array<float, 4>& value) {
    if (uses_.create(vulkan_.device) != "") {
      ADD_FAILURE() << "the application's image uses cannot be made";
      return XR_NULL_HANDLE;
    }
    const XrSwapchain swapchain = createSwapchain(format, 64, 64, 1, 1, 1, usage | XR_SWAPCHAIN_USAGE_SAMPLED_BIT);
    if (swapchain == XR_NULL_HANDLE) return swapchain;
    imageCycle(swapchain, [&](VkImage image) {
      const auto vkFormat = static_cast<VkFormat>(format);
      const UsedImage used{image, vkFormat, 64, 64};
      ImageUses::Kept kept;
      VkCommandBuffer commands = beginCommands();
      switch (write) {
        case Write::Attachment: uses_.clearAsAttachment(commands, used, 0, vkFormat, value, kept); break;
        case Write::Transfer: uses_.clearByTransfer(commands, used, value); break;
        case Write::SiblingView: uses_.clearAsAttachment(commands, used, 0, siblingFormat(vkFormat), value, kept); break;
        case Write::Compute: uses_.storeByCompute(commands, used, 0, value, kept); break;
      }
      submitAndWait(commands);
      uses_.release(kept);
    });
    return swapchain;
  }

  static XrSwapchainUsageFlags usageOf(Write write, bool depth) {
    switch (write) {
      case Write::Attachment:
        return depth ? XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
      case Write::Transfer: return XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
      case Write::SiblingView: return XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
      case Write::Compute: return XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT;
    }
    return 0;
  }

  ImageUses uses_;
};

// A colour swapchain made with one usage flag (and SAMPLED) and written the
// way that flag allows is composited as what was written: sRGB formats as
// the colours their bytes encode, R8G8B8A8_UNORM as linear values; bytes
// written through the other format of the pair are read as the image's own
// format. Where the device has no such image (storage of sRGB formats on
// lavapipe), the create is refused with XR_ERROR_FEATURE_UNSUPPORTED and one
// line, and no handle is left. The validation layer stays silent.
TEST_P(UsageWrites, TheCompositedQuadShowsWhatTheApplicationWrote) {
  const UsageCase& c = GetParam();
  startSession();
  const auto vkFormat = static_cast<VkFormat>(c.format);
  const XrSwapchainUsageFlags usage = usageOf(c.write, false);
  VkFormatProperties properties{};
  ::vkGetPhysicalDeviceFormatProperties(vulkan_.physicalDevice, vkFormat, &properties);
  if (c.write == Write::Compute && (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) == 0) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.usageFlags = usage | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
    info.format = c.format;
    info.sampleCount = info.faceCount = info.arraySize = info.mipCount = 1;
    info.width = info.height = 64;
    XrSwapchain swapchain = XR_NULL_HANDLE;
    logs_.clear();
    EXPECT_EQ(command<PFN_xrCreateSwapchain>("xrCreateSwapchain")(session_, &info, &swapchain),
              XR_ERROR_FEATURE_UNSUPPORTED)
        << c.name;
    EXPECT_EQ(swapchain, XR_NULL_HANDLE);
    EXPECT_EQ(logs_.countPrefix("xrCreateSwapchain: usageFlags 0x24: the device has no 2D image of format"), 1)
        << c.name;
    EXPECT_EQ(logs_.errors().size(), 1u) << "one line";
    return;
  }
  const std::array<float, 4> value = {0.25f, 0.5f, 0.75f, 1.0f};
  const XrSwapchain swapchain = written(c.format, usage, c.write, value);
  ASSERT_NE(swapchain, XR_NULL_HANDLE) << c.name;
  const XrCompositionLayerQuad layer = quad(swapchain, poseAt(0.0f, 0.0f, -1.0f), 0.5f, 0.5f);
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);

  // What the image holds, as the compositor reads it (a linear value), then
  // stored in the sRGB eye image.
  const bool srgb = c.format != VK_FORMAT_R8G8B8A8_UNORM;
  const auto shown = [&](float written) -> std::uint8_t {
    if (c.write != Write::SiblingView) return linearToSrgb(written);  // converted on the way in and out
    if (srgb) return static_cast<std::uint8_t>(std::lround(written * 255.0f));  // UNORM bytes read as sRGB
    return linearToSrgb(linearToSrgb(written) / 255.0);  // sRGB bytes read as linear
  };
  const Rgba expected{shown(value[0]), shown(value[1]), shown(value[2]), 255};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    EXPECT_PRED3(near, at(image, eye, {0.0f, 0.0f, -1.0f}), expected, 2) << c.name << " eye " << eye;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageWrites,
    ::testing::Values(UsageCase{"R8G8B8A8_SRGB, render pass", 43, Write::Attachment},
                      UsageCase{"R8G8B8A8_SRGB, transfer clear", 43, Write::Transfer},
                      UsageCase{"R8G8B8A8_SRGB, through a UNORM view", 43, Write::SiblingView},
                      UsageCase{"R8G8B8A8_SRGB, compute stores: refused", 43, Write::Compute},
                      UsageCase{"B8G8R8A8_SRGB, render pass", 50, Write::Attachment},
                      UsageCase{"B8G8R8A8_SRGB, transfer clear", 50, Write::Transfer},
                      UsageCase{"B8G8R8A8_SRGB, through a UNORM view", 50, Write::SiblingView},
                      UsageCase{"B8G8R8A8_SRGB, compute stores: refused", 50, Write::Compute},
                      UsageCase{"R8G8B8A8_UNORM, render pass", 37, Write::Attachment},
                      UsageCase{"R8G8B8A8_UNORM, transfer clear", 37, Write::Transfer},
                      UsageCase{"R8G8B8A8_UNORM, through an sRGB view", 37, Write::SiblingView},
                      UsageCase{"R8G8B8A8_UNORM, compute stores", 37, Write::Compute}),
    [](const auto& info) { return std::to_string(info.index); });

class DepthUsageWrites : public UsageWrites {};

// A depth swapchain written the way its usage allows (a render-pass clear
// under DEPTH_STENCIL_ATTACHMENT alone, or a transfer clear) is the depth a
// projection layer is composited with: a quad behind the written depth is
// hidden, one in front of it is drawn.
TEST_P(DepthUsageWrites, QuadsMeetTheDepthTheApplicationWrote) {
  const UsageCase& c = GetParam();
  startSession({"XR_KHR_composition_layer_depth"});
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain color = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  const XrSwapchain quadImage = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(color, solid(64, 64, kBlue));
  fillColor(quadImage, solid(64, 64, kRed));
  // The content 2 m away.
  const float distance = 2.0f;
  const XrSwapchain depth = written(c.format, usageOf(c.write, true) | XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                    c.write, {storedDepth(distance), 0.0f, 0.0f, 0.0f});
  ASSERT_NE(depth, XR_NULL_HANDLE) << c.name;
  XrCompositionLayerProjection back = projection(local, color, 64, 64);
  addDepth(depth);
  for (const float quadDistance : {3.0f, 1.0f}) {
    const XrCompositionLayerQuad front =
        quad(quadImage, poseAt(0.0f, 0.0f, -quadDistance), 0.3f * quadDistance, 0.3f * quadDistance);
    ASSERT_EQ(frame({base(&back), base(&front)}), XR_SUCCESS);
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      const Pixels image = readEye(eye);
      EXPECT_PRED3(near, at(image, eye, {0.0f, 0.0f, -quadDistance}), quadDistance < distance ? kRed : kBlue, 2)
          << c.name << ": a quad " << quadDistance << " m away, eye " << eye;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DepthUsageWrites,
                         ::testing::Values(UsageCase{"D16_UNORM, render pass", 124, Write::Attachment},
                                           UsageCase{"D24_UNORM_S8_UINT, render pass", 129, Write::Attachment},
                                           UsageCase{"D32_SFLOAT, render pass", 126, Write::Attachment},
                                           UsageCase{"D32_SFLOAT_S8_UINT, render pass", 130, Write::Attachment},
                                           UsageCase{"D16_UNORM, transfer clear", 124, Write::Transfer},
                                           UsageCase{"D32_SFLOAT_S8_UINT, transfer clear", 130, Write::Transfer}),
                         [](const auto& info) { return std::to_string(info.index); });

// ---- colour formats -----------------------------------------------------------

// How a projection view over the whole eye reaches the eye image.
enum class Cover {
  TexelForPixel,  // the eye's own size and field of view: copied where the format allows it
  ScaledUp,       // smaller than the eye: drawn with filtering
};

struct ColorFormatCase {
  const char* name;
  std::int64_t format;
  Cover cover;
};
// The case by its own words, as test names show it.
void PrintTo(const ColorFormatCase& c, std::ostream* out) { *out << c.name; }

class ColorFormats : public Composition, public ::testing::WithParamInterface<ColorFormatCase> {};

// A known colour written into each offered colour format arrives in the sRGB
// eye image as the colour it stands for: the sRGB formats hold encoded
// values, which arrive as they are (B8G8R8A8_SRGB with its bytes blue
// first); R8G8B8A8_UNORM holds linear values, which the compositor encodes
// on their way into the eye. Every pixel of both eyes is checked as stored,
// whichever way the view gets there: its alpha is 1, the layer's own where it
// is copied and the drawn eye's where it is drawn.
TEST_P(ColorFormats, TheEyeShowsTheColourTheLayerHolds) {
  const ColorFormatCase& c = GetParam();
  startSession();
  const XrExtent2Di eyeSize = compositor()->refCompLayerSizeOf(0);
  const bool scaled = c.cover == Cover::ScaledUp;
  const std::int32_t width = scaled ? 96 : eyeSize.width;
  const std::int32_t height = scaled ? 80 : eyeSize.height;
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain swapchain = createSwapchain(c.format, width, height);
  ASSERT_NE(swapchain, XR_NULL_HANDLE) << c.name;
  constexpr Rgba kColor{64, 128, 192, 255};
  Rgba bytes = kColor;  // in the format's own order
  if (c.format == VK_FORMAT_B8G8R8A8_SRGB) {
    std::swap(bytes.r, bytes.b);
  }
  fillColor(swapchain, solid(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), bytes));
  const XrCompositionLayerProjection layer = projection(local, swapchain, width, height);
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);

  const bool linear = c.format == VK_FORMAT_R8G8B8A8_UNORM;
  const auto shown = [linear](std::uint8_t value) { return linear ? linearToSrgb(value / 255.0) : value; };
  const Rgba expected{shown(kColor.r), shown(kColor.g), shown(kColor.b), 255};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEyeAsStored(eye);
    ASSERT_FALSE(image.data.empty());
    const auto wrong = std::count_if(image.data.begin(), image.data.end(),
                                     [&](const Rgba& got) { return !near(got, expected, 1) || got.a != 255; });
    EXPECT_EQ(wrong, 0) << c.name << ", eye " << eye << ": " << image.at(image.width / 2, image.height / 2)
                        << " in the middle for " << expected;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColorFormats,
    ::testing::Values(ColorFormatCase{"R8G8B8A8_SRGB, texel for pixel", 43, Cover::TexelForPixel},
                      ColorFormatCase{"R8G8B8A8_SRGB, scaled up", 43, Cover::ScaledUp},
                      ColorFormatCase{"B8G8R8A8_SRGB, texel for pixel", 50, Cover::TexelForPixel},
                      ColorFormatCase{"B8G8R8A8_SRGB, scaled up", 50, Cover::ScaledUp},
                      ColorFormatCase{"R8G8B8A8_UNORM, texel for pixel", 37, Cover::TexelForPixel},
                      ColorFormatCase{"R8G8B8A8_UNORM, scaled up", 37, Cover::ScaledUp}),
    [](const auto& info) { return std::to_string(info.index); });

// ---- sizes and switches -------------------------------------------------------

TEST_F(Composition, EyeImagesGrowForLargerViewsAndKeepTheirSizeWhenTheyShrink) {
  startSession();
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrExtent2Di recommended = compositor()->refCompLayerSizeOf(0);
  const XrSwapchain large = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 2000, 1800);
  fillColor(large, quadrants(2000, 1800, kRed, kGreen, kBlue, kWhite));
  XrCompositionLayerProjection layer = projection(local, large, 2000, 1800);
  logs_.clear();
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  const std::int32_t grownHeight = std::max(recommended.height, 1800);
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    EXPECT_EQ(compositor()->refCompLayerSizeOf(eye).width, 2000);
    EXPECT_EQ(compositor()->refCompLayerSizeOf(eye).height, grownHeight);
    const Pixels image = readEye(eye);
    EXPECT_EQ(image.width, 2000u);
    EXPECT_EQ(image.height, static_cast<std::uint32_t>(grownHeight));
    EXPECT_PRED3(near, image.atFraction(0.05, 0.05), kRed, 2);
    EXPECT_PRED3(near, image.atFraction(0.95, 0.95), kWhite, 2);
  }
  EXPECT_EQ(logs_.count("Found not released color swapchain!"), 0);
  EXPECT_EQ(logs_.count("XrSwapchainImpl::releaseImage(): no image has been waited"), 0)
      << "the grown images are acquired before they are drawn";

  // A smaller view later keeps the larger images and draws into its size.
  const XrSwapchain small = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(small, solid(64, 64, kGreen));
  fillColor(large, quadrants(2000, 1800, kRed, kGreen, kBlue, kWhite));
  layer = projection(local, small, 64, 64);
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  const Pixels image = readEye(0);
  EXPECT_EQ(image.width, 2000u) << "the swapchains are not made smaller";
  EXPECT_EQ(compositor()->refCompLayerSizeOf(0).width, recommended.width) << "the stored size follows the need";
  EXPECT_PRED3(near, image.at(10, 10), kGreen, 2);
}

TEST_F(Composition, ConfigurationCanSwitchTheCompositorOff) {
  setBoolSetting("disable_compositor", true);
  startSession();
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(swapchain, solid(64, 64, kRed));
  XrCompositionLayerProjection layer = projection(local, swapchain, 64, 64);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  }
  setBoolSetting("disable_compositor", false);
  EXPECT_LE(logs_.count("Compositor is disabled!"), 1) << "logged once per process";
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    EXPECT_EQ(compositor()->refCompImageIndexOf(eye), XrSwapchainData::kInvalidImageIndex) << "nothing acquired";
  }
}

TEST_F(Composition, AlphaBlendFramesPutThePassthroughLayerFirst) {
  setBoolSetting("composition/alpha_blend_enabled", true);
  freshService<CompositorService>();
  startSession();
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(swapchain, solid(64, 64, kRed));
  const XrCompositionLayerQuad layer = quad(swapchain, poseAt(0.0f, 0.0f, -1.0f), 0.5f, 0.5f);
  ASSERT_EQ(frame({base(&layer)}, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND), XR_SUCCESS);
  EXPECT_NE(CompositorService::instance()->lastFrameDesc_.passthroughLayer, XR_NULL_HANDLE);
  // No passthrough frame has arrived: the passthrough layer draws nothing, the quad is drawn.
  const Pixels image = readEye(0);
  EXPECT_PRED3(near, at(image, 0, {0.0f, 0.0f, -1.0f}), kRed, 2);
  EXPECT_PRED2(sameColour, image.atFraction(0.02, 0.02), kBlack);
  setBoolSetting("composition/alpha_blend_enabled", false);
}

}  // namespace
}  // namespace tessaly::test

namespace tessaly::test {
namespace {

TEST_F(Composition, DisplayTexturesOfTheEyeImagesComeFromTheWindowsCreator) {
  startSession();
  auto current = compositor();
  ASSERT_NE(current, nullptr);
  logs_.clear();
  EXPECT_EQ(current->gfxGetImguiRefCompTexture(0), VK_NULL_HANDLE) << "no frame composited yet";
  EXPECT_TRUE(logs_.contains("Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex"));
  EXPECT_TRUE(logs_.contains("Failed Expectation: imageIndexOpt"));
  // The window asks every frame; the lines are logged once per process.
  EXPECT_EQ(current->gfxGetImguiRefCompTexture(0), VK_NULL_HANDLE);
  EXPECT_EQ(current->gfxGetImguiRefCompTexture(1), VK_NULL_HANDLE);
  EXPECT_EQ(logs_.count("Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex"), 1);
  EXPECT_EQ(logs_.count("Failed Expectation: imageIndexOpt"), 1);

  // The desktop window's creator makes one texture per compositor image,
  // each of an eye image the window's device can import.
  std::vector<CompositorVulkan::EyeImage> asked;
  current->shareEyeImages();
  current->setDescriptorSetCreator([&](const std::shared_ptr<VulkanBundle>&, const CompositorVulkan::EyeImage& image) {
    asked.push_back(image);
    return std::optional<VkDescriptorSet>(reinterpret_cast<VkDescriptorSet>(asked.size()));
  });
  ASSERT_EQ(frame({}), XR_SUCCESS);
  ASSERT_EQ(asked.size(), 6u) << "three images per eye";
  for (const CompositorVulkan::EyeImage& image : asked) {
    ASSERT_NE(image.image, nullptr);
    EXPECT_EQ(image.image->image(), current->refCompColorSwapchain(image.eye)->image(image.index));
  }
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const std::uint32_t index = current->refCompImageIndexOf(eye);
    EXPECT_EQ(current->gfxGetImguiRefCompTexture(eye), reinterpret_cast<VkDescriptorSet>(eye * 3 + index + 1));
  }
  ASSERT_EQ(frame({}), XR_SUCCESS) << "the next frame starts its eye images afresh";
}

}  // namespace
}  // namespace tessaly::test
