#include "time/sim_time.h"

namespace tessaly {

// Taken before any other static set-up of the library, so that every log line
// and every XrTime counts from the same origin.
__attribute__((init_priority(101))) XrTimeImpl XrTimeImpl::systemStartTime_ = XrTimeImpl::now();

}  // namespace tessaly
