#version 450
layout(constant_id = 3) const uint kMode = 4;
layout(location = 0) in vec2 inUv;
layout(set = 0, binding = 0) uniform Scene { mat4 viewProjection; vec4 tint; } scene;
layout(set = 0, binding = 2) uniform sampler2D image;
layout(push_constant) uniform Shared { vec4 offset; } pushed;
layout(location = 0) out vec4 fragColor;
void main() {
  fragColor = texture(image, inUv) * scene.tint + pushed.offset * float(kMode);
}
