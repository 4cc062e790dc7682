/*
 * Provides the default playback clock and the recording loader behind the movement sequences.
 */
#include "tracking/sim_movement_player.h"

#include "sim_configuration_registry.h"

namespace tessaly {

double movementRuntimeClock() { return XrTimeImpl::now().secondsSinceStart(); }

std::shared_ptr<tracking::MovementTracking> readMovementRecording(const std::string& path) {
  auto message = std::make_shared<tracking::MovementTracking>();
  if (!ConfigurationRegistry::instance()->getProtoConfiguration(path, message, ConfigurationCacheBehavior::Cached)) {
    // A failed read drops the message, so callers never receive a partly filled recording.
    return nullptr;
  }
  return message;
}

}  // namespace tessaly
