#pragma once
#include <cstdint>

namespace veloxa {
// An id never answered before in this process, never 0. Each thread takes
// blocks of 65,536 ids from a shared counter.
std::uint64_t processLocalUniqueId();
}  // namespace veloxa
