#pragma once
#include <cstdint>

namespace veloxa {

// The calling thread's id as the kernel numbers it (its task id).
std::uint64_t getCurrentThreadID();
// The system-wide unique id of the calling thread, cached per thread and
// queried again in a forked child.
std::uint64_t getOSThreadID();

}  // namespace veloxa
