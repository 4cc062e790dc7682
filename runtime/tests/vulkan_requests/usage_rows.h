/*
 * Holds two fixed tables of labelled OpenXR usage masks, built on first use and handed out by
 * reference, so that each user walks the same rows in the same order.
 */
#pragma once

// The sets of usage flags the requests client asks for with every offered
// format (colour sets for colour formats, depth sets for depth formats),
// shared with the test that judges its answers.

#include <openxr/openxr.h>

#include <vector>

namespace tessaly::test {

struct UsageRow {
  const char* label;
  // XR_SWAPCHAIN_USAGE bits joined with OR, one bit or several.
  XrSwapchainUsageFlags flags;
};

// The function is inline, so its static vector is a single object across the program, made once on
// the first call. Not every row asks for the colour attachment bit: "transfer-dst sampled" and
// "storage sampled" leave it out.
inline const std::vector<UsageRow>& colourUsageRows() {
  static const std::vector<UsageRow> rows = {
      {"colour", XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT},
      {"colour sampled", XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT},
      {"transfer-dst sampled", XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT},
      {"colour transfer-src", XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT},
      {"colour mutable", XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT},
      {"storage sampled", XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT},
      {"colour input", XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR},
      {"all colour uses",
       XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT |
           XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT |
           XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT | XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR},
  };
  return rows;
}

// Every row here carries the depth-stencil attachment bit, alone in the first row and with one
// further use in each of the others.
inline const std::vector<UsageRow>& depthUsageRows() {
  static const std::vector<UsageRow> rows = {
      {"depth", XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT},
      {"depth sampled", XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT},
      {"depth transfer-dst", XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT},
      {"depth input", XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR},
      {"depth storage", XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT},
  };
  return rows;
}

}  // namespace tessaly::test
