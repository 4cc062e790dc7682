#version 450
// A push-constant block of the vertex stage only.
layout(push_constant) uniform Orientation { mat4 rotation; } orientation;
layout(location = 0) in vec3 inPosition;
void main() { gl_Position = orientation.rotation * vec4(inPosition, 1.0); }
