#version 450
layout(constant_id = 0) const bool kMultiview = false;
layout(constant_id = 1) const int kNumViews = 2;
layout(location = 0) in vec3 inPos;
void main() { gl_Position = vec4(inPos.xy, 1.0, 1.0); }
