#version 450
// Places the lower of two whole-eye layers drawn together (as compositor.vert
// does) and gives the fragments both layers' texture coordinates. The upper
// layer's quad parameter is an affine function of the lower one's (both
// quads are placed in the eye image, each through its own viewport): scale 1
// and offset 0 when the two quads coincide, which then gives the upper layer
// the very coordinates its own draw would give it.

layout(set = 0, binding = 0) uniform UniformBufferObject {
  mat4 model;
  mat4 view;
  mat4 proj;
  vec2 uv0;
  vec2 uv1;
} ubo;

layout(set = 2, binding = 0) uniform UpperUniformBufferObject {
  mat4 model;
  mat4 view;
  mat4 proj;
  vec2 uv0;
  vec2 uv1;
} upper;

layout(push_constant) uniform UpperPlacement {
  vec2 scale;
  vec2 offset;
} upperPlacement;

layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec2 inTexCoord;

layout(location = 0) out vec2 fragTexCoord;
layout(location = 1) out vec2 upperTexCoord;

void main() {
  gl_Position = ubo.proj * ubo.view * ubo.model * vec4(inPosition, 1.0);
  fragTexCoord = ubo.uv0 + (ubo.uv1 - ubo.uv0) * inTexCoord;
  vec2 upperParameter = inTexCoord * upperPlacement.scale + upperPlacement.offset;
  upperTexCoord = upper.uv0 + (upper.uv1 - upper.uv0) * upperParameter;
}
