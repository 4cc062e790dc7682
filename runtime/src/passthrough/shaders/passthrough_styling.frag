#version 450
// Every colour style of a passthrough layer, applied in a fixed order to the
// source image. The images are sRGB, so sampling already decodes and writing
// already encodes; the program decodes and encodes once more on top of that.
//
// The pipeline is specialised for the styles in use: a style whose bit is not
// in `kCompiledStyles` (or the edge filter while `kCompiledEdges` is false)
// is left out of the program, so that a device running every branch of a
// fragment for all its lanes does not pay for styles that are off. The
// style bits are still read from the uniform block as before, and the
// pipeline in use is always the one built for the bits in the block.
//
// Where the styles in use leave steps of the arithmetic without effect, the
// specialised program skips them: a decode followed by an encode with
// nothing in between gives back the fetched value, so with no colour style
// and no edge colour the fetched colour is written as it is; and a table
// that sees the source's colours (no colour style before it) takes the
// fetched value as its encoded coordinate.
layout(origin_upper_left) in vec4 gl_FragCoord;
layout(location = 0) out vec4 outFragColor;

layout(set = 0, binding = 0) uniform sampler2D texSampler;
layout(set = 0, binding = 1) uniform UBOPostProcessing {
  uint stylesApplied;
} uboPostProcessing;

layout(set = 1, binding = 0) uniform UBOOpacityAndEdgeColor {
  float opacity;
  vec4 edgeColor;
} uboOpacityAndEdgeColor;
layout(set = 1, binding = 1) uniform sampler1D mapMonoToMono;
layout(set = 1, binding = 2) uniform sampler1D mapMonoToRgba;
layout(set = 1, binding = 3) uniform UBOBCS {
  float brightness;
  float contrast;
  float saturation;
} uboBCS;
layout(set = 1, binding = 4) uniform UBOLut {
  float weight;
} uboLut;
layout(set = 1, binding = 5) uniform sampler3D lut;
layout(set = 1, binding = 6) uniform UBOInterpolatedLut {
  float weight;
} uboInterpolatedLut;
layout(set = 1, binding = 7) uniform sampler3D lutSource;
layout(set = 1, binding = 8) uniform sampler3D lutTarget;

layout(constant_id = 0) const uint kCompiledStyles = 63u;
layout(constant_id = 1) const bool kCompiledEdges = true;

const uint kOpacityAndEdgeColor = 1u;
const uint kMonoToMono = 2u;
const uint kMonoToRgba = 4u;
const uint kBrightnessContrastSaturation = 8u;
const uint kLut = 16u;
const uint kInterpolatedLut = 32u;

// Specialisation-time facts about the styles compiled in.
const bool kColourKept =
    (kCompiledStyles & (kMonoToMono | kMonoToRgba | kBrightnessContrastSaturation | kLut | kInterpolatedLut)) == 0u &&
    !kCompiledEdges;
const bool kLutSeesSource = (kCompiledStyles & (kMonoToMono | kMonoToRgba | kBrightnessContrastSaturation)) == 0u;
const bool kInterpolatedSeesSource =
    (kCompiledStyles & (kMonoToMono | kMonoToRgba | kBrightnessContrastSaturation | kLut)) == 0u;
// The interpolated tables replace the colour entirely: when they are the
// only colour style and no edge colour reads the decoded colour, the decode
// has no use.
const bool kDecodeUnused = (kCompiledStyles & kInterpolatedLut) != 0u && kInterpolatedSeesSource && !kCompiledEdges;

bool styleIsActive(uint bit) {
  return (kCompiledStyles & bit) != 0u && (uboPostProcessing.stylesApplied & bit) != 0u;
}

vec4 srgbToLinear(vec4 v) {
  vec3 c = v.rgb;
  vec3 low = c / 12.92;
  vec3 high = pow((c + 0.055) / 1.055, vec3(2.4));
  return vec4(mix(high, low, lessThan(c, vec3(0.04045))), v.a);
}

