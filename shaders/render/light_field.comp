#version 460
// Voxel light field (LIGHT_FIELD) into the overlay target, and the composites of the overlay
// into the colour target: OVERLAY alone, MERGE with the coverage and background.
// Placeholder: declares each program's bindings and writes nothing.
#include "bindings.glsl"
#include "global_constants.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

#if defined(LIGHT_FIELD)
QEL_GLOBAL_CB(0)
QEL_TEXTURE(1, _DepthTexture)
layout(set = 0, binding = 2) uniform Block_VoxelLightFieldPropertiesCB { uvec4 properties[11]; };
QEL_BUFFER(3, _CameraBuffer)
QEL_BUFFER(4, _LightFieldOctree)
QEL_BUFFER(5, _VoxelLightFieldData)
QEL_IMAGE(6, rgba16f, _LightFieldTexture)
#elif defined(OVERLAY)
QEL_PUSH_WORDS
QEL_TEXTURE(0, _LightFieldTexture)
QEL_IMAGE(1, r11f_g11f_b10f, _ColorTextureRW)
#elif defined(MERGE)
QEL_PUSH_WORDS
QEL_TEXTURE(0, _LightFieldTexture)
QEL_TEXTURE(1, _CoverageTexture)
QEL_TEXTURE(2, _BackgroundTexture)
QEL_IMAGE(3, r11f_g11f_b10f, _ColorTextureRW)
#else
#error "light_field.comp: no program chosen"
#endif

void main() {}
