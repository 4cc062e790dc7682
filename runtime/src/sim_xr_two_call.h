#pragma once

// The OpenXR two-call idiom: the count is written whenever the count pointer
// is not null; capacity 0 answers the count alone, a smaller capacity
// XR_ERROR_SIZE_INSUFFICIENT (nothing copied), otherwise whole elements are
// copied. A null count pointer is XR_ERROR_VALIDATION_FAILURE, without a
// message; a null output array with a non-zero capacity likewise.

#include <openxr/openxr.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessaly {

template <class T>
XrResult twoCallCopy(const std::vector<T>& items, std::uint32_t capacityInput, std::uint32_t* countOutput, T* output) {
  if (countOutput == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  *countOutput = static_cast<std::uint32_t>(items.size());
  if (capacityInput == 0) {
    return XR_SUCCESS;
  }
  if (capacityInput < items.size()) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (output == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::copy(items.begin(), items.end(), output);
  return XR_SUCCESS;
}

}  // namespace tessaly
