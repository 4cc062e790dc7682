#version 450
// Exposure from the adapted average luminance, applied to the luminance in
// xyY, then the ACES curve per channel, plus the blurred bloom.
layout(constant_id = 0) const int kNumViews = 2;
layout(set = 0, binding = 0) uniform sampler2DArray hdrColor;
layout(set = 0, binding = 1) uniform sampler2DArray luminance;
layout(set = 0, binding = 2) uniform sampler2DArray bloom;
layout(location = 0) in vec3 inUVLayer;
layout(location = 0) out vec4 outTonemap;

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

vec3 aces(vec3 t) {
  return clamp(t * (2.51 * t + 0.03) / (t * (2.43 * t + 0.59) + 0.14), 0.0, 1.0);
}

void main() {
  const vec4 c = texture(hdrColor, inUVLayer);
  float avg = 0.0;
  for (int v = 0; v < kNumViews; ++v) {
    avg += texture(luminance, vec3(0.5, 0.5, float(v))).r;
  }
  avg /= float(kNumViews);
  const float exposure = 1.0 / (9.6 * max(avg, 0.001));
  const vec3 xyY = toXyY(c.rgb);
  const vec3 exposed = fromXyY(vec3(xyY.xy, clamp(xyY.z * exposure, 0.0, 1.0)));
  outTonemap = vec4(aces(exposed) + texture(bloom, inUVLayer).rgb, c.a);
}
