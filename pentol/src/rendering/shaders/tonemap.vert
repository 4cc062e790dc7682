#version 450
#extension GL_EXT_multiview : require
// Full-screen triangle; the layer read is the pass's view with multiview,
// else the view index of the per-draw constants.
layout(constant_id = 0) const bool kMultiview = true;
layout(constant_id = 1) const int kNumViews = 2;
layout(location = 0) in vec3 inPos;
layout(location = 1) in vec2 inUV;
layout(push_constant) uniform PerDraw { float currentTime; int viewIndex; } perDraw;
layout(location = 0) out vec3 outUVLayer;
void main() {
  const int layer = kMultiview ? int(gl_ViewIndex) : perDraw.viewIndex;
  outUVLayer = vec3(inUV, float(min(layer, kNumViews - 1)));
  gl_Position = vec4(inPos.xy, 1.0, 1.0);
}
