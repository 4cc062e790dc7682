#version 450
// The layer's colour with its alpha flags applied: inverted alpha first, then
// opaque unless the texture's alpha blends, then premultiplication of an
// unpremultiplied source. A pipeline made with `opaqueOutput` writes alpha 1
// instead: it draws a blended layer onto black without blending, which gives
// the colours blending would and the alpha the black clear would leave.

layout(set = 0, binding = 2) uniform AlphaInfo {
  uint blendTextureSrcAlpha;
  uint unpremultipliedAlpha;
  uint invertedAlpha;
} alphaInfo;

layout(constant_id = 0) const bool opaqueOutput = false;

layout(set = 1, binding = 1) uniform sampler2D texSampler;

layout(location = 0) in vec2 fragTexCoord;
layout(location = 0) out vec4 outColor;

void main() {
  vec4 color = texture(texSampler, fragTexCoord);
  if (alphaInfo.invertedAlpha != 0u) {
    color.a = 1.0 - color.a;
  }
  if (alphaInfo.blendTextureSrcAlpha == 0u) {
    color.a = 1.0;
  }
  if (alphaInfo.unpremultipliedAlpha != 0u) {
    color.rgb *= color.a;
  }
  if (opaqueOutput) {
    color.a = 1.0;
  }
  outColor = color;
}
