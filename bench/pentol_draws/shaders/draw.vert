#version 450
// A small quad moved by a pushed offset, coloured by a uniform block.
layout(location = 0) in vec2 inPosition;
layout(set = 0, binding = 0) uniform Scene { vec4 color; } scene;
layout(push_constant) uniform Offset { vec2 offset; } pushed;
layout(location = 0) out vec4 outColor;
void main() {
  gl_Position = vec4(inPosition + pushed.offset, 0.0, 1.0);
  outColor = scene.color;
}
