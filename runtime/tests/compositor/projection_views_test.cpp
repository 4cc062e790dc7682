// Projection views placed by their fields of view, read back pixel by pixel
// with the validation layer watching: flipped fields of view (the two angles
// of a direction in the other order) show the same angles mirrored, and
// views that cover no area draw nothing; an eye-sized view is copied into
// the eye only where the copy gives what drawing it would.

#include "vulkan_app.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "input_device/sim_headset.h"
#include "sim_instance_data.h"

namespace tessaly::test {
namespace {

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

const XrCompositionLayerBaseHeader* base(const void* layer) {
  return reinterpret_cast<const XrCompositionLayerBaseHeader*>(layer);
}

bool isBlack(const Rgba& pixel) { return pixel.r == 0 && pixel.g == 0 && pixel.b == 0; }

class ProjectionViews : public VulkanAppTest {
 protected:
  // The simulated eye's field of view.
  XrFovf eyeFov(std::uint32_t eye) { return record(xrInstance_)->getHeadset()->currentState().fov[eye]; }

  XrExtent2Di eyeSize() { return compositor()->refCompLayerSizeOf(0); }

  // A projection layer in LOCAL space of the two views.
  XrCompositionLayerProjection layerOf(const std::array<XrCompositionLayerProjectionView, 2>& views) {
    if (local_ == XR_NULL_HANDLE) {
      local_ = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    }
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = local_;
    layer.viewCount = 2;
    layer.views = views.data();
    return layer;
  }

  // Views of the sub-image, each with the field of view `fovOf` makes of its eye's.
  template <class FovOf>
  std::array<XrCompositionLayerProjectionView, 2> viewsOf(const XrSwapchainSubImage& image, FovOf fovOf) {
    std::array<XrCompositionLayerProjectionView, 2> views{};
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      views[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
      views[eye].pose.orientation.w = 1.0f;
      views[eye].fov = fovOf(eyeFov(eye));
      views[eye].subImage = image;
    }
    return views;
  }
  // The same of the whole of a `width` x `height` swapchain.
  template <class FovOf>
  std::array<XrCompositionLayerProjectionView, 2> viewsOf(XrSwapchain swapchain, std::int32_t width,
                                                           std::int32_t height, FovOf fovOf) {
    return viewsOf(subImage(swapchain, width, height), fovOf);
  }

  // The validation layer's errors since the last call, and forgets them.
  std::vector<std::string> takeValidationErrors() {
    std::vector<std::string> errors = VulkanXrDevice::validationErrors();
    VulkanXrDevice::clearValidationErrors();
    return errors;
  }

  XrSpace local_ = XR_NULL_HANDLE;
};

// ---- flipped fields of view ---------------------------------------------------

struct FlipCase {
  const char* name;
  // The unflipped field of view, made of the eye's own.
  XrFovf (*unflipped)(XrFovf eye);
  bool across;  // flipped left to right: angleLeft and angleRight change places
  bool down;    // flipped top to bottom: angleUp and angleDown change places
  bool empty;   // the view spans no area: nothing is drawn
};
// The case by its own words, as test names show it.
void PrintTo(const FlipCase& c, std::ostream* out) { *out << c.name; }

XrFovf flipped(XrFovf fov, bool across, bool down) {
  if (across) std::swap(fov.angleLeft, fov.angleRight);
  if (down) std::swap(fov.angleUp, fov.angleDown);
  return fov;
}

// The pixels of an eye image that are not black, and their bounds.
struct Covered {
  std::size_t pixels = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // inclusive
};

Covered coveredOf(const Pixels& image) {
  Covered c;
  std::vector<bool> columns(image.width, false);
  std::vector<bool> rows(image.height, false);
  c.x0 = image.width;
  c.y0 = image.height;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (!isBlack(image.at(x, y))) {
        ++c.pixels;
        columns[x] = rows[y] = true;
        c.x0 = std::min(c.x0, x);
        c.x1 = std::max(c.x1, x);
        c.y0 = std::min(c.y0, y);
        c.y1 = std::max(c.y1, y);
      }
    }
  }
  c.columns = static_cast<std::uint32_t>(std::count(columns.begin(), columns.end(), true));
  c.rows = static_cast<std::uint32_t>(std::count(rows.begin(), rows.end(), true));
  return c;
}

