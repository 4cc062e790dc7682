#version 450

// Makes data that is dark or negative as colour visible: every channel scaled
// by a brightness factor and, when asked, taken as its absolute value.
layout(set = 0, binding = 0) uniform UniformBufferObject {
  uint doAbs;
  float scale;
} ubo;
layout(set = 0, binding = 1) uniform sampler2D texSampler;

layout(location = 0) in vec2 fragTexCoord;
layout(location = 0) out vec4 outFragColor;

void main() {
  outFragColor = texture(texSampler, fragTexCoord) * ubo.scale;
  if (ubo.doAbs != 0u) {
    outFragColor = abs(outFragColor);
  }
}
