#version 450
// values[i] = base + i
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Data { uint values[]; } data;
layout(push_constant) uniform Params { uint base; } params;
void main() { data.values[gl_GlobalInvocationID.x] = params.base + gl_GlobalInvocationID.x; }
