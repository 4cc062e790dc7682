#version 450
// The unstyled pass: each output texel is the source texel at the same place,
// written as it is (the sRGB formats decode on the fetch and encode on the
// write).
layout(origin_upper_left) in vec4 gl_FragCoord;
layout(location = 0) out vec4 outFragColor;

layout(set = 0, binding = 0) uniform sampler2D source;

void main() {
  ivec2 size = textureSize(source, 0);
  ivec2 p = clamp(ivec2(gl_FragCoord.xy), ivec2(0), size - ivec2(1));
  outFragColor = texelFetch(source, p, 0);
}
