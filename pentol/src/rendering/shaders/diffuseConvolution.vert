#version 450
// The direction of each pixel of one cube face: the face's rotation applied
// to (x, y, 1) of the full-screen position.
layout(location = 0) in vec3 inPos;
layout(push_constant) uniform Orientation { mat3 m; } orientation;
layout(location = 0) out vec3 outDirection;
void main() {
  outDirection = orientation.m * vec3(inPos.xy, 1.0);
  gl_Position = vec4(inPos.xy, 1.0, 1.0);
}