class FlippedViews : public ProjectionViews, public ::testing::WithParamInterface<FlipCase> {};

// A flipped view shows the angles of its unflipped twin, mirrored: each eye
// equals the twin's eye mirrored inside the rectangle the twin fills, pixel
// for pixel (within the filtering's rounding); a view of no area draws
// nothing. No frame makes the validation layer speak.
TEST_P(FlippedViews, ShowTheSameAnglesMirrored) {
  const FlipCase& c = GetParam();
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  // Gently graded across and down (so that a pixel's shift changes it by
  // less than the tolerance), nowhere black. The view's rectangle lies one
  // texel inside the image, whose border repeats the rectangle's edges: the
  // filter reads at the rectangle's edges what lies inside them.
  constexpr std::uint32_t kSide = 256;
  constexpr std::uint32_t kImage = kSide + 2;
  Pixels source{kImage, kImage, std::vector<Rgba>(kImage * kImage)};
  for (std::uint32_t y = 0; y < kImage; ++y) {
    for (std::uint32_t x = 0; x < kImage; ++x) {
      const std::uint32_t u = std::clamp(x, 1u, kSide) - 1;
      const std::uint32_t v = std::clamp(y, 1u, kSide) - 1;
      source.data[y * kImage + x] = {static_cast<std::uint8_t>(u / 2), static_cast<std::uint8_t>(v / 2), 128, 255};
    }
  }
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kImage, kImage);
  fillColor(swapchain, source);
  takeValidationErrors();

  const auto composite = [&](bool flip, std::array<Pixels, 2>& eyes) {
    const auto views = viewsOf(subImage(swapchain, kSide, kSide, 1, 1), [&](XrFovf eye) {
      const XrFovf fov = c.unflipped(eye);
      return flip ? flipped(fov, c.across, c.down) : fov;
    });
    const XrCompositionLayerProjection layer = layerOf(views);
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
    const std::uint32_t draws = compositor()->lastFrameWork().draws;
    EXPECT_EQ(draws, c.empty ? 0u : 2u) << (flip ? "flipped" : "unflipped") << ": draws";
    EXPECT_EQ(takeValidationErrors(), std::vector<std::string>{}) << (flip ? "flipped" : "unflipped");
    eyes = {readEye(0), readEye(1)};
  };
  std::array<Pixels, 2> twin;
  std::array<Pixels, 2> seen;
  composite(false, twin);
  composite(true, seen);
  ASSERT_FALSE(HasFatalFailure());

  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    SCOPED_TRACE(::testing::Message() << c.name << ", eye " << eye);
    const Pixels& a = twin[eye];
    const Pixels& b = seen[eye];
    ASSERT_EQ(a.data.size(), b.data.size());
    const Covered twinCovered = coveredOf(a);
    const Covered seenCovered = coveredOf(b);
    EXPECT_EQ(seenCovered.columns, twinCovered.columns) << "columns filled";
    EXPECT_EQ(seenCovered.rows, twinCovered.rows) << "rows filled";
    if (c.empty) {
      EXPECT_EQ(seenCovered.pixels, 0u) << "a view of no area draws nothing";
      EXPECT_EQ(twinCovered.pixels, 0u);
      continue;
    }
    ASSERT_GT(twinCovered.pixels, 0u) << "the unflipped view is drawn";
    std::size_t wrong = 0;
    std::string first;
    for (std::uint32_t y = 0; y < b.height; ++y) {
      for (std::uint32_t x = 0; x < b.width; ++x) {
        const bool inside =
            x >= twinCovered.x0 && x <= twinCovered.x1 && y >= twinCovered.y0 && y <= twinCovered.y1;
        Rgba want = kBlack;
        if (inside) {
          want = a.at(c.across ? twinCovered.x0 + twinCovered.x1 - x : x,
                      c.down ? twinCovered.y0 + twinCovered.y1 - y : y);
        }
        const Rgba got = b.at(x, y);
        if ((isBlack(got) != isBlack(want) || !near(got, want, 2)) && wrong++ == 0) {
          std::ostringstream text;
          text << "(" << x << ", " << y << "): " << got << " for " << want;
          first = text.str();
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << "pixels unlike the unflipped view mirrored, first at " << first << "; the unflipped view fills "
                         << twinCovered.columns << " columns and " << twinCovered.rows << " rows, the flipped one "
                         << seenCovered.columns << " and " << seenCovered.rows;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlippedViews,
    ::testing::Values(
        FlipCase{"left and right swapped", [](XrFovf eye) { return eye; }, true, false, false},
        FlipCase{"up and down swapped", [](XrFovf eye) { return eye; }, false, true, false},
        FlipCase{"both swapped", [](XrFovf eye) { return eye; }, true, true, false},
        FlipCase{"a band right of the centre, 0.2 to 0.5, mirrored",
                 [](XrFovf eye) {
                   eye.angleLeft = 0.2f;
                   eye.angleRight = 0.5f;
                   return eye;
                 },
                 true, false, false},
        FlipCase{"a band above the centre, 0.2 to 0.5, turned over",
                 [](XrFovf eye) {
                   eye.angleDown = 0.2f;
                   eye.angleUp = 0.5f;
                   return eye;
                 },
                 false, true, false},
        FlipCase{"equal left and right angles",
                 [](XrFovf eye) {
                   eye.angleLeft = eye.angleRight = 0.3f;
                   return eye;
                 },
                 true, false, true},
        FlipCase{"a rectangle narrower than a pixel",
                 [](XrFovf eye) {
                   eye.angleLeft = 0.3f;
                   eye.angleRight = 0.30001f;
                   return eye;
                 },
                 true, false, true}),
    [](const auto& info) { return std::to_string(info.index); });

// ---- when an eye-sized view is copied ------------------------------------------

// An eye-sized opaque view with the eye's own field of view and nothing
// under it is copied into the eye; each test below breaks one of the
// conditions of that copy, and the eye must show what drawing the view gives.
class EyeSizedViews : public ProjectionViews {
 protected:
  // A swapchain of the eye's size holding `pixels`.
  XrSwapchain eyeSized(const Pixels& pixels) {
    const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, pixels.width, pixels.height);
    fillColor(swapchain, pixels);
    return swapchain;
  }
  // The pixels of both eyes not within `tolerance` of `colour`: how many,
  // and where the first is.
  std::string unlike(Rgba colour, int tolerance = 2) {
    std::size_t count = 0;
    std::ostringstream first;
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      const Pixels image = readEye(eye);
      for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
          if (!near(image.at(x, y), colour, tolerance) && count++ == 0) {
            first << ", the first in eye " << eye << " at (" << x << ", " << y << "): " << image.at(x, y);
          }
        }
      }
    }
    return std::to_string(count) + " pixels unlike " + ::testing::PrintToString(colour) + first.str();
  }
};

