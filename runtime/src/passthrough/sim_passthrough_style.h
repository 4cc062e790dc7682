#pragma once

// The style model of passthrough layers, shared by all graphics back ends:
// the seven style kinds, their conversion from the application's style
// structures, and the post-processor base that keeps one layer's styles,
// tracks what changed and drives the per-eye styling into output swapchains.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "sim_ordered_weak_ptr.h"

namespace tessaly {

class XrSessionData;
class XrSwapchainData;
class XrPassthroughColorLutVEXAData;
class XrGeometryInstanceQVData;

namespace passthrough_style {

// Kind 0. The byte layout is the shader's uniform block: opacity at 0, the
// edge colour at 16; 32 bytes.
struct OpacityAndEdgeColor {
  float opacity = 1.0f;
  float unused[3] = {0.0f, 0.0f, 0.0f};
  float edgeColor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};
static_assert(sizeof(OpacityAndEdgeColor) == 32);

// Kind 1.
struct MonoToMono {
  std::array<std::uint8_t, 256> map{};
};

// Kind 2.
struct MonoToRgba {
  std::array<XrColor4f, 256> map{};
};

// Kind 3: three floats in this order, 12 bytes.
struct BrightnessContrastSaturation {
  float brightness = 0.0f;
  float contrast = 1.0f;
  float saturation = 1.0f;
};
static_assert(sizeof(BrightnessContrastSaturation) == 12);

// Kind 4.
struct Lut {
  float weight = 0.0f;
  std::shared_ptr<XrPassthroughColorLutVEXAData> lut;
};

// Kind 5.
struct InterpolatedLut {
  float weight = 0.0f;
  std::shared_ptr<XrPassthroughColorLutVEXAData> source;
  std::shared_ptr<XrPassthroughColorLutVEXAData> target;
};

// Kind 6: the geometry instances of a projected layer, in the order added.
struct Projection {
  std::vector<OrderedWeakPtr<XrGeometryInstanceQVData>> instances;
};

using Style = std::variant<OpacityAndEdgeColor, MonoToMono, MonoToRgba, BrightnessContrastSaturation, Lut,
                           InterpolatedLut, Projection>;

inline constexpr std::size_t kKindCount = 7;
inline constexpr std::size_t kProjectionKind = 6;

template <std::size_t Kind>
inline constexpr std::uint64_t kindBit = std::uint64_t{1} << Kind;

// A style from one structure of an application's style chain, or the error
// result (logged).
std::variant<Style, XrResult> styleFromXrBase(const XrBaseInStructure* structure);
// A projection holding the one instance; XR_ERROR_HANDLE_INVALID for none.
std::variant<Style, XrResult> styleFromGeometryInstance(const std::shared_ptr<XrGeometryInstanceQVData>& instance);

class PostProcessor {
 public:
  explicit PostProcessor(const std::shared_ptr<XrSessionData>& session);
  // Logs the time spent styling images, when there was any.
  virtual ~PostProcessor();
  PostProcessor(const PostProcessor&) = delete;
  PostProcessor& operator=(const PostProcessor&) = delete;

  void addStyle(Style style);
  void removeStyle(const Style& style);
  // Deactivates every kind; the projection stays unless `all`.
  void clear(bool all);

  bool isDirty() const;
  bool isAnyStyleDirty() const;
  void markClean();
  void markAllStylesClean();

  // The eye's output swapchain holding the styled image, or empty when the
  // layer's image is not replaced or styling failed.
  std::shared_ptr<XrSwapchainData> getStyleSwapchain(const std::shared_ptr<XrSwapchainData>& source,
                                                     std::uint8_t eye, XrPassthroughLayerPurposeQV purpose);

  virtual XrResult apply(XrSwapchainData& source, std::uint32_t sourceIndex, XrSwapchainData& output,
                         std::uint32_t outputIndex, std::uint32_t eye) = 0;
  virtual XrResult initializeResources(std::uint32_t width, std::uint32_t height) = 0;
  // Returns once this post-processor's previous pass has ended on the
  // device (never waiting for the queue or the device as a whole), so that
  // the time of a pass is its own.
  virtual void finishEarlierWork() {}

  std::uint64_t activeStyles() const { return activeStyles_; }
  std::uint64_t cleanStyles() const { return cleanStyles_; }
  const std::optional<Style>& slot(std::size_t kind) const { return styles_[kind]; }
  bool isActive(std::size_t kind) const { return (activeStyles_ & (std::uint64_t{1} << kind)) != 0; }
  bool wasActive(std::size_t kind) const { return (cleanStyles_ & (std::uint64_t{1} << kind)) != 0; }
  // The projection's instances that still exist, in order.
  std::vector<std::shared_ptr<XrGeometryInstanceQVData>> projectedInstances() const;
  std::size_t projectedInstanceCount() const;
  std::shared_ptr<XrSessionData> sessionData() const { return sessionData_.lock(); }
  // The eye's output swapchain, once made.
  std::shared_ptr<XrSwapchainData> outputSwapchain(std::uint8_t eye) const {
    return eye < 2 ? swapchains_[eye].lock() : nullptr;
  }

 protected:
  std::weak_ptr<XrSessionData> sessionData_;
  std::weak_ptr<XrSwapchainData> swapchains_[2];
  std::uint64_t activeStyles_ = 0;
  std::array<std::optional<Style>, kKindCount> styles_;
  bool dirty_ = true;
  std::uint64_t cleanStyles_ = 0;
  double applySeconds_ = 0.0;
  // Processor time of the whole process (the device's threads included)
  // over the passes.
  double applyCpuSeconds_ = 0.0;
  std::int64_t applyCount_ = 0;
  // Per eye: time spent before the passes waiting for earlier work on the
  // device, and the number of styled images.
  double earlierWorkSeconds_[2] = {0.0, 0.0};
  std::int64_t eyeCount_[2] = {0, 0};
};

}  // namespace passthrough_style
}  // namespace tessaly
