#version 450
// Opaque alpha: after an eye image was copied whole from an opaque layer, the
// alpha channel (the only one this pipeline writes) becomes 1, as a
// composited eye image's always is. The texture coordinate of the shared
// vertex stage is read into the colour channels, which are not written.

layout(location = 0) in vec2 fragTexCoord;
layout(location = 0) out vec4 outColor;

void main() {
  outColor = vec4(fragTexCoord, 0.0, 1.0);
}
