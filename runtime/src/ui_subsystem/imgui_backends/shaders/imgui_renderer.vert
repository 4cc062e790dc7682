#version 450
// One ImGui vertex: its position in display coordinates becomes clip space
// through the display's scale and translation.

layout(push_constant) uniform Display {
  vec2 scale;
  vec2 translate;
} display;

layout(location = 0) in vec2 inPosition;
layout(location = 1) in vec2 inTexCoord;
layout(location = 2) in vec4 inColor;

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec2 fragTexCoord;

void main() {
  fragColor = inColor;
  fragTexCoord = inTexCoord;
  gl_Position = vec4(inPosition * display.scale + display.translate, 0.0, 1.0);
}
