#version 450
#extension GL_EXT_multiview : require
#extension GL_ARB_shader_viewport_layer_array : require
// One triangle over the whole target, coloured by view: red in view 0,
// green in view 1.
layout(location = 0) out vec4 outColor;
void main() {
  vec2 corner = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  outColor = gl_ViewIndex == 0 ? vec4(1, 0, 0, 1) : vec4(0, 1, 0, 1);
  gl_Layer = int(gl_ViewIndex);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
