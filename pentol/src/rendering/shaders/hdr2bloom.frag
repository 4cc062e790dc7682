#version 450
// Per pixel of the HDR scene: the luminance adapted 10 % of the way from
// last frame's average, and the bloom colour above a soft threshold.
layout(constant_id = 0) const float kBloomThreshold = 1.2;
layout(constant_id = 1) const float kBloomSoftThreshold = 0.9;
layout(constant_id = 2) const int kNumViews = 2;
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput inputColor;
layout(set = 0, binding = 1) uniform sampler2DArray prevLuminance;
layout(location = 0) out float outLuminance;
layout(location = 1) out vec3 outBloomRGB;

vec3 toXyY(vec3 rgb) {
  const float X = 0.4124564 * rgb.r + 0.3575761 * rgb.g + 0.1804375 * rgb.b;
  const float Y = 0.2126729 * rgb.r + 0.7151522 * rgb.g + 0.0721750 * rgb.b;
  const float Z = 0.0193339 * rgb.r + 0.1191920 * rgb.g + 0.9503041 * rgb.b;
  if (Y <= 0.0001) return vec3(0.31271, 0.32902, 0.0);
  const float S = X + Y + Z;
  return vec3(X / S, Y / S, Y);
}

vec3 fromXyY(vec3 xyY) {
  const float X = xyY.x * xyY.z / xyY.y;
  const float Y = xyY.z;
  const float Z = (1.0 - xyY.x - xyY.y) * xyY.z / xyY.y;
  return vec3(3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z,
              -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z,
              0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z);
}

void main() {
  const vec3 xyY = toXyY(subpassLoad(inputColor).rgb);
  const float Y = xyY.z;
  float prev = 0.0;
  for (int v = 0; v < kNumViews; ++v) {
    prev += texture(prevLuminance, vec3(0.5, 0.5, float(v))).r;
  }
  prev /= float(kNumViews);
  outLuminance = prev + 0.1 * (Y - prev);

  const float T = kBloomThreshold;
  const float knee = T * kBloomSoftThreshold;
  float soft = clamp(Y - T + knee, 0.0, 2.0 * knee);
  soft = soft * soft / (4.0 * knee + 0.00001);
  const float contribution = max(soft, Y - T) / max(Y, 0.00001);
  outBloomRGB = fromXyY(vec3(xyY.xy, Y * contribution));
}
