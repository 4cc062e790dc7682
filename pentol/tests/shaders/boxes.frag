#version 450
// The box's red and green, the per-draw view index as blue.
layout(push_constant) uniform PerDraw { float currentTime; int viewIndex; } perDraw;
layout(location = 0) in vec4 inColor;
layout(location = 0) out vec4 fragColor;
void main() { fragColor = vec4(inColor.rg, float(perDraw.viewIndex), 1.0); }
