#version 450
// A coloured mesh: positions from one vertex buffer, the colour from a uniform block.
layout(location = 0) in vec2 inPosition;
layout(set = 0, binding = 0) uniform Scene { vec4 color; } scene;
layout(location = 0) out vec4 outColor;
void main() {
  gl_Position = vec4(inPosition, 0.0, 1.0);
  outColor = scene.color;
}
