#version 450
// Flat-shaded boxes: one view-to-clip matrix, a light in world space.
layout(constant_id = 0) const int kNumViews = 1;

layout(set = 0, binding = 0) uniform SceneData {
  mat4 projection[1];
  vec4 eyePos[1];
  vec4 lightPos;
} scene;

layout(push_constant) uniform PerDraw {
  float currentTime;
  int viewIndex;
} perDraw;

layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec3 inNormal;
layout(location = 2) in vec4 inColor;

layout(location = 0) out vec4 outColor;

void main() {
  gl_Position = scene.projection[0] * vec4(inPosition, 1.0);
  vec3 toLight = scene.lightPos.xyz - inPosition;
  toLight = toLight / dot(toLight, toLight);
  outColor = inColor * 0.4 + 0.6 * dot(inNormal, toLight);
}
