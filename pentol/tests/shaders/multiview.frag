#version 450
#extension GL_EXT_multiview : require
// Red in view 0, green in view 1.
layout(location = 0) out vec4 fragColor;
void main() { fragColor = gl_ViewIndex == 0 ? vec4(1, 0, 0, 1) : vec4(0, 1, 0, 1); }