vec4 linearToSrgb(vec4 v) {
  vec3 c = v.rgb;
  vec3 low = c * 12.92;
  vec3 high = 1.055 * pow(c, vec3(0.41666666)) - 0.055;
  return vec4(mix(high, low, lessThan(c, vec3(0.0031308))), v.a);
}

float rgbToGrayscale(vec3 rgb) {
  return 0.2126 * rgb.r + 0.7152 * rgb.g + 0.0722 * rgb.b;
}

vec3 applyMapMonoToMono(vec3 rgb) {
  float m = texture(mapMonoToMono, rgbToGrayscale(rgb)).r;
  return vec3(m);
}

vec4 applyMonoToRgba(vec4 rgba) {
  return texture(mapMonoToRgba, rgbToGrayscale(rgba.rgb));
}

const vec3 kWhite = vec3(0.95047, 1.0, 1.08883);

vec3 rgb_2_xyz(vec3 c) {
  return vec3(0.4124564 * c.r + 0.3575761 * c.g + 0.1804375 * c.b,
              0.2126729 * c.r + 0.7151522 * c.g + 0.0721750 * c.b,
              0.0193339 * c.r + 0.1191920 * c.g + 0.9503041 * c.b);
}

vec3 xyz_2_rgb(vec3 c) {
  return vec3(3.2404542 * c.x - 1.5371385 * c.y - 0.4985314 * c.z,
              -0.9692660 * c.x + 1.8760108 * c.y + 0.0415560 * c.z,
              0.0556434 * c.x - 0.2040259 * c.y + 1.0572252 * c.z);
}

float labF(float q) {
  return q > 0.008856452 ? pow(q, 1.0 / 3.0) : (903.2963 * q + 16.0) / 116.0;
}

vec3 xyz_2_lab(vec3 xyz) {
  vec3 q = xyz / kWhite;
  vec3 f = vec3(labF(q.x), labF(q.y), labF(q.z));
  return vec3(116.0 * f.y - 16.0, 500.0 * (f.x - f.y), 200.0 * (f.y - f.z));
}

vec3 lab_2_xyz(vec3 lab) {
  float fy = (lab.x + 16.0) / 116.0;
  float fx = lab.y / 500.0 + fy;
  float fz = fy - lab.z / 200.0;
  float fx3 = fx * fx * fx;
  float fz3 = fz * fz * fz;
  float x = fx3 > 0.008856452 ? fx3 : (116.0 * fx - 16.0) / 903.2963;
  float y = lab.x > 8.0 ? fy * fy * fy : lab.x / 903.2963;
  float z = fz3 > 0.008856452 ? fz3 : (116.0 * fz - 16.0) / 903.2963;
  return vec3(x, y, z) * kWhite;
}

vec3 applyBrightnessContrastSaturation(vec3 rgb) {
  vec3 lab = xyz_2_lab(rgb_2_xyz(rgb));
  float l = clamp((lab.x - 50.0) * uboBCS.contrast + 50.0, 0.0, 100.0);
  l = clamp(l + uboBCS.brightness, 0.0, 100.0);
  return xyz_2_rgb(lab_2_xyz(vec3(l, lab.y * uboBCS.saturation, lab.z * uboBCS.saturation)));
}

vec3 lutCoordinate(vec3 e, sampler3D table) {
  vec3 t = 1.0 / vec3(textureSize(table, 0));
  return e * (1.0 - t) + t * 0.5;
}

// `e` is the colour encoded again, the table's coordinate.
vec4 applyLut(vec4 rgba, vec3 e) {
  vec4 v = texture(lut, lutCoordinate(e, lut));
  return mix(rgba, v, uboLut.weight);
}

vec4 applyInterpolatedLut(vec3 e) {
  vec4 s = texture(lutSource, lutCoordinate(e, lutSource));
  vec4 t = texture(lutTarget, lutCoordinate(e, lutTarget));
  return mix(s, t, uboInterpolatedLut.weight);
}

