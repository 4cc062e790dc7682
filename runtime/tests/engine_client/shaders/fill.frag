#version 450
// One colour over the triangle.
layout(push_constant) uniform Fill {
  vec4 colour;
  vec4 rect;
} fill;

layout(location = 0) out vec4 outColour;

void main() { outColour = fill.colour; }