// A view of the eye's size whose field of view reaches further right than the
// eye's (its left edge the eye's own) is drawn scaled: the eye shows only the
// part of the image inside its own field of view, here none of the green
// stripe near the image's right edge.
TEST_F(EyeSizedViews, WiderThanTheEyeOnOneSideIsScaledToItsAngles) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrExtent2Di size = eyeSize();
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);
  // Red, with a green stripe from 0.88 to 0.96 of the width (the edges alike:
  // the sampler repeats the image beyond them).
  Pixels pixels = solid(width, height, kRed);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = width * 88 / 100; x < width * 96 / 100; ++x) {
      pixels.data[static_cast<std::size_t>(y) * width + x] = kGreen;
    }
  }
  const XrSwapchain swapchain = eyeSized(pixels);
  // The right angle's tangent half as large again: the eye's right edge lies
  // at 0.84 of the image's width.
  const auto views = viewsOf(swapchain, size.width, size.height, [](XrFovf fov) {
    fov.angleRight = std::atan(std::tan(fov.angleRight) * 1.5f);
    return fov;
  });
  const XrCompositionLayerProjection layer = layerOf(views);
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  // The stripe lies right of the eye's field of view.
  EXPECT_EQ(unlike(kRed), "0 pixels unlike (255, 0, 0, 255)");
}

