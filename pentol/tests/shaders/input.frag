#version 450
// Reads what the previous subpass wrote at this pixel and adds blue.
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput previous;
layout(location = 0) out vec4 fragColor;
void main() { fragColor = subpassLoad(previous) + vec4(0, 0, 1, 0); }
