#version 450
// Opaque alpha: after an eye image was copied whole from an opaque layer, the
// alpha channel (the only one this pipeline writes) becomes 1, as a
// composited eye image's always is.

layout(location = 0) out vec4 outColor;

void main() {
  outColor = vec4(0.0, 0.0, 0.0, 1.0);
}
