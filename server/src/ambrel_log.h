#pragma once

// The environment server's log channel, "Ambrel". Messages with "{}"
// placeholders go through the AMBREL_LOG_* macros; printf-style messages
// through ambrel::logPrintf.
#include "logging/frontend/log_channel.h"

namespace ambrel {

pindle::logging::Channel& logChannel();

// The channel of the entity meshes' GPU upload, "Mesh".
pindle::logging::Channel& meshLogChannel();

// Formats printf-style into a 120-byte line (longer lines keep their first 119
// characters) and logs it on the server channel when the level is enabled.
void logPrintf(pindle::logging::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ambrel

#define AMBREL_LOG_ERROR(...) PINDLE_LOG_ERROR(::ambrel::logChannel(), __VA_ARGS__)
#define AMBREL_LOG_WARNING(...) PINDLE_LOG_WARNING(::ambrel::logChannel(), __VA_ARGS__)
#define AMBREL_LOG_INFO(...) PINDLE_LOG_INFO(::ambrel::logChannel(), __VA_ARGS__)
#define AMBREL_MESH_LOG_ERROR(...) PINDLE_LOG_ERROR(::ambrel::meshLogChannel(), __VA_ARGS__)
