#version 450
// An array of six samplers: six descriptors in one binding (a resource is
// an array of one level in Vulkan).
layout(set = 0, binding = 0) uniform sampler2D textures[6];
layout(location = 0) in vec2 inUv;
layout(location = 0) out vec4 fragColor;
void main() { fragColor = texture(textures[5], inUv); }
