#version 450
// Declares one resource of every kind reflection reports.
layout(constant_id = 0) const bool kFlag = true;
layout(constant_id = 1) const int kCount = 7;
layout(constant_id = 2) const float kScale = 2.5;
layout(location = 0) in vec3 inPosition;
layout(location = 2) in vec2 inUv;
layout(set = 0, binding = 0) uniform Scene { mat4 viewProjection; vec4 tint; } scene;
layout(push_constant) uniform Shared { vec4 offset; } pushed;
layout(location = 0) out vec2 outUv;
void main() {
  float scale = kFlag ? kScale : float(kCount);
  outUv = inUv * scale;
  gl_Position = scene.viewProjection * vec4(inPosition, 1.0) + pushed.offset + scene.tint;
}
