#version 450
// A triangle over part of the target, its corners in normalised device
// coordinates: (x0, y0), (x1, y0), (x0, y1).
layout(push_constant) uniform Fill {
  vec4 colour;
  vec4 rect;
} fill;

void main() {
  const vec2 corners[3] = vec2[](vec2(fill.rect.x, fill.rect.y), vec2(fill.rect.z, fill.rect.y),
                                 vec2(fill.rect.x, fill.rect.w));
  gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
}
