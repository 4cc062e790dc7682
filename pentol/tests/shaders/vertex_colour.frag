#version 450
// The box's colour exactly as given, values above 1 included.
layout(push_constant) uniform PerDraw { float currentTime; int viewIndex; } perDraw;
layout(location = 0) in vec4 inColor;
layout(location = 0) out vec4 fragColor;
void main() { fragColor = inColor + vec4(0.0 * perDraw.currentTime); }
