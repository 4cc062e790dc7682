#pragma once
// The graph schema of the analytics session's record types, built once from
// the schema image compiled into the program.
#include <cstddef>
#include <cstdint>

#include "Kelvane/GraphSchema.h"

namespace ombrix::wqz::kelvane::generated {

// The embedded schema model image.
extern const std::uint8_t metadata[];
extern const std::size_t metadataSize;

// The process-wide schema; the same object on every call, alive until exit.
const orsolo::mobile::kelvane::generated::GeneratedGraphSchema& precompiledSchema();

}  // namespace ombrix::wqz::kelvane::generated
