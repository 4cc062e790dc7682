/*
 * Stores an event of any size as plain bytes, so different event structures can share one type.
 */
#pragma once

#include <openxr/openxr.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessaly {

// One queued OpenXR event: an owned byte copy of a complete event structure.
class XrEventImpl {
 public:
  // `size` must not exceed the structure behind `event`. A null event leaves zeros, which `type()`
  // reads as XR_TYPE_UNKNOWN.
  XrEventImpl(const XrEventDataBaseHeader* event, std::size_t size) : bytes_(size, 0) {
    if (event != nullptr && size > 0) {
      std::memcpy(bytes_.data(), event, size);
    }
  }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  XrStructureType type() const {
    XrStructureType type = XR_TYPE_UNKNOWN;
    if (bytes_.size() >= sizeof(type)) {
      std::memcpy(&type, bytes_.data(), sizeof(type));
    }
    return type;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tessaly
