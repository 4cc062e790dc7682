#version 450
// Each pixel's depth from the first sample of a multisampled depth image, as
// a resolve of the mode "sample zero" gives it.

layout(set = 0, binding = 0) uniform sampler2DMS source;

void main() {
  gl_FragDepth = texelFetch(source, ivec2(gl_FragCoord.xy), 0).r;
}
