#version 450
// The vertex colour times the command's texture.

layout(set = 0, binding = 0) uniform sampler2D image;

layout(location = 0) in vec4 fragColor;
layout(location = 1) in vec2 fragTexCoord;

layout(location = 0) out vec4 outColor;

void main() {
  outColor = fragColor * texture(image, fragTexCoord);
}
