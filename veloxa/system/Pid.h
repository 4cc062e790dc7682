#pragma once
#include <sys/types.h>

namespace veloxa {

// The process id from a cache that stays right across fork().
pid_t get_cached_pid();

}  // namespace veloxa
