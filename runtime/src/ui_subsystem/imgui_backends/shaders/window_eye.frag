#version 450
// The eye image as ImGui draws it (the tint times the image, over the quad's
// texture coordinates, which run linearly from one corner to the other), with
// what the window draws over it on top: `over` holds that, premultiplied (its
// colour already weighted by its coverage), at the same pixel.

layout(set = 0, binding = 0) uniform sampler2D eye;
layout(set = 1, binding = 0) uniform sampler2D over;

layout(push_constant) uniform Quad {
  vec2 origin;    // the quad's top-left corner, framebuffer pixels
  vec2 size;      // its size
  vec2 uvOrigin;  // the texture coordinates there
  vec2 uvSize;    // and their change across the quad
  vec4 tint;
} quad;

layout(location = 0) out vec4 outColor;

void main() {
  const vec2 along = (gl_FragCoord.xy - quad.origin) / quad.size;
  const vec4 image = quad.tint * texture(eye, quad.uvOrigin + along * quad.uvSize);
  const vec4 top = texelFetch(over, ivec2(gl_FragCoord.xy), 0);
  outColor = vec4(top.rgb + (1.0 - top.a) * image.rgb, top.a + (1.0 - top.a) * image.a);
}
