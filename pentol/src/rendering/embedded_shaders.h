#pragma once

#include <cstddef>

// The rendering library's own shader programs, compiled to SPIR-V at build
// time and linked in. Each module is 4-byte aligned; kSize is its byte count.
#define PENTOL_EMBEDDED_PROGRAM(program)            \
  namespace program::vert {                         \
  extern const unsigned char kData[];               \
  extern const std::size_t kSize;                   \
  }                                                 \
  namespace program::frag {                         \
  extern const unsigned char kData[];               \
  extern const std::size_t kSize;                   \
  }

namespace vexa::pentol::gfx::shaders {
PENTOL_EMBEDDED_PROGRAM(blit)
PENTOL_EMBEDDED_PROGRAM(diffuseConvolution)
PENTOL_EMBEDDED_PROGRAM(gaussian)
PENTOL_EMBEDDED_PROGRAM(hdr2bloom)
PENTOL_EMBEDDED_PROGRAM(tonemap)
PENTOL_EMBEDDED_PROGRAM(blendedNormalization)
}  // namespace vexa::pentol::gfx::shaders

#undef PENTOL_EMBEDDED_PROGRAM
