#pragma once

// The hand-gesture file: one gesture for both hands as JSON. "START"
// {"Timestamp"} is the time origin and "hand_frames" the frames in playback
// order, each with "is_active", "time" and a "left" and "right" hand (joints,
// velocities, aim state, scale and interaction state; sections a file leaves
// out stay zero). Flag masks are numbers with an unsigned 64-bit value.

#include <array>

#include <nlohmann/json.hpp>

#include "tracking/hands/sim_hand_data_service.h"

namespace tessaly {

// Reads a parsed gesture file into the frames of the left (0) and the right
// (1) hand, replacing what the lists held. The first failed check is logged
// at error level with its fixed text and ends the read with
// XR_ERROR_RUNTIME_FAILURE; 0 when the file gave at least one frame.
int readGestureFrames(const nlohmann::json& gesture, std::array<HandDataService::FrameList, 2>& lists);

}  // namespace tessaly
