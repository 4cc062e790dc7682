#version 450
// Boxes through the first matrix of the scene block, without per-draw constants.
layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec4 inColor;
layout(set = 0, binding = 0) uniform SceneData { mat4 projection[2]; } scene;
layout(location = 0) out vec4 outColor;
void main() {
  gl_Position = scene.projection[0] * vec4(inPosition, 1.0);
  outColor = inColor;
}
