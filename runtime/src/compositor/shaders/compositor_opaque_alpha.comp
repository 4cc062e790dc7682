#version 450
// Opaque alpha, over a copied eye image's texels in a buffer: after an eye
// image's texels were copied whole from an opaque layer, every texel's alpha
// becomes 1, as a composited eye image's always is. The texels are 8-bit RGBA
// or BGRA, alpha the top byte of each 32-bit word; four per step. The colour
// bytes are kept as they are.
//
// Each workgroup takes a run of `stepsPerInvocation` times its size of
// four-texel groups, which its invocations walk side by side: neighbouring
// invocations touch neighbouring groups at every step. A device that runs
// the invocations of a workgroup as the lanes of one vector on a processor
// pays for every workgroup it starts; there few workgroups of one vector's
// width, each walking far, do the least work besides the texels' own.

layout(local_size_x_id = 0) in;
layout(constant_id = 1) const uint stepsPerInvocation = 1u;

layout(std430, set = 0, binding = 0) buffer Texels {
  uvec4 texels[];
};
layout(push_constant) uniform Count {
  uint count;  // of four-texel groups
};

void main() {
  const uint width = gl_WorkGroupSize.x;
  const uint first = gl_WorkGroupID.x * width * stepsPerInvocation;
  const uint end = min(first + width * stepsPerInvocation, count);
  for (uint i = first + gl_LocalInvocationID.x; i < end; i += width) {
    texels[i] |= uvec4(0xFF000000u);
  }
}
