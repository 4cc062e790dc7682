#pragma once

// The record behind an XrPassthroughColorLutVEXA handle: a colour look-up
// table of resolution^3 entries (RGB or RGBA bytes, first axis fastest) owned
// by one passthrough. Styles that use the table hold the record, so its
// contents outlive the handle. The bytes and the change mark are guarded: the
// application may update the table while the frame thread reads it.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_handle_data.h"

namespace tessaly {

class XrPassthroughQVData;

// Largest table resolution the runtime takes (entries per axis).
inline constexpr std::uint32_t kMaxColorLutResolution = 128;

class XrPassthroughColorLutVEXAData
    : public XrHandleData<XrPassthroughColorLutVEXA_T*, XrPassthroughColorLutVEXAData> {
 public:
  explicit XrPassthroughColorLutVEXAData(XrPassthroughColorLutVEXA handle) : XrHandleData(handle) {}

  XrResult create(const std::shared_ptr<XrPassthroughQVData>& passthrough,
                  const XrPassthroughColorLutCreateInfoVEXA* createInfo);
  // Replaces the contents; a buffer of another size leaves the table as it was.
  XrResult update(const XrPassthroughColorLutUpdateInfoVEXA* updateInfo);
  void onHandleDestroy() override {}

  std::shared_ptr<XrPassthroughQVData> passthroughData() const { return passthrough_.lock(); }
  std::int32_t channels() const { return channels_; }
  std::uint32_t resolution() const { return resolution_; }
  std::uint8_t bytesPerEntry() const { return bytesPerEntry_; }
  // resolution^3 RGBA entries of floats (channel / 255, alpha 1 for RGB tables).
  std::vector<float> convertToFlatRGBAFloats() const;
  // The same, clearing the change mark under the same lock: an update that
  // lands after this call marks the table again.
  std::vector<float> takeFlatRGBAFloats();
  bool dirty() const;

 private:
  std::weak_ptr<XrPassthroughQVData> passthrough_;
  std::int32_t channels_ = 0;
  std::uint8_t bytesPerEntry_ = 0;
  std::uint32_t resolution_ = 0;
  mutable std::mutex mutex_;
  std::vector<float> flatten() const;
  std::vector<std::uint8_t> table_;
  bool dirty_ = true;
};

}  // namespace tessaly
