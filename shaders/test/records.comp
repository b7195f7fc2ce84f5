#version 460
// Round trip of one record header (RECORD 0 to 8): copies every field of two records from
// "_RecordsIn" to "_RecordsOut", and writes the first word of each field of record 0 as read
// into "_FieldWords". Filled with words that hold their own byte offsets, the copy shows that
// the fields cover the record and its stride, and the words read show each field's offset.
#extension GL_EXT_scalar_block_layout : require

#define FIRST_m4(v) floatBitsToUint(v[0][0])
#define FIRST_f(v) floatBitsToUint(v)
#define FIRST_v(v) floatBitsToUint(v.x)
#define FIRST_u(v) (v)
#define FIRST_ua(v) (v[0])
#define FIRST_i(v) uint(v)

#if RECORD == 0
#include "gpu_camera.glsl"
#define Record GPUCamera
#define FIELDS(F) F(rotation, m4) F(projection, m4) F(viewProjection, m4) F(inverseViewProjection, m4) \
    F(invSize, v) F(nearFar, u) F(size, u) F(position, v) F(rotationXY, u) F(rotationZW, u) F(samplesFrame, u) \
    F(fovSpread, u) F(options, u) F(depthParams, v) F(modes, u) F(lutTexture, u) F(lutSampler, u) \
    F(chromaticAberration, u) F(sensorVignette, u) F(vignetteTintRG, u) F(vignetteTintBK1, u) \
    F(distortionTexture, u) F(vignetteK2BaseISO, u) F(isoRange, u) F(isoNoise, u) F(apertureShutter, u) \
    F(exposureSensorRows, u) F(reserved, ua)
#elif RECORD == 1
#include "entity_data.glsl"
#define Record EntityData
#define FIELDS(F) F(objectToWorld, m4) F(worldToObject, m4) F(scale, v) F(dynamicMesh, u) F(meshWords, ua) \
    F(activeTriangleCount, u) F(reserved, u) F(meshletCount, u) F(firstInstance, u) F(vertexBlockCount, u) \
    F(firstVertexBlock, u)
#elif RECORD == 2
#include "instance_data.glsl"
#define Record InstanceData
#define FIELDS(F) F(entityIndex, u) F(meshletIndex, u) F(materialIndex, u) F(flags, u) F(reserved, u)
#elif RECORD == 3
#include "material_data.glsl"
#define Record MaterialData
#define FIELDS(F) F(flags, u) F(albedo, u) F(emission, v) F(surface, u) F(reserved0, u) F(albedoTexture, u) \
    F(armTexture, u) F(normalTexture, u) F(emissionTexture, u) F(samplerIndex, u) F(uvScale, v) F(reserved1, ua)
#elif RECORD == 4
#include "light_data.glsl"
#define Record LightData
#define FIELDS(F) F(flags, u) F(color, v) F(direction, v) F(position, v) F(range, f) F(innerAngle, f) \
    F(outerAngle, f) F(reserved, ua)
#elif RECORD == 5
#include "env_map_data.glsl"
#define Record EnvMapData
#define FIELDS(F) F(intensityRotation, u) F(tintParallax, u) F(radianceTexture, u) F(prefilteredTexture, u) \
    F(cdfIndex, u) F(samplerIndex, u) F(parallax, ua) F(sh, ua)
#elif RECORD == 6
#include "global_constants.glsl"
#define Record GlobalConstants
#define FIELDS(F) F(cameraSlot, u) F(lightCount, u) F(entityCount, u) F(instanceCount, u) F(frameSettings, u) \
    F(debugView, u) F(envMapIndex, i) F(reserved, u) F(width, f) F(height, f) F(invWidth, f) F(invHeight, f)
#elif RECORD == 7
#include "mesh_vertex.glsl"
#define Record MeshVertex
#define FIELDS(F) F(position, v) F(normal, v) F(uv, v) F(tangent, v) F(color, u)
#elif RECORD == 8
#include "ray_cast_result.glsl"
#define Record RayCastResult
#define FIELDS(F) F(position, v) F(entityIndex, u)
#else
#error "records.comp: no record chosen"
#endif

layout(local_size_x = 1) in;

layout(set = 0, binding = 0, scalar, row_major) readonly buffer _RecordsIn { Record inRecords[]; };
layout(set = 0, binding = 1, scalar, row_major) writeonly buffer _RecordsOut { Record outRecords[]; };
layout(set = 0, binding = 2, std430) writeonly buffer _FieldWords { uint fieldWords[]; };

#define COPY(name, kind) outRecords[r].name = inRecords[r].name;
#define PROBE(name, kind) fieldWords[k++] = FIRST_##kind(inRecords[0].name);

void main() {
    for (uint r = 0u; r < 2u; ++r) {
        FIELDS(COPY)
    }
    uint k = 0u;
    FIELDS(PROBE)
}
