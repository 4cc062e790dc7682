#version 450
// Opaque alpha, over a copied eye image's texels in a buffer: after an eye
// image's texels were copied whole from an opaque layer, every texel's alpha
// becomes 1, as a composited eye image's always is. The texels are 8-bit RGBA
// or BGRA, alpha the top byte of each 32-bit word; four per invocation. The
// colour bytes are kept as they are.

layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) buffer Texels {
  uvec4 texels[];
};
layout(push_constant) uniform Count {
  uint count;  // of four-texel groups
};

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i < count) {
    texels[i] |= uvec4(0xFF000000u);
  }
}
