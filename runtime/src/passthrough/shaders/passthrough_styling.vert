#version 450
// Full-screen pass: the quad's corners straight to clip space.
layout(location = 0) in vec2 inPosition;

void main() {
  gl_Position = vec4(inPosition.x, inPosition.y, 0.0, 1.0);
}
