// Projection views placed by their fields of view, read back pixel by pixel
// with the validation layer watching: flipped fields of view (the two angles
// of a direction in the other order) show the same angles mirrored, and
// views that cover no area draw nothing.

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

}  // namespace
}  // namespace tessaly::test
