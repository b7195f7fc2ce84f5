#version 460
// The weights of the squares of every bin of the frame's environment map (env_sub_squares.glsl),
// one invocation a bin, into "_EnvSubWeightsBufferRW": the reference path tracer's frame that
// follows reads them in place of k x k texels each direction it draws from the environment or
// weighs against it. Nothing is written when the frame names no usable map.
#include "bindings.glsl"
#include "env_map_data.glsl"
#include "global_constants.glsl"
#include "ibl_mapping.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar) readonly buffer _EnvMapDataBuffer { EnvMapData envMaps[]; };
QEL_BINDLESS_2D(2)
QEL_BINDLESS_SAMPLERS(3)
#include "bindless_2d.glsl"
layout(set = 0, binding = 4, std430) writeonly buffer _EnvSubWeightsBufferRW { float envSubWeights[]; };
#include "env_sub_squares.glsl"

void main() {
    const uvec2 bin = gl_GlobalInvocationID.xy;
    if (globals.envMapIndex < 0 || any(greaterThanEqual(bin, uvec2(IBL_CDF_GRID)))) return;
    const EnvMapData env = envMaps[globals.envMapIndex];
    if (env.radianceTexture == 0xFFFFFFFFu || env.samplerIndex == 0xFFFFFFFFu) return;
    const uint k = env_sub_side(env);
    float weights[kEnvSubMax * kEnvSubMax];
    const float total = env_sub_weights(env, bin, k, weights);
    const uint record = env_sub_record(bin);
    for (uint i = 0u; i < k * k; ++i) envSubWeights[record + i] = weights[i];
    envSubWeights[record + kEnvSubTotal] = total;
}
