#version 450
// One projected geometry instance: its mesh through the instance's model
// matrix and the eye's view and projection.
layout(location = 0) in vec3 positionInModel;

layout(set = 0, binding = 2) uniform MVP {
  mat4 model;
  mat4 view;
  mat4 proj;
} mvp;

void main() {
  gl_Position = mvp.proj * mvp.view * mvp.model * vec4(positionInModel, 1.0);
}
