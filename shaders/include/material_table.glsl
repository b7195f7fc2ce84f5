// The material records ("_MaterialBuffer", binding 6) as the fragment programs that decode a
// material (surface.glsl) read them; the vertex programs only pass the record index on.
//
// UNIFORM_MATERIALS programs read the table as a uniform block of kUniformMaterialRecords records
// (64 KiB: renderer/scene_materials.h has the same count). A record index then varies between the
// fragments shaded together and a uniform block is read with one gathered load per field, where a
// storage buffer indexed that way may be read fragment by fragment. The engine draws with these
// programs only where the device's maxUniformBufferRange covers the whole block and the scene has
// at most that many records; the bound range is the scene's records, and only they are indexed.
// Every other program reads the storage buffer.
#ifndef QEL_MATERIAL_TABLE_GLSL
#define QEL_MATERIAL_TABLE_GLSL

#include "material_data.glsl"

#if defined(UNIFORM_MATERIALS)
const uint kUniformMaterialRecords = 1024u;
layout(set = 0, binding = 6, scalar) uniform Block_MaterialBuffer { MaterialData materials[kUniformMaterialRecords]; };
#else
layout(set = 0, binding = 6, scalar) readonly buffer _MaterialBuffer { MaterialData materials[]; };
#endif

#endif