// A frame in depth mode (another projection layer brings depth in both
// views) composites with depth in one render pass per eye, which a copy
// ahead of it would not survive: the eye is what the same frame gives with
// the eye-sized view's image in B8G8R8A8_SRGB, a format that is never copied.
TEST_F(EyeSizedViews, InDepthModeAreDrawnWithTheFrame) {
  startSession({"XR_KHR_composition_layer_depth"});
  ASSERT_FALSE(HasFatalFailure());
  const XrExtent2Di size = eyeSize();
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);
  const XrSwapchain rgba = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, width, height);
  const XrSwapchain bgra = createSwapchain(VK_FORMAT_B8G8R8A8_SRGB, width, height);
  fillColor(rgba, solid(width, height, kRed));
  fillColor(bgra, solid(width, height, Rgba{kRed.b, kRed.g, kRed.r, 255}));  // its bytes blue first
  // The layer with depth: green, in the middle half of each eye, 1 m away.
  const XrSwapchain color = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  const XrSwapchain depth = createSwapchain(VK_FORMAT_D32_SFLOAT, 64, 64);
  fillColor(color, solid(64, 64, kGreen));
  const float nearZ = 0.1f, farZ = 100.0f;
  fillDepth(depth, (farZ - farZ * nearZ / 1.0f) / (farZ - nearZ));
  auto depthViews = viewsOf(color, 64, 64, [](XrFovf fov) {
    fov.angleLeft = std::atan(std::tan(fov.angleLeft) * 0.5f);
    fov.angleRight = std::atan(std::tan(fov.angleRight) * 0.5f);
    fov.angleUp = std::atan(std::tan(fov.angleUp) * 0.5f);
    fov.angleDown = std::atan(std::tan(fov.angleDown) * 0.5f);
    return fov;
  });
  std::array<XrCompositionLayerDepthInfoKHR, 2> depthInfo{};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    depthInfo[eye] = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
    depthInfo[eye].subImage = subImage(depth, 64, 64);
    depthInfo[eye].maxDepth = 1.0f;
    depthInfo[eye].nearZ = nearZ;
    depthInfo[eye].farZ = farZ;
    depthViews[eye].next = &depthInfo[eye];
  }
  const XrCompositionLayerProjection over = layerOf(depthViews);
  std::array<std::array<Pixels, 2>, 2> eyes;  // drawn, then the view that may be copied
  for (const XrSwapchain swapchain : {bgra, rgba}) {
    const auto views = viewsOf(swapchain, size.width, size.height, [](XrFovf fov) { return fov; });
    const XrCompositionLayerProjection under = layerOf(views);
    ASSERT_EQ(frame({base(&under), base(&over)}), XR_SUCCESS);
    ASSERT_TRUE(compositor()->isDepthEnabled());
    EXPECT_EQ(takeValidationErrors(), std::vector<std::string>{});
    eyes[swapchain == rgba ? 1 : 0] = {readEye(0), readEye(1)};
  }
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels& drawn = eyes[0][eye];
    const Pixels& image = eyes[1][eye];
    EXPECT_PRED3(near, image.atFraction(0.5, 0.5), kGreen, 2) << "the layer with depth, eye " << eye;
    ASSERT_EQ(image.data.size(), drawn.data.size());
    std::size_t wrong = 0;
    std::string first;
    for (std::size_t i = 0; i < image.data.size(); ++i) {
      if (!near(image.data[i], drawn.data[i], 1) && wrong++ == 0) {
        std::ostringstream text;
        text << "pixel " << i << ": " << image.data[i] << " for " << drawn.data[i];
        first = text.str();
      }
    }
    EXPECT_EQ(wrong, 0u) << "eye " << eye << ", first at " << first;
  }
}

// A multisampled eye-sized view reaches the eye resolved (its samples
// averaged), as every multisampled layer does.
TEST_F(EyeSizedViews, MultisampledAreResolvedIntoTheEye) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrExtent2Di size = eyeSize();
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, size.width, size.height, 1, 1, 4);
  ASSERT_NE(swapchain, XR_NULL_HANDLE);
  clearColor(swapchain, {{0.0f, 0.0f, 1.0f, 1.0f}});
  const auto views = viewsOf(swapchain, size.width, size.height, [](XrFovf fov) { return fov; });
  const XrCompositionLayerProjection layer = layerOf(views);
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  EXPECT_EQ(unlike(kBlue), "0 pixels unlike (0, 0, 255, 255)");
}

