/*
 * Converts style structures into Style values and keeps at most one per kind, in a slot numbered
 * by the variant's index, with one bit per active kind. Adding, removing or clearing styles marks
 * the set dirty, and markClean() records the active kinds and frees slots no longer in use.
 * getStyleSwapchain() runs one pass for an eye: it acquires an output image, lets the back end's
 * apply() fill it from the source's last released image, then releases it. The back end must have
 * set the eye's output swapchain by the time initializeResources() returns.
 */
#include "passthrough/sim_passthrough_style.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "logs/sim_log.h"
#include "passthrough/sim_passthrough_color_lut.h"
#include "passthrough/sim_triangle_mesh.h"
#include "sim_handle_impl.h"
#include "sim_swapchain_data.h"

namespace tessaly::passthrough_style {

namespace {

// A null handle and one the registry cannot resolve both give an empty pointer, so callers need a
// single check.
std::shared_ptr<XrPassthroughColorLutVEXAData> lookUpTable(XrPassthroughColorLutVEXA handle) {
  if (handle == XR_NULL_HANDLE) {
    return nullptr;
  }
  return ObjectRegistry::getInstance()->getPtr(handle);
}

// Adds user and system time of all threads, so only differences between two calls are useful. User
// 1 s 600000 us plus system 0 s 700000 us gives 1 + 1.3 = 2.3.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// exchange() returns the old value, so when several threads arrive together just one of them logs.
// Callers pass a function-local static, which makes the limit once per process and not once per
// post-processor.
void logOnce(std::atomic<bool>& flag, const char* message) {
  if (!flag.exchange(true)) {
    SIM_LOG(Error, "%s", message);
    SIM_LOG(Info, "The above trace will only be logged once. Repeats will not be logged");
  }
}

}  // namespace

// Reads this one structure and does not follow its `next` pointer. The type is switched on as an
// integer, so the labels need no matching enumerators. On an error the variant holds the XrResult,
// so callers must check which alternative they got.
std::variant<Style, XrResult> styleFromXrBase(const XrBaseInStructure* structure) {
  if (structure == nullptr) {
    SIM_LOG(Error, "xrBaseInStructure cannot be null");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  switch (static_cast<std::int64_t>(structure->type)) {
    case 1000118020: {
      const auto* in = reinterpret_cast<const XrPassthroughStyleQV*>(structure);
      OpacityAndEdgeColor style;
      style.opacity = in->textureOpacityFactor;
      style.edgeColor[0] = in->edgeColor.r;
      style.edgeColor[1] = in->edgeColor.g;
      style.edgeColor[2] = in->edgeColor.b;
      style.edgeColor[3] = in->edgeColor.a;
      return Style{style};
    }
    case 1000118022: {
      const auto* in = reinterpret_cast<const XrPassthroughColorMapMonoToMonoQV*>(structure);
      MonoToMono style;
      // The map is copied, 256 one-byte entries, so the style stays valid after the application
      // frees its structure.
      std::memcpy(style.map.data(), in->textureColorMap, style.map.size());
      return Style{style};
    }
    case 1000118021: {
      const auto* in = reinterpret_cast<const XrPassthroughColorMapMonoToRgbaQV*>(structure);
      MonoToRgba style;
      std::copy(in->textureColorMap, in->textureColorMap + 256, style.map.begin());
      return Style{style};
    }
    case 1000118023: {
      const auto* in = reinterpret_cast<const XrPassthroughBrightnessContrastSaturationQV*>(structure);
      return Style{BrightnessContrastSaturation{in->brightness, in->contrast, in->saturation}};
    }
    case 1000266100:
    // Both type numbers are read through the same structure layout. The style holds a shared
    // pointer to the table, which keeps the table alive for as long as the style is stored.
    case 1000256100: {
      const auto* in = reinterpret_cast<const XrPassthroughColorMapLutVEXA*>(structure);
      auto table = lookUpTable(in->colorLut);
      if (!table) {
        SIM_LOG(Error, "Invalid color lut handle passed to passthrough style");
        return XR_ERROR_HANDLE_INVALID;
      }
      return Style{Lut{in->weight, std::move(table)}};
    }
    case 1000266101:
    case 1000256101: {
      const auto* in = reinterpret_cast<const XrPassthroughColorMapInterpolatedLutVEXA*>(structure);
      auto source = lookUpTable(in->sourceColorLut);
      auto target = lookUpTable(in->targetColorLut);
      // Blending needs both tables, so one unresolved handle rejects the whole style.
      if (!source || !target) {
        SIM_LOG(Error, "Invalid color lut handle passed to passthrough style");
        return XR_ERROR_HANDLE_INVALID;
      }
      return Style{InterpolatedLut{in->weight, std::move(source), std::move(target)}};
    }
    default:
      SIM_LOG(Error, "Unsupported passthrough style type: %d.", static_cast<int>(structure->type));
      return XR_ERROR_VALIDATION_FAILURE;
  }
}

// The entry is weak: a stored projection does not keep the instance alive, and readers must lock
// it and test the result.
std::variant<Style, XrResult> styleFromGeometryInstance(const std::shared_ptr<XrGeometryInstanceQVData>& instance) {
  if (!instance) {
    return XR_ERROR_HANDLE_INVALID;
  }
  Projection projection;
  projection.instances.emplace_back(instance);
  return Style{projection};
}

PostProcessor::PostProcessor(const std::shared_ptr<XrSessionData>& session) : sessionData_(session) {}

// Averages are per styled image, and the check on applyCount_ also keeps the divisions away from
// zero.
PostProcessor::~PostProcessor() {
  if (applyCount_ > 0) {
    const double count = static_cast<double>(applyCount_);
    // An eye that was never styled reports 0 instead of dividing by zero. For example, 0.06 s of
    // waiting over 20 images gives 60 / 20 = 3 ms.
    auto perEye = [this](int eye) {
      return eyeCount_[eye] > 0 ? earlierWorkSeconds_[eye] * 1000.0 / static_cast<double>(eyeCount_[eye]) : 0.0;
    };
    SIM_LOG(Info,
            "Passthrough styled images: %lld, %.3f ms each, %.3f processor ms each, after %.3f ms each waiting for "
            "the previous pass on the device (first eye %.3f ms, second eye %.3f ms)",
            static_cast<long long>(applyCount_), applySeconds_ * 1000.0 / count, applyCpuSeconds_ * 1000.0 / count,
            (earlierWorkSeconds_[0] + earlierWorkSeconds_[1]) * 1000.0 / count, perEye(0), perEye(1));
  }
}

// The variant index is the kind, so the order of alternatives in Style fixes both slot and bit: a
// projection has index 6 and bit 64. A projection is merged into the stored one, while any other
// kind replaces its slot.
void PostProcessor::addStyle(Style style) {
  const std::size_t kind = style.index();
  const std::uint64_t bit = std::uint64_t{1} << kind;
  if (kind == kProjectionKind) {
    // The bit is tested as well as the slot because clear() drops bits but leaves slots filled.
    // Testing the slot alone would bring back instances from before a clear. Appending does not
    // filter duplicates.
    if ((activeStyles_ & bit) != 0 && styles_[kind]) {
      auto& stored = std::get<Projection>(*styles_[kind]).instances;
      const auto& added = std::get<Projection>(style).instances;
      stored.insert(stored.end(), added.begin(), added.end());
    } else {
      activeStyles_ |= bit;
      styles_[kind] = std::move(style);
    }
    dirty_ = true;
    return;
  }
  if ((activeStyles_ & bit) != 0) {
    SIM_LOG(Warning, "Same style applied multiple times. Will overwride.");
  }
  activeStyles_ |= bit;
  styles_[kind] = std::move(style);
  dirty_ = true;
}

// For kinds other than the projection just the kind counts: the stored style goes even if its
// values differ from those passed in. For a projection only the listed instances are taken out.
void PostProcessor::removeStyle(const Style& style) {
  const std::size_t kind = style.index();
  const std::uint64_t bit = std::uint64_t{1} << kind;
  if ((activeStyles_ & bit) == 0) {
    return;
  }
  if (kind != kProjectionKind) {
    activeStyles_ &= ~bit;
    styles_[kind].reset();
    dirty_ = true;
    return;
  }
  if (!styles_[kind]) {
    return;
  }
  auto& stored = std::get<Projection>(*styles_[kind]).instances;
  const auto& removed = std::get<Projection>(style).instances;
  const std::size_t before = stored.size();
  // Removes every stored entry that equals a listed one, keeping the order of the rest: {A, B, C}
  // without {B} becomes {A, C}.
  stored.erase(std::remove_if(stored.begin(), stored.end(),
                              [&](const auto& entry) {
                                return std::find(removed.begin(), removed.end(), entry) != removed.end();
                              }),
               stored.end());
  // Nothing changed, so the dirty flag is left as it was and no new pass is requested.
  if (stored.size() == before) {
    SIM_LOG(Warning, "No instances removed from projection style.");
    return;
  }
  dirty_ = true;
  // An empty projection must not stay active, or isActive() would report a projected layer with
  // nothing to project.
  if (stored.empty()) {
    activeStyles_ &= ~bit;
    styles_[kind].reset();
  }
}

// Only the bits change here. Slots keep their contents until markClean() or a later addStyle(), so
// a slot must not be read without checking isActive() first.
void PostProcessor::clear(bool all) {
  const bool projected = isActive(kProjectionKind);
  // 0x7f covers the seven kind bits, 0 to 6. With kinds 0 and 6 active (65), clear(false) leaves
  // 64 and clear(true) leaves 0.
  activeStyles_ &= ~std::uint64_t{0x7f};
  if (!all && projected) {
    activeStyles_ |= kindBit<kProjectionKind>;
  }
  dirty_ = true;
}

// Locking keeps each returned instance alive while the caller uses the list. An entry whose
// instance has gone comes back as an empty pointer in its place, so callers test each one.
std::vector<std::shared_ptr<XrGeometryInstanceQVData>> PostProcessor::projectedInstances() const {
  std::vector<std::shared_ptr<XrGeometryInstanceQVData>> out;
  if (!isActive(kProjectionKind) || !styles_[kProjectionKind]) {
    return out;
  }
  for (const auto& entry : std::get<Projection>(*styles_[kProjectionKind]).instances) {
    out.push_back(entry.lock());
  }
  return out;
}

// Counts stored entries without locking them, so entries whose instance has gone are included.
std::size_t PostProcessor::projectedInstanceCount() const {
  if (!isActive(kProjectionKind) || !styles_[kProjectionKind]) {
    return 0;
  }
  return std::get<Projection>(*styles_[kProjectionKind]).instances.size();
}

// Finds changes made behind the stored styles: a table's contents or an instance's transform or
// mesh can change without addStyle() being called, which leaves dirty_ untouched.
bool PostProcessor::isAnyStyleDirty() const {
  if (isActive(4) && styles_[4]) {
    const auto& lut = std::get<Lut>(*styles_[4]);
    if (lut.lut && lut.lut->dirty()) return true;
  }
  if (isActive(5) && styles_[5]) {
    const auto& lut = std::get<InterpolatedLut>(*styles_[5]);
    if ((lut.source && lut.source->dirty()) || (lut.target && lut.target->dirty())) return true;
  }
  if (isActive(kProjectionKind)) {
    for (const auto& instance : projectedInstances()) {
      if (instance && (instance->transformDirty.load() || instance->meshDirty.load())) return true;
    }
  }
  return false;
}

bool PostProcessor::isDirty() const { return dirty_ || isAnyStyleDirty(); }

void PostProcessor::markAllStylesClean() {
  // A table's mark is cleared when its contents are taken for upload, under
  // the table's own lock, so an update arriving meanwhile is not lost. A mesh
  // mark is cleared by the back end once the mesh's buffers are rebuilt.
  if (isActive(kProjectionKind)) {
    for (const auto& instance : projectedInstances()) {
      if (instance) instance->transformDirty = false;
    }
  }
}

// Makes the current set of kinds the baseline that wasActive() reports. isDirty() can still be
// true afterwards, since table and mesh marks are cleared elsewhere.
void PostProcessor::markClean() {
  markAllStylesClean();
  // Kinds active at the last clean but not now. With cleanStyles_ 17 (kinds 0 and 4) and
  // activeStyles_ 16, the result is 1 and slot 0 is freed. This must be computed before
  // cleanStyles_ is overwritten below.
  const std::uint64_t gone = cleanStyles_ & ~activeStyles_;
  for (std::size_t kind = 0; kind < kKindCount; ++kind) {
    if ((gone & (std::uint64_t{1} << kind)) != 0) {
      styles_[kind].reset();
    }
  }
  cleanStyles_ = activeStyles_;
  dirty_ = false;
}

// An empty result without a log line means there is nothing to style: no active kind, a projected
// layer without a projection, or an eye above 1. Once the image is acquired, each way out goes
// through release(), so that acquires and releases stay paired.
std::shared_ptr<XrSwapchainData> PostProcessor::getStyleSwapchain(const std::shared_ptr<XrSwapchainData>& source,
                                                                  std::uint8_t eye,
                                                                  XrPassthroughLayerPurposeQV purpose) {
  if ((activeStyles_ & 0x7f) == 0 ||
      (purpose == XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV && !isActive(kProjectionKind))) {
    return nullptr;
  }
  if (!source) {
    static std::atomic<bool> logged{false};
    logOnce(logged, "No source swapchain provided (passthrough swapchain), cannot apply style");
    return nullptr;
  }
  if (eye > 1) {
    return nullptr;
  }
  // The member is weak, so an output swapchain that has been destroyed leads to the resources
  // being set up again at the source's size. The local shared pointer keeps it alive during the
  // pass.
  auto output = swapchains_[eye].lock();
  if (!output) {
    if (XR_FAILED(initializeResources(source->width(), source->height()))) {
      SIM_LOG(Error,
              "Met Expectation: XR_FAILED(initializeResources(srcSwapchain->width(), srcSwapchain->height())) == true");
      return nullptr;
    }
    output = swapchains_[eye].lock();
    if (!output) {
      static std::atomic<bool> logged{false};
      logOnce(logged, "Resource initialization succeed, stil there is no swapchain.");
      return nullptr;
    }
  }
  XrSwapchainImageAcquireInfo acquireInfo{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
  std::uint32_t outputIndex = 0;
  if (XR_FAILED(output->acquireImage(&acquireInfo, &outputIndex, false))) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(dstSwapchain->acquireImage(&acquireInfo, &dstImageIndex)) == true");
    return nullptr;
  }
  XrSwapchainImageReleaseInfo releaseInfo{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
  auto release = [&] {
    if (XR_FAILED(output->releaseImage(&releaseInfo, true))) {
      SIM_LOG(Error, "Met Expectation: XR_FAILED(dstSwapchain->releaseImage(&releaseInfo)) == true");
      return false;
    }
    return true;
  };
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  waitInfo.timeout = 0;
  if (XR_FAILED(output->waitImage(&waitInfo))) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(dstSwapchain->waitImage(&waitInfo)) == true");
    release();
    return nullptr;
  }
  const std::int32_t sourceIndex = source->getLastReleasedImageIndex();
  const auto waitStart = std::chrono::steady_clock::now();
  // Waiting for the previous pass before `start` is taken keeps that wait out of applySeconds_; it
  // is added to the eye's own total instead.
  finishEarlierWork();
  const auto start = std::chrono::steady_clock::now();
  earlierWorkSeconds_[eye] += std::chrono::duration<double>(start - waitStart).count();
  ++eyeCount_[eye];
  const double cpuStart = processCpuSeconds();
  // A negative index means there is no source image to read. It becomes an error here because the
  // cast would turn -1 into 4294967295. Failed passes are still counted in the timing totals.
  const XrResult applied = sourceIndex < 0 ? XR_ERROR_RUNTIME_FAILURE
                                           : apply(*source, static_cast<std::uint32_t>(sourceIndex), *output,
                                                   outputIndex, eye);
  applySeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  applyCpuSeconds_ += processCpuSeconds() - cpuStart;
  ++applyCount_;
  if (XR_FAILED(applied)) {
    SIM_LOG(Error,
            "Met Expectation: XR_FAILED(apply(*srcSwapchain, srcImageIndex, *dstSwapchain, dstImageIndex, viewIndex)) "
            "== true");
    release();
    return nullptr;
  }
  if (!release()) {
    return nullptr;
  }
  return output;
}

}  // namespace tessaly::passthrough_style
