#version 450
// Two whole-eye layers in one draw: the lower one as the blended first layer
// lands on the black clear (its premultiplied colour, alpha 1), the upper one
// blended over it as the blending pipelines do (source colour plus
// destination times one minus source alpha), each with its own alpha flags
// as compositor.frag applies them. The eye image is written once, opaque;
// only the 8-bit store of the lower layer between two draws is left out.

layout(set = 0, binding = 2) uniform AlphaInfo {
  uint blendTextureSrcAlpha;
  uint unpremultipliedAlpha;
  uint invertedAlpha;
} lowerAlpha;

layout(set = 2, binding = 2) uniform UpperAlphaInfo {
  uint blendTextureSrcAlpha;
  uint unpremultipliedAlpha;
  uint invertedAlpha;
} upperAlpha;

layout(set = 1, binding = 1) uniform sampler2D lowerTexture;
layout(set = 3, binding = 1) uniform sampler2D upperTexture;

layout(location = 0) in vec2 fragTexCoord;
layout(location = 1) in vec2 upperTexCoord;
layout(location = 0) out vec4 outColor;

vec4 withFlags(vec4 color, uint blendTextureSrcAlpha, uint unpremultipliedAlpha, uint invertedAlpha) {
  if (invertedAlpha != 0u) {
    color.a = 1.0 - color.a;
  }
  if (blendTextureSrcAlpha == 0u) {
    color.a = 1.0;
  }
  if (unpremultipliedAlpha != 0u) {
    color.rgb *= color.a;
  }
  return color;
}

void main() {
  vec4 over = withFlags(texture(upperTexture, upperTexCoord), upperAlpha.blendTextureSrcAlpha,
                        upperAlpha.unpremultipliedAlpha, upperAlpha.invertedAlpha);
  vec4 under = withFlags(texture(lowerTexture, fragTexCoord), lowerAlpha.blendTextureSrcAlpha,
                         lowerAlpha.unpremultipliedAlpha, lowerAlpha.invertedAlpha);
  // The attachment clamps what it stores; so does blending its inputs.
  under.rgb = clamp(under.rgb, 0.0, 1.0);
  over = clamp(over, 0.0, 1.0);
  outColor = vec4(over.rgb + under.rgb * (1.0 - over.a), 1.0);
}
