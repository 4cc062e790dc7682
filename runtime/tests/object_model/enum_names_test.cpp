// Names of results and structure types in messages.

#include <gtest/gtest.h>

#include <string>

#include "sim_xr_enum_names.h"

namespace tessaly {
namespace {

// The raw numbers are written out, so the test also catches a changed enumerator value, which
// comparing enumerators with their own names would miss. Unassigned values between known ones,
// such as -5 and -15, must give "Unknown" rather than a neighbour's name.
TEST(ConvertXrEnumToString, Results) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "XR_SUCCESS"},
      {9, "XR_FRAME_DISCARDED"},
      {-1, "XR_ERROR_VALIDATION_FAILURE"},
      {-2, "XR_ERROR_RUNTIME_FAILURE"},
      {-12, "XR_ERROR_HANDLE_INVALID"},
      {-5, "Unknown"},
      {-15, "Unknown"},
      {0x7FFFFFFF, "XR_RESULT_MAX_ENUM"},
      {-1000118000, "XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV"},
      {-1000710001, "XR_ERROR_EXTENSION_DEPENDENCY_NOT_ENABLED"},
      {12345, "Unknown"},
  };
  for (const auto& [value, name] : cases) {
    // The number is streamed because several rows share the name "Unknown", which alone would not
    // identify the failing row.
    EXPECT_EQ(convertXrEnumToString(static_cast<XrResult>(value)), name) << value;
  }
}

TEST(ConvertXrEnumToString, StructureTypes) {
  // The gap at 14 and the large extension values check that names are matched by value, not by
  // position.
  const std::pair<std::int64_t, std::string> cases[] = {
      {7, "XR_TYPE_VIEW"},
      {35, "XR_TYPE_COMPOSITION_LAYER_PROJECTION"},
      {14, "Unknown"},
      {1000025000, "XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR"},
      {1000118003, "XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV"},
      {1000101000, "XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV"},
      {1000471000, "XR_TYPE_SPACES_LOCATE_INFO"},
      {0x7FFFFFFF, "XR_STRUCTURE_TYPE_MAX_ENUM"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(convertXrEnumToString(static_cast<XrStructureType>(value)), name) << value;
  }
}

}  // namespace
}  // namespace tessaly
