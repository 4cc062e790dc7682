/*
 * Keeps a checked byte copy of an application's colour table and expands it to RGBA floats on
 * request. create fixes the channels and the resolution, and with them the byte size later updates
 * must match. Each successful write sets dirty_ and takeFlatRGBAFloats clears it, so a reader can
 * poll dirty() and convert only after a change.
 */
#include "passthrough/sim_passthrough_color_lut.h"

#include <cstring>

#include "logs/sim_log.h"
#include "sim_xr_checks.h"

namespace tessaly {

XrResult XrPassthroughColorLutVEXAData::create(const std::shared_ptr<XrPassthroughQVData>& passthrough,
                                               const XrPassthroughColorLutCreateInfoVEXA* createInfo) {
  passthrough_ = passthrough;
  channels_ = static_cast<std::int32_t>(createInfo->channels);
  if (channels_ == XR_PASSTHROUGH_COLOR_LUT_CHANNELS_RGB_VEXA) {
    bytesPerEntry_ = 3;
  } else if (channels_ == XR_PASSTHROUGH_COLOR_LUT_CHANNELS_RGBA_VEXA) {
    bytesPerEntry_ = 4;
  } else {
    SIM_LOG(Error, "Unknown channel count");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  resolution_ = createInfo->resolution;
  // Checked before the size is computed, which bounds the product: an RGBA table of resolution 128
  // takes 4 * 128^3 = 8388608 bytes.
  if (resolution_ > kMaxColorLutResolution) {
    SIM_LOG(Error, "Resolution %d exceeded maximum %d", static_cast<int>(resolution_),
            static_cast<int>(kMaxColorLutResolution));
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 12 & 11 is 8 and is
  // refused. Zero would pass the bit test, so it is tested apart.
  if (resolution_ == 0 || (resolution_ & (resolution_ - 1)) != 0) {
    SIM_LOG(Error, "Invalid resolution, must be a power of 2");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // A null buffer is the application's mistake whatever its size says; the table is never read from it.
  SIM_CHECK(checks::notNull(createInfo->data.buffer, "createInfo->data.buffer"));
  const std::size_t size = static_cast<std::size_t>(bytesPerEntry_) * resolution_ * resolution_ * resolution_;
  if (createInfo->data.bufferSize != size) {
    return XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  table_.assign(createInfo->data.buffer, createInfo->data.buffer + size);
  dirty_ = true;
  return XR_SUCCESS;
}

XrResult XrPassthroughColorLutVEXAData::update(const XrPassthroughColorLutUpdateInfoVEXA* updateInfo) {
  SIM_CHECK(checks::notNull(updateInfo->data.buffer, "updateInfo->data.buffer"));
  std::lock_guard<std::mutex> lock(mutex_);
  // Matching the stored size keeps the table's shape and makes the copy below fit without
  // reallocating.
  if (updateInfo->data.bufferSize != table_.size()) {
    return XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA;
  }
  std::memcpy(table_.data(), updateInfo->data.buffer, table_.size());
  dirty_ = true;
  return XR_SUCCESS;
}

// Leaves dirty_ as it is, so this read does not hide a change from a reader that polls the mark.
std::vector<float> XrPassthroughColorLutVEXAData::convertToFlatRGBAFloats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flatten();
}

std::vector<float> XrPassthroughColorLutVEXAData::takeFlatRGBAFloats() {
  std::lock_guard<std::mutex> lock(mutex_);
  dirty_ = false;
  return flatten();
}

// The caller must hold mutex_; it is not recursive, so it cannot be taken again here.
std::vector<float> XrPassthroughColorLutVEXAData::flatten() const {
  // bytesPerEntry_ is 0 until create accepts a channel format; the result is then empty instead of
  // a division by zero.
  const std::size_t entries = bytesPerEntry_ == 0 ? 0 : table_.size() / bytesPerEntry_;
  std::vector<float> out(entries * 4);
  for (std::size_t i = 0; i < entries; ++i) {
    // In an RGB table, entry 2 starts at byte 6 and fills out[8] to out[11]: bytes 255, 0, 51
    // become 1.0, 0.0, 0.2 with alpha 1.0.
    const std::uint8_t* entry = &table_[i * bytesPerEntry_];
    out[i * 4 + 0] = static_cast<float>(entry[0]) / 255.0f;
    out[i * 4 + 1] = static_cast<float>(entry[1]) / 255.0f;
    out[i * 4 + 2] = static_cast<float>(entry[2]) / 255.0f;
    out[i * 4 + 3] = bytesPerEntry_ == 4 ? static_cast<float>(entry[3]) / 255.0f : 1.0f;
  }
  return out;
}

bool XrPassthroughColorLutVEXAData::dirty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dirty_;
}

}  // namespace tessaly
