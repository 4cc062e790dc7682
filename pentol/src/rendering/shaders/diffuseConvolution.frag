#version 450
// Cosine-weighted hemisphere integral of the environment around the texel's
// direction, divided by pi, estimated with a Hammersley point set that is
// uniform over the hemisphere.
layout(location = 0) in vec3 inDirection;
layout(set = 0, binding = 0) uniform samplerCube irradiance;
layout(location = 0) out vec4 outColor;

const uint kSamples = 32768u;
const float kSampleWeight = 1.0 / 32768.0;
const float kPi = 3.14159265;

float radicalInverse(uint bits) {
  bits = (bits << 16u) | (bits >> 16u);
  bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
  bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
  bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
  bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
  return float(bits) * 2.3283064365386963e-10;
}

void main() {
  const vec3 N = normalize(inDirection);
  const vec3 up = N.z * N.z >= 0.99 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 0.0, 1.0);
  vec3 T = cross(N, up);
  if (dot(T, T) < 0.00001) {
    T = cross(N, vec3(1.0, 0.0, 0.0));
  }
  T = normalize(T);
  const vec3 S = normalize(cross(N, T));
  vec3 sum = vec3(0.0);
  for (uint i = 0u; i < kSamples; ++i) {
    const float u = float(i) * kSampleWeight;
    const float v = radicalInverse(i);
    const float z = 1.0 - u;
    const float r = sqrt(max(0.0, 1.0 - z * z));
    const float theta = 2.0 * kPi * v;
    const vec3 d = vec3(cos(theta) * r, sin(theta) * r, z);
    const vec3 L = S * d.x + T * d.y + N * d.z;
    sum += 2.0 * textureLod(irradiance, L, 0.0).rgb * max(0.0, dot(L, N)) * kSampleWeight;
  }
  outColor = vec4(sum, 1.0);
}
