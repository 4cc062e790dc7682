#version 450
// The accumulated colour divided by its own alpha; where nothing was
// accumulated (alpha 0) the result is transparent black rather than NaN.
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput inColor;
layout(location = 0) out vec4 outColor;
void main() {
  const vec4 c = subpassLoad(inColor);
  outColor = c.a == 0.0 ? vec4(0.0) : c / c.a;
}