// Grey of the texel at p, clamped to the image.
float greyAt(ivec2 p, ivec2 size) {
  ivec2 q = clamp(p, ivec2(0), size - ivec2(1));
  return rgbToGrayscale(texelFetch(texSampler, q, 0).rgb);
}

float sobelSampleYUV() {
  ivec2 size = textureSize(texSampler, 0);
  ivec2 p = ivec2(gl_FragCoord.xy);
  float tl = greyAt(p + ivec2(-1, 1), size);
  float tm = greyAt(p + ivec2(0, 1), size);
  float tr = greyAt(p + ivec2(1, 1), size);
  float ml = greyAt(p + ivec2(-1, 0), size);
  float mr = greyAt(p + ivec2(1, 0), size);
  float bl = greyAt(p + ivec2(-1, -1), size);
  float bm = greyAt(p + ivec2(0, -1), size);
  float br = greyAt(p + ivec2(1, -1), size);
  float gx = (tl + 2.0 * ml + bl) - (tr + 2.0 * mr + br);
  float gy = (tl + 2.0 * tm + tr) - (bl + 2.0 * bm + br);
  return sqrt(gx * gx + gy * gy);
}

float samplePassthroughEdges() {
  return pow(0.4 * sobelSampleYUV(), 0.75);
}

vec4 composeEdges(vec4 c, vec4 e, float s) {
  c.rgb = c.rgb * c.a;
  s = s * e.a;
  c.a = c.a * (1.0 - s) + s;
  vec3 m = mix(c.rgb, e.rgb, s);
  c.rgb = c.a > 0.0 ? m / c.a : vec3(0.0);
  return c;
}

void main() {
  // The output is made with the source's size, so the sampling point
  // (fragment coordinate / size) is the centre of the fragment's own texel,
  // where the linear filter returns that texel alone: fetching it gives the
  // same value without the filter's four reads.
  ivec2 size = textureSize(texSampler, 0);
  ivec2 p = clamp(ivec2(gl_FragCoord.xy), ivec2(0), size - ivec2(1));
  vec4 fetched = texelFetch(texSampler, p, 0);
  float opacity = uboOpacityAndEdgeColor.opacity;
  if (kColourKept) {
    // Decoded and encoded again with nothing between: the fetched colour.
    if (styleIsActive(kOpacityAndEdgeColor)) {
      fetched.a = opacity;
    }
    outFragColor = fetched;
    return;
  }
  vec4 c = kDecodeUnused ? fetched : srgbToLinear(fetched);
  if (styleIsActive(kOpacityAndEdgeColor)) {
    c.a = opacity;
  }
  if (styleIsActive(kMonoToMono)) {
    c.rgb = applyMapMonoToMono(c.rgb);
    c.a = opacity;
  }
  if (styleIsActive(kMonoToRgba)) {
    c = applyMonoToRgba(c);
    c.a = c.a * opacity;
  }
  if (styleIsActive(kBrightnessContrastSaturation)) {
    c.rgb = applyBrightnessContrastSaturation(c.rgb);
  }
  if (styleIsActive(kLut)) {
    c = applyLut(c, kLutSeesSource ? fetched.rgb : linearToSrgb(vec4(c.rgb, 1.0)).rgb);
    c.a = c.a * opacity;
  }
  if (styleIsActive(kInterpolatedLut)) {
    c = applyInterpolatedLut(kInterpolatedSeesSource ? fetched.rgb : linearToSrgb(vec4(c.rgb, 1.0)).rgb);
    c.a = c.a * opacity;
  }
  if (kCompiledEdges && styleIsActive(kOpacityAndEdgeColor) && uboOpacityAndEdgeColor.edgeColor.a > 0.0) {
    float s = samplePassthroughEdges();
    c = composeEdges(c, uboOpacityAndEdgeColor.edgeColor, s);
  }
  outFragColor = linearToSrgb(c);
}