// An eye-sized opaque view over another layer hides it: the eye is the
// view's, every pixel.
TEST_F(EyeSizedViews, OverAnotherLayerHideIt) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrExtent2Di size = eyeSize();
  const XrSwapchain swapchain =
      eyeSized(solid(static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height), kRed));
  const XrSwapchain blue = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(blue, solid(64, 64, kBlue));
  XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
  quad.space = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
  quad.subImage = subImage(blue, 64, 64);
  quad.pose.orientation.w = 1.0f;
  quad.pose.position = {0.0f, 0.0f, -1.0f};
  quad.size = {0.5f, 0.5f};
  const auto views = viewsOf(swapchain, size.width, size.height, [](XrFovf fov) { return fov; });
  const XrCompositionLayerProjection layer = layerOf(views);
  ASSERT_EQ(frame({base(&quad), base(&layer)}), XR_SUCCESS);
  EXPECT_EQ(unlike(kRed), "0 pixels unlike (255, 0, 0, 255)") << "the quad under the view shows";
}

// An eye-sized view moved by whole pixels (its angles shifted by whole
// pixels' tangents) lands moved by those pixels: each pixel shows the texel
// that many pixels back, and the pixels it leaves stay black.
TEST_F(EyeSizedViews, MovedByWholePixelsLandMovedTexelForPixel) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrExtent2Di size = eyeSize();
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);
  // Every texel unlike its neighbours, none black.
  Pixels pixels{width, height, std::vector<Rgba>(static_cast<std::size_t>(width) * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      pixels.data[static_cast<std::size_t>(y) * width + x] = {static_cast<std::uint8_t>(x * 7),
                                                              static_cast<std::uint8_t>(y * 5), 200, 255};
    }
  }
  const XrSwapchain swapchain = eyeSized(pixels);
  struct Shift {
    int x, y;  // pixels right and down
  };
  for (const Shift shift : {Shift{7, 0}, Shift{-7, 0}, Shift{0, 5}, Shift{0, -5}}) {
    SCOPED_TRACE(::testing::Message() << "moved " << shift.x << " right, " << shift.y << " down");
    std::array<XrCompositionLayerProjectionView, 2> views{};
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      // A pixel of the eye spans (right - left) / width in tangents across
      // and (up - down) / height down.
      const XrFovf e = eyeFov(eye);
      const double tL = std::tan(e.angleLeft), tR = std::tan(e.angleRight);
      const double tU = std::tan(e.angleUp), tD = std::tan(e.angleDown);
      const double across = shift.x * (tR - tL) / width;
      const double down = shift.y * (tU - tD) / height;
      views[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
      views[eye].pose.orientation.w = 1.0f;
      views[eye].fov = {static_cast<float>(std::atan(tL + across)), static_cast<float>(std::atan(tR + across)),
                        static_cast<float>(std::atan(tU - down)), static_cast<float>(std::atan(tD - down))};
      views[eye].subImage = subImage(swapchain, size.width, size.height);
    }
    const XrCompositionLayerProjection layer = layerOf(views);
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      const Pixels image = readEye(eye);
      std::size_t wrong = 0;
      std::string first;
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          const std::int64_t sx = std::int64_t{x} - shift.x;
          const std::int64_t sy = std::int64_t{y} - shift.y;
          const bool inside = sx >= 0 && sy >= 0 && sx < width && sy < height;
          const Rgba want = inside ? pixels.at(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy)) : kBlack;
          if (!near(image.at(x, y), want, 1) && wrong++ == 0) {
            std::ostringstream text;
            text << "(" << x << ", " << y << "): " << image.at(x, y) << " for " << want;
            first = text.str();
          }
        }
      }
      EXPECT_EQ(wrong, 0u) << "eye " << eye << ", first at " << first;
    }
  }
}

}  // namespace
}  // namespace tessaly::test
