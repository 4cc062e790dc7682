#version 450
// Every pixel shows the texture sampled at one pushed coordinate.
layout(set = 0, binding = 0) uniform sampler2D image;
layout(push_constant) uniform Sample { vec2 uv; } params;
layout(location = 0) in vec2 inUv;
layout(location = 0) out vec4 fragColor;
void main() { fragColor = texture(image, params.uv) + vec4(inUv * 0.0, 0.0, 0.0); }
