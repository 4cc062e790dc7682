#version 450
// Places one layer: the quad or cylinder strip through model, view and
// projection; the texture coordinate is mapped onto the layer's sub-image.

layout(set = 0, binding = 0) uniform UniformBufferObject {
  mat4 model;
  mat4 view;
  mat4 proj;
  vec2 uv0;
  vec2 uv1;
} ubo;

layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec2 inTexCoord;

layout(location = 0) out vec2 fragTexCoord;

void main() {
  gl_Position = ubo.proj * ubo.view * ubo.model * vec4(inPosition, 1.0);
  fragTexCoord = ubo.uv0 + (ubo.uv1 - ubo.uv0) * inTexCoord;
}
