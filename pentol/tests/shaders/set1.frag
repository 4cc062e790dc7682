#version 450
layout(set = 1, binding = 0) uniform sampler2D image;
layout(location = 0) in vec2 inUv;
layout(location = 0) out vec4 fragColor;
void main() { fragColor = texture(image, inUv); }
