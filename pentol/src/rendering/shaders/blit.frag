#version 450
// One filtered sample of the source level per target texel: with a linear
// sampler and an even source, the average (or min/max) of a 2x2 block.
layout(set = 0, binding = 0) uniform sampler2D image;
layout(location = 0) in vec2 inUV;
layout(location = 0) out vec4 outColor;
void main() { outColor = texture(image, inUV); }
