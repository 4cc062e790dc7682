#version 450
// The eye image as ImGui draws it (the tint times the image, over the quad's
// texture coordinates, which run linearly from one corner to the other), with
// what the window draws over it: either washes of one colour over the whole
// eye, folded into a scale and an offset per channel, or, where more than
// that is drawn over it, `over`, which holds all of it premultiplied (its
// colour already weighted by its coverage) at the same pixel.

layout(constant_id = 0) const bool overlaid = false;

layout(set = 0, binding = 0) uniform sampler2D eye;
layout(set = 1, binding = 0) uniform sampler2D over;

layout(push_constant) uniform Quad {
  vec2 origin;    // the quad's top-left corner, framebuffer pixels
  vec2 size;      // its size
  vec2 uvOrigin;  // the texture coordinates there
  vec2 uvSize;    // and their change across the quad
  vec4 tint;
  vec4 scale;     // the washes over the eye: colour = colour * scale + offset
  vec4 offset;
} quad;

layout(location = 0) out vec4 outColor;

void main() {
  const vec2 along = (gl_FragCoord.xy - quad.origin) / quad.size;
  const vec4 image = quad.tint * texture(eye, quad.uvOrigin + along * quad.uvSize) * quad.scale + quad.offset;
  if (overlaid) {
    const vec4 top = texelFetch(over, ivec2(gl_FragCoord.xy), 0);
    outColor = top + (1.0 - top.a) * image;
  } else {
    outColor = image;
  }
}
