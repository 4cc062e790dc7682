// The hand-gesture reader on arbitrary documents: a file is read into frames
// for both hands or refused with its check's line, never anything else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "tracking/hands/sim_hand_gesture_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Parsed as configuration files are: comments allowed.
  const nlohmann::json gesture =
      nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (gesture.is_discarded()) return 0;
  std::array<tessaly::HandDataService::FrameList, 2> lists;
  if (tessaly::readGestureFrames(gesture, lists) < 0) return 0;
  // Every kept element gives one frame per hand.
  if (lists[0].empty() || lists[0].size() != lists[1].size()) std::abort();
  for (std::size_t i = 0; i < lists[0].size(); ++i) {
    if (lists[0][i].time != lists[1][i].time || !(lists[0][i].time >= 0.0)) std::abort();
  }
  return 0;
}
