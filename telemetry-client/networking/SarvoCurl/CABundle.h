#pragma once
// The root certificate authorities built into the library (PEM text made at
// build time from a list of roots kept in the repository).
#include <string_view>

namespace ombrix::detail {
std::string_view getCABundle();
}
