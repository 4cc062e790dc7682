// What the configuration reader calls outside itself, answered inside the fuzz
// target so that it does not need the whole runtime: log lines are dropped and
// the runtime library's folder is never asked for (every path is given).
#include <cstdlib>

#include "logs/sim_log.h"
#include "platform/sim_platform_utils.h"

namespace tessaly {

void HandleLog(LogLevel, const char*, std::int32_t, const char*, ...) {}

PlatformUtils* PlatformUtils::getInstance() { std::abort(); }

}  // namespace tessaly
