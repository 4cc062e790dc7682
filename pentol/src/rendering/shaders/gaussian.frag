#version 450
// One direction of a separable Gaussian. Each coefficient entry covers two
// neighbouring taps: one linear fetch at their weighted position on each
// side. The sampler uses texel coordinates.
layout(constant_id = 0) const bool kHorizontal = true;
layout(constant_id = 1) const bool kStartsAtZero = true;
layout(constant_id = 2) const int kNumSamples = 8;
const int kMaxSamples = 16;

struct Coefficient {
  float offset;
  float weight;
};
layout(push_constant) uniform SampleWeights { Coefficient coeff[kMaxSamples]; } weights;
layout(set = 0, binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 outBlur;

vec4 fetch(vec2 q) { return textureLod(image, q, 0.0); }

void main() {
  const vec2 p = gl_FragCoord.xy;
  vec4 accumulator = vec4(0.0);
  int i = 0;
  if (kStartsAtZero) {
    accumulator = fetch(p) * weights.coeff[0].weight;
    i = 1;
  }
  for (; i < min(kNumSamples, kMaxSamples); ++i) {
    const float o = weights.coeff[i].offset;
    const vec2 d = kHorizontal ? vec2(o, 0.0) : vec2(0.0, o);
    const float w = weights.coeff[i].weight;
    accumulator += w * fetch(p + d) + w * fetch(p - d);
  }
  outBlur = accumulator;
}
