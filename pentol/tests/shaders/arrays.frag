#version 450
// A two-by-three array of samplers: six descriptors in one binding.
layout(set = 0, binding = 0) uniform sampler2D textures[2][3];
layout(location = 0) in vec2 inUv;
layout(location = 0) out vec4 fragColor;
void main() { fragColor = texture(textures[1][2], inUv); }
