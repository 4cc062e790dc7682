#pragma once

namespace veloxa::detail {
// The tag of singletons declared without one.
struct DefaultTag {};
}  // namespace veloxa::detail
