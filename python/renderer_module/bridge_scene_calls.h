// What the GPU bridge asks of the rendering server about the loaded scene: loading and unloading,
// binding the shared buffers to the interop components, the current environment, environment
// maps, deformable entities, and ray and pixel queries. One place for these calls keeps the
// bridge's own logic apart from the server's interface.
#pragma once

#include <cstdint>

#include "core/math_types.h"
#include "renderer/bridge_records.h"

namespace qel {

class RenderingServer;

namespace bridge_scene {

bool loaded(RenderingServer& server);
bool load(RenderingServer& server, const char* path);
bool unload(RenderingServer& server);

// Hands the buffers and the slot references to the interop components (current environment 0,
// dirty); unbind takes them back before the bridge destroys them.
void bind_interop_buffers(RenderingServer& server, const BridgeSceneBuffers& buffers, const SceneReference* references,
                          uint32_t referenceCount);
void unbind_interop_buffers(RenderingServer& server);

void set_current_env(RenderingServer& server, uint32_t env);
uint32_t current_env(RenderingServer& server);
void mark_dirty(RenderingServer& server);
uint32_t env_map_count(RenderingServer& server);

uint32_t deform_object_count(RenderingServer& server);
// Sets the active triangle count of deformable object `deformIdx`'s entity to min(its maximum,
// count); false when the object is not mapped to a scene instance.
bool set_active_triangles(RenderingServer& server, uint32_t deformIdx, uint32_t count);

bool trace_ray(RenderingServer& server, const float3& origin, const float3& direction, const float2& range,
               float3& position, SceneReference& reference);
bool pick_pixel(RenderingServer& server, uint32_t camera, const uint2& pixel, float3& position,
                SceneReference& reference);

}  // namespace bridge_scene

}  // namespace qel
