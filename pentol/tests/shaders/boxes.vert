#version 450
#extension GL_EXT_multiview : require
// Boxes seen through the per-view matrix of the scene block; with multiview
// the view comes from the pass (the per-draw index is then 0), otherwise from
// the per-draw constants (the pass's view index is then 0).
layout(constant_id = 0) const bool kMultiview = false;
layout(constant_id = 1) const int kNumViews = 2;
layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec4 inColor;
layout(set = 0, binding = 0) uniform SceneData {
  mat4 projection[2];
  vec4 eyePos[2];
  vec4 lightPos;
} scene;
layout(push_constant) uniform PerDraw { float currentTime; int viewIndex; } perDraw;
layout(location = 0) out vec4 outColor;
void main() {
  int view = min(int(gl_ViewIndex) + perDraw.viewIndex, kNumViews - 1);
  gl_Position = scene.projection[view] * vec4(inPosition, 1.0);
  outColor = inColor;
}
