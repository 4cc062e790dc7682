#version 450
// As compositor.frag, and the fragment's depth taken from the layer's own
// depth image: the stored value is turned back into a view-space distance
// with the layer's near and far planes and written in the compositor's
// reversed depth (near plane 0.05 m at 1, infinity at 0).

layout(set = 0, binding = 1) uniform DepthOverrideInfo {
  float near;
  float far;
  float minDepth;
  float maxDepth;
} depthInfo;

layout(set = 0, binding = 2) uniform AlphaInfo {
  uint blendTextureSrcAlpha;
  uint unpremultipliedAlpha;
  uint invertedAlpha;
} alphaInfo;

layout(set = 1, binding = 1) uniform sampler2D texSampler;
layout(set = 1, binding = 2) uniform sampler2D depthTex;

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
  outColor = color;

  float raw = texture(depthTex, fragTexCoord).r;
  float o = (raw - depthInfo.minDepth) / (depthInfo.maxDepth - depthInfo.minDepth);
  float z;
  if (depthInfo.near <= depthInfo.far) {
    z = depthInfo.far * depthInfo.near / (o * (depthInfo.far - depthInfo.near) - depthInfo.far);
  } else {
    z = -depthInfo.far / o;
  }
  gl_FragDepth = -0.05 / z;
}
